#include "log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "files.h"
#include "fspath.h"
#include "result.h"
#include "scoped_log.h"
#include "temp_dir.h"
#ifdef _WIN32
#include "win32.h"
#endif

namespace tarvik {
namespace {

namespace fs = std::filesystem;

TEST(Log, LinesAreStampedAndStayOneLineEach) {
  test::ScopedLog log;
  logLine("first");
  logLine("two\nlines\r\nand a CR\rend");
  const std::string text = log.text();
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"first", "two | lines | and a CR | end"}));
  // "2026-12-16 09:30:01.123Z first"
  EXPECT_EQ(text.substr(4, 1) + text.substr(10, 1) + text.substr(19, 1) + text.substr(23, 2), "- .Z ") << text;
}

TEST(Log, TimeStamps) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00.000Z"},
      {1765867500123, "2025-12-16 06:45:00.123Z"},
      {951868799999, "2000-02-29 23:59:59.999Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(logTime(ms), text) << ms;
}

// Past the limit the file moves to .1 (replacing an older one), and the
// newest line is always in setup.log: never more than two files of about
// kLogLimit bytes each.
TEST(Log, RollsOverToDotOnePastTheLimit) {
  test::ScopedLog log;
  const std::string older = log.path() + ".1";
  ASSERT_TRUE(writeFile(older, "an older rollover\n", 0644));
  const std::string filler(999, 'x');
  const std::int64_t lineSize = 25 + 1000 + 1;  // stamp, text, line break
  const std::int64_t perFile = kLogLimit / lineSize;
  int rollovers = 0;
  std::int64_t lastSize = 0;
  for (std::int64_t i = 0; i < 3 * perFile && rollovers < 2; ++i) {
    const std::string line = filler + std::to_string(i % 10);
    logLine(line);
    const auto size = static_cast<std::int64_t>(fs::file_size(fsPath(log.path())));
    if (size < lastSize) {
      ++rollovers;
      SCOPED_TRACE(rollovers);
      EXPECT_EQ(i, rollovers * perFile) << "the rollover comes with the line that would pass the limit";
      EXPECT_EQ(size, lineSize);
      EXPECT_EQ(log.lines(), std::vector<std::string>{line}) << "the newest line is in setup.log";
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(fsPath(older))), perFile * lineSize);
      EXPECT_EQ(readFile(older).valueOr("").find("an older rollover"), std::string::npos);
    } else {
      EXPECT_EQ(size, lastSize + lineSize);
    }
    lastSize = size;
  }
  EXPECT_EQ(rollovers, 2);
  EXPECT_FALSE(fs::exists(fsPath(log.path() + ".2")));
}

TEST(Log, MaskCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@proxy:3128", "http://***@proxy:3128"},
      {"https://user@example.com/a", "https://***@example.com/a"},
      {"https://example.com/releases/1.0/core.zip", "https://example.com/releases/1.0/core.zip"},
      {"https://example.com/a@b/c?d=e@f#g@h", "https://example.com/a@b/c?d=e@f#g@h"},
      // The password may be "p@w@example.com/x": the user information runs to the last "@".
      {"https://u:p@w@example.com/x@y", "https://***@y"},
      {"user:pass@proxy:8080", "***@proxy:8080"},
      {"", ""},
      // Passwords holding what ends an authority, unencoded.
      {"http://user:pa/ss@proxy:3128", "http://***@proxy:3128"},
      {"http://user:pa#ss@proxy:3128", "http://***@proxy:3128"},
      {"http://user:pa?ss@proxy:3128/", "http://***@proxy:3128/"},
      {"http://user:p@ss@proxy:3128", "http://***@proxy:3128"},
      {"http://user:p:ss@proxy:3128", "http://***@proxy:3128"},
      {"http://user:/?#@:@proxy:3128", "http://***@proxy:3128"},
      {"http://user:pa%2Fss%40@proxy:3128", "http://***@proxy:3128"},
      {"http://user:@proxy:3128", "http://***@proxy:3128"},
      {"http://user@proxy:3128", "http://***@proxy:3128"},
      {"HTTPS://User:Pw@Example.com:8443/x?y", "HTTPS://***@Example.com:8443/x?y"},
      // Proxies as they are often written, without a scheme.
      {"user:pa/ss@proxy:3128", "***@proxy:3128"},
      {"user:p@ss/#?@proxy:3128", "***@proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://[::1]:3128/a", "http://[::1]:3128/a"},
      // A port cannot be told from a password's start: an "@" further on is
      // taken for the end of a password.
      {"https://example.com:8443/a@b", "https://***@b"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(maskCredentials(url), masked) << url;
}

TEST(Log, ExcerptsOfToolOutput) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string excerpt;
  } cases[] = {
      {"  ok\r\n", 100, "ok"},
      {"line 1\nline 2\ttab", 100, "line 1\nline 2\ttab"},
      {"Яблоко", 100, "Яблоко"},
      {std::string("a\0b\x1b[0m\x7f", 8), 100, "a\\x00b\\x1B[0m\\x7F"},
      {"cp866 \x8f\xe0\xa8", 100, "cp866 \\x8F\\xE0\\xA8"},
      {std::string(20, 'x'), 10, "xxxxxxxxxx ... (20 bytes in all)"},
      {"12345678Яблоко", 10, "12345678Я ... (20 bytes in all)"},
      {"12345678Яблоко", 9, "12345678 ... (20 bytes in all)"},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(logExcerpt(c.text, c.limit), c.excerpt) << c.text;
}

