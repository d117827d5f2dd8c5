#pragma once
// Saves `status` and the globals a release check or an install writes, and
// restores them when the test ends.

#include <cstdint>
#include <mutex>
#include <string>

#include "status.h"

namespace tarvik::test {

// Restores every field of `status` and the published globals after a test.
class StatusGuard {
 public:
  StatusGuard() {
    std::lock_guard lock(status.mutex);
    phase_ = status.phase;
    errKind_ = status.errKind;
    errDetail_ = status.errDetail;
    label_ = status.label;
    received_ = status.received;
    total_ = status.total;
    cancel_ = status.cancel;
    latest_ = latest;
    comps_ = comps;
  }
  ~StatusGuard() {
    std::lock_guard lock(status.mutex);
    status.phase = phase_;
    status.errKind = errKind_;
    status.errDetail = errDetail_;
    status.label = label_;
    status.received = received_;
    status.total = total_;
    status.cancel = cancel_;
    latest = latest_;
    comps = comps_;
  }
  StatusGuard(const StatusGuard&) = delete;
  StatusGuard& operator=(const StatusGuard&) = delete;

  // A known starting point: phase "check", sentinels everywhere else.
  static void preset() {
    std::lock_guard lock(status.mutex);
    status.phase = "check";
    status.errKind = "kind-before";
    status.errDetail = "detail-before";
    status.label = "label-before";
    status.received = 11;
    status.total = 22;
    status.cancel = true;
    latest = "latest-before";
    comps = {{"before", Comp{"k", "u", "h", 1}}};
  }

 private:
  std::string phase_, errKind_, errDetail_, label_, latest_;
  std::int64_t received_ = 0, total_ = 0;
  bool cancel_ = false;
  Comps comps_;
};

}  // namespace tarvik::test
