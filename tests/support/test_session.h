#pragma once
// Sessions for tests: a guard that gives a test the process's session and
// settings fresh and puts them back afterwards, sentinels for a session that
// a task writes, and the words of the session's enums in failure messages.

#include <mutex>
#include <ostream>
#include <utility>

#include "session.h"
#include "settings.h"

namespace tarvik {

// gtest prints these with the words of the design instead of numbers.
inline void PrintTo(Phase phase, std::ostream* os) { *os << '"' << word(phase) << '"'; }
inline void PrintTo(ErrKind kind, std::ostream* os) { *os << '"' << word(kind) << '"'; }
inline void PrintTo(PageName page, std::ostream* os) { *os << '"' << word(page) << '"'; }

}  // namespace tarvik

namespace tarvik::test {

// A known starting point for a task's session: phase Check, sentinels
// everywhere a task may write.
inline void preset(Session& s) {
  std::lock_guard lock(s.status.mutex);
  s.status.phase = Phase::Check;
  s.status.errKind = ErrKind::Hash;
  s.status.errDetail = "detail-before";
  s.status.label = "label-before";
  s.status.received = 11;
  s.status.total = 22;
  s.status.cancel = true;
  s.latest = "latest-before";
  s.comps = {{"before", Comp{"k", "u", "h", 1}}};
}

// For one test, the process's `session` as a new one has it (language "en",
// nothing installed, no release, no page) and `settings` as built; both are
// put back as they were when the guard goes.
class SessionGuard {
 public:
  SessionGuard() : settings_(std::exchange(settings, builtInSettings())) {
    std::lock_guard lock(session.status.mutex);
    swapFields(session, saved_);
  }
  ~SessionGuard() {
    std::lock_guard lock(session.status.mutex);
    swapFields(session, saved_);
    settings = std::move(settings_);
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  static void swapFields(Session& a, Session& b) {
    std::swap(a.status.phase, b.status.phase);
    std::swap(a.status.errKind, b.status.errKind);
    std::swap(a.status.errDetail, b.status.errDetail);
    std::swap(a.status.label, b.status.label);
    std::swap(a.status.received, b.status.received);
    std::swap(a.status.total, b.status.total);
    std::swap(a.status.cancel, b.status.cancel);
    std::swap(a.status.later, b.status.later);
    std::swap(a.status.arrived, b.status.arrived);
    std::swap(a.status.quietSince, b.status.quietSince);
    std::swap(a.status.resumeAt, b.status.resumeAt);
    std::swap(a.status.notAnswering, b.status.notAnswering);
    std::swap(a.lang, b.lang);
    std::swap(a.installed, b.installed);
    std::swap(a.latest, b.latest);
    std::swap(a.comps, b.comps);
    std::swap(a.curPage, b.curPage);
    std::swap(a.lastText, b.lastText);
    std::swap(a.force, b.force);
    std::swap(a.checkStarted, b.checkStarted);
    std::swap(a.checkText, b.checkText);
    std::scoped_lock sources(a.sources.mutex, b.sources.mutex);
    std::swap(a.sources.bases, b.sources.bases);
    std::swap(a.sources.demoted, b.sources.demoted);
    std::swap(a.sources.record, b.sources.record);
  }

  Settings settings_;
  Session saved_;
};

}  // namespace tarvik::test
