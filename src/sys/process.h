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

// Deletes `folder` with everything in it about two seconds from now, from a
// hidden process that outlives this one (the folder may hold the running
// program). Only a full path is deleted; anything else is left alone (on
// Windows the process runs in another folder, where a relative path would
// name something else). Does not wait; failures pass silently.
void removeFolderLater(const std::string& folder);

// On Windows the folder (see deferredRemovalPlace) reaches the command
// interpreter as the value of this environment variable of its own, never as
// text of its command line.
inline constexpr const char* kRemoveFolderVariable = "TARVIK_REMOVE";

// The whole command line of the Windows command interpreter (cmd.exe of the
// system folder `systemFolder`) for that: no AutoRun commands, no delayed
// expansion, then ping of the loopback address by its full path as the delay
// and rmdir of "%TARVIK_REMOVE%". The interpreter expands the variable once,
// inside double quotes, and never parses its value as commands: "&" and "^"
// in it stay what they are.
std::string deferredRemovalCommand(const std::string& systemFolder);

// Where that command runs and what the variable holds.
struct RemovalPlace {
  std::string currentFolder;  // the interpreter's current folder
  std::string variable;       // the value of TARVIK_REMOVE: relative to it, or a full path
};

// The place for deleting `folder` on Windows. Below a drive: the folder's
// parent and its bare name, so that the rest of the path (the profile, which
// may hold "%", "!" or anything else) never passes through the interpreter's
// parsing at all; an interpreter that expanded the variable's value again
// would find nothing to expand in a name like "tarvik-edit". A UNC folder,
// whose parent the interpreter refuses as its current folder, runs in the
// system folder and the variable holds its whole path. No value for a path
// that is not full, or a drive's root.
std::optional<RemovalPlace> deferredRemovalPlace(const std::string& folder, const std::string& systemFolder);

// The full path of the running program's executable; no value when unknown.
std::optional<std::string> ownExecutablePath();

}  // namespace tarvik
