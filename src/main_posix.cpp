// The terminal program: wires the POSIX layer to the core.

#include <string>
#include <vector>

#include "app.h"

int main(int argc, char** argv) { return tarvik::appMain(std::vector<std::string>(argv, argv + argc)); }
