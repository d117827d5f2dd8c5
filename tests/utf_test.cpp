#include <gtest/gtest.h>

#include "text.h"

namespace tarvik {

TEST(Utf, RoundTripsEveryPlane) {
  std::string text = "A\xD0\xAF\xE2\x80\x94\xF0\x9F\x98\x80";  // A, Я, em dash, an emoji
  auto wide = utf8ToUtf16(text);
  EXPECT_EQ(wide, (std::u16string{u'A', u'Я', u'\u2014', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16ToUtf8(wide), text);
}

TEST(Utf, MalformedInputBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"a\xE2\x80", u"a\uFFFD\uFFFD"},                    // truncated
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

}  // namespace tarvik

namespace tarvik {

TEST(Utf, FoldCaseReachesAsciiAndCyrillic) {
  EXPECT_EQ(foldCase("/UnInStAlL"), "/uninstall");
  EXPECT_EQ(foldCase("\xC5\xBF\xE2\x84\xAA"), "sk");  // long s, Kelvin sign
  EXPECT_EQ(foldCase("УДАЛИТЬ Ёж ЀЏАЯ аяѐџ"), "удалить ёж ѐџая аяѐџ");
  EXPECT_EQ(foldCase("\xC3\x89\xD0\xB0\xD1\xBF"), "\xC3\x89\xD0\xB0\xD1\xBF");  // É and the small ones stay
  EXPECT_EQ(foldCase("\xD0"), "\xD0");                                          // a lead byte at the end stays as it is
}

TEST(Utf, NextCodePointTellsLiteralReplacementFromBadBytes) {
  std::string text = "\xEF\xBF\xBD\xFF";
  std::size_t i = 0;
  char32_t cp = 0;
  EXPECT_TRUE(nextCodePoint(text, i, cp));
  EXPECT_EQ(cp, 0xFFFDu);
  EXPECT_EQ(i, 3u);
  EXPECT_FALSE(nextCodePoint(text, i, cp));
  EXPECT_EQ(i, 4u);
}

}  // namespace tarvik
