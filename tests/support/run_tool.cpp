#include "run_tool.h"

#include "process.h"

namespace tarvik::test {

Outcome runTool(const std::string& program, const std::vector<std::string>& args) {
  // Wine, on a loaded machine, now and then fails to start a process at all
  // ("Internal error" from CreateProcessW), where Windows would not. A start
  // that fails is tried again, a bounded number of times; a start that keeps
  // failing names every reason, so a test that fails says why.
  constexpr int kStarts = 3;
  std::string failedStarts;
  for (int attempt = 1;; ++attempt) {
    auto r = run(program, args);
    Outcome outcome{0, r.output};
    if (r.outcome) return outcome;
    const std::string& error = r.outcome.error();
    const std::string marker = program + " exited with status ";
    if (error.starts_with(marker)) {
      outcome.status = std::stoi(error.substr(marker.size()));
      return outcome;
    }
    failedStarts += error + "\n";
    if (!error.starts_with("start ") || attempt == kStarts) {
      outcome.status = -1;
      outcome.output += failedStarts;
      return outcome;
    }
  }
}

}  // namespace tarvik::test
