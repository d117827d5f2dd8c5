#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include "app.h"
#include "child.h"
#include "fake_tool.h"
#include "files.h"
#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "process_common.h"
#include "scoped_log.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h: the process list, and the process parameters.
#include <tlhelp32.h>
#include <winternl.h>

#include "win32.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarvik {

namespace fs = std::filesystem;
using test::FakeTools;
using test::kPathListSep;
using test::readRecord;
using test::ScopedEnv;
using test::TempDir;
using Args = std::vector<std::string>;

TEST(Process, QuotesLikeTheCRuntimeExpects) {
  struct Case {
    Args args;
    const char* line;
  } cases[] = {
      {{"reg", "add", "/f"}, "reg add /f"},
      {{"p", "a b", "a\tb"}, "p \"a b\" \"a\tb\""},
      {{"p", ""}, "p \"\""},
      {{"p", R"(a"b)"}, R"(p a\"b)"},
      {{"p", R"(a\"b)"}, R"(p a\\\"b)"},
      {{"p", R"(a\b\)"}, R"(p a\b\)"},
      {{"p", R"(C:\My Folder\)"}, R"(p "C:\My Folder\\")"},
      {{"p", R"("C:\x y.exe" /uninstall)"}, R"(p "\"C:\x y.exe\" /uninstall")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteCommandLine(c.args), c.line) << c.line;
}

TEST(Process, QuotingRoundTripsThroughTheCommandLineParser) {
  const Args table[] = {
      {"reg", "add", R"(HKCU\Software\Adobe\CSXS.9)", "/v", "PlayerDebugMode"},
      {"reg", "with space", "with\ttab", "  ", "\t"},
      {"reg", R"(say "hi")", R"(")", R"("")", R"(a"b"c)"},
      {"reg", R"(trailing\)", R"(trailing space\ )", R"(two\\)", R"(space then two \\)"},
      {"reg", R"(\")", R"(\\")", R"(a\\\"b c)", R"(\)", R"(\\)"},
      {"reg", "", "", "x", ""},
      {"reg", "Удалить Tarvik Edit.exe", R"("C:\Пользователи\Мои программы\Удалить Tarvik Edit.exe" /uninstall)"},
      {R"(C:\Program Files\Tools\reg.exe)", "x"},
  };
  for (const auto& args : table) EXPECT_EQ(splitCommandLine(quoteCommandLine(args)), args) << quoteCommandLine(args);

  // Random arguments over the characters that matter, from a fixed seed.
  const char* alphabet[] = {"a", " ", "\t", "\"", "\\", "я"};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> argCount(0, 4), length(0, 8), pick(0, 5);
  for (int round = 0; round < 5000; ++round) {
    Args args{"reg"};
    for (int n = argCount(rng); n > 0; --n) {
      std::string arg;
      for (int k = length(rng); k > 0; --k) arg += alphabet[pick(rng)];
      args.push_back(arg);
    }
    auto line = quoteCommandLine(args);
    ASSERT_EQ(splitCommandLine(line), args) << "[" << line << "]";
  }
}

TEST(Process, SearchFoldersAreAbsoluteOnly) {
  struct Case {
    const char* path;
    char listSep, pathSep;
    Args folders;
  } cases[] = {
      {"/usr/bin::.:bin:/bin/:./x:", ':', '/', {"/usr/bin", "/bin/"}},
      {"", ':', '/', {}},
      {R"(C:\Windows\system32;;.;tools;C:\x\;\rooted;C:relative;D:/y;"C:\Quoted Dir";\\server\share\bin)",
       ';',
       '\\',
       {R"(C:\Windows\system32)", R"(C:\x\)", "D:/y", R"(C:\Quoted Dir)", R"(\\server\share\bin)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(searchFolders(c.path, c.listSep, c.pathSep), c.folders) << c.path;
}

TEST(Process, WindowsNamesComeFromPathextImagesOnly) {
  struct Case {
    const char* program;
    std::optional<std::string_view> pathext;
    Args names;
  } cases[] = {
      {"reg", ".COM;.EXE;.BAT;.CMD;.VBS", {"reg.COM", "reg.EXE"}},
      {"reg", std::nullopt, {"reg.COM", "reg.EXE"}},
      {"reg", "", {"reg.COM", "reg.EXE"}},
      {"reg", "exe;;.bat", {"reg.exe"}},
      {"reg.exe", ".COM;.EXE", {"reg.exe"}},
      {"reg.EXE", ".com;.exe", {"reg.EXE"}},
      {"reg.bat", ".BAT;.EXE", {"reg.bat.EXE"}},
      {"my.tool", ".EXE", {"my.tool.EXE"}},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsProgramNames(c.program, c.pathext), c.names) << c.program;
  EXPECT_TRUE(isBareName("reg"));
  for (const char* name : {"", ".", "..", "./reg", R"(bin\reg)", "C:reg", "/usr/bin/reg"}) {
    EXPECT_FALSE(isBareName(name)) << name;
  }
}

TEST(Process, OwnExecutablePathNamesThisTest) {
  auto own = ownExecutablePath();
  ASSERT_TRUE(own);
  fs::path p = fs::path(std::u8string(own->begin(), own->end()));
  EXPECT_TRUE(fs::is_regular_file(p)) << *own;
  EXPECT_EQ(p.stem(), "process_test") << *own;
}

class ProcessRun : public testing::Test {
 protected:
  FakeTools fakes_{"reg"};
};

TEST_F(ProcessRun, MergesOutputAndErrorInOrder) {
  ScopedEnv mode("FAKE_MODE", "interleave");
  auto r = run("reg", {});
  EXPECT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_EQ(r.output, "out1\nerr\nout2\n");
}

TEST_F(ProcessRun, FailuresKeepTheOutput) {
  struct Case {
    const char* mode;
    const char* exit;
    std::string error;
  } cases[] = {
      {"", "1", "reg exited with status 1"},
      {"", "3", "reg exited with status 3"},
#ifdef _WIN32
      {"crash", "", "reg exited with status 0xC0000005"},
#else
      {"crash", "", "reg was ended by signal 9"},
#endif
  };
  for (const auto& c : cases) {
    ScopedEnv mode("FAKE_MODE", c.mode);
    ScopedEnv exit("FAKE_EXIT", c.exit);
    ScopedEnv output("FAKE_OUTPUT", "partial output");
    auto r = run("reg", {"x"});
    ASSERT_FALSE(r.outcome) << c.error;
    EXPECT_EQ(r.outcome.error(), c.error);
    // A crash ends the tool before its output.
    EXPECT_EQ(r.output, std::string(c.mode) == "crash" ? "" : "partial output") << c.error;
  }
  EXPECT_EQ(fakes_.runs().size(), 3u);
}

// Each run leaves one line in the log: the program, its arguments as its
// command line holds them, how it ended and what it wrote, cut short.
TEST_F(ProcessRun, EachRunLeavesALineInTheLog) {
  struct Case {
    const char* program;
    Args args;
    const char* exit;
    std::string output;
    std::string line;
  } cases[] = {
      {"reg", {"query", "HKCU\\a b"}, "0", "value\r\n", "run reg query \"HKCU\\a b\": exit status 0, output: value"},
      {"reg", {"x"}, "1", "ERROR: no such key\n", "run reg x: reg exited with status 1, output: ERROR: no such key"},
      {"reg", {}, "0", "", "run reg: exit status 0, no output"},
      {"reg",
       {"big"},
       "0",
       std::string(5000, 'y'),
       "run reg big: exit status 0, output: " + std::string(kLoggedOutput, 'y') + " ... (5000 bytes in all)"},
      {"tarvik-no-such-tool",
       {"x"},
       "0",
       "",
       "run tarvik-no-such-tool x: start tarvik-no-such-tool: no such program on PATH, no output"},
  };
  test::ScopedLog log;
  for (const auto& c : cases) {
    ScopedEnv exit("FAKE_EXIT", c.exit);
    ScopedEnv output("FAKE_OUTPUT", c.output);
    auto r = run(c.program, c.args);
    EXPECT_EQ(r.output, c.output) << "the caller still gets all of it";
    EXPECT_EQ(log.lines().back(), c.line);
  }
  EXPECT_EQ(log.lines().size(), std::size(cases));
}

TEST_F(ProcessRun, MissingProgramIsAStartFailure) {
  auto r = run("tarvik-no-such-tool", {"x"});
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), "start tarvik-no-such-tool: no such program on PATH");
  EXPECT_EQ(r.output, "");

  r = run("./reg", {});
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error(), "start ./reg: not a bare program name");
  EXPECT_TRUE(fakes_.runs().empty());

  // Found, but no program: the error names the path and the system's reason.
  std::string broken = fakes_.dir().str(pathSeparator() == '\\' ? "tarvik-broken.exe" : "tarvik-broken");
  std::ofstream(fsPath(broken), std::ios::binary) << "not a program";
  fs::permissions(fsPath(broken), fs::perms::owner_all);
  r = run("tarvik-broken", {});
  ASSERT_FALSE(r.outcome);
  std::string prefix = "start " + broken + ": ";
  EXPECT_EQ(r.outcome.error().substr(0, prefix.size()), prefix);
  EXPECT_GT(r.outcome.error().size(), prefix.size() + 5) << r.outcome.error();
  EXPECT_EQ(r.outcome.error().find("%1"), std::string::npos) << r.outcome.error();
}

TEST_F(ProcessRun, ArgumentsArriveWhole) {
  Args args = {
      "plain",
      "with space",
      "with\ttab",
      " ",
      "",
      R"(quote"inside)",
      R"("quoted")",
      R"(")",
      R"(trailing\)",
      R"(space and \)",
      R"(C:\Program Files\x\)",
      R"(\)",
      R"(a\\b)",
      R"(back\\"quote)",
      "Удалить Tarvik Edit.exe",
      R"("C:\Users\Мария Иванова\AppData\Roaming\Удалить Tarvik Edit.exe" /uninstall)",
      "",
  };
  auto r = run("reg", args);
  EXPECT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_EQ(fakes_.runs(), test::Runs{args});
}

