#include "utf.h"

#include <gtest/gtest.h>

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
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong "/"
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"a\xE2\x80", u"a\uFFFD\uFFFD"},         // truncated
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

}  // namespace tarvik
