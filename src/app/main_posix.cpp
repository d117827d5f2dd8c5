// The terminal program: wires the POSIX layer to the core.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"

int main(int argc, char** argv) {
  int rc = tarvik::appMain(std::vector<std::string>(argv, argv + argc));
  // A task may still run (a check, or an install abandoned by Cancel): it
  // ends with the process, before any static object it uses is destroyed.
  std::fflush(nullptr);
  std::_Exit(rc);
}
