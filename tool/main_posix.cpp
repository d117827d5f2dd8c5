// tarvik-release on POSIX: the arguments as they come.

#include <string>
#include <vector>

#include "tarvik_release.h"

int main(int argc, char** argv) { return tarvik::releaseToolMain(std::vector<std::string>(argv, argv + argc)); }
