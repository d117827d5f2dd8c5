/*
 * Checks the interface texts of five languages, the lookups that pick a language, the filling of
 * placeholders and the formatting of megabytes. Several tests walk textsByLang and, for each
 * language, kFields, so one rule is applied to every text and a failure names the language and
 * field. Others compare chosen texts with each other, such as a sentence with the button caption
 * it quotes. The mb results are compared with a fixed table and then with integerMb, which works
 * them out again without floating point. Only the test of L() changes shared state, session.lang,
 * and it does so under a SessionGuard.
 */
#include "texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "session.h"
#include "temp_dir.h"
#include "test_session.h"

namespace tarvik {
namespace {

// Pairs a text's name, for messages and for lookups in kWithPlaceholder, with a pointer to the
// member, which texts.*f.member reads from whichever language's Texts is at hand.
struct Field {
  const char* name;
  std::string Texts::*member;
};

// clang-format off
#define TARVIK_FIELD(f) Field{#f, &Texts::f}
// The macro makes the name and the pointer from one token, so they cannot disagree. The size check
// below counts the members of Texts, not these rows: a new member needs a row here and a higher
// number there.
const std::vector<Field> kFields = {
    TARVIK_FIELD(Name),          TARVIK_FIELD(Title),         TARVIK_FIELD(Checking),
    TARVIK_FIELD(CheckingSub),   TARVIK_FIELD(CheckingSlow),  TARVIK_FIELD(Install),
    TARVIK_FIELD(Update),
    TARVIK_FIELD(Reinstall),     TARVIK_FIELD(Cancel),        TARVIK_FIELD(Close),
    TARVIK_FIELD(Done),          TARVIK_FIELD(Retry),         TARVIK_FIELD(Lang),
    TARVIK_FIELD(WelcomeMain),   TARVIK_FIELD(WelcomeText),   TARVIK_FIELD(Requires),
    TARVIK_FIELD(Size),          TARVIK_FIELD(NoAdmin),       TARVIK_FIELD(UpdateMain),
    TARVIK_FIELD(UpdateText),    TARVIK_FIELD(SameMain),      TARVIK_FIELD(SameText),
    TARVIK_FIELD(Working),       TARVIK_FIELD(Downloading),   TARVIK_FIELD(Plugin),
    TARVIK_FIELD(FFmpeg),        TARVIK_FIELD(Installing),    TARVIK_FIELD(Of),
    TARVIK_FIELD(MB),            TARVIK_FIELD(Speed),         TARVIK_FIELD(TimeLeft),
    TARVIK_FIELD(Retrying),      TARVIK_FIELD(Stalled),       TARVIK_FIELD(TryingOther),
    TARVIK_FIELD(DoneMain),      TARVIK_FIELD(DoneText),
    TARVIK_FIELD(DoneUpdates),   TARVIK_FIELD(OpenGuide),     TARVIK_FIELD(ClosePremiere),
    TARVIK_FIELD(ClosePremiereText), TARVIK_FIELD(ErrMain),   TARVIK_FIELD(ErrNet),
    TARVIK_FIELD(ErrSig),        TARVIK_FIELD(ErrHash),       TARVIK_FIELD(ErrInstall),
    TARVIK_FIELD(Details),       TARVIK_FIELD(HideDetails),   TARVIK_FIELD(LogFile),
    TARVIK_FIELD(UnMain),        TARVIK_FIELD(UnText),        TARVIK_FIELD(UnDone),
    TARVIK_FIELD(UnBtn),         TARVIK_FIELD(TestChannel),
};
// clang-format on
#undef TARVIK_FIELD

// A field added to Texts without a row here would escape every check below.
static_assert(sizeof(Texts) == 53 * sizeof(std::string));

// The fields that take a value; each has exactly one "%s".
const std::set<std::string> kWithPlaceholder = {"WelcomeMain", "Size",       "UpdateMain", "UpdateText",   "SameMain",
                                                "Downloading", "ErrInstall", "LogFile",    "CheckingSlow", "Speed",
                                                "TimeLeft",    "Retrying",   "Stalled",    "TryingOther"};

// Counts matches that don't overlap, as each search resumes after the last match: "...." holds
// "..." once. The searched text must not be empty, or the search would find the same place
// forever.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string withoutScheme(std::string url) {
  if (auto at = url.find("://"); at != std::string::npos) url.erase(0, at + 3);
  return url;
}

TEST(Texts, LanguagesInMenuOrderWithOwnNames) {
  EXPECT_EQ(langOrder, (std::vector<std::string>{"ru", "kk", "en", "uz", "ky"}));
  const std::map<std::string, std::string> names = {
      {"ru", "Русский"}, {"kk", "Қазақша"}, {"en", "English"}, {"uz", "O\u2018zbekcha"}, {"ky", "Кыргызча"}};
  EXPECT_EQ(langNames, names);
  // Five entries, together with the five different codes found below, mean that the table holds
  // these languages and no other.
  ASSERT_EQ(textsByLang.size(), 5u);
  for (const auto& code : langOrder) EXPECT_TRUE(textsByLang.contains(code)) << code;
}

TEST(Texts, EveryFieldFilledWithPlaceholdersAsInEnglish) {
  for (const auto& [code, texts] : textsByLang) {
    for (const auto& f : kFields) {
      const std::string& text = texts.*f.member;
      SCOPED_TRACE(code + "." + f.name + " = " + text);
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(count(text, "%s"), kWithPlaceholder.contains(f.name) ? 1u : 0u);
      // Every percent sign must belong to a "%s", so a stray "%d" or a bare "100%" fails here even
      // where the placeholder count is right.
      EXPECT_EQ(count(text, "%"), count(text, "%s"));
    }
    EXPECT_EQ(texts.Name, "Tarvik Edit") << code;
  }
}

TEST(Texts, TypographyFollowsEachLanguage) {
  for (const auto& [code, texts] : textsByLang) {
    const bool english = code == "en";
    for (const auto& f : kFields) {
      const std::string& text = texts.*f.member;
      SCOPED_TRACE(code + "." + f.name + " = " + text);
      EXPECT_EQ(count(text, "..."), 0u);
      EXPECT_EQ(count(text, "\""), 0u);
      // Each language is checked for the other style's quotation marks: English must have no
      // guillemets, the rest no curly double quotes.
      EXPECT_EQ(count(text, english ? "«" : "\u201C"), 0u);
      EXPECT_EQ(count(text, english ? "»" : "\u201D"), 0u);
      // The two counts agree only if each dash has a space on both sides.
      EXPECT_EQ(count(text, "—"), count(text, " — "));
      if (!english) {
        EXPECT_EQ(count(text, "'"), 0u);
      }
    }
  }
}

// Uzbek Latin marks o‘ and g‘ with U+2018 and a suffix with U+2019, never
// with the ASCII apostrophe.
TEST(Texts, UzbekUsesTurnedCommaAndApostrophe) {
  const Texts& uz = textsByLang.at("uz");
  const std::string turned = "\u2018", apostrophe = "\u2019";
  // Totalled over all fields, so that the test cannot pass merely because the loop below found no
  // turned comma to look at.
  std::size_t marked = 0;
  for (const auto& f : kFields) {
    const std::string& text = uz.*f.member;
    SCOPED_TRACE(std::string(f.name) + " = " + text);
    EXPECT_EQ(count(text, "'"), 0u);
    // Positions are bytes. The mark takes three in UTF-8, but stepping by one is enough, since its
    // later bytes cannot begin another match. The letter before it is ASCII, so the single byte at
    // at - 1 is the whole letter.
    for (auto at = text.find(turned); at != std::string::npos; at = text.find(turned, at + 1)) {
      ASSERT_GT(at, 0u);
      EXPECT_NE(std::string("oOgG").find(text[at - 1]), std::string::npos);
      ++marked;
    }
    for (auto at = text.find(apostrophe); at != std::string::npos; at = text.find(apostrophe, at + 1)) {
      // Skips all three bytes of the apostrophe; at + 1 would land inside the character.
      const std::size_t next = at + apostrophe.size();
      ASSERT_LT(next, text.size());
      EXPECT_TRUE(text[next] >= 'a' && text[next] <= 'z') << "a suffix follows";
    }
  }
  EXPECT_GT(marked, 10u);
}

// The texts of a slow link are in each language's own script: Kazakh,
// Kyrgyz and Russian in Cyrillic without a Latin letter, Uzbek and English in
// Latin without a Cyrillic one; the speed's unit is the size texts' own.
TEST(Texts, SlowLinkTextsInEachLanguagesScript) {
  for (const auto& [code, t] : textsByLang) {
    const bool latin = code == "en" || code == "uz";
    for (const std::string* full : {&t.CheckingSlow, &t.Speed, &t.TimeLeft, &t.Retrying, &t.Stalled, &t.TryingOther}) {
      SCOPED_TRACE(code + ": " + *full);
      // Filling with nothing takes out the "%s", whose "s" would otherwise count as a Latin letter
      // in the Cyrillic texts.
      const std::string words = fill(*full, "");
      const std::string* text = &words;
      const bool hasLatin = std::any_of(text->begin(), text->end(),
                                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
      // In UTF-8 the letters U+0400 to U+04FF begin with the bytes D0 to D3, which covers Kazakh
      // and Kyrgyz letters too: "Қ", U+049A, is D2 9A. These values never occur as later bytes of
      // a character, so a curly quote or a dash cannot match.
      const bool hasCyrillic = text->find('\xD0') != std::string::npos || text->find('\xD1') != std::string::npos ||
                               text->find('\xD2') != std::string::npos || text->find('\xD3') != std::string::npos;
      EXPECT_EQ(hasLatin, latin);
      EXPECT_EQ(hasCyrillic, !latin);
    }
    EXPECT_TRUE(t.Speed.starts_with("%s " + t.MB + "/")) << code << ": " << t.Speed;
  }
}

// A text that tells the user to click a button quotes that language's own
// caption of it; the uninstall text names the work folder unchanged.
TEST(Texts, QuotedCaptionsMatchTheButtons) {
  for (const auto& [code, t] : textsByLang) {
    SCOPED_TRACE(code);
    const bool english = code == "en";
    auto quoted = [&](const std::string& s) { return english ? "\u201C" + s + "\u201D" : "«" + s + "»"; };
    EXPECT_NE(t.SameText.find(quoted(t.Reinstall)), std::string::npos) << t.SameText;
    for (const std::string* text : {&t.ClosePremiereText, &t.ErrNet, &t.ErrHash, &t.ErrInstall})
      EXPECT_NE(text->find(quoted(t.Retry)), std::string::npos) << *text;
    EXPECT_NE(t.UnText.find(quoted("tarvikEdit")), std::string::npos) << t.UnText;
  }
}

// The details control's two captions are labels: one line, no full stop,
// and they differ. The log's path comes last, so that it copies whole.
TEST(Texts, DetailsCaptionsAndTheLogLine) {
  for (const auto& [code, t] : textsByLang) {
    SCOPED_TRACE(code);
    for (const std::string* label : {&t.Details, &t.HideDetails}) {
      EXPECT_EQ(label->find('\n'), std::string::npos) << *label;
      EXPECT_FALSE(label->ends_with(".")) << *label;
    }
    EXPECT_NE(t.Details, t.HideDetails);
    EXPECT_TRUE(t.LogFile.ends_with(": %s")) << t.LogFile;
  }
  const Texts& en = textsByLang.at("en");
  EXPECT_EQ(en.Details, "Details");
  EXPECT_EQ(en.HideDetails, "Hide details");
}

TEST(Texts, ErrSigNamesTheWebPageWithoutScheme) {
  const std::string address = withoutScheme(config::kWebPage);
  ASSERT_FALSE(address.empty());
  ASSERT_NE(address, config::kWebPage) << "the build's web page has a scheme to strip";
  for (const auto& [code, t] : textsByLang) {
    // The leading space makes sure that the address starts a word of its own and isn't the tail of
    // a longer one.
    EXPECT_NE(t.ErrSig.find(" " + address), std::string::npos) << code << ": " << t.ErrSig;
    EXPECT_EQ(t.ErrSig.find("://"), std::string::npos) << code;
  }
  EXPECT_EQ(textsByLang.at("en").ErrSig,
            "The version signature doesn't match — installation stopped. Download the installer "
            "again from " +
                address + ".");
  EXPECT_EQ(textsByLang.at("uz").ErrSig,
            "Versiya imzosi mos kelmadi — o\u2018rnatish to\u2018xtatildi. O\u2018rnatuvchini " + address +
                " saytidan qayta yuklab oling.");
}

TEST(Texts, LFollowsTheSessionsLanguage) {
  test::SessionGuard guard;
  for (const auto& code : langOrder) {
    session.lang = code;
    // Compares addresses, not contents: L() must refer to the table's own entry, and a copy with
    // equal texts would fail.
    EXPECT_EQ(&L(), &textsByLang.at(code)) << code;
    EXPECT_EQ(&textsOf(code), &textsByLang.at(code)) << code;
  }
  // The session's language is still the last one of the loop above, so this also shows that
  // textsOf goes by its argument alone.
  EXPECT_EQ(textsOf("kk").Lang + " ▾", "Тіл: Қазақша ▾");
  // Codes match by exact case, so "EN" is as unknown as "de". An unknown code gives empty texts,
  // not a fallback to another language.
  for (const char* unknown : {"", "EN", "de"}) {
    session.lang = unknown;
    for (const auto& f : kFields) EXPECT_EQ(L().*f.member, "") << unknown << "." << f.name;
  }
}

TEST(Texts, FillReplacesThePlaceholderOnce) {
  EXPECT_EQ(fill("Update Tarvik Edit to %s", "1.4.0"), "Update Tarvik Edit to 1.4.0");
  EXPECT_EQ(fill("%s!", ""), "!");
  // A "%s" that arrives inside the value stays as it is, and so do its percent sign and backslash:
  // the result is not searched again.
  EXPECT_EQ(fill("a %s b", "%s 100% \\n"), "a %s 100% \\n b");
  EXPECT_EQ(fill("no placeholder", "x"), "no placeholder");
}

// The second progress line, composed as the progress page does.
TEST(Texts, ProgressLineInEachLanguage) {
  const std::int64_t received = 12897485;  // 12.3000002 MB
  const std::int64_t total = 47815066;     // 45.6000004 MB
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"en", "Downloading plugin\n12.3 of 45.6 MB"},     {"ru", "Скачиваю плагин\n12,3 из 45,6 МБ"},
      {"kk", "Жүктеп жатырмын: плагин\n12,3 / 45,6 МБ"}, {"uz", "Yuklab olinmoqda: plagin\n12,3 / 45,6 MB"},
      {"ky", "Жүктөлүүдө: плагин\n12,3 / 45,6 МБ"},
  };
  for (const auto& [code, want] : cases) {
    const Texts& t = textsOf(code);
    // The word between the two amounts is a text too; for Kazakh and Kyrgyz it is "/", hence "12,3
    // / 45,6".
    EXPECT_EQ(
        fill(t.Downloading, t.Plugin) + "\n" + mb(received, code) + " " + t.Of + " " + mb(total, code) + " " + t.MB,
        want);
  }
}

