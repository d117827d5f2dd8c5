// One whole installation without a dialog, for the install benchmark: the
// release check against the channel of the given raw-file host, then the
// install worker, as the dialog would start them. Prints the outcome.

#include <cstdio>
#include <mutex>
#include <string>

#include "install.h"
#include "release.h"
#include "status.h"

int main(int argc, char** argv) {
  using namespace tarvik;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RAW_HOST[:PORT] OWNER/REPO\n", argv[0]);
    return 2;
  }
  rawHost = argv[1];
  releaseRepo = argv[2];

  status.phase = kPhaseCheck;
  fetchRelease();
  {
    std::lock_guard lock(status.mutex);
    if (status.phase != kPhaseReady) {
      std::fprintf(stderr, "release check: %s %s %s\n", status.phase.c_str(), status.errKind.c_str(),
                   status.errDetail.c_str());
      return 1;
    }
    status.phase = kPhaseDownload;
  }
  doInstall();
  std::lock_guard lock(status.mutex);
  std::printf("install: %s %s %s\n", status.phase.c_str(), status.errKind.c_str(), status.errDetail.c_str());
  return status.phase == kPhaseDone ? 0 : 1;
}
