#pragma once
// The process seam: console tools started hidden, and the program's own file.
// process.cpp holds what both layers share; process_posix.cpp and
// process_win32.cpp implement the rest.

#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace tarvik {

struct RunOutput {
  std::string output;    // standard output and error together, in arrival order, undecoded
  Result<void> outcome;  // an error when it could not start, or ended with a nonzero exit code
};

// Runs the console program `program` (a bare name such as "reg"), found through
// PATH (and PATHEXT on Windows) but never in the current folder, with each
// element of `args` as exactly one argument; hidden window, the null device as
// input. Blocks until it ends. The output gathered so far comes back in every case.
// Writes one line to the run's log (log.h): the program, its arguments, how
// it ended and the start of its output.
RunOutput run(const std::string& program, const std::vector<std::string>& args);

// Starts the program at `path` (a full path, as findProgram gives it) with
// each element of `args` as one argument, and does not wait for it: no
// input, its output to the null device, a hidden window on Windows and a
// session of its own elsewhere, so that it outlives this process. False when
// it could not be started.
bool startDetached(const std::string& path, const std::vector<std::string>& args);

// The full path that `run` would start for `program`: found through PATH (and
// PATHEXT on Windows), never in the current folder; no value when not found.
std::optional<std::string> findProgram(const std::string& program);

// The command line that the C runtime parses back into exactly `args`.
std::string quoteCommandLine(const std::vector<std::string>& args);

// Makes `folder` removable by this process while it runs. On Windows a
// running program's file cannot be deleted but can be renamed on its volume:
// when this program's file lies inside `folder` it is moved to a unique name
// in the temporary folder, or, when that fails (another volume), to a unique
// hidden name beside `folder`; and a current folder inside `folder`, which
// would keep it from being removed, becomes `folder`'s parent. Returns where
// the file went, for deleteFileLater; no value when nothing had to move
// (always natively, where a running program's file is unlinked like any
// other). An error, naming the path and the system's reason, when something
// had to move and could not; `folder` is unchanged then.
Result<std::optional<std::string>> leaveFolder(const std::string& folder);

// Deletes the file `path` once this process has ended: on Windows from a
// hidden process that waits for that and then deletes it once (a file still
// held then, by an antivirus say, stays where it is: in the temporary
// folder, for Windows' own clean-up); natively at once, since nothing keeps
// a program's file. Does not wait. An error when the deletion could not be
// started (natively: when the file could not be deleted), and for a path
// that is not full, which is left alone (the hidden process runs in another
// folder, where it would name something else); on Windows also for a file
// that deferredDeletion refuses to name.
Result<void> deleteFileLater(const std::string& path);

// The name leaveFolder gives this program's file in the temporary folder,
// before its suffix ("tarvik-edit-uninstaller-"), and whether `name` is one
// it gave: that prefix, the process id, uniqueSuffix()'s two numbers, ".tmp".
inline constexpr const char* kUninstallerCopyPrefix = "tarvik-edit-uninstaller-";
bool isUninstallerCopyName(std::string_view name);

// Removes the copies of this program that earlier uninstalls moved into the
// temporary folder and that are still there (their deletion met the image
// still mapped, and no one empties the folder): each file named as
// isUninstallerCopyName says, deleted once, without a retry, so that one a
// process still holds (a running uninstaller, a scanner) stays for the next
// start; each one removed is logged. Best effort; natively there are none.
void removeLeftUninstallerCopies();

// How Windows deletes a file later: the folder the command interpreter runs
// in and its whole command line.
struct DeferredDeletion {
  std::string currentFolder;
  std::string commandLine;
};

// The deletion of `path` on Windows, by cmd.exe of `systemFolder`: no AutoRun
// commands, no delayed expansion; "set /p" reads its input, a pipe whose
// other end only this process holds, so it returns once this process has
// ended; then one del of the file, named in double quotes on the command
// line. Below a drive the interpreter runs in the file's folder and the line
// holds the bare name only, so that the rest of the path (the profile, which
// may hold "%", "!", "&" or anything else) never passes through its parsing;
// a UNC path, whose parent it refuses as its current folder, runs in the
// system folder and the line holds the whole path. Whatever the line holds
// is of letters, digits, spaces and ".-_()" (and "$" in a UNC path's
// folders), the Russian letters of the uninstaller's own name included, and
// not only dots and spaces: anything else is refused with an error naming
// it, and so is a path that is not full or a drive's root.
Result<DeferredDeletion> deferredDeletion(const std::string& path, const std::string& systemFolder);

// The full path of the running program's executable; no value when unknown.
std::optional<std::string> ownExecutablePath();

// Whether a process whose image name is `image` runs, in any letter case.
// On Windows from a snapshot of the process list, counting only processes
// of this process's session (another user's, on a shared machine, are not
// this user's concern; nor is one whose session the system does not tell),
// and an error ("list the running programs: reason") when that cannot be
// taken or read; natively
// from the output of a tasklist on PATH, and a tasklist that cannot start
// means none runs.
Result<bool> processRunning(const std::string& image);

// For tests of the Windows layer: asked before the process snapshot is
// taken, it returns a Win32 error code for the snapshot to fail with, as the
// system would, or 0 to take it. Null in the program; natively never asked.
using ProcessListFaultHook = unsigned long (*)();
extern ProcessListFaultHook processListFaultHook;
// For tests of the Windows layer: asked for the session of each process the
// snapshot holds, and of this one, in place of the system (Wine runs every
// process in one session); -1 for a session the system would not tell.
// Null in the program; natively never asked.
using ProcessSessionHook = long long (*)(unsigned long pid);
extern ProcessSessionHook processSessionHook;
// For tests of the Windows layer: asked before a process is opened to learn
// its session, a Win32 error code to refuse it with (ERROR_ACCESS_DENIED, as
// an elevated process refuses an unelevated setup), or 0 to open it. Null in
// the program; natively never asked.
using ProcessOpenHook = unsigned long (*)(unsigned long pid);
extern ProcessOpenHook processOpenHook;

}  // namespace tarvik
