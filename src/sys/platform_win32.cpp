// The Windows side of the platform seam.

#include <windows.h>

#include <cstdlib>

#include "platform.h"
#include "text.h"
#include "win32.h"

namespace tarvik {

std::optional<std::string> envVar(const char* name) {
  auto wname = utf8ToUtf16(name);
  const auto* w = reinterpret_cast<const wchar_t*>(wname.c_str());
  DWORD n = GetEnvironmentVariableW(w, nullptr, 0);
  if (n == 0) return std::nullopt;  // unset (an empty value reports 1, the terminator)
  std::u16string value(n, u'\0');
  n = GetEnvironmentVariableW(w, reinterpret_cast<wchar_t*>(value.data()), n);
  value.resize(n);
  return utf16ToUtf8(value);
}

const char* homeVariable() { return "USERPROFILE"; }

namespace {

using win32::kernel32;
// Bound by name at first use, like every other user-interface function.
TARVIK_BOUND(kernel32, GetUserDefaultUILanguage)

}  // namespace

unsigned uiLanguage() {
  auto fn = boundGetUserDefaultUILanguage();
  return fn ? fn() : 0x0409;
}

char pathSeparator() { return '\\'; }

}  // namespace tarvik
