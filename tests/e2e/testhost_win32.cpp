// The Windows installer for the end-to-end tests under Wine.

#include <windows.h>

#include "app.h"
#include "testhost.h"
#include "utf.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  tarvik::test::takeChannelFromEnvironment();
  auto line = tarvik::utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  return tarvik::appMain(tarvik::splitCommandLine(line));
}
