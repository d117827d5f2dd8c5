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
// program). Does not wait; failures pass silently.
void removeFolderLater(const std::string& folder);

// The command interpreter's line for that on Windows: "/C", then a ping of
// the loopback address as the delay, then rmdir of the quoted folder.
std::string deferredRemovalCommand(const std::string& folder);

// The full path of the running program's executable; no value when unknown.
std::optional<std::string> ownExecutablePath();

}  // namespace tarvik
