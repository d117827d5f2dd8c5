#pragma once
// A file that nobody can delete while the guard holds it: natively through
// the immutable attribute (chattr +i, which root obeys too), on Windows by
// holding it open without delete sharing. release(), or the guard's end,
// lets go.

#include <filesystem>
#include <fstream>
#include <string>

#include "fspath.h"
#include "process.h"

namespace tarvik::test {

class Undeletable {
 public:
  explicit Undeletable(const std::filesystem::path& file) : file_(utf8Path(file)) {
#ifdef _WIN32
    held_.open(file, std::ios::binary);
    if (!held_) error_ = "cannot open " + file_;
#else
    if (auto set = run("chattr", {"+i", file_}).outcome; !set) error_ = set.error();
#endif
  }
  ~Undeletable() { release(); }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;

  // Why the file is not held (chattr missing, or a file system without the
  // attribute); "" while it is.
  const std::string& error() const { return error_; }

  void release() {
#ifdef _WIN32
    held_.close();
#else
    if (error_.empty()) ignoreFailure(run("chattr", {"-i", file_}).outcome);
#endif
    error_ = "released";
  }

 private:
  std::string file_;
  std::string error_;
#ifdef _WIN32
  std::ifstream held_;
#endif
};

}  // namespace tarvik::test
