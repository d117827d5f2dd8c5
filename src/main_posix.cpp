// The terminal program: wires the POSIX layer to the core.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "status.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int rc = tarvik::appMain(args);

  std::string phase, kind, detail;
  {
    std::lock_guard lock(tarvik::status.mutex);
    phase = tarvik::status.phase;
    kind = tarvik::status.errKind;
    detail = tarvik::status.errDetail;
  }
  if (phase == tarvik::kPhaseReady) {
    std::printf("release check: ready, latest %s, installed %s\n", tarvik::latest.c_str(),
                tarvik::installed.empty() ? "none" : tarvik::installed.c_str());
    for (const auto& [name, comp] : tarvik::comps) {
      std::printf("  %s: %lld bytes from %s\n", name.c_str(), static_cast<long long>(comp.Size), comp.URL.c_str());
    }
  } else if (phase == tarvik::kPhaseError) {
    std::printf("release check: error %s%s%s\n", kind.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  return rc;
}
