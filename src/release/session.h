#pragma once
// The installer's process-wide state, in two records: `Status`, which the
// background tasks share with the user-interface thread under its mutex, and
// `Session`, which holds it beside the values the pages and events work
// from. There is one of each per process, `session`; functions that only
// compute take the values they need as parameters instead.
//
// Threads: the user-interface thread runs every dialog, callback and event
// handler; beside it runs at most one background task at a time, the release
// check or the install worker. The mutex is held only to copy values in or
// out, never across a network, file, process or dialog call, and no other
// lock exists: a worker must never wait for the UI.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "manifest.h"
#include "result.h"
#include "sources.h"

namespace tarvik {

// Where the installer is.
enum class Phase { None, Check, Ready, Error, Download, Install, Done };
// Which failure, when the phase is Error.
enum class ErrKind { None, Net, Sig, Hash, Install };
// The installer's pages.
enum class PageName { None, Check, Welcome, Premiere, Progress, Error, Done };

// The words of the design and of the tests: "check", "net", "welcome", ...;
// "" for None.
const char* word(Phase phase);
const char* word(ErrKind kind);
const char* word(PageName page);

struct Status {
  std::mutex mutex;  // guards every field below, and the session's `latest` and `comps`
  Phase phase = Phase::None;
  ErrKind errKind = ErrKind::None;  // when phase is Error
  std::string errDetail;            // the failing step's error text, in the error page's details
  std::string label;                // user-visible name of the component being downloaded
  std::int64_t received = 0;        // bytes of the current download so far
  std::int64_t total = 0;           // its expected size
  bool cancel = false;              // the user closed the dialog before the install phase
  // What the download page tells besides the counts; times are statusClock()'s.
  std::int64_t later = 0;       // bytes of the archives still to fetch after the current one
  std::int64_t arrived = 0;     // bytes that came over the network in this attempt, all archives together
  std::int64_t quietSince = 0;  // when the last byte came, or the wait for the next one began; 0 before
  std::int64_t resumeAt = 0;    // when a transfer that broke off is asked for again; 0 while none waits
  // The host of a source that does not answer while the next one is asked,
  // for the checking and the download page; "" once bytes come again.
  std::string notAnswering;
};

// Milliseconds of a steady clock, the time base of the status's times and of
// the pages that count seconds. Tests put a clock of their own in its place.
extern std::int64_t (*statusClock)();

// Who writes what:
// - status: the UI thread before any task exists (phase Check, unlocked) and
//   when it starts a task or takes a click; the tasks in their steps. All
//   under status.mutex but that first write.
// - latest, comps: the release check, in the locked step that sets Ready.
//   Read without the lock only after Ready or Error was seen under it.
// - everything else: the UI thread only. The install worker gets what it
//   needs (the texts of `lang`, `force`) as parameters when it starts.
struct Session {
  Status status;
  std::string lang = "en";  // current language code
  std::string installed;    // installed plug-in version, "" when none
  std::string latest;       // version of the verified release, "" until one verified
  Comps comps;              // its components
  PageName curPage = PageName::None;
  std::string lastText;           // the progress text last shown
  bool force = false;             // reinstall although `installed` equals `latest`
  std::int64_t checkStarted = 0;  // statusClock() when the release check last started
  std::string checkText;          // the checking page's second line as last set; "" for its own
  // The run's sources, built at start-up before any task; the tasks read
  // and demote them through their own mutex.
  Sources sources;
};

// The process's session: created before main, never replaced or freed.
extern Session session;

// The failure step of the background tasks: under the mutex, phase Error and
// errKind := kind, and errDetail := the error's text only when one is given.
// Writes the kind and the text to the run's log first.
void fail(Status& status, ErrKind kind, std::optional<Error> error = std::nullopt);

}  // namespace tarvik
