// The Windows installer for the end-to-end tests under Wine.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "testhost.h"
#include "text.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  tarvik::test::takeChannelFromEnvironment();
  tarvik::test::takeAccountFromEnvironment();
  auto line = tarvik::utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  int rc = tarvik::appMain(tarvik::splitCommandLine(line));
  std::fflush(nullptr);
  std::_Exit(rc);  // as the product does: a running task ends with the process
}