TEST(Log, IgnoredFailuresAreLoggedWithTheirText) {
  test::ScopedLog log;
  const test::TempDir dir;
  ignoreFailure(readFile(dir.str("missing.txt")));
  ignoreFailure(Result<void>());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0], "ignored: " + readFile(dir.str("missing.txt")).error());
  EXPECT_NE(lines[0].find(dir.str("missing.txt")), std::string::npos);
}

// A log that cannot be written is no error anywhere: nothing throws, and
// nothing is written, around it or in its place.
TEST(Log, AnUnwritableLogChangesNothing) {
  const test::TempDir dir;
  ASSERT_TRUE(writeFile(dir.str("file"), "not a folder", 0644));
  fs::create_directory(dir.path() / "folder.log");
  for (const std::string& path : {dir.str("file/setup.log"), dir.str("folder.log"), std::string()}) {
    SCOPED_TRACE(path);
    const std::string before = logPath();
    openLog(path);
    logLine("a line");
    ignoreFailure(readFile(dir.str("missing")));
    EXPECT_EQ(logPath(), path);
    openLog(before);
  }
  EXPECT_EQ(readFile(dir.str("file")).valueOr(""), "not a folder");
  EXPECT_TRUE(fs::is_empty(dir.path() / "folder.log"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);
}

TEST(Log, LinesFromSeveralThreadsStayWhole) {
  test::ScopedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) logLine("thread " + std::to_string(t) + " line " + std::string(200, 'a' + t));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 214u) << line;  // "thread T line " and 200 letters
    EXPECT_EQ(line.substr(14), std::string(200, static_cast<char>('a' + (line[7] - '0')))) << line;
  }
}

// Whatever a line quotes (a redirect's Location, a server's error, a tool's
// words) it reaches the file as one line of text: no control character that
// a terminal or an editor would act on, and no credentials of a URL.
TEST(Log, EveryLineIsEscapedAndMasked) {
  const std::pair<std::string, std::string> cases[] = {
      {"Location: \x1b]0;owned\x07\x1b[2J", "Location: \\x1B]0;owned\\x07\\x1B[2J"},
      {std::string("nul \0 del \x7f bs \b", 16), "nul \\x00 del \\x7F bs \\x08"},
      {"a C1 control \xC2\x9B and \xFF", "a C1 control \\xC2\\x9B and \\xFF"},
      {"tab\tЯблоко\xC2\xA0", "tab\tЯблоко\xC2\xA0"},
      {"a\r\nb\rc\nd", "a | b | c | d"},
      {"refused a redirect from https to http://user:secret@host:80/x",
       "refused a redirect from https to http://***@host:80/x"},
      {"(https://u:p@h) \"ftp://a@b\" <http://c@d>", "(https://***@h) \"ftp://***@b\" <http://***@d>"},
      {"via http://u:p@x@proxy:3128: failed", "via http://***@proxy:3128: failed"},
      // Nothing that the standard reading takes for something else is masked.
      {"https://example.com:8443/a@b?c=d@e mail a@b.c", "https://example.com:8443/a@b?c=d@e mail a@b.c"},
      {"GET https://***@host/x -> 200", "GET https://***@host/x -> 200"},
      {"1://a@b ://c@d", "1://a@b ://c@d"},
  };
  test::ScopedLog log;
  for (const auto& [text, line] : cases) logLine(text);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases)) << log.text();
  for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k], cases[k].second) << cases[k].first;
}

// Past the limit the log moves to .1 only over a file of its own kind: what
// else stands there stays, and the log grows on rather than drop a line,
// saying once why.
TEST(Log, RolloverNeverReplacesWhatIsNotALogFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    std::function<bool(const fs::path&)> stayed;
  };
  std::vector<Case> cases = {
      {"a folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         ASSERT_TRUE(writeFile(utf8Path(p / "kept"), "kept", 0644));
       },
       [](const fs::path& p) { return fs::is_directory(p) && readFile(utf8Path(p / "kept")).valueOr("") == "kept"; }},
  };
