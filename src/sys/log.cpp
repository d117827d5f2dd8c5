#include "log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "files.h"
#include "paths.h"

namespace tarvik {

namespace {

std::mutex logMutex;
std::string currentPath;  // under logMutex

}  // namespace

void openLog(const std::string& path) {
  if (!path.empty()) {
    if (const std::string_view folder = parentOf(path); !folder.empty())
      ignoreFailure(makeFolders(std::string(folder)));
  }
  std::lock_guard lock(logMutex);
  currentPath = path;
}

std::string logPath() {
  std::lock_guard lock(logMutex);
  return currentPath;
}

std::string logTime(std::int64_t unixMilliseconds) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(unixMilliseconds)));
  const year_month_day date(day);
  const std::int64_t inDay = unixMilliseconds - duration_cast<milliseconds>(day.time_since_epoch()).count();
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(inDay / 3600000), static_cast<int>(inDay / 60000 % 60),
                static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000));
  return text;
}

void logLine(std::string_view text) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string line = logTime(now) + " ";
  line.reserve(line.size() + text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line += " | ";
    } else {
      line += c;
    }
  }
  line += '\n';

  std::lock_guard lock(logMutex);
  if (currentPath.empty()) return;
  auto file = File::append(currentPath);
  if (!file) return;
  if (const std::int64_t size = file->size(); size > 0 && size + static_cast<std::int64_t>(line.size()) > kLogLimit) {
    ignoreFailure(file->close());
    ignoreFailure(renameReplacing(currentPath, currentPath + ".1"));
    file = File::append(currentPath);
    if (!file) return;
  }
  ignoreFailure(file->write(line));
}

std::string maskCredentials(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

}  // namespace tarvik
