#pragma once
// One running copy per user, installer and uninstaller alike: a second copy
// started while one runs must never touch the install folder.

#include <string>
#include <vector>

namespace tarvik {

// Claims the user's lock for the life of the process; false when another
// copy holds it. A lock left by a copy that was killed is free again: on
// Windows a named mutex of the session, which goes with its last handle;
// natively an flock on `lockFolder`/setup.lock, which goes with the process.
// `lockFolder` (the work folder, created when missing) is used natively only;
// a folder that cannot hold the lock leaves the claim to the checks of the
// locations.
bool claimSingleInstance(const std::string& lockFolder);

// Brings the top-level window of another process whose title is one of
// `titles` to the front; false when there is none (and always natively).
bool bringWindowToFront(const std::vector<std::string>& titles);

}  // namespace tarvik
