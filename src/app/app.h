#pragma once
// The entry: start-up order, language detection, the account and the
// one-copy lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialog.h"
#include "options.h"
#include "platform.h"
#include "result.h"

namespace tarvik {

// Language code for a Windows LANGID by its primary language (low 10 bits).
std::string detectLang(unsigned langId);

// Why `account` must not run this per-user installer, or none when it may:
// a service account (LocalSystem, LocalService, NetworkService), a service's
// logon, session 0, where services run, or a user whose SID is not that of
// the session's user (a "run as" another account), would each install into
// a profile that no one who uses Premiere Pro works in. Names are never
// compared; a session whose user's SID is unknown refuses no one.
std::optional<std::string> accountRefusal(const ProcessAccount& account);

// The query of the running account that start-up asks: processAccount,
// unless a test put another in its place.
extern Result<ProcessAccount> (*accountQuery)();

// Opens the product web page (the guide) in the user's browser, unless the
// program runs elevated (accountQuery), where the browser would be elevated
// too: then only the log says so. On the user-interface thread.
void openGuidePage();

// The exit status when another copy of the program runs already.
inline constexpr int kExitAnotherCopy = 7;
// The exit status of a run that cannot start: an unknown switch, or no lock
// (silent mode's install error, kExitInstall), or an account that
// accountRefusal refuses.
inline constexpr int kExitCannotStart = 5;

// The exit status of a dialog run that the user ended before the install
// was done (Cancel, the close box, on the checking, welcome or progress
// page): nothing was changed.
inline constexpr int kExitCancelled = 8;

// The exit status of an install run with the dialog, once it closed with
// `result`, from the session's last outcome, as silent mode says it: 0 when
// installed, or closed on the same-version page; the error kind's status
// (exitStatusOf) on the error page; kExitPremiere when the user gave up on the
// close-Premiere page; kExitCancelled for any other way out; kExitInstall when
// the dialog failed (`result.button` 0) before any of those. UI thread only.
int dialogExitStatus(const ShowResult& result);

// The one-copy lock (instance.h) in the work folder, for every kind of run:
// true when this process holds it, false when another copy does; an error
// saying why no lock can be taken (natively: no work folder, or one that
// cannot hold the lock), and then the run must end without touching anything.
Result<bool> claimLock();

// `line` as standard error gets it: with "; no log could be written" when no
// log is open (no work folder), so the one line says that it is all there is.
std::string withLogNote(const std::string& line);

// The page that tells why a run ends before it has done anything: the
// install error page with `detail` and the log, and Close as the only
// button, since trying again cannot change the outcome.
Page startFaultPage(const std::string& detail);

// Why this process's account must not run the installer (accountRefusal of
// accountQuery), or why the account cannot be told; none when it may run.
std::optional<std::string> accountFault();

// Why the run has no work folder (a home variable that is unset or not a full
// path), or nothing. Every run keeps its log and its records there, and
// natively its lock: without one it ends before the lock, saying why.
std::optional<std::string> workFolderFault();

// Tells the user why this run ends before it has done anything: natively one
// line on standard error; on Windows, whose GUI program has no console,
// startFaultPage in the dialog. On the user-interface thread, after initUI.
// Platform layer: app_posix.cpp, app_win32.cpp.
void tellStartFault(const std::string& detail);

// Puts back an update that a killed run left half-way in the install folder
// (recoverInstallFolder), before anything reads it; nothing when there is no
// install folder to look in. An error when it could not be put back (the
// journal or the update folder could not be read): the run must then end
// with everything where it is, so that the next start tries again.
Result<void> recoverAtStart();

// Builds the run's sources into `session.sources` (sources.h runSources):
// the /source bases of `options`, the one the work folder remembers, the
// raw-file endpoint and the build's mirrors; and logs their order. Before
// any task starts.
void prepareSources(const Options& options);
// How a run that ends there says why, before the error.
inline constexpr const char* kRecoveryFailed = "an interrupted update could not be put back: ";

// The whole run, installer or uninstaller, on the calling (initial) thread;
// with "/silent" the run of silent.h, without a window. args[0] is the
// program name; the command line is read once (readOptions), and arguments
// the program does not know are ignored here (a silent run refuses them).
// Returns the exit status: 0, kExitAnotherCopy when another copy runs,
// kExitCannotStart for an account that must not run it or when no lock can
// be taken (after tellStartFault, with nothing else done), or when an
// interrupted update could not be put back and the user closed its error
// page; silent mode's status; or, for an install with the dialog, its
// dialogExitStatus.
int appMain(const std::vector<std::string>& args);

}  // namespace tarvik
