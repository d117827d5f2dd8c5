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
// The log whose rollover was found refused, once said in it; under logMutex.
std::string rolloverRefused;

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

std::string nameTime(std::int64_t unixMilliseconds) {
  std::string name;
  for (char c : logTime(unixMilliseconds)) {
    if (c == ' ') {
      name += 'T';
    } else if (c != ':') {
      name += c;
    }
  }
  return name;
}

std::int64_t nowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

std::string stamped(std::string_view text) { return logTime(nowMilliseconds()) + " " + safeLogText(text) + "\n"; }

// Under logMutex.
void appendLine(const std::string& line) {
  if (currentPath.empty()) return;
  auto file = File::appendRegular(currentPath);
  if (!file) return;
  if (const std::int64_t size = file->size(); size > 0 && size + static_cast<std::int64_t>(line.size()) > kLogLimit) {
    // The rename replaces "<path>.1" only when that is a file the log could
    // have written: opened as the log itself is, a FIFO, a folder or a link
    // there refuses. The log then grows on rather than lose a line, the
    // outcome's least of all, and says once why.
    const std::string older = currentPath + ".1";
    if (auto previous = File::appendRegular(older); !previous) {
      if (rolloverRefused != currentPath) {
        rolloverRefused = currentPath;
        dropLogFailure(file->write(stamped("log: not moved to " + older + ", which is not a log file (" +
                                           previous.error() + "); this log grows past its limit")));
      }
    } else {
      dropLogFailure(previous->close());
      dropLogFailure(file->close());
      // Tried once: a file that another program holds (a viewer, a scanner)
      // must not hold up every thread that logs, so the file then grows on
      // until a later line finds it free.
      dropLogFailure(renameReplacingOnce(currentPath, older));
      file = File::appendRegular(currentPath);
      if (!file) return;
    }
  }
  dropLogFailure(file->write(line));
}

void writeLine(std::string_view text) {
  const std::string line = stamped(text);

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

namespace {

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the authority of `url` starts: after "scheme://" when the text
// starts with a scheme, else at its start ("user:password@proxy:3128").
std::size_t authorityStart(std::string_view url) {
  const std::size_t mark = url.find("://");
  if (mark == std::string_view::npos || mark == 0 || !isLetter(url[0])) return 0;
  for (std::size_t i = 0; i < mark; ++i) {
    if (!isSchemeChar(url[i])) return 0;
  }
  return mark + 3;
}

// Appends `byte` as "\xNN".
void appendHex(std::string& out, unsigned char byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

// `text` with the user information of every URL in it masked, as the
// standard reads a URL: the authority ends at the first "/", "?" or "#", and
// here also at white space, a control character or a quote, which no URL in
// running text holds. Only an "@" inside that authority is masked, so a text
// without credentials comes out as it went in.
std::string maskUrlsIn(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    if (mark < copied) continue;  // inside user information masked already
    std::size_t scheme = mark;
    while (scheme > 0 && isSchemeChar(text[scheme - 1])) --scheme;
    while (scheme < mark && !isLetter(text[scheme])) ++scheme;
    if (scheme == mark) continue;
    const std::size_t start = mark + 3;
    std::size_t end = start;
    while (end < text.size()) {
      const auto c = static_cast<unsigned char>(text[end]);
      if (c <= 0x20 || c == 0x7F || std::string_view("/?#\"'<>`").find(static_cast<char>(c)) != std::string_view::npos)
        break;
      ++end;
    }
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(copied, start - copied));
    out += "***";
    copied = start + at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string maskCredentials(std::string_view url) {
  const std::size_t start = authorityStart(url);
  const std::string_view rest = url.substr(start);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.find(':') != std::string_view::npos ? rest.rfind('@') : authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(rest.substr(at));
}

std::string safeLogText(std::string_view text) {
  const std::string masked = maskUrlsIn(text);
  const std::string_view in = masked;
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t start = i;
    char32_t cp = 0;
    const bool valid = nextCodePoint(in, i, cp);
    if (cp == '\r' || cp == '\n') {
      if (cp == '\r' && i < in.size() && in[i] == '\n') ++i;
      out += " | ";
    } else if (valid && (cp == '\t' || (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp >= 0xA0)))) {
      out.append(in.substr(start, i - start));
    } else {
      for (std::size_t k = start; k < i; ++k) appendHex(out, static_cast<unsigned char>(in[k]));
    }
  }
  return out;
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
      for (std::size_t k = start; k < i; ++k) appendHex(out, static_cast<unsigned char>(text[k]));
    }
  }
  if (i < text.size()) out += " ... (" + std::to_string(text.size()) + " bytes in all)";
  return out;
}

}  // namespace tarvik