#ifndef _WIN32
  cases.push_back({"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                   [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }});
  cases.push_back({"a link",
                   [](const fs::path& p) {
                     ASSERT_TRUE(writeFile(p.string() + "-target", "target", 0644));
                     fs::create_symlink(p.string() + "-target", p);
                   },
                   [](const fs::path& p) {
                     return fs::is_symlink(fs::symlink_status(p)) &&
                            readFile(p.string() + "-target").valueOr("") == "target";
                   }});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedLog log;
    const fs::path older = fsPath(log.path() + ".1");
    c.place(older);
    const std::string full(static_cast<std::size_t>(kLogLimit) - 10, 'x');
    ASSERT_TRUE(writeFile(log.path(), full, 0644));
    logLine("a line that passes the limit");
    logLine("outcome: and another");
    EXPECT_TRUE(c.stayed(older));
    const std::string text = readFile(log.path()).value();
    ASSERT_TRUE(text.starts_with(full));
    std::vector<std::string> lines;  // after the bytes that filled it, without their time stamps
    for (std::size_t at = full.size(), end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(text.substr(at + 25, end - at - 25));
    }
    ASSERT_EQ(lines.size(), 3u) << text.substr(full.size());
    EXPECT_TRUE(lines[0].starts_with("log: not moved to " + log.path() + ".1, which is not a log file (")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); this log grows past its limit")) << lines[0];
    EXPECT_EQ(lines[1], "a line that passes the limit");
    EXPECT_EQ(lines[2], "outcome: and another");
  }
}

#ifdef _WIN32
// Another program holding setup.log (a viewer, a scanner): each rename of
// the log's rollover is refused as Windows refuses it, and counted, as are
// the pauses asked for meanwhile.
struct HeldLog {
  std::string path;
  int renames = 0;
  std::vector<DWORD> pauses;
} heldLog;

std::uint32_t refuseTheLogsRename(FileCall call, const std::string& path, const std::string&) {
  if (call != FileCall::Rename || path != heldLog.path) return 0;
  ++heldLog.renames;
  return ERROR_SHARING_VIOLATION;
}

struct ScopedHeldLog {
  explicit ScopedHeldLog(const std::string& path) {
    heldLog = {.path = path};
    fileErrorHook = refuseTheLogsRename;
    win32::retryPauseHook = [](DWORD milliseconds) { heldLog.pauses.push_back(milliseconds); };
  }
  ~ScopedHeldLog() { letGo(); }
  void letGo() {
    fileErrorHook = nullptr;
    win32::retryPauseHook = nullptr;
  }
};

// A rollover that a held file refuses is not waited for: the line goes on
// into setup.log at once, and the next line past the limit tries again, once.
TEST(Log, ARolloverRefusedByAHeldFileIsNotWaitedFor) {
  test::ScopedLog log;
  const std::string full(static_cast<std::size_t>(kLogLimit) - 10, 'x');
  ASSERT_TRUE(writeFile(log.path(), full, 0644));
  ScopedHeldLog held(log.path());
  logLine("first line past the limit");
  logLine("second");
  EXPECT_EQ(heldLog.renames, 2) << "one attempt for each line";
  EXPECT_TRUE(heldLog.pauses.empty()) << heldLog.pauses.size() << " pauses";
  const std::string text = log.text();
  EXPECT_EQ(text.size(), full.size() + 25 + 26 + 25 + 7);
  EXPECT_EQ(log.lines().back(), "second");
  EXPECT_EQ(readFile(log.path() + ".1").value(), "");

  held.letGo();
  logLine("third");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"third"});
  EXPECT_TRUE(readFile(log.path() + ".1").value() == text);
}
#endif

#ifndef _WIN32
// A FIFO where the log belongs is never written, and never waited on: a
// blocking open would wait for a reader that never comes.
TEST(Log, AFifoAtTheLogIsNeitherWrittenNorWaitedOn) {
  const test::TempDir dir;
  const std::string fifo = dir.str("setup.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  test::ScopedLog log(fifo);

  auto line = std::async(std::launch::async, [] { logLine("with nobody reading"); });
  if (line.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Opening the other end lets the waiting open go on, so the test ends.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    line.wait();
    ::close(reader);
    FAIL() << "logLine waited for a reader of the FIFO";
  }

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  logLine("with a reader");
  char buffer[256];
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing reaches the FIFO";
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fsPath(fifo)));
}
#else
// Windows has no FIFO in a folder, but a log path may name a pipe or a
// device all the same: only a disk file is written.
TEST(Log, APipeAtTheLogIsNeverWritten) {
  const std::string name = "\\\\.\\pipe\\tarvik-log-test-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(std::wstring(name.begin(), name.end()).c_str(), PIPE_ACCESS_INBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  {
    test::ScopedLog log(name);
    logLine("into a pipe");
  }
  DWORD available = 0;
  PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr);
  EXPECT_EQ(available, 0u) << "nothing reaches the pipe";
  CloseHandle(pipe);
}
#endif

}  // namespace
}  // namespace tarvik
