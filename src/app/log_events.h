#pragma once
// The run's log at its two ends: what identifies the run, and how it ended.
// The events between are logged where they happen (log.h).

#include <string>
#include <vector>

#include "dialog.h"

namespace tarvik {

// Opens the log, setup.log in the work folder (nowhere without one), and
// writes the program's build and version, the build settings in force, the
// system's version, the user-interface language and the language chosen
// from it, the command line and the two folders. On the user-interface
// thread, after the language is set and before anything else is logged.
void logStart(const std::vector<std::string>& args);

// Writes the log's last line, the same in a silent run and with the dialog:
// "outcome: WHAT; found installed VERSION; language LANG", the middle part
// only when a version was found installed at the start.
void logOutcomeLine(const std::string& what);

// Writes the installer's outcome from `session` once its dialog has closed
// with `result`: the version installed, the error's kind (and, for the kind
// whose page shows it, the detail; the others' detail is on the failure's
// own line), or where the user left. On the user-interface thread.
void logOutcome(const ShowResult& result);

}  // namespace tarvik
