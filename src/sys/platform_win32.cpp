// The Windows side of the platform seam.

#include <windows.h>

#include <cstdlib>

#include "platform.h"
#include "text.h"
#include "win32.h"

// Declared here for their types alone: both are bound at run time. ntdll
// exports RtlGetVersion on every Windows; wine_get_version only under Wine.
extern "C" LONG WINAPI RtlGetVersion(RTL_OSVERSIONINFOW* info);
extern "C" const char* CDECL wine_get_version();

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

HMODULE ntdll() { return GetModuleHandleW(L"ntdll.dll"); }  // loaded in every process
TARVIK_BOUND(ntdll, RtlGetVersion)
TARVIK_BOUND(ntdll, wine_get_version)

}  // namespace

unsigned uiLanguage() {
  auto fn = boundGetUserDefaultUILanguage();
  return fn ? fn() : 0x0409;
}

char pathSeparator() { return '\\'; }

std::string systemVersion() {
  // GetVersionEx would report what the program's manifest declares it
  // supports; RtlGetVersion reports the system as it is.
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  auto getVersion = boundRtlGetVersion();
  if (!getVersion || getVersion(&info) != 0) return "unknown";
  std::string text = "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
                     "." + std::to_string(info.dwBuildNumber);
  if (info.szCSDVersion[0]) text += " " + win32::narrow(info.szCSDVersion);
  if (auto wine = boundwine_get_version()) text += ", Wine " + std::string(wine());
  return text;
}

}  // namespace tarvik
