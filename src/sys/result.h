#pragma once
// Operations return a value or an error text; the text names the failing
// operation and its cause (for the file system: the operation, the path and
// the system's reason). No exception crosses a module or thread boundary.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvik {

using Bytes = std::vector<unsigned char>;

// The bytes as text, without a copy; valid while `bytes` is.
inline std::string_view asText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Error {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` when there is an error.
  T valueOr(T fallback) const { return ok() ? value() : fallback; }
  // The error's text; "" when the result holds a value.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(v_).text;
  }

 private:
  std::variant<T, Error> v_;
};

// An operation that has nothing to return but can fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // The error's text; "" when the operation succeeded.
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

// Writes "ignored: <error>" to the run's log (log.h), and nothing else.
void logIgnoredFailure(const std::string& error) noexcept;

// Drops the outcome of a step whose failure the design ignores; the call
// says so where a bare discard would not, and a failure still reaches the log.
template <class T>
void ignoreFailure(const Result<T>& result) {
  if (!result.ok()) logIgnoredFailure(result.error());
}

}  // namespace tarvik
