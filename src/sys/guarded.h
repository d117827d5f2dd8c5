#pragma once
// A value that worker tasks read while a test may set it: a copy in or out
// under a lock of its own, for the settings that tests shorten.

#include <mutex>
#include <utility>

namespace tarvik {

template <class T>
class Guarded {
 public:
  explicit Guarded(T value = {}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace tarvik
