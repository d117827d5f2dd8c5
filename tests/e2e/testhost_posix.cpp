// The terminal installer for the end-to-end tests.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app.h"
#include "testhost.h"

int main(int argc, char** argv) {
  tarvik::test::takeChannelFromEnvironment();
  tarvik::test::takeAccountFromEnvironment();
  int rc = tarvik::appMain(std::vector<std::string>(argv, argv + argc));
  std::fflush(nullptr);
  std::_Exit(rc);  // as the product does: a running task ends with the process
}
