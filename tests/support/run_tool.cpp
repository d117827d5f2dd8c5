#include "run_tool.h"

#include "process.h"

namespace tarvik::test {

Outcome runTool(const std::string& program, const std::vector<std::string>& args) {
  auto r = run(program, args);
  Outcome outcome{0, r.output};
  if (!r.outcome) {
    const std::string marker = program + " exited with status ";
    if (r.outcome.error().starts_with(marker)) {
      outcome.status = std::stoi(r.outcome.error().substr(marker.size()));
    } else {
      outcome.status = -1;
      outcome.output += r.outcome.error();
    }
  }
  return outcome;
}

}  // namespace tarvik::test
