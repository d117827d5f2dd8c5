// tarvik-release on Windows: a console program with a wide entry point.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tarvik_release.h"
#include "text.h"

int wmain(int argc, wchar_t** argv) {
  // The output is UTF-8 and byte-exact: a manifest printed here is signed as
  // written, so no "\n" may turn into "\r\n" on the way.
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(tarvik::utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
  return tarvik::releaseToolMain(args);
}
