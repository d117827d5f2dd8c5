#include "app.h"

#include <cstdio>
#include <mutex>

#include "dialog.h"
#include "events.h"
#include "instance.h"
#include "locations.h"
#include "log.h"
#include "log_events.h"
#include "pages.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "session.h"
#include "settings.h"
#include "silent.h"
#include "sources.h"
#include "text.h"
#include "texts.h"
#include "transaction.h"
#include "uninstall.h"

namespace tarvik {

std::string detectLang(unsigned langId) {
  switch (langId & 0x3FF) {
    case 0x19:  // Russian
    case 0x22:  // Ukrainian
    case 0x23:  // Belarusian
    case 0x28:  // Tajik
    case 0x2B:  // Armenian
    case 0x2C:  // Azerbaijani
    case 0x37:  // Georgian
    case 0x42:  // Turkmen
      return "ru";
    case 0x3F: return "kk";
    case 0x40: return "ky";
    case 0x43: return "uz";
    default: return "en";
  }
}

std::optional<std::string> accountRefusal(const ProcessAccount& account) {
  static constexpr const char* kRunAs = ": run it as the user who uses Premiere Pro";
  const std::string intro = "this installer is for one user's own account; it runs as ";
  // The well-known SIDs of the accounts that services and deployment tools use.
  struct Service {
    const char* sid;
    const char* name;
  };
  static constexpr Service kServices[] = {
      {"S-1-5-18", "SYSTEM"}, {"S-1-5-19", "LocalService"}, {"S-1-5-20", "NetworkService"}};
  for (const auto& s : kServices) {
    if (account.sid == s.sid) return intro + s.name + " here" + kRunAs;
  }
  if (account.kind == LogonKind::Service) return intro + account.name + " as a service here" + kRunAs;
  if (!account.session) return std::nullopt;  // no sessions: the process's user is the one to serve
  if (*account.session == 0) return intro + account.name + " in session 0, where services run" + kRunAs;
  // Accounts are told apart by their SIDs: one account's name may be spelled
  // in other letters or cases, or held shortened by the session. A session
  // whose user cannot be learned is given the benefit of the doubt.
  if (!account.sessionUserSid.empty() && account.sessionUserSid != account.sid) {
    const std::string other = account.sessionUser.empty() ? account.sessionUserSid : account.sessionUser;
    return intro + account.name + " here, in the session of " + other + kRunAs;
  }
  return std::nullopt;
}

Result<ProcessAccount> (*accountQuery)() = processAccount;

void openGuidePage() {
  // An elevated run would start the browser elevated too, and the page, and
  // whatever it downloads, would run with the administrator's rights.
  if (const auto account = accountQuery(); account && account->elevated) {
    logLine("guide page: not opened from an elevated run: " + settings.webPage);
    return;
  }
  openURL(settings.webPage);
}

std::optional<std::string> accountFault() {
  const auto account = accountQuery();
  if (!account) return "cannot tell which account runs this program: " + account.error();
  return accountRefusal(*account);
}

std::optional<std::string> workFolderFault() {
  const auto work = workDir();
  if (!work) return work.error();
  return std::nullopt;
}

Result<bool> claimLock() {
  const auto work = workDir();
  if (!work) return Error{work.error()};
  return claimSingleInstance(*work);
}

std::string withLogNote(const std::string& line) {
  return logPath().empty() ? line + "; no log could be written" : line;
}

Page startFaultPage(const std::string& detail) {
  Page page = pError(L(), ErrKind::Install, detail, logPath());
  page.buttons.clear();
  page.defaultButton = 0;
  return page;
}

int dialogExitStatus(const ShowResult& result) {
  Phase phase;
  ErrKind kind;
  {
    std::lock_guard lock(session.status.mutex);
    phase = session.status.phase;
    kind = session.status.errKind;
  }
  if (phase == Phase::Done) return kExitDone;
  // A deployment tool reads these as it reads a silent run's: a running
  // Premiere Pro is why nothing happened, even after a failed attempt (whose
  // Retry met it), and nothing to do is a success.
  if (session.curPage == PageName::Premiere) return kExitPremiere;
  if (phase == Phase::Error) return exitStatusOf(kind);
  if (result.button == 0) return kExitInstall;
  if (phase == Phase::Ready && session.curPage == PageName::Welcome && !session.latest.empty() &&
      session.installed == session.latest && !session.force) {
    return kExitDone;
  }
  return kExitCancelled;
}

namespace {

std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Every title a window of this program can have, in every language.
std::vector<std::string> windowTitles() {
  std::vector<std::string> titles;
  for (const auto& [code, t] : textsByLang) {
    titles.push_back(t.Title);
    titles.push_back(title(t, "test"));
    titles.push_back(t.Name);
  }
  return titles;
}

}  // namespace

Result<void> recoverAtStart() {
  const auto folder = target();
  if (!folder) return {};  // nothing to look in: the run says why where it needs the folder
  return recoverInstallFolder(*folder, workDir().valueOr(""));
}

void prepareSources(const Options& options) {
  const auto work = workDir();
  Sources& sources = session.sources;
  sources.record = work ? joinPath({*work, kSourceRecord}, pathSeparator()) : "";
  sources.bases = runSources(options.sources, readRememberedSource(sources.record), settings.channelMirrors);
  logLine("sources: " + sourcesText(sources.bases, settings.rawHost));
}

int appMain(const std::vector<std::string>& args) {
  session.lang = detectLang(uiLanguage());
  const Options options = readOptions(args, ownExecutablePath().value_or(args.empty() ? "" : args[0]));
  logStart(args);
  if (options.silent) return silentMain(options);
  // The calling thread is the process's initial thread; it stays the
  // user-interface thread for the whole run: every dialog, every callback.
  initUI();
  // A shortcut or a tool that adds an argument must not keep the window
  // from opening; a mistyped switch is harmless here, since the user sees
  // the page that opens.
  if (!options.unknown.empty()) logLine("command line: ignored " + joinWords(options.unknown));
  if (!options.sourceFault.empty()) logLine("command line: ignored " + options.sourceFault);
  // A per-user install for the wrong account would succeed where no one
  // sees it: it ends before the lock, the recovery or the install folder.
  if (const auto refused = accountFault()) {
    logLine("outcome: " + *refused + "; nothing was done");
    tellStartFault(*refused);
    return kExitCannotStart;
  }
  if (const auto fault = workFolderFault()) {
    tellStartFault(*fault);
    return kExitCannotStart;
  }
  // A second copy, installer or uninstaller, never touches the folder: it
  // shows the one that runs and ends. Nor does a copy that cannot take the
  // lock, which could not tell whether another one runs.
  const auto claim = claimLock();
  if (!claim) {
    logLine("outcome: cannot take the lock: " + claim.error() + "; nothing was done");
    tellStartFault("cannot take the lock: " + claim.error());
    return kExitCannotStart;
  }
  if (!*claim) {
    logLine("outcome: another copy is running; this one ends");
    if (!bringWindowToFront(windowTitles())) {
      std::fputs("Another copy of the Tarvik Edit setup program is running.\n", stderr);
    }
    return kExitAnotherCopy;
  }
  removeLeftUninstallerCopies();
  // An update that a killed process left half-way is put back before
  // anything reads the install folder. When that cannot be done (the
  // journal could not be read), everything stays as it is: going on would
  // read a folder that is half one release, half the other.
  for (auto recovered = recoverAtStart(); !recovered; recovered = recoverAtStart()) {
    const std::string detail = kRecoveryFailed + recovered.error();
    logLine("start: " + detail);
    handler = nullptr;
    const std::string heading = options.uninstall ? L().Name : title(L(), settings.channel);
    if (show(heading, pError(L(), ErrKind::Install, detail, logPath())).button != btnRetry) {
      logOutcomeLine(detail + "; nothing was done");
      return kExitCannotStart;
    }
  }
  if (options.uninstall) {
    uninstallUI();
    return 0;
  }
  session.installed = installedVersion();
  prepareSources(options);
  session.status.phase = Phase::Check;  // no task exists yet, so no lock
  session.curPage = PageName::Check;
  startCheck();
  handler = installerEvent;
  ShowResult result = show(title(L(), settings.channel), pCheck(L()));

  bool done;
  {
    std::lock_guard lock(session.status.mutex);
    done = session.status.phase == Phase::Done;
  }
  if (done && result.verified) openGuidePage();
  logOutcome(result);
  // A task still running (a check, or an install abandoned by Cancel) ends with the process.
  return dialogExitStatus(result);
}

}  // namespace tarvik
