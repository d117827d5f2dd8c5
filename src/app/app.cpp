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
#include "platform.h"
#include "process.h"
#include "session.h"
#include "settings.h"
#include "silent.h"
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

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  auto blank = [&](std::size_t k) { return k < line.size() && (line[k] == ' ' || line[k] == '\t'); };

  // The program name: quotes group, backslashes are plain characters.
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      break;
    } else {
      program += c;
    }
  }
  args.push_back(program);

  for (;;) {
    while (blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool inQuotes = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
          // An even count leaves the quote to the next round as a delimiter.
        } else {
          arg.append(n, '\\');
        }
      } else if (c == '"') {
        if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote; quoting goes on
          i += 2;
        } else {
          inQuotes = !inQuotes;
          ++i;
        }
      } else if (!inQuotes && (c == ' ' || c == '\t')) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

bool hasSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (foldCase(args[k]) == name) return true;
  }
  return false;
}

bool hasUninstallSwitch(const std::vector<std::string>& args) { return hasSwitch(args, "/uninstall"); }

std::optional<std::string> unknownSwitch(const std::vector<std::string>& args) {
  for (std::size_t k = 1; k < args.size(); ++k) {
    const std::string name = foldCase(args[k]);
    if (name != "/silent" && name != "/uninstall" && name != "/force") return quoteCommandLine({args[k]});
  }
  return std::nullopt;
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
  if (!account.session) return std::nullopt;  // no sessions: the process's user is the one to serve
  if (*account.session == 0) return intro + account.name + " in session 0, where services run" + kRunAs;
  if (account.sessionUser.empty()) {
    return intro + account.name + " in session " + std::to_string(*account.session) + ", where no one is logged on" +
           kRunAs;
  }
  // Windows account names are not case-sensitive.
  if (foldCase(account.name) != foldCase(account.sessionUser)) {
    return intro + account.name + " here, in the session of " + account.sessionUser + kRunAs;
  }
  return std::nullopt;
}

Result<ProcessAccount> (*accountQuery)() = processAccount;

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

int appMain(const std::vector<std::string>& args) {
  session.lang = detectLang(uiLanguage());
  logStart(args);
  if (hasSwitch(args, "/silent")) return silentMain(args);
  // The calling thread is the process's initial thread; it stays the
  // user-interface thread for the whole run: every dialog, every callback.
  initUI();
  // A mistyped switch must not run something else than was asked for: it
  // ends the run before the lock or anything else.
  if (const auto unknown = unknownSwitch(args)) {
    logLine("outcome: unknown switch " + *unknown + "; nothing was done");
    tellStartFault("unknown switch " + *unknown);
    return kExitCannotStart;
  }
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
  // An update that a killed process left half-way is put back before
  // anything reads the install folder.
  if (const auto folder = target()) ignoreFailure(recoverInstallFolder(*folder, workDir().valueOr("")));
  if (hasUninstallSwitch(args)) {
    uninstallUI();
    return 0;
  }
  session.installed = installedVersion();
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
  if (done && result.verified) openURL(settings.webPage);
  logOutcome(result);
  // A task still running (a check, or an install abandoned by Cancel) ends with the process.
  return dialogExitStatus(result);
}

}  // namespace tarvik
