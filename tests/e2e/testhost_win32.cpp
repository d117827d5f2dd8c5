// The Windows installer for the end-to-end tests under Wine.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "testhost.h"
#include "text.h"
#include "win32.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  tarvik::test::takeChannelFromEnvironment();
  tarvik::test::takeAccountFromEnvironment();
  // With TARVIK_E2E_NO_RETRY_PAUSES, a rename or removal that a held file
  // refuses is tried as often as ever, without the minute of pauses between,
  // for the tests that hold a file through a whole run.
  if (std::getenv("TARVIK_E2E_NO_RETRY_PAUSES")) tarvik::win32::retryPauseHook = [](DWORD) {};
  auto line = tarvik::utf16ToUtf8(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  int rc = tarvik::appMain(tarvik::splitCommandLine(line));
  std::fflush(nullptr);
  std::_Exit(rc);  // as the product does: a running task ends with the process
}
