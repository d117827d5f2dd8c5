#include "log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "files.h"
#include "paths.h"
#include "text.h"

namespace tarvik {

namespace {

std::mutex logMutex;
std::string currentPath;  // under logMutex

// Set while this thread writes a line: a failure inside the write (a close
// that fails goes to ignoreFailure, which logs) must not come back here.
thread_local bool writing = false;

// The log's own failures: there is nowhere left to report them.
template <class T>
void dropLogFailure(const Result<T>&) {}

}  // namespace

void openLog(const std::string& path) {
  if (!path.empty()) {
    if (const std::string_view folder = parentOf(path); !folder.empty())
      dropLogFailure(makeFolders(std::string(folder)));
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

namespace {

// Under logMutex.
void appendLine(const std::string& line) {
  if (currentPath.empty()) return;
  auto file = File::append(currentPath);
  if (!file) return;
  if (const std::int64_t size = file->size(); size > 0 && size + static_cast<std::int64_t>(line.size()) > kLogLimit) {
    dropLogFailure(file->close());
    dropLogFailure(renameReplacing(currentPath, currentPath + ".1"));
    file = File::append(currentPath);
    if (!file) return;
  }
  dropLogFailure(file->write(line));
}

void writeLine(std::string_view text) {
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

  if (writing) return;
  writing = true;
  struct Done {
    ~Done() { writing = false; }
  } done;
  std::lock_guard lock(logMutex);
  appendLine(line);
}

}  // namespace

// Lines are written from destructors too (ignoreFailure): nothing may leave.
void logLine(std::string_view text) noexcept {
  try {
    writeLine(text);
  } catch (...) {
    // Out of memory for a line: the run goes on without it.
  }
}

void logIgnoredFailure(const std::string& error) noexcept {
  try {
    writeLine("ignored: " + error);
  } catch (...) {
    // As for logLine.
  }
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

std::string logExcerpt(std::string_view text, std::size_t limit) {
  text = trimAscii(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    char32_t cp = 0;
    const bool valid = nextCodePoint(text, i, cp);
    if (i > limit) {
      i = start;
      break;
    }
    if (valid && (cp >= 0x20 || cp == '\n' || cp == '\r' || cp == '\t') && cp != 0x7F) {
      out.append(text.substr(start, i - start));
    } else {
      for (std::size_t k = start; k < i; ++k) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[k]));
        out += hex;
      }
    }
  }
  if (i < text.size()) out += " ... (" + std::to_string(text.size()) + " bytes in all)";
  return out;
}

}  // namespace tarvik
