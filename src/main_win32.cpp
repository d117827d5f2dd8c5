// The Windows program: wires the Win32 layer to the core.

#include <windows.h>

#include "app.h"
#include "utf.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The arguments as Windows passes them: one line, split by the C runtime's rules.
  auto line = tarvik::utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  return tarvik::appMain(tarvik::splitCommandLine(line));
}
