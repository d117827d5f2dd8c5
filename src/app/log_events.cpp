/*
 * Turns the state of a run into the log lines at its beginning and end. logStart opens the log and
 * reads settings and session.lang, so both must be set before it is called. logOutcome boils the
 * shared status and the current page down to one phrase and hands it to logOutcomeLine, which a
 * silent run calls directly with a phrase of its own.
 */
#include "log_events.h"

#include <mutex>

#include "config.h"
#include "locations.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "session.h"
#include "settings.h"

namespace tarvik {

namespace {

std::string folderText(const Result<std::string>& folder) { return folder ? *folder : "none (" + folder.error() + ")"; }

// Fills the four zeros from the right, one digit a round, so leading zeros stay: 1049 yields 9, 1,
// 4, 0 and so "0x0419". Bits above the low 16 are dropped.
std::string hex(unsigned value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text = "0x0000";
  for (int i = 5; i >= 2; --i, value >>= 4) text[i] = kDigits[value & 15];
  return text;
}

}  // namespace

void logStart(const std::vector<std::string>& args) {
  const auto work = workDir();
  openLog(work ? joinPath({*work, kLogName}, pathSeparator()) : "");
  logLine(std::string("start: Tarvik Edit setup ") + config::kSetupVersion + " (" + config::kBuildType + " build)");
  logLine("settings: channel " + settings.channel + " of " + settings.releaseRepo + " at " + settings.rawHost +
          ", release-signing key " + settings.releaseSigningKey);
  logLine("system: " + systemVersion());
  logLine("language: " + session.lang + " from the user-interface language " + hex(uiLanguage()));
  // With empty args, begin() + 1 would pass end(); the offset 0 gives an empty list instead.
  const std::vector<std::string> switches(args.begin() + (args.empty() ? 0 : 1), args.end());
  logLine("command line: " + (args.empty() ? std::string("(none)") : args[0]) +
          (switches.empty() ? ", no switches" : ", switches " + quoteCommandLine(switches)));
  logLine("install folder: " + folderText(target()) + "; work folder: " + folderText(work));
}

void logOutcome(const ShowResult& result) {
  std::string outcome;
  {
    const Status& status = session.status;
    // A task can outlive the dialog and still write to the status, so phase, error and cancel are
    // read under one lock.
    std::lock_guard lock(session.status.mutex);
    switch (status.phase) {
      case Phase::Done: outcome = "installed version " + session.latest; break;
      case Phase::Error:
        outcome = std::string("error, kind ") + word(status.errKind);
        if (status.errKind == ErrKind::Install) outcome += ": " + status.errDetail;
        break;
      case Phase::Download:
        outcome = status.cancel ? "cancelled during the download" : "closed during the download";
        break;
      case Phase::Check: outcome = "closed while the release check ran"; break;
      default:
        outcome = "closed on the " + std::string(word(session.curPage)) + " page without installing";
        if (!session.latest.empty()) outcome += ", version " + session.latest + " offered";
        break;
    }
  }
  if (result.button == 0) outcome += "; the dialog failed";
  logOutcomeLine(outcome);
}

void logOutcomeLine(const std::string& what) {
  std::string line = "outcome: " + what;
  if (!session.installed.empty()) line += "; found installed " + session.installed;
  logLine(line + "; language " + session.lang);
}

}  // namespace tarvik
