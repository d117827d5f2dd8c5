#pragma once
// Operations return a value or an error text; the text names the failing
// operation and its cause. No exception crosses a module or thread boundary.

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvik {

using Bytes = std::vector<unsigned char>;

struct Error {
  std::string text;
};

template <class T>
class Result {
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
  // The error's text; "" when the result holds a value.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(v_).text;
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarvik
