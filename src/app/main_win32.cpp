// The Windows program: wires the Win32 layer to the core.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app.h"
#include "text.h"

// What std::terminate runs by default, in place of the C++ library's own,
// which names the exception's type through a demangler of 45 KB. This one
// says what the exception said; the process ends the same way.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  static bool entered = false;  // a what() that throws comes back here
  if (!entered) {
    entered = true;
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "terminate called after throwing an exception\n  what():  %s\n", e.what());
      } catch (...) {
        std::fputs("terminate called after throwing an exception\n", stderr);
      }
    } else {
      std::fputs("terminate called without an active exception\n", stderr);
    }
  }
  std::abort();
}
}  // namespace __gnu_cxx

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Before anything can load a library, silent runs included: from here on
  // no DLL comes from the program's own folder, where a download may sit
  // beside a planted crypt32.dll or imm32.dll that a system library loads
  // by its bare name. On Windows 10 and 11 the call cannot fail.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The arguments as Windows passes them: one line, split by the C runtime's rules.
  auto line = tarvik::utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  int rc = tarvik::appMain(tarvik::splitCommandLine(line));
  // A task may still run (a check, or an install abandoned by Cancel): it
  // ends with the process, before any static object it uses is destroyed.
  std::fflush(nullptr);
  std::_Exit(rc);
}
