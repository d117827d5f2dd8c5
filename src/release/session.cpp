/*
 * Holds the process's session and clock, turns its enums into words, and records a failed task. A
 * failure is logged, then stored under the status mutex, so a reader holding that lock sees phase
 * and kind change together. The words are string literals, so callers never free them.
 */
#include "session.h"

#include "log.h"

namespace tarvik {

Session session;

// A lambda without captures converts to the plain function pointer that can be swapped.
std::int64_t (*statusClock)() = [] {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
};

const char* word(Phase phase) {
  switch (phase) {
    case Phase::Check: return "check";
    case Phase::Ready: return "ready";
    case Phase::Error: return "error";
    case Phase::Download: return "download";
    case Phase::Install: return "install";
    case Phase::Done: return "done";
    case Phase::None: break;
  }
  return "";
}

const char* word(ErrKind kind) {
  switch (kind) {
    case ErrKind::Net: return "net";
    case ErrKind::Sig: return "sig";
    case ErrKind::Hash: return "hash";
    case ErrKind::Install: return "install";
    case ErrKind::None: break;
  }
  return "";
}

const char* word(PageName page) {
  switch (page) {
    case PageName::Check: return "check";
    case PageName::Welcome: return "welcome";
    case PageName::Premiere: return "premiere";
    case PageName::Progress: return "progress";
    case PageName::Error: return "error";
    case PageName::Done: return "done";
    case PageName::None: break;
  }
  return "";
}

void fail(Status& status, ErrKind kind, std::optional<Error> error) {
  // Runs before the lock, so logging never holds the mutex, and before the move below takes the
  // text.
  logLine(std::string("failed, kind ") + word(kind) + (error && !error->text.empty() ? ": " + error->text : ""));
  std::lock_guard lock(status.mutex);
  status.phase = Phase::Error;
  status.errKind = kind;
  // Without an error the earlier detail stays; an empty text clears it.
  if (error) status.errDetail = std::move(error->text);
}

}  // namespace tarvik
