#pragma once
// The uninstaller's removal: the uninstall entry and the install folder,
// removed by this process itself while it holds the one-copy lock
// (instance.h). So a later run never meets a removal still under way: once
// this process has ended, all that may still go is this program's own file,
// moved out of the folder (Windows cannot delete a running program's file),
// and nothing of an install can be hurt by that.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "result.h"

namespace tarvik {

struct Removal {
  Result<void> outcome;                 // the folder is gone (or was never there), or what stayed and why
  std::optional<std::string> leftover;  // this program's own file, moved out of the folder, for removeLeftoverLater
};

// Deletes the uninstall key (a key that is not there is no failure; one that
// cannot be deleted is the outcome, and nothing else is touched), moves this
// program's own file out of `folder` when it lies inside (leaveFolder), and
// then removes `folder` with everything in it. A folder that is
// itself a link (a symbolic link, a junction) goes as a link: nothing it
// points at is moved, removed or made writable. When the own file cannot be
// moved out, nothing is removed. A removal that fails is tried again after
// each of kRemovalPauses, then its last failure is the outcome. On the
// calling thread; returns when done.
Removal removeInstallation(const std::string& folder);

// Starts the deletion of `removal`'s leftover (deleteFileLater), for once this
// process has ended; nothing when there is none. Does not wait; a failure
// goes to the log and leaves the file where it is.
void removeLeftoverLater(const Removal& removal);

// The pauses between attempts at removing the install folder: growing, since
// what holds a file (an antivirus, an indexer) usually lets go at once but may
// take seconds; about ten seconds in all.
inline constexpr std::array<std::chrono::milliseconds, 7> kRemovalPauses{
    std::chrono::milliseconds(100), std::chrono::milliseconds(200),  std::chrono::milliseconds(400),
    std::chrono::milliseconds(800), std::chrono::milliseconds(1500), std::chrono::milliseconds(3000),
    std::chrono::milliseconds(4000)};

// Calls `attempt` until it succeeds; after each failure (logged) `pause`
// takes the next of kRemovalPauses, and when none is left the failure is
// returned.
Result<void> retryRemoval(const std::function<Result<void>()>& attempt,
                          const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace tarvik
