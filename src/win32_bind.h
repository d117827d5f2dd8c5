#pragma once
// Run-time binding of Windows functions, for the Win32 layer only. Libraries
// come from the system folder alone: a downloaded program shares its folder
// with whatever else was downloaded, and a DLL placed there under a system
// library's name must never be loaded. Loading by bare name still goes through
// side-by-side redirection first, so the manifest's common controls 6 is what
// "comctl32.dll" resolves to.

#include <windows.h>

namespace tarvik::win32 {

// The library from the system folder, or null.
inline HMODULE systemLibrary(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

// The named function of `module` as a typed pointer, or null.
template <typename Fn>
Fn bind(HMODULE module, const char* name) {
  return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace tarvik::win32

// Defines `bound<function>()`: the function from `library()` (an accessor
// returning the module), looked up on the first call only; null when missing.
#define TARVIK_BOUND(library, function)                                                       \
  decltype(&function) bound##function() {                                                    \
    static const auto fn = ::tarvik::win32::bind<decltype(&function)>(library(), #function); \
    return fn;                                                                               \
  }
