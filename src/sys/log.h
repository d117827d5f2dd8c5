#pragma once
// The run's log, for support: lines appended to setup.log in the work folder,
// in English, each with a UTC time stamp, from any thread. Bounded: a line
// that would take the file past kLogLimit first moves it to "<path>.1"
// (replacing an older one), so at most two files of about a megabyte exist.
// A log that cannot be written changes nothing else: every call here
// succeeds or silently does nothing. Nothing secret is ever passed to it;
// maskCredentials takes the user and password out of a URL.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik {

inline constexpr std::int64_t kLogLimit = std::int64_t{1} << 20;
inline constexpr const char* kLogName = "setup.log";

// Lines go to `path` from now on (its folder is made when missing); "" for
// nowhere, which is where they go before the first call.
void openLog(const std::string& path);
// Where lines go now; "" for nowhere.
std::string logPath();

// Appends "<UTC time> <text>" and a line break. Line breaks inside `text`
// become " | ", so that one event stays one line. From any thread; a line
// that a write of the log itself causes (a failed close) is dropped.
void logLine(std::string_view text) noexcept;

// `url` with any "user:password@" or "user@" before its host replaced by
// "***@"; anything else as it is.
std::string maskCredentials(std::string_view url);

// "2026-12-16 09:30:01.123Z" for milliseconds since the Unix epoch.
std::string logTime(std::int64_t unixMilliseconds);

// `text` as a log line may hold it: at most `limit` bytes of it, cut at a
// character's start and followed by " ... (<size> bytes in all)" when it is
// longer; white space at both ends dropped; bytes that are not UTF-8 text,
// and control characters other than line breaks and tabs, as "\xNN".
std::string logExcerpt(std::string_view text, std::size_t limit);

}  // namespace tarvik
