#pragma once
// The run's log (log.h) for one test: a file of the test's own, read back
// line by line; when the guard goes, lines go nowhere again, as before a
// program opens its log.

#include <string>
#include <vector>

#include "files.h"
#include "log.h"
#include "temp_dir.h"

namespace tarvik::test {

// The lines of the log file at `path` without their time stamps (the first
// 25 characters); none when there is no file.
inline std::vector<std::string> logLinesOf(const std::string& path) {
  std::vector<std::string> lines;
  const std::string all = readFile(path).valueOr("");
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    lines.push_back(line.size() > 25 ? line.substr(25) : "");
    start = end + 1;
  }
  return lines;
}

class ScopedLog {
 public:
  // The log at setup.log of a fresh folder.
  ScopedLog() : ScopedLog(std::string()) {}
  // The log at `path`; "" for setup.log of a fresh folder.
  explicit ScopedLog(const std::string& path) : path_(path.empty() ? dir_.str(kLogName) : path) { openLog(path_); }
  ~ScopedLog() { openLog(""); }
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;

  const std::string& path() const { return path_; }
  // The file's text; "" when there is none.
  std::string text() const { return readFile(path_).valueOr(""); }
  // Its lines without their time stamps.
  std::vector<std::string> lines() const { return logLinesOf(path_); }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace tarvik::test
