#pragma once
// A console program run as a child process through the installer's own
// `run`, found on PATH: its exit status and what it printed.

#include <string>
#include <vector>

namespace tarvik::test {

struct Outcome {
  int status = -1;  // the exit status; -1 when the program could not be started
  std::string output;
};

Outcome runTool(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarvik::test