#ifdef _WIN32
// The standard input for the time of one test: a pipe that holds a byte and
// never ends, so a child that inherited it would see data and then block.
class ScopedOpenStdin {
 public:
  ScopedOpenStdin() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    CreatePipe(&read_, &write_, &sa, 0);
    DWORD n = 0;
    WriteFile(write_, "x", 1, &n, nullptr);
    old_ = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, read_);
  }
  ~ScopedOpenStdin() {
    SetStdHandle(STD_INPUT_HANDLE, old_);
    CloseHandle(read_);
    CloseHandle(write_);
  }

 private:
  HANDLE read_ = nullptr, write_ = nullptr, old_ = nullptr;
};

// A handle the child must not get, made inheritable on purpose.
std::uintptr_t openInheritable(const std::string& file) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(fs::path(std::u8string(file.begin(), file.end())).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<std::uintptr_t>(h);
}
void closeInheritable(std::uintptr_t h) { CloseHandle(reinterpret_cast<HANDLE>(h)); }

// Counted by probing handle values: Wine's GetProcessHandleCount reports 0.
// New handles take the lowest free values, so a leak lands in this range.
int openHandleCount() {
  int n = 0;
  for (std::uintptr_t value = 4; value < 0x4000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
  }
  return n;
}
#else
class ScopedOpenStdin {
 public:
  ScopedOpenStdin() {
    if (::pipe(ends_) != 0) return;
    (void)!::write(ends_[1], "x", 1);
    saved_ = ::dup(0);
    ::dup2(ends_[0], 0);
  }
  ~ScopedOpenStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

std::uintptr_t openInheritable(const std::string& file) {
  return static_cast<std::uintptr_t>(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));  // no O_CLOEXEC
}
void closeInheritable(std::uintptr_t fd) { ::close(static_cast<int>(fd)); }

int openHandleCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}
#endif

TEST_F(ProcessRun, InputIsTheNullDevice) {
  ScopedOpenStdin stdinWithData;
  ScopedEnv mode("FAKE_MODE", "stdin");
  auto r = run("reg", {});
  EXPECT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_EQ(r.output, "stdin:0\n");
}

TEST_F(ProcessRun, OnlyTheStandardHandlesAreInherited) {
  std::string file = fakes_.dir().str("leak");
  std::uintptr_t handle = openInheritable(file);
  ScopedEnv mode("FAKE_MODE", "handle");
  ScopedEnv value("FAKE_HANDLE", std::to_string(handle));
  auto r = run("reg", {});
  closeInheritable(handle);
  EXPECT_TRUE(r.outcome) << r.outcome.error();
  EXPECT_EQ(fs::file_size(fs::path(std::u8string(file.begin(), file.end()))), 0u);
}

TEST_F(ProcessRun, LeavesNoHandlesOpen) {
  int before = openHandleCount();
  ASSERT_GT(before, 0);
  ScopedEnv output("FAKE_OUTPUT", "some output");
  for (int i = 0; i < 5; ++i) {
    run("reg", {"ok"});
    ScopedEnv exit("FAKE_EXIT", "2");
    run("reg", {"failing"});
    run("tarvik-no-such-tool", {});
  }
  EXPECT_EQ(openHandleCount(), before);
  EXPECT_EQ(fakes_.runs().size(), 10u);
}

