#pragma once
// The uninstaller's removal: the uninstall entry and the install folder,
// removed by this process itself while it holds the one-copy lock
// (instance.h). So a later run never meets a removal still under way: once
// this process has ended, all that may still go is this program's own file,
// moved out of the folder (Windows cannot delete a running program's file),
// and nothing of an install can be hurt by that.

#include <optional>
#include <string>

#include "result.h"

namespace tarvik {

struct Removal {
  Result<void> outcome;                 // the folder is gone (or was never there), or what stayed and why
  std::optional<std::string> leftover;  // this program's own file, moved out of the folder, for removeLeftoverLater
};

// Moves this program's own file out of `folder` when it lies inside
// (leaveFolder), removes `folder` with everything in it (the uninstaller
// copy kUninstallerName last), and then deletes the uninstall key (a key
// that is not there is no failure; one that cannot be deleted is the
// outcome). When the folder cannot go, the key stays, the own file is moved
// back to where the key names it (when it cannot be, it is the leftover),
// and the first failure is the outcome: the list of installed programs
// still offers the uninstall, and it can start again. A folder that is
// itself a link (a symbolic link, a junction) goes as a link: nothing it
// points at is moved, removed or made writable. When the own file cannot be
// moved out, nothing is removed. An entry that a busy file keeps (an
// antivirus, the indexer) is waited for by the file layer itself
// (kBusyPauses, on Windows). On the calling thread; returns when done.
Removal removeInstallation(const std::string& folder);

// Starts the deletion of `removal`'s leftover (deleteFileLater), for once this
// process has ended; nothing when there is none. Does not wait; a failure
// goes to the log and leaves the file where it is.
void removeLeftoverLater(const Removal& removal);

}  // namespace tarvik
