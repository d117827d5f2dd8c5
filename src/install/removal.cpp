#include "removal.h"

#include <thread>

#include "files.h"
#include "log.h"
#include "process.h"
#include "registration.h"

namespace tarvik {

Result<void> retryRemoval(const std::function<Result<void>()>& attempt,
                          const std::function<void(std::chrono::milliseconds)>& pause) {
  Result<void> outcome = attempt();
  for (const auto wait : kRemovalPauses) {
    if (outcome) break;
    logLine("uninstall: " + outcome.error() + "; trying again in " + std::to_string(wait.count()) + " ms");
    pause(wait);
    outcome = attempt();
  }
  return outcome;
}

Removal removeInstallation(const std::string& folder) {
  Removal removal;
  // The entry goes first, while the uninstaller it names is still in place:
  // when it cannot go, nothing else has changed and a retry starts afresh.
  if (auto unregistered = unregisterUninstall(); !unregistered) {
    removal.outcome = unregistered;
    return removal;
  }
  // Only a real folder holds anything of ours: behind a link lies someone
  // else's folder, and even a copy of this program there stays where it is.
  auto kind = entryKind(folder);
  if (!kind) {
    removal.outcome = Error{kind.error()};
    return removal;
  }
  if (*kind == EntryKind::Folder) {
    auto left = leaveFolder(folder);
    if (!left) {
      removal.outcome = Error{left.error()};
      return removal;
    }
    removal.leftover = *left;
    if (removal.leftover) logLine("uninstall: this program's file moved out of the folder to " + *removal.leftover);
  }
  removal.outcome = retryRemoval([&] { return removeTree(folder); },
                                 [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });
  return removal;
}

void removeLeftoverLater(const Removal& removal) {
  if (!removal.leftover) return;
  if (auto started = deleteFileLater(*removal.leftover); !started) {
    logLine("uninstall: " + started.error() + "; the file stays");
  }
}

}  // namespace tarvik