// Restores the current folder when it goes.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedCurrentFolder() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  fs::path old_;
};

TEST(Process, NeverStartsAProgramFromTheCurrentFolder) {
  // A fake reg in the current folder and in a folder named by a relative
  // entry; PATH then has no fake, with and without entries that would mean
  // the current folder.
  TempDir here;
  fs::create_directory(here.path() / "sub");
  test::installFakeTool(here.path(), "reg");
  test::installFakeTool(here.path() / "sub", "reg");
  std::string record = here.str("record");
  ScopedEnv recordEnv("FAKE_RECORD", record);
  ScopedCurrentFolder cwd(here.path());
  std::string path = envVar("PATH").value_or("");
  const std::string sep(1, kPathListSep);
  for (const std::string& value : {path, sep + "." + sep + "sub" + sep + path}) {
    ScopedEnv pathEnv("PATH", value);
    auto r = run("reg", {"query", R"(HKCU\Software\TarvikEditNoSuchKey)"});
#ifndef _WIN32
    // Linux has no reg at all; under Wine the real one runs (and finds no key).
    ASSERT_FALSE(r.outcome) << value;
    EXPECT_EQ(r.outcome.error(), "start reg: no such program on PATH");
#endif
    EXPECT_TRUE(readRecord(record).empty()) << value;
  }
}

TEST(DeferredDeletion, CommandLineNamesTheFileInQuotes) {
  // One del once the pipe has ended, and nothing that pauses or loops; the
  // file named in double quotes, and nothing that the interpreter could read
  // as anything but itself: the folder, which may hold anything, is where
  // the interpreter runs, not text on its line.
  const std::string system = R"(C:\Windows\system32)";
  struct Case {
    const char* path;
    const char* current;  // "" when refused
    const char* named;    // the file as the line names it, or the refusal
  } cases[] = {
      {R"(C:\Users\50%PATH%!\AppData\Local\Temp\tarvik-edit-uninstaller-4242-97-0.tmp)",
       R"(C:\Users\50%PATH%!\AppData\Local\Temp)", "tarvik-edit-uninstaller-4242-97-0.tmp"},
      {R"(C:\R&D ^x\.tarvik-edit-uninstaller-7-8-1.tmp)", R"(C:\R&D ^x)", ".tarvik-edit-uninstaller-7-8-1.tmp"},
      {R"(C:\a\.\b\..\left.tmp)", R"(C:\a)", "left.tmp"},
      {"C:/a/left.tmp", R"(C:\a)", "left.tmp"},
      {R"(C:\left.tmp)", R"(C:\)", "left.tmp"},
      {R"(C:\a\Удалить Tarvik Edit (2).exe)", R"(C:\a)", "Удалить Tarvik Edit (2).exe"},
      {R"(\\server\users$\Ёж\left.tmp)", system.c_str(), R"(\\server\users$\Ёж\left.tmp)"},
      {R"(C:\a\50%.tmp)", "", R"(the command interpreter could misread the file name "50%.tmp")"},
      {R"(C:\a\a!b.tmp)", "", R"(the command interpreter could misread the file name "a!b.tmp")"},
      {R"(C:\a\R&D.tmp)", "", R"(the command interpreter could misread the file name "R&D.tmp")"},
      {R"(C:\a\x^y.tmp)", "", R"(the command interpreter could misread the file name "x^y.tmp")"},
      {R"(C:\a\*.tmp)", "", R"(the command interpreter could misread the file name "*.tmp")"},
      {R"(C:\a\...)", "", R"(the command interpreter could misread the file name "...")"},
      {R"(C:\a\users$.tmp)", "", R"(the command interpreter could misread the file name "users$.tmp")"},
      {R"(C:\a\Қ.tmp)", "", R"(the command interpreter could misread the file name "Қ.tmp")"},
      {R"(\\server\R&D\left.tmp)", "", R"(the command interpreter could misread the folder name "R&D")"},
      {R"(C:\)", "", "not a file's path"},
      {R"(left.tmp)", "", "not a full path"},
      {R"(\Users\a\left.tmp)", "", "not a full path"},
      {R"(C:left.tmp)", "", "not a full path"},
  };
  for (const auto& c : cases) {
    auto deletion = deferredDeletion(c.path, system);
    if (!*c.current) {
      EXPECT_EQ(deletion.error(), c.named) << c.path;
      continue;
    }
    ASSERT_TRUE(deletion) << c.path << ": " << deletion.error();
    EXPECT_EQ(deletion->currentFolder, c.current) << c.path;
    EXPECT_EQ(deletion->commandLine,
              std::string(R"(cmd /D /V:OFF /S /C "(set /p TARVIK_WAIT=) & del /F /Q ")") + c.named + "\"\"")
        << c.path;
  }
}

