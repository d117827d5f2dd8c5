/*
 * Builds dialog records with config and reads them back as raw bytes at the cfg offsets, as the
 * receiver of the record would. readLE, read32, read64 and textAt decode the fields, and
 * ScopedHandles fills the process-wide handles that config and dialogFlags take besides the Page.
 * The last test turns to lifetime: records and texts live in storage owned by the binding, so it
 * builds further pages and texts and checks which earlier pointers still hold and that keptCount
 * stays bounded.
 */
#include "taskdialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvik {
namespace {

// Works byte by byte from the highest address down, so neither the field's alignment nor the
// host's byte order matters. The bytes 0A 00 00 01 give 0x0100000A. A count above 8 would push the
// upper bytes out of the result.
std::uint64_t readLE(const unsigned char* at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
std::uint32_t read32(const unsigned char* record, std::size_t offset) {
  return static_cast<std::uint32_t>(readLE(record + offset, 4));
}
std::uint64_t read64(const unsigned char* record, std::size_t offset) { return readLE(record + offset, 8); }

// The UTF-16 text a pointer field points at; "<null>" for a null pointer.
std::u16string textAt(const unsigned char* record, std::size_t offset) {
  // The field holds an address in this process, so the text must still be alive and end in a zero
  // unit. The "<null>" result keeps a null pointer apart from a pointer to an empty text.
  auto* p = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(read64(record, offset)));
  return p ? std::u16string(p) : u"<null>";
}

// Sets the binding's process-wide handles for one test and puts the old ones back.
struct ScopedHandles {
  // These initialisers run before the constructor's body, so they save the old globals before the
  // body overwrites them.
  std::uintptr_t inst = hInst, icon = hIcon, callback = callbackAddress;
  ScopedHandles(std::uintptr_t i, std::uintptr_t c, std::uintptr_t cb) { hInst = i, hIcon = c, callbackAddress = cb; }
  ~ScopedHandles() { hInst = inst, hIcon = icon, callbackAddress = callback; }
};

TEST(TaskDialog, FlagsFollowThePageAndTheIcon) {
  // Each input adds its own bit to 0x01000008: an icon 0x2, checked 0x100, progress 0x200, marquee
  // 0x400, timer 0x800. The third row has all but checked: 0x2 + 0x200 + 0x400 + 0x800 on top of
  // the base gives 0x01000E0A.
  struct Case {
    bool progress, marquee, timer, checked;
    std::uintptr_t icon;
    std::uint32_t flags;
  } cases[] = {
      // Never TDF_ENABLE_HYPERLINKS (1): "<a" in a text stays text.
      {false, false, false, false, 0, 0x01000008}, {false, false, false, false, 0x77, 0x0100000A},
      {true, true, true, false, 0x77, 0x01000E0A}, {false, false, false, true, 0, 0x01000108},
      {true, false, false, false, 0, 0x01000208},  {false, true, false, false, 0, 0x01000408},
      {false, false, true, false, 0, 0x01000808},
  };
  for (const auto& c : cases) {
    // The icon is no part of Page: dialogFlags sees it through hIcon, so the handles must be set
    // before either call below.
    ScopedHandles handles(0, c.icon, 0);
    Page page;
    page.showProgress = c.progress, page.showMarquee = c.marquee, page.useTimer = c.timer, page.checked = c.checked;
    EXPECT_EQ(dialogFlags(page), c.flags) << std::hex << c.flags;
    EXPECT_EQ(read32(config("t", page), cfg::dwFlags), c.flags) << std::hex << c.flags;
  }
}

TEST(TaskDialog, RecordCarriesEveryFieldAtItsOffset) {
  // Three different values, so that two handles written to each other's offsets would show.
  ScopedHandles handles(0x140000000, 0x1234, 0x140001000);
  Page page;
  page.mainInstruction = "Установка";
  page.content = "Содержимое — <a href=\"x\">ссылка</a>";
  page.footer = "Подвал";
  page.verification = "Открыть руководство";
  page.expandedInformation = "remove C:\\x: denied\nЖурнал установки: C:\\setup.log";
  page.expandedControlText = "Скрыть подробности";
  page.collapsedControlText = "Подробности";
  page.common = 0x0028;
  page.defaultButton = 104;
  const unsigned char* r = config("Tarvik Edit", page);

  EXPECT_EQ(read32(r, cfg::cbSize), 160u);
  EXPECT_EQ(read64(r, cfg::hwndParent), 0u);
  EXPECT_EQ(read64(r, cfg::hInstance), 0x140000000u);
  // The base 0x01000008 plus 0x2 for the icon. The verification text alone does not set the
  // checked bit.
  EXPECT_EQ(read32(r, cfg::dwFlags), 0x0100000Au);  // the details start closed: no TDF_EXPANDED_BY_DEFAULT
  EXPECT_EQ(read32(r, cfg::dwCommonButtons), 0x0028u);
  EXPECT_EQ(textAt(r, cfg::pszWindowTitle), u"Tarvik Edit");
  EXPECT_EQ(read64(r, cfg::hMainIcon), 0x1234u);
  EXPECT_EQ(textAt(r, cfg::pszMainInstruction), u"Установка");
  EXPECT_EQ(textAt(r, cfg::pszContent), u"Содержимое — <a href=\"x\">ссылка</a>");
  EXPECT_EQ(read32(r, cfg::nDefaultButton), 104u);
  EXPECT_EQ(textAt(r, cfg::pszVerificationText), u"Открыть руководство");
  EXPECT_EQ(textAt(r, cfg::pszExpandedInformation), u"remove C:\\x: denied\nЖурнал установки: C:\\setup.log");
  EXPECT_EQ(textAt(r, cfg::pszExpandedControlText), u"Скрыть подробности");
  EXPECT_EQ(textAt(r, cfg::pszCollapsedControlText), u"Подробности");
  EXPECT_EQ(textAt(r, cfg::pszFooter), u"Подвал");
  EXPECT_EQ(read64(r, cfg::pfCallback), 0x140001000u);
  // No radio buttons, no footer icon, no callback data, no fixed width.
  for (auto [offset, size] : std::vector<std::pair<std::size_t, int>>{{cfg::cRadioButtons, 4},
                                                                      {cfg::pRadioButtons, 8},
                                                                      {cfg::nDefaultRadioButton, 4},
                                                                      {cfg::hFooterIcon, 8},
                                                                      {cfg::lpCallbackData, 8},
                                                                      {cfg::cxWidth, 4}}) {
    // The width comes with the offset because these fields mix 4 and 8 bytes; reading 8 for a
    // 4-byte one would take in its neighbour.
    EXPECT_EQ(readLE(r + offset, size), 0u) << "offset " << offset;
  }
}

TEST(TaskDialog, EmptyTextsAndNoButtonsAreNulls) {
  ScopedHandles handles(0x140000000, 0, 0x140001000);
  const unsigned char* r = config("", Page{});
  // No details: no area and no control for it.
  for (auto offset : {cfg::pszWindowTitle, cfg::pszMainInstruction, cfg::pszContent, cfg::pszVerificationText,
                      cfg::pszExpandedInformation, cfg::pszExpandedControlText, cfg::pszCollapsedControlText,
                      cfg::pszFooter, cfg::pButtons}) {
    // An empty text has to arrive as a null pointer, not as a pointer to an empty string.
    EXPECT_EQ(read64(r, offset), 0u) << "offset " << offset;
  }
  EXPECT_EQ(read32(r, cfg::cButtons), 0u);
  EXPECT_EQ(read64(r, cfg::hMainIcon), 0u);
}

// A button is a 4-byte id directly followed by an 8-byte pointer. The second one therefore starts
// at 12 and its text pointer at 16; natural alignment would have put the first text pointer at 8.
TEST(TaskDialog, ButtonsAreTwelveBytesEachWithoutGaps) {
  Page page;
  page.buttons = {{btnAction, "Установить"}, {btnLang, "Язык"}};
  page.defaultButton = 999;  // names no button: passed on as it is
  const unsigned char* r = config("t", page);
  EXPECT_EQ(read32(r, cfg::cButtons), 2u);
  EXPECT_EQ(read32(r, cfg::nDefaultButton), 999u);
  auto* array = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(read64(r, cfg::pButtons)));
  // Stops the test here, since the reads below go through this pointer.
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(read32(array, 0), 101u);
  EXPECT_EQ(textAt(array, 4), u"Установить");
  EXPECT_EQ(read32(array, 12), 102u);
  EXPECT_EQ(textAt(array, 16), u"Язык");

