#include "removal.h"

#include "files.h"
#include "log.h"
#include "process.h"
#include "registration.h"

namespace tarvik {

namespace {

// Puts this program's own file back where the entry names it, after the
// folder failed to go: the entry stays, and a later uninstall needs the
// uninstaller it points at. A file that cannot go back is deleted later.
void returnOwnFile(Removal& removal, const std::optional<std::string>& own) {
  if (!removal.leftover || !own) return;
  if (auto back = renameNoReplace(*removal.leftover, *own); !back) {
    logLine("uninstall: this program's file cannot go back into the folder: " + back.error());
    return;
  }
  logLine("uninstall: this program's file moved back to " + *own);
  removal.leftover.reset();
}

// Removes the folder `folder`, the uninstaller copy in it last: while
// anything else stays, so does the copy, where the entry names it. Whatever
// can go goes; the first failure is the error.
Result<void> removeFolder(const std::string& folder) {
  if (auto emptied = removeContents(folder, kUninstallerName); !emptied) return emptied;
  return removeTree(folder);
}

}  // namespace

Removal removeInstallation(const std::string& folder) {
  Removal removal;
  // Only a real folder holds anything of ours: behind a link lies someone
  // else's folder, and even a copy of this program there stays where it is.
  auto kind = entryKind(folder);
  if (!kind) {
    removal.outcome = Error{kind.error()};
    return removal;
  }
  std::optional<std::string> own;
  if (*kind == EntryKind::Folder) {
    own = ownExecutablePath();
    auto left = leaveFolder(folder);
    if (!left) {
      removal.outcome = Error{left.error()};
      return removal;
    }
    removal.leftover = *left;
    if (removal.leftover) logLine("uninstall: this program's file moved out of the folder to " + *removal.leftover);
  }
  // The files go before the entry: an uninstall that stops half way keeps
  // the entry, so that the list of installed programs still offers it, and
  // Retry or a later uninstall finishes the job.
  removal.outcome = *kind == EntryKind::Folder ? removeFolder(folder) : removeTree(folder);
  if (!removal.outcome) {
    returnOwnFile(removal, own);
    return removal;
  }
  removal.outcome = unregisterUninstall();
  return removal;
}

void removeLeftoverLater(const Removal& removal) {
  if (!removal.leftover) return;
  if (auto started = deleteFileLater(*removal.leftover); !started) {
    logLine("uninstall: " + started.error() + "; the file stays");
  }
}

}  // namespace tarvik
