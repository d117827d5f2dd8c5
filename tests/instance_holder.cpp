// Holds the user's one-copy lock as a running setup program does, with the
// product's own claimSingleInstance, so that a test can start the setup
// program as a second copy. Prints "held" once it has the lock and keeps it
// until the file named by its argument exists, two minutes at most; prints
// "taken" and exits 1 when another process holds the lock, and the reason
// when no lock can be taken.

#include <windows.h>

#include <cstdio>

#include "instance.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: instance_holder RELEASE-FILE\n", stderr);
    return 2;
  }
  const auto claim = tarvik::claimSingleInstance("");
  if (!claim) {
    std::printf("no lock: %s\n", claim.error().c_str());
    return 1;
  }
  if (!*claim) {
    std::puts("taken");
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  for (int i = 0; i < 1200 && GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
  return 0;
}