  page.defaultButton = -1;  // only the low 32 bits reach Windows
  EXPECT_EQ(read32(config("t", page), cfg::nDefaultButton), 0xFFFFFFFFu);
}

TEST(TaskDialog, WstrConvertsAndCutsAtNul) {
  EXPECT_EQ(wstr(""), nullptr);
  EXPECT_EQ(std::u16string(wstr("Қазақша 😀")), u"Қазақша 😀");
  // The length 5 is needed: built from the literal alone, the string would already end at the NUL
  // and wstr would have nothing to cut.
  EXPECT_EQ(std::u16string(wstr(std::string("ab\0cd", 5))), u"ab");
  // Nothing is left in front of the NUL, so the result is null, as for an empty text.
  EXPECT_EQ(wstr(std::string("\0cd", 3)), nullptr);
}

TEST(TaskDialog, TheOpenAndThePreviousPageStayValidAndNothingElseIsKept) {
  Page first;
  first.content = "c";  // short texts: the ones a moving container would relocate
  first.buttons = {{btnDone, "OK"}};
  const unsigned char* r = config("a", first);
  const char16_t* label = wstr("x");  // built with the first page: lives as long
  // A copy of the bytes, because r itself would show any later overwriting on both sides of the
  // comparison.
  std::vector<unsigned char> before(r, r + kConfigSize);

  // The next page is being navigated to: the first is still on screen.
  Page second;
  second.content = "second";
  const unsigned char* next = config("b", second);
  EXPECT_EQ(std::vector<unsigned char>(r, r + kConfigSize), before);
  // Equal record bytes only prove that the addresses are unchanged; the reads from here on follow
  // them to see that the texts and the button array survived too.
  EXPECT_EQ(textAt(r, cfg::pszWindowTitle), u"a");
  EXPECT_EQ(textAt(r, cfg::pszContent), u"c");
  auto* array = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(read64(r, cfg::pButtons)));
  EXPECT_EQ(read32(array, 0), 104u);
  EXPECT_EQ(textAt(array, 4), u"OK");
  EXPECT_EQ(std::u16string(label), u"x");

  // A progress page's life: a text per tick, for as long as a download takes.
  const char16_t* content = nullptr;
  // No config call comes between the ticks, so old tick texts have to be dropped without a page
  // change, while the texts of the page in next stay.
  for (int i = 0; i < 5000; ++i) content = elementText(kTdeContent, "Downloading\n" + std::to_string(i) + " MB");
  EXPECT_EQ(std::u16string(content), u"Downloading\n4999 MB");
  EXPECT_EQ(textAt(next, cfg::pszContent), u"second");
  EXPECT_EQ(elementText(kTdeContent + 2, ""), nullptr);  // the footer
  const std::size_t kept = keptCount();
  // Far below the 5000 texts just made, so replaced ones are being released.
  EXPECT_LT(kept, 20u);

  // Page after page: what is kept does not grow.
  for (int i = 0; i < 1000; ++i) {
    Page other;
    other.content = std::to_string(i);
    other.buttons = {{btnRetry, "R"}, {btnClose, "C"}};
    config("b", other);
    elementText(kTdeContent, std::to_string(i));
  }
  // The margin of 8 leaves room for pages with two buttons, where the earlier ones had one or
  // none. A single text kept per round would add 1000.
  EXPECT_LE(keptCount(), kept + 8);
}

}  // namespace
}  // namespace tarvik
