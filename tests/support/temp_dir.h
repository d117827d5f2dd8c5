#pragma once
// Test helpers that clean up after themselves.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace tarvik::test {

// A fresh folder below the system's temporary folder, removed with everything
// in it when the guard goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // UTF-8 text of path() / name.
  std::string str(const std::string& name = "") const;

 private:
  std::filesystem::path path_;
};

// Sets (or with no value, unsets) an environment variable for one test and
// restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Replaces a global for one test and restores it afterwards.
template <class T>
class ScopedValue {
 public:
  ScopedValue(T& ref, T value) : ref_(ref), old_(std::exchange(ref, std::move(value))) {}
  ~ScopedValue() { ref_ = std::move(old_); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;

 private:
  T& ref_;
  T old_;
};

// Reads a whole file of the test data folder (tests/ of the source tree).
std::string readTestData(const std::string& relative);

}  // namespace tarvik::test