namespace {

// What the child run of this program (ChildRun below) is told to do, in
// variables of its own: the temporary folder would be its parent's too.
constexpr const char* kLeaveVariable = "TARVIK_TEST_LEAVE";          // a folder to leave and remove
constexpr const char* kTempVariable = "TARVIK_TEST_TEMP";            // its temporary folder meanwhile
constexpr const char* kLeftoversVariable = "TARVIK_TEST_LEFTOVERS";  // a file of paths to delete later

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The name of this program's copy in a folder.
fs::path copyName() { return pathSeparator() == '\\' ? "copy.exe" : "copy"; }

// This program copied to `copy`, run as the child, with `env` set for it.
test::ChildEnd runCopy(const fs::path& copy, const std::vector<std::pair<const char*, std::string>>& env) {
  fs::copy_file(fsPath(ownExecutablePath().value()), copy);
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& [name, value] : env) set.push_back(std::make_unique<ScopedEnv>(name, value));
  return test::runChild(utf8Path(copy), {"--gtest_filter=DeferredDeletion.ChildRun"});
}

// Waits (at most 30 s) until none of `paths` is there; whether none is.
bool goneWithin(const std::vector<fs::path>& paths) {
  auto anyLeft = [&] { return std::any_of(paths.begin(), paths.end(), [](auto& p) { return fs::exists(p); }); };
  for (int i = 0; i < 600 && anyLeft(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !anyLeft();
}

#ifdef _WIN32
// The command lines of this process's running children, one a line, as
// anyone who looks (a security log, a process viewer) reads them: from the
// child's own process parameters. (Wine has no ProcessCommandLineInformation.)
std::string childCommandLines() {
  using Query = LONG(WINAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
  const auto query =
      reinterpret_cast<Query>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess"));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (!query || snapshot == INVALID_HANDLE_VALUE) return "(no process list)";
  std::string text;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
    if (!process) continue;
    PROCESS_BASIC_INFORMATION basic{};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) == 0 &&
        ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) &&
        ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr)) {
      std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
      if (ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(), parameters.CommandLine.Length,
                            nullptr)) {
        text += win32::narrow(line) + "\n";
      }
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return text;
}
#endif

}  // namespace

// The child's part of the two tests below: with kLeaveVariable, from inside
// that folder (its current folder and its program file there too) it leaves
// it, removes it and asks for its moved file to be deleted; with
// kLeftoversVariable, it asks for each file of the list to be deleted, its
// own program file among them. It prints where its file went. Skipped in
// every other run.
TEST(DeferredDeletion, ChildRun) {
  const auto leave = envVar(kLeaveVariable);
  const auto list = envVar(kLeftoversVariable);
  if (!leave && !list) GTEST_SKIP() << "run by the tests below";
  std::vector<std::string> files;
  if (leave) {
    ScopedEnv tmp("TMP", envVar(kTempVariable));
    ScopedEnv temp("TEMP", envVar(kTempVariable));
    fs::current_path(fsPath(*leave));
    auto moved = leaveFolder(*leave);
    ASSERT_TRUE(moved) << moved.error();
    std::printf("moved to: %s\n", moved->value_or("(nowhere)").c_str());
    auto removed = removeTree(*leave);
    EXPECT_TRUE(removed) << removed.error();
    if (*moved) files.push_back(**moved);
  } else {
    files = lines(readFile(*list).value());
    files.push_back(ownExecutablePath().value());
  }
  for (const auto& file : files) {
    auto started = deleteFileLater(file);
    EXPECT_TRUE(started) << started.error();
  }
#ifdef _WIN32
  // The hidden interpreter waits for this process to end.
  for (const auto& file : files) EXPECT_TRUE(fs::exists(fsPath(file))) << file;
  std::printf("started:\n%s", childCommandLines().c_str());
#endif
}

