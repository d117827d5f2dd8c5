#pragma once
// Helpers of the Win32 layer alone: UTF-8 text <-> the wide strings of
// Windows' own functions, paths in the form that passes MAX_PATH, the
// system's error texts, run-time binding of Windows functions, and the file
// layer's seams for what Wine cannot show.
//
// Libraries come from the system folder alone: a downloaded program shares
// its folder with whatever else was downloaded, and a DLL placed there under
// a system library's name must never be loaded. Loading by bare name still
// goes through side-by-side redirection first, so the manifest's common
// controls 6 is what "comctl32.dll" resolves to.

#include <windows.h>

#include <string>
#include <string_view>

#include "text.h"

namespace tarvik::win32 {

inline std::wstring wide(std::string_view s) {
  std::u16string u = utf8ToUtf16(s);
  return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
}

inline std::string narrow(std::wstring_view s) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

// The name Windows' file functions take for `path` whatever its length: the
// full path as GetFullPathNameW makes it ("." and ".." resolved, "/" read as
// "\", a relative path joined to the current folder) behind "\\?\", or
// "\\?\UNC\server\share\..." for "\\server\share\...", since Windows passes a
// name of that form on without cleaning it. A path in "\\?\" or "\\.\" form
// is returned as it is, and so is one that GetFullPathNameW refuses: the
// call given it then fails with the system's own reason.
std::wstring extendedPath(std::string_view path);

// For tests of the file layer (files_win32.cpp), null in the program: the
// pause between two attempts of a move or removal that another program's
// open handle refused (Sleep when null), and the reparse tag of `path` in
// place of the one the system reports (0: no reparse point), for the kinds
// of reparse point Wine cannot make (cloud placeholders, deduplicated files,
// junctions).
extern void (*retryPauseHook)(DWORD milliseconds);
extern DWORD (*reparseTagHook)(const std::string& path);
// For tests of the account query (platform_win32.cpp), null in the program:
// the error code with which the call named `function` ("LookupAccountSidW",
// "WTSQuerySessionInformationW") fails in place of the system's answer, 0
// for the system's own; what a broken domain trust or a timeout gives on a
// real domain, which Wine cannot make.
extern DWORD (*accountCallHook)(const char* function);

// The text of a Windows error code, from `module`'s message table when one
// is given and else the system's, without the closing period and line break;
// "" when neither has one. Some texts name the file as "%1" ("%1 is not a
// valid Win32 application"); `file` stands in for it.
std::string messageText(DWORD code, HMODULE module = nullptr, std::string_view file = "the file");
// messageText of the system's table, or "error <code>" when it has none.
std::string systemMessage(DWORD code, std::string_view file = "the file");

// The library from the system folder, or null.
inline HMODULE systemLibrary(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// kernel32, which every process has loaded.
inline HMODULE kernel32() { return GetModuleHandleW(L"kernel32.dll"); }

// The named function of `module` as a typed pointer, or null.
template <typename Fn>
Fn bind(HMODULE module, const char* name) {
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace tarvik::win32

// Defines `accessor()`: the system folder's library `name` (a wide string
// literal), loaded on the first call only; null when it cannot be.
#define TARVIK_SYSTEM_LIBRARY(accessor, name)                           \
  HMODULE accessor() {                                                  \
    static const HMODULE module = ::tarvik::win32::systemLibrary(name); \
    return module;                                                      \
  }

// Defines `bound<function>()`: the function from `library()` (an accessor
// returning the module), looked up on the first call only; null when missing.
#define TARVIK_BOUND(library, function)                                                      \
  decltype(&function) bound##function() {                                                    \
    static const auto fn = ::tarvik::win32::bind<decltype(&function)>(library(), #function); \
    return fn;                                                                               \
  }
