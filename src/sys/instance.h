#pragma once
// One running copy per user, installer and uninstaller alike: a second copy
// started while one runs must never touch the install folder.

#include <string>
#include <vector>

#include "result.h"

namespace tarvik {

// Claims the user's lock for the life of the process: true when this process
// holds it (from this call or an earlier one), false when another copy does
// (on Windows also a copy running elevated, whose mutex this process may not
// open); an error, naming what failed and why, when no lock can be taken at
// all, and then the caller must not run (a copy that ran unlocked could undo
// another's update). A lock left by a copy that was killed is free again: on
// Windows a named mutex of the session, which goes with its last handle;
// natively an flock on `lockFolder`/setup.lock (a regular file), which goes
// with the process. `lockFolder` (the work folder, created when missing; ""
// when there is none) is used natively only.
Result<bool> claimSingleInstance(const std::string& lockFolder);

// Brings the top-level window of another process whose title is one of
// `titles` to the front; false when there is none (and always natively).
bool bringWindowToFront(const std::vector<std::string>& titles);

}  // namespace tarvik