// Quarters of a megabyte are exact in binary, so 0.25 and 0.75 are true ties between two tenths
// and go to the even one, 0.2 and 0.8. One byte more than 0.25 is no longer a tie and gives 0.3.
TEST(Mb, RoundsHalfToEvenWithLanguageDecimalMark) {
  struct Case {
    std::int64_t bytes;
    const char* en;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {0, "0.0"},
      {1048576, "1.0"},
      {262144, "0.2"},  // 0.25 exactly
      {262143, "0.2"},
      {262145, "0.3"},
      {786432, "0.8"},         // 0.75 exactly
      {1310720, "1.2"},        // 1.25 exactly
      {1048838144, "1000.2"},  // 1000.25 exactly
      {1049362432, "1000.8"},  // 1000.75 exactly
      {52428, "0.0"},          // 0.0499996
      {52429, "0.1"},          // 0.0500002
      {1073741824, "1024.0"},
      {1572864000, "1500.0"},
      {-786432, "-0.8"},
      {-262144, "-0.2"},
      {-1048576, "-1.0"},
      {-1, "-0.0"},  // a negative count keeps its sign, as in printf
      {-52429, "-0.1"},
      {max, "8796093022208.0"},  // converts to 2^63
      {min, "-8796093022208.0"},
  };
  for (const auto& c : cases) {
    std::string comma = c.en;
    comma[comma.find('.')] = ',';
    EXPECT_EQ(mb(c.bytes, "en"), c.en) << c.bytes;
    // Only "en" takes the point; the empty and the unknown code take the comma like the other
    // languages.
    for (const char* code : {"ru", "kk", "uz", "ky", "", "EN"}) {
      EXPECT_EQ(mb(c.bytes, code), comma) << c.bytes << " in '" << code << "'";
    }
  }
}

