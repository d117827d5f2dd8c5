#pragma once
// UTF-8 <-> UTF-16 for the Windows layer; portable so it is tested everywhere.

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

// Simple case folding as far as it reaches ASCII: ASCII capitals become small
// letters, U+017F (long s) becomes "s" and U+212A (Kelvin sign) "k"; all else
// stays. Two texts equal under simple folding with an ASCII text fold equal.
std::string foldCase(std::string_view s);

}  // namespace tarvik
