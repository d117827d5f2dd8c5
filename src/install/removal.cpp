#include "removal.h"

#include "files.h"
#include "log.h"
#include "process.h"
#include "registration.h"

namespace tarvik {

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
  removal.outcome = removeTree(folder);
  return removal;
}

void removeLeftoverLater(const Removal& removal) {
  if (!removal.leftover) return;
  if (auto started = deleteFileLater(*removal.leftover); !started) {
    logLine("uninstall: " + started.error() + "; the file stays");
  }
}

}  // namespace tarvik
