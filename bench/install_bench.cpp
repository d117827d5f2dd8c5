// One whole installation without a dialog, for the install benchmark: the
// release check against the channel of the given raw-file host, then the
// install worker, as the dialog would start them. Prints the outcome and the
// time the install worker took.
// scripts/bench runs it under Wine, where there is no terminal dialog to drive.
//
// Usage: tarvik-install-bench RAW_HOST[:PORT] OWNER/REPO [CA_PEM]
// CA_PEM: a certificate to trust for the run (the local server's test CA).

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "check.h"
#include "locations.h"
#include "process.h"
#include "session.h"
#include "settings.h"
#include "trust_ca.h"
#include "worker.h"

int main(int argc, char** argv) {
  using namespace tarvik;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s RAW_HOST[:PORT] OWNER/REPO [CA_PEM]\n", argv[0]);
    return 2;
  }
  bench::TrustedCa trusted;
  if (argc == 4) {
    trusted = bench::trustCa(argv[3]);
    if (!trusted.error.empty()) {
      std::fprintf(stderr, "trust %s: %s\n", argv[3], trusted.error.c_str());
      return 1;
    }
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
                 .ffmpegLabel = "ffmpeg",
                 .uninstaller = ownExecutablePath().value_or("")};
  const auto start = std::chrono::steady_clock::now();
  doInstall(job, status);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::lock_guard lock(status.mutex);
  std::printf("install: %s %s %s (install step %.3f s)\n", word(status.phase), word(status.errKind),
              status.errDetail.c_str(), took.count());
  return status.phase == Phase::Done ? 0 : 1;
}
