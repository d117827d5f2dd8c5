#pragma once
// The install worker: one install attempt from the first download to "done".

#include <string>
#include <string_view>

#include "manifest.h"
#include "session.h"

namespace tarvik {

// What one install works from, gathered on the user-interface thread when
// the install starts; the worker reads nothing else of the session.
struct InstallJob {
  Comps comps;              // the verified release's components
  std::string version;      // its version, for the uninstall registration
  bool force = false;       // reinstall: fetch ffmpeg even when its key matches
  std::string folder;       // the install folder, target()
  std::string workDir;      // the work folder, for channel.txt
  std::string channel;      // written to channel.txt
  std::string webPage;      // the uninstall entry's "about" link
  std::string coreLabel;    // what the progress text calls "core"...
  std::string ffmpegLabel;  // ...and "ffmpeg", in the user's language
  std::string uninstaller;  // the program copied in as the uninstaller: the running one
  // The run's sources (sources.h), which the release check has ordered;
  // none: every archive from its URL and the manifest's mirrors alone.
  Sources* sources = nullptr;
};

// Runs the job. A background task (or silent mode's one thread); its whole
// outcome goes into `status`, in short locked steps: the download progress,
// then phase Install and Done, or Error with kind Net, Hash or Install;
// nothing at all after a cancel. The archives are fetched into the install
// folder's downloads folder (kDownloadsFolder), where a failed or cancelled
// attempt leaves what it received for the next one. Before the first
// download the install folder and the work folder (or their nearest existing
// parents) are checked to take a new folder, an Error of kind Install at once
// when not. Never throws.
void doInstall(const InstallJob& job, Status& status);

// For tests: called with the name of each stage of the file transaction
// ("unpacked", "removed", "placed", "recorded", "registered") as it ends; a test throws
// from it or ends the process there. Null in the program.
using InstallProbe = void (*)(std::string_view stage);
extern InstallProbe installProbe;

}  // namespace tarvik
