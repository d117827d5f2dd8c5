// One whole installation without a dialog, for the install benchmark: the
// release check against the channel of the given raw-file host, then the
// install worker, as the dialog would start them. Prints the outcome.

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "check.h"
#include "locations.h"
#include "session.h"
#include "settings.h"
#include "worker.h"

int main(int argc, char** argv) {
  using namespace tarvik;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RAW_HOST[:PORT] OWNER/REPO\n", argv[0]);
    return 2;
  }
  Settings settings = builtInSettings();
  settings.rawHost = argv[1];
  settings.releaseRepo = argv[2];

  Session session;
  Status& status = session.status;
  status.phase = Phase::Check;
  fetchRelease(settings, session, {.acceptedRecord = acceptedManifestsPath().valueOr(""), .now = std::time(nullptr)});
  {
    std::lock_guard lock(status.mutex);
    if (status.phase != Phase::Ready) {
      std::fprintf(stderr, "release check: %s %s %s\n", word(status.phase), word(status.errKind),
                   status.errDetail.c_str());
      return 1;
    }
    status.phase = Phase::Download;
  }
  auto folder = target();
  auto work = workDir();
  if (!folder || !work) {
    std::fprintf(stderr, "%s\n", (folder ? work : folder).error().c_str());
    return 1;
  }
  InstallJob job{.comps = session.comps,
                 .version = session.latest,
                 .folder = *folder,
                 .workDir = *work,
                 .channel = settings.channel,
                 .webPage = settings.webPage,
                 .coreLabel = "plugin",
                 .ffmpegLabel = "ffmpeg"};
  doInstall(job, status);
  std::lock_guard lock(status.mutex);
  std::printf("install: %s %s %s\n", word(status.phase), word(status.errKind), status.errDetail.c_str());
  return status.phase == Phase::Done ? 0 : 1;
}
