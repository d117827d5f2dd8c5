#include "silent.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "app.h"
#include "check.h"
#include "components.h"
#include "events.h"
#include "files.h"
#include "instance.h"
#include "locations.h"
#include "log.h"
#include "log_events.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "registration.h"
#include "removal.h"
#include "session.h"
#include "settings.h"
#include "worker.h"

namespace tarvik {

int exitStatusOf(ErrKind kind) {
  switch (kind) {
    case ErrKind::Net: return kExitNetwork;
    case ErrKind::Sig: return kExitSignature;
    case ErrKind::Hash: return kExitDigest;
    case ErrKind::Install:
    case ErrKind::None: break;
  }
  return kExitInstall;
}

namespace {

// How the summary line names each failure, after its status.
const char* failureName(int status) {
  switch (status) {
    case kExitNetwork: return "network";
    case kExitSignature: return "signature";
    case kExitDigest: return "digest";
    case kExitPremiere: return "Premiere Pro is running";
    case kExitAnotherCopy: return "another copy is running";
    default: return "install";
  }
}

// The task's own detail, or what its kind means when it gave none (a
// signature that does not verify, a digest that differs).
std::string detailOf(ErrKind kind, const std::string& detail) {
  if (!detail.empty()) return detail;
  switch (kind) {
    case ErrKind::Net: return "the channel pointer is not one this program can read";
    case ErrKind::Sig: return "the manifest is not signed with the release key, or not a manifest";
    case ErrKind::Hash: return "a downloaded archive differs from the one the manifest signs";
    case ErrKind::Install:
    case ErrKind::None: break;
  }
  return "the install failed";
}

// Every silent run ends here: the outcome as the log's last line, in the
// dialog's form, and as the one line on standard error. Returns `status`.
int finish(int status, const std::string& outcome) {
  logOutcomeLine(outcome);
  // The detail may quote a URL or a server's words: the terminal gets them
  // as the log does, credentials masked and control characters escaped.
  std::fprintf(stderr, "tarvik-edit-setup: %s\n", safeLogText(withLogNote(outcome)).c_str());
  return status;
}

int failure(int status, std::string_view detail) {
  std::string outcome = "error " + std::to_string(status) + " (" + failureName(status) + ")";
  if (!detail.empty()) outcome += ": " + std::string(detail);
  return finish(status, outcome);
}

// The task ran on this thread, so its outcome is final when this reads it.
struct TaskEnd {
  Phase phase;
  ErrKind kind;
  std::string detail;
};

TaskEnd taskEnd() {
  std::lock_guard lock(session.status.mutex);
  return {session.status.phase, session.status.errKind, session.status.errDetail};
}

int failure(const TaskEnd& end) { return failure(exitStatusOf(end.kind), detailOf(end.kind, end.detail)); }

int install(bool force) {
  session.installed = installedVersion();
  logLine("silent: found installed " + (session.installed.empty() ? std::string("none") : session.installed));
  logLine("silent: checking channel " + settings.channel + " of " + settings.releaseRepo + " at " + settings.rawHost);
  session.status.phase = Phase::Check;  // no task exists: the check runs on this thread
  fetchRelease(settings, session, {.acceptedRecord = acceptedManifestsPath().valueOr(""), .now = std::time(nullptr)});
  if (auto end = taskEnd(); end.phase != Phase::Ready) return failure(end);
  logLine("silent: release " + session.latest + " verified");

  const bool same = session.installed == session.latest;
  if (same && !force) {
    // The version alone does not make an install whole: without its record
    // (files lost, a recovery that had to set the record aside) it is
    // installed again, as "/force" would.
    const auto folder = target();
    const auto fault = folder ? recordFault(*folder) : std::optional<std::string>(folder.error());
    if (!fault) return finish(kExitDone, "nothing to do: " + session.latest + " is installed");
    logLine("silent: " + session.latest + " is installed but not whole: " + *fault + "; it is installed again");
  }
  // As the dialog's Reinstall: the same version again fetches ffmpeg again too.
  session.force = same;
  auto job = installJob();
  if (!job) return failure(kExitInstall, job.error());
  // A script cannot close Premiere Pro; it hears of it and runs again later.
  if (premiereRunning()) return failure(kExitPremiere, "close it and run again");

  logLine("silent: installing " + job->version + " into " + job->folder);
  {
    std::lock_guard lock(session.status.mutex);
    session.status.phase = Phase::Download;
    session.status.cancel = false;
  }
  doInstall(*job, session.status);
  if (auto end = taskEnd(); end.phase != Phase::Done) return failure(end);
  return finish(kExitDone, (same ? "reinstalled " : "installed ") + job->version);
}

int uninstall() {
  auto folder = target();
  if (!folder) return failure(kExitInstall, folder.error());
  if (premiereRunning()) return failure(kExitPremiere, "close it and run again");
  // Told apart before the removal, which ends the same way either way: a
  // script that removes what was never there must not read that it did.
  auto kind = entryKind(*folder);
  const bool nothing = kind && *kind == EntryKind::None;
  logLine("silent: removing " + *folder);
  const Removal removal = removeInstallation(*folder);
  // Started before the outcome, so that a failure to start it comes before the log's last line.
  removeLeftoverLater(removal);
  if (!removal.outcome) return failure(kExitInstall, removal.outcome.error());
  if (nothing)
    return finish(kExitDone, "nothing to remove: the plug-in is not installed (" + *folder + " is not there)");
  return finish(kExitDone, "removed " + *folder);
}

}  // namespace

int silentMain(const Options& options) {
  const auto work = workDir();
  if (work && logPath().empty()) openLog(joinPath({*work, kLogName}, pathSeparator()));
  logLine(options.uninstall ? "silent: uninstall" : options.force ? "silent: install, forced" : "silent: install");
  // A script must not do the wrong thing quietly: a mistyped "/uninstall"
  // must not install. An unknown switch ends the run before anything else.
  if (!options.unknown.empty()) return failure(kExitInstall, "unknown switch " + options.unknown.front());
  if (!options.sourceFault.empty()) return failure(kExitInstall, options.sourceFault);
  // Deployment tools run silent installs as SYSTEM by default: a per-user
  // install there would report success into the system's own profile.
  if (const auto refused = accountFault()) return failure(kExitInstall, *refused);
  if (const auto fault = workFolderFault()) return failure(kExitInstall, *fault);

  // One copy at a time, and an interrupted update put back before anything
  // reads the install folder, as in every run. Without the lock there is no
  // knowing whether another copy runs: no run either. An update that cannot
  // be put back leaves everything as it is for the next run.
  const auto claim = claimLock();
  if (!claim) return failure(kExitInstall, "cannot take the lock: " + claim.error());
  if (!*claim) return failure(kExitAnotherCopy, "");
  removeLeftUninstallerCopies();
  if (auto recovered = recoverAtStart(); !recovered) return failure(kExitInstall, kRecoveryFailed + recovered.error());
  if (options.uninstall) return uninstall();
  prepareSources(options);
  return install(options.force);
}

}  // namespace tarvik
