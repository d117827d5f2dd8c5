#pragma once
// Text helpers: UTF-8 <-> UTF-16 for the Windows layer, case folding, and
// the ASCII lower-casing and trimming that protocols and tools' output need.
// Portable, so they are tested everywhere.

#include <string>
#include <string_view>

namespace tarvik {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);

// Decodes the code point at s[i] and advances i past it. On a malformed
// sequence (overlong, surrogate, truncated, past U+10FFFF) returns false and
// advances i by one byte.
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp);

// Simple case folding as far as ASCII and Cyrillic reach: ASCII capitals and
// the Cyrillic capitals U+0400..U+042F become small letters, U+017F (long s)
// becomes "s" and U+212A (Kelvin sign) "k"; all else stays. Two texts equal
// under simple folding with an ASCII or Cyrillic text fold equal.
std::string foldCase(std::string_view s);

// ASCII capitals to small letters; every other byte stays.
std::string asciiLower(std::string_view s);
// Equal, or `s` starts with `prefix`, with ASCII letters compared without
// regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix);
// `s` without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trimAscii(std::string_view s);

}  // namespace tarvik
