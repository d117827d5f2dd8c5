#pragma once
// UTF-8 <-> UTF-16 for the Windows layer; portable so it is tested everywhere.

#include <string>
#include <string_view>

namespace tarvik {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);

}  // namespace tarvik