// Tenths of a megabyte worked out in integers, rounding half to even; for
// counts below 2^53 in size, which convert to a double unchanged.
std::string integerMb(std::int64_t bytes) {
  const bool negative = bytes < 0;
  // Negating after the conversion to unsigned is defined for every value, even the lowest. Below
  // 2^53 the product with 10 stays under 2^57, so it cannot overflow.
  const std::uint64_t scaled = (negative ? 0 - static_cast<std::uint64_t>(bytes) : bytes) * 10;
  std::uint64_t tenths = scaled >> 20;
  const std::uint64_t rest = scaled & 0xFFFFF;
  // The shift divided by 1048576, and 0x80000 is half of that. For 262144 bytes the scaled value
  // is 2621440: 2 tenths and a rest of exactly half, and as 2 is even it stays 0.2. For 786432 it
  // is 7 and a half, and the odd 7 goes up to 0.8.
  if (rest > 0x80000 || (rest == 0x80000 && tenths % 2 == 1)) ++tenths;
  // The sign is written apart from the digits, so -1 byte gives "-0.0", as mb does.
  return std::string(negative ? "-" : "") + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

TEST(Mb, AgreesWithIntegerRoundingAroundEveryQuarter) {
  std::size_t checked = 0;
  for (std::int64_t quarter = -4000; quarter <= 4000; ++quarter) {
    // The first three offsets lie on and beside the quarters, where ties occur. The last two lie
    // either side of 0.05 MB, 52428.8 bytes, where rounding turns next to whole and half
    // megabytes.
    for (std::int64_t offset : {-1, 0, 1, 52428, 52429}) {
      const std::int64_t bytes = quarter * 262144 + offset;
      ASSERT_EQ(mb(bytes, "en"), integerMb(bytes)) << bytes;
      ++checked;
    }
  }
  // A fixed start gives the same counts in every run. It must not be zero, which xorshift would
  // never leave.
  std::uint64_t x = 88172645463325252u;  // xorshift: a spread of large counts
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Dropping at least 11 of the 64 bits keeps the count below 2^53, as integerMb requires.
    // Larger shifts, up to 50, bring in small counts as well, and the sign alternates.
    const std::int64_t bytes = static_cast<std::int64_t>(x >> (11 + i % 40)) * (i % 2 ? 1 : -1);
    ASSERT_EQ(mb(bytes, "en"), integerMb(bytes)) << bytes;
    ++checked;
  }
  // The quarters give 8001 times 5, or 40005 checks, and the loop above 20000 more, 60005 in all;
  // shortening either loop by more than a few checks fails here.
  EXPECT_GT(checked, 60000u);
}

}  // namespace
}  // namespace tarvik
