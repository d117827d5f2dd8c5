#pragma once
// Silent mode ("/silent"), for studios and scripts: the whole run without a
// window and without a question. It installs the latest release unless that
// version is installed already ("/force" installs it again); with
// "/uninstall" it removes the plug-in as the uninstaller does once confirmed.
// Nothing waits for input or for Premiere Pro: every step goes to the log,
// the outcome to the exit status and one line on standard error.

#include "options.h"

namespace tarvik {

// Silent mode's exit statuses, beside kExitAnotherCopy (7, app.h).
inline constexpr int kExitDone = 0;       // installed, removed, or the same version is installed
inline constexpr int kExitNetwork = 2;    // the release check or a download failed
inline constexpr int kExitSignature = 3;  // the manifest's signature or freshness was refused
inline constexpr int kExitDigest = 4;     // an archive is not the one the manifest signs
inline constexpr int kExitInstall = 5;    // the files could not be put in place, no install folder, an unknown
                                          // switch, an account that must not install, no lock can be taken, or
                                          // an interrupted update could not be put back
inline constexpr int kExitPremiere = 6;   // Premiere Pro runs; nothing was changed

// The silent run that `options` ask for, on the calling thread, the release
// check and the install included: an unknown argument ends it before
// anything else; one copy at a time and the repair of an interrupted update
// first, as appMain does. Lines go to the log in the work folder unless a log
// is open already. Returns the exit status.
int silentMain(const Options& options);

}  // namespace tarvik