// A running program removes the folder that holds its own file and its
// current folder. On Windows the file moves to the temporary folder, or
// beside the folder when that one cannot take it, and is deleted there once
// the program has ended; natively it goes with the folder.
TEST(DeferredDeletion, ARunningProgramRemovesItsOwnFolder) {
  const bool windows = pathSeparator() == '\\';
  for (const bool tempMissing : {false, true}) {
    SCOPED_TRACE(tempMissing ? "no temporary folder" : "a temporary folder");
    TempDir dir;
    const fs::path folder = dir.path() / "tarvik-edit";
    fs::create_directories(folder / "bin");
    std::ofstream(folder / "bin" / "ffmpeg.exe") << "MZ";
    const fs::path temp = dir.path() / "temp";
    if (!tempMissing) fs::create_directory(temp);

    auto child = runCopy(folder / copyName(), {{kLeaveVariable, utf8Path(folder)}, {kTempVariable, utf8Path(temp)}});
    ASSERT_EQ(child.status, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    EXPECT_FALSE(fs::exists(folder));

    const std::size_t at = child.output.find("moved to: ");
    ASSERT_NE(at, std::string::npos) << child.output;
    const std::string moved = child.output.substr(at + 10, child.output.find_first_of("\r\n", at) - at - 10);
    if (!windows) {
      EXPECT_EQ(moved, "(nowhere)");
      continue;
    }
    const fs::path expected = tempMissing ? dir.path() : temp;
    EXPECT_EQ(fsPath(moved).parent_path(), expected) << moved;
    EXPECT_TRUE(fsPath(moved).filename().string().starts_with(tempMissing ? ".tarvik-edit-uninstaller-"
                                                                          : "tarvik-edit-uninstaller-"))
        << moved;
    // What a security log shows of the hidden interpreter: the file it deletes, by name.
    EXPECT_NE(child.output.find("\ncmd /D /V:OFF /S /C \"(set /p TARVIK_WAIT=) & del /F /Q \"" +
                                utf8Path(fsPath(moved).filename()) + "\"\""),
              std::string::npos)
        << child.output;
    EXPECT_TRUE(goneWithin({fsPath(moved)})) << moved;
  }
}

// The real deletion (the hidden cmd.exe under Wine) of files in folders
// whose names a command interpreter could misread, this program's own
// running copy among them. Beside each lies the file that the misreading
// would name instead; it must survive, and so must the rest of the folder.
TEST(DeferredDeletion, DeletesExactlyTheNamedFilesOnceTheProgramHasEnded) {
  struct Case {
    const char* folder;
    const char* misread;
  } cases[] = {
      {"R&D", "R"},                         // "&" ending the command early
      {"x^y", "xy"},                        // "^" taken as an escape
      {"%TARVIK_TEST_KEEP%", "kept"},       // a variable expanded
      {"a!TARVIK_TEST_KEEP!b", "akeptb"},   // the same, delayed
      {"Мой профиль 100%", "Мой"},          // Cyrillic, a space, a lone "%"
      {"Ёж & ^%TARVIK_TEST_KEEP%!", "Ёж"},  // all of them at once
  };
  ScopedEnv keep("TARVIK_TEST_KEEP", "kept");
  TempDir dir;
  auto leftover = [&](const char* folder) { return dir.path() / fsPath(folder) / "left.tmp"; };
  std::string list;
  for (const auto& c : cases) {
    for (const char* folder : {c.folder, c.misread}) {
      fs::create_directories(dir.path() / fsPath(folder));
      std::ofstream(leftover(folder)) << "left";
      std::ofstream(dir.path() / fsPath(folder) / "settings.json") << "{}";
    }
    list += utf8Path(leftover(c.folder)) + "\n";
  }
  std::ofstream(dir.path() / "list", std::ios::binary) << list;
  // The running copy lies in the folder of every misreading at once.
  const fs::path copy = dir.path() / fsPath(cases[5].folder) / copyName();

  auto child = runCopy(copy, {{kLeftoversVariable, dir.str("list")}});
  ASSERT_EQ(child.status, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;

  std::vector<fs::path> deleted{copy};
  for (const auto& c : cases) deleted.push_back(leftover(c.folder));
  if (pathSeparator() == '\\') {
    // Each interpreter names its file alone; none of these folders is on its line.
    auto started = [&](const std::string& name) {
      const std::string line = "\ncmd /D /V:OFF /S /C \"(set /p TARVIK_WAIT=) & del /F /Q \"" + name + "\"\"";
      std::size_t count = 0;
      for (std::size_t at = child.output.find(line); at != std::string::npos; at = child.output.find(line, at + 1)) {
        ++count;
      }
      return count;
    };
    EXPECT_EQ(started("left.tmp"), std::size(cases)) << child.output;
    EXPECT_EQ(started(utf8Path(copyName())), 1u) << child.output;
  }
  EXPECT_TRUE(goneWithin(deleted));
  for (const auto& c : cases) {
    EXPECT_FALSE(fs::exists(leftover(c.folder))) << c.folder;
    EXPECT_TRUE(fs::exists(dir.path() / fsPath(c.folder) / "settings.json")) << c.folder;
    EXPECT_TRUE(fs::exists(leftover(c.misread))) << c.misread;
  }
}

TEST(DeferredDeletion, LeavesARelativePathAlone) {
  TempDir dir;
  std::ofstream(dir.path() / "left.tmp") << "left";
  ScopedCurrentFolder cwd(dir.path());
  auto refused = deleteFileLater("left.tmp");
  EXPECT_EQ(refused.error(), "delete left.tmp later: not a full path");
  EXPECT_TRUE(fs::exists(dir.path() / "left.tmp"));
}

// Only the names an uninstall gives its copy in the temporary folder.
TEST(LeftUninstallerCopies, OnlyTheNamesAnUninstallGives) {
  const struct {
    const char* name;
    bool copy;
  } cases[] = {
      {"tarvik-edit-uninstaller-4711-1234567-0.tmp", true},      {"tarvik-edit-uninstaller-4711-1234567.tmp", false},
      {"tarvik-edit-uninstaller-4711-12x4567-0.tmp", false},     {"tarvik-edit-uninstaller-4711--0.tmp", false},
      {"tarvik-edit-uninstaller-4711-1234567-0.tmp.exe", false}, {".tarvik-edit-uninstaller-4711-1234567-0.tmp", false},
      {"Tarvik-Edit-Uninstaller-4711-1234567-0.tmp", false},     {"other.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUninstallerCopyName(c.name), c.copy) << c.name;
}

#ifdef _WIN32
// At a start, the copies earlier uninstalls left in the temporary folder go,
// but for one that a process still holds; nothing else there is touched.
TEST(LeftUninstallerCopies, GoAtTheNextStartButForOneStillHeld) {
  TempDir temp;
  ScopedEnv tmp("TMP", utf8Path(temp.path()));
  ScopedEnv tempVar("TEMP", utf8Path(temp.path()));
  const std::vector<std::string> left = {"tarvik-edit-uninstaller-10-20-0.tmp", "tarvik-edit-uninstaller-11-21-3.tmp"};
  const std::vector<std::string> others = {"tarvik-edit-uninstaller-notes.txt", "setup.tmp"};
  const std::string held = "tarvik-edit-uninstaller-12-22-1.tmp";
  for (const auto& name : left) std::ofstream(temp.path() / name) << "MZ";
  for (const auto& name : others) std::ofstream(temp.path() / name) << "keep";
  std::ofstream(temp.path() / held) << "MZ";
  // As a running program's image is held: open, without delete sharing.
  HANDLE hold = CreateFileW((temp.path() / held).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  test::ScopedLog log;
  removeLeftUninstallerCopies();
  CloseHandle(hold);
  for (const auto& name : left) {
    EXPECT_FALSE(fs::exists(temp.path() / name)) << name;
    EXPECT_NE(log.text().find("start: removed "), std::string::npos) << log.text();
  }
  for (const auto& name : others) EXPECT_TRUE(fs::exists(temp.path() / name)) << name;
  EXPECT_TRUE(fs::exists(temp.path() / held)) << "held: left for the next start";
  EXPECT_EQ(log.text().find("trying again"), std::string::npos) << "never retried";
}
#endif

}  // namespace tarvik
