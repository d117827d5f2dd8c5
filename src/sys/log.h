#pragma once
// The run's log, for support: lines appended to setup.log in the work folder,
// in English, each with a UTC time stamp, from any thread. Bounded: a line
// that would take the file past kLogLimit first moves it to "<path>.1"
// (replacing an older one), so at most two files of about a megabyte exist;
// a move that another program's hold on either file refuses is not waited
// for, and the line goes on into "<path>" (a later line tries again), as it
// does when "<path>.1" is not a file the log may replace.
// A log that cannot be written changes nothing else: every call here
// succeeds or silently does nothing; a log that is not a regular file (a
// FIFO, a device, a link) is never written nor waited on. Nothing secret is
// ever passed to it: maskCredentials takes the user and password out of a
// URL where one is formatted, and the writer masks what a URL in any line
// holds and escapes control characters (safeLogText).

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

// Appends "<UTC time> <safeLogText(text)>" and a line break, so that one
// event stays one line. From any thread; a line that a write of the log
// itself causes (a failed close) is dropped. When "<path>.1" is something
// other than a regular file, that name is never replaced: the log grows past
// kLogLimit instead, and says once why.
void logLine(std::string_view text) noexcept;

// `url` (a URL, or a proxy written "user:password@host:port") with its user
// information replaced by "***": "http://***@proxy:3128". A password may hold
// "/", "?", "#" or "@" unencoded, so once the part before the first of those
// holds a ":" (a password's start, or a port, which cannot be told apart)
// the user information runs to the last "@" of the whole text; otherwise to
// the last "@" before the first "/", "?" or "#". Anything else as it is.
std::string maskCredentials(std::string_view url);

// `text` as the log writes it, and silent mode's line on standard error
// shows it: in every "scheme://" URL inside it the user information before
// the host replaced by "***" (only where the standard reading finds one, so
// that nothing else is ever masked), line breaks (CR, LF, CRLF) as " | ",
// and control characters other than tabs, C1 controls included, and bytes
// that are not UTF-8 text as "\xNN".
std::string safeLogText(std::string_view text);

// "2026-12-16 09:30:01.123Z" for milliseconds since the Unix epoch.
std::string logTime(std::int64_t unixMilliseconds);
// "2026-12-16T093001.123Z": the same time in a form every file system takes
// in a file name.
std::string nameTime(std::int64_t unixMilliseconds);
// Milliseconds since the Unix epoch, now.
std::int64_t nowMilliseconds();

// `text` as a log line may hold it: at most `limit` bytes of it, cut at a
// character's start and followed by " ... (<size> bytes in all)" when it is
// longer; white space at both ends dropped; bytes that are not UTF-8 text,
// and control characters other than line breaks and tabs, as "\xNN".
std::string logExcerpt(std::string_view text, std::size_t limit);

}  // namespace tarvik
