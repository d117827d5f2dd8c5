// The terminal installer for the end-to-end tests.

#include <string>
#include <vector>

#include "app.h"
#include "testhost.h"

int main(int argc, char** argv) {
  tarvik::test::takeChannelFromEnvironment();
  return tarvik::appMain(std::vector<std::string>(argv, argv + argc));
}
