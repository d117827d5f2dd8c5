#pragma once
// UTF-8 text <-> the wide strings of Windows' own functions, for the Win32
// layer only (wchar_t is 16 bits there).

#include <string>
#include <string_view>

#include "utf.h"

namespace tarvik::win32 {

inline std::wstring wide(std::string_view s) {
  std::u16string u = utf8ToUtf16(s);
  return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
}

inline std::string narrow(std::wstring_view s) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

}  // namespace tarvik::win32
