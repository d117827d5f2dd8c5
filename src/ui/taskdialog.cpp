#include "taskdialog.h"

#include <array>
#include <deque>
#include <map>
#include <string_view>
#include <vector>

#include "text.h"

namespace tarvik {

std::uintptr_t hInst = 0;
std::uintptr_t hIcon = 0;
std::uintptr_t callbackAddress = 0;

namespace {

// What one page's record points at: its texts, its button array and the
// record itself. Nothing in a store moves while it lives: a deque never
// relocates its elements on push_back, which matters for short strings whose
// characters live inside the string object itself.
struct PageStore {
  std::deque<std::u16string> texts;
  std::deque<std::vector<unsigned char>> bytes;
};
// The open page's store and the one before it. Windows reads a navigated
// page's record after the navigation message has returned, while the page
// before is still on screen; the page before that is gone for good.
std::array<PageStore, 2> stores;
std::size_t current = 0;
// The last text set for each element, until the next replaces it.
std::map<int, std::u16string> elementTexts;

constexpr std::uint32_t kFlagUseIconMain = 0x0002;
constexpr std::uint32_t kFlagCancellation = 0x0008;
constexpr std::uint32_t kFlagVerificationChecked = 0x0100;
constexpr std::uint32_t kFlagProgress = 0x0200;
constexpr std::uint32_t kFlagMarquee = 0x0400;
constexpr std::uint32_t kFlagTimer = 0x0800;
constexpr std::uint32_t kFlagSizeToContent = 0x01000000;

void put32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

void putPtr(unsigned char* at, const void* p) { put64(at, reinterpret_cast<std::uintptr_t>(p)); }

const unsigned char* keep(std::vector<unsigned char> bytes) {
  return stores[current].bytes.emplace_back(std::move(bytes)).data();
}

// `text` up to a NUL, which cannot travel inside a NUL-terminated string:
// the text ends there, which is what Windows would show of it anyway.
std::u16string visibleText(const std::string& text) {
  return utf8ToUtf16(std::string_view(text).substr(0, text.find('\0')));
}

}  // namespace

const char16_t* wstr(const std::string& text) {
  std::u16string visible = visibleText(text);
  if (visible.empty()) return nullptr;
  return stores[current].texts.emplace_back(std::move(visible)).c_str();
}

const char16_t* elementText(int element, const std::string& text) {
  std::u16string& kept = elementTexts[element] = visibleText(text);
  return kept.empty() ? nullptr : kept.c_str();
}

std::size_t keptCount() {
  std::size_t n = elementTexts.size();
  for (const auto& store : stores) n += store.texts.size() + store.bytes.size();
  return n;
}

std::uint32_t dialogFlags(const Page& page) {
  // No TDF_ENABLE_HYPERLINKS: nothing handles a link, and with it "<a" in a
  // server's error text would become a dead link whose text vanishes.
  std::uint32_t flags = kFlagCancellation | kFlagSizeToContent;
  if (hIcon != 0) flags |= kFlagUseIconMain;
  if (page.showProgress) flags |= kFlagProgress;
  if (page.showMarquee) flags |= kFlagMarquee;
  if (page.useTimer) flags |= kFlagTimer;
  if (page.checked) flags |= kFlagVerificationChecked;
  return flags;
}

const unsigned char* config(const std::string& title, const Page& page) {
  current = 1 - current;
  stores[current] = {};
  const unsigned char* buttons = nullptr;
  if (!page.buttons.empty()) {
    std::vector<unsigned char> array(kButtonSize * page.buttons.size());
    for (std::size_t i = 0; i < page.buttons.size(); ++i) {
      put32(&array[i * kButtonSize], static_cast<std::uint32_t>(page.buttons[i].id));
      putPtr(&array[i * kButtonSize + 4], wstr(page.buttons[i].text));
    }
    buttons = keep(std::move(array));
  }

  // Zero-filled, so hwndParent, the radio buttons, the footer icon,
  // lpCallbackData and cxWidth are the nulls and zeros they must be.
  std::vector<unsigned char> record(kConfigSize, 0);
  unsigned char* r = record.data();
  put32(r + cfg::cbSize, kConfigSize);
  put64(r + cfg::hwndParent, 0);
  put64(r + cfg::hInstance, hInst);
  put32(r + cfg::dwFlags, dialogFlags(page));
  put32(r + cfg::dwCommonButtons, page.common);
  putPtr(r + cfg::pszWindowTitle, wstr(title));
  put64(r + cfg::hMainIcon, hIcon);
  putPtr(r + cfg::pszMainInstruction, wstr(page.mainInstruction));
  putPtr(r + cfg::pszContent, wstr(page.content));
  put32(r + cfg::cButtons, static_cast<std::uint32_t>(page.buttons.size()));
  putPtr(r + cfg::pButtons, buttons);
  put32(r + cfg::nDefaultButton, static_cast<std::uint32_t>(page.defaultButton));
  putPtr(r + cfg::pszVerificationText, wstr(page.verification));
  // Without TDF_EXPANDED_BY_DEFAULT the area starts closed; without a text
  // Windows shows no area and no control for it.
  putPtr(r + cfg::pszExpandedInformation, wstr(page.expandedInformation));
  putPtr(r + cfg::pszExpandedControlText, wstr(page.expandedControlText));
  putPtr(r + cfg::pszCollapsedControlText, wstr(page.collapsedControlText));
  putPtr(r + cfg::pszFooter, wstr(page.footer));
  put64(r + cfg::pfCallback, callbackAddress);
  return keep(std::move(record));
}

}  // namespace tarvik
