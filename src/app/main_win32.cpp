// The Windows program: wires the Win32 layer to the core.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The arguments as Windows passes them: one line, split by the C runtime's rules.
  auto line = tarvik::utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  int rc = tarvik::appMain(tarvik::splitCommandLine(line));
  // A task may still run (a check, or an install abandoned by Cancel): it
  // ends with the process, before any static object it uses is destroyed.
  std::fflush(nullptr);
  std::_Exit(rc);
}
