#include "files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "scoped_log.h"
#include "temp_dir.h"
#ifdef _WIN32
#include "win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(utf8Path(entry.path().filename()));
  return names;
}

std::string content(const std::string& path) {
  auto data = readFile(path);
  return data ? *data : "<" + data.error() + ">";
}

TEST(WriteFileAtomic, ReplacesOrKeepsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string file = dir.str("Файл.json");
  ASSERT_TRUE(writeFileAtomic(file, "one", 0644, Existing::Keep));
  EXPECT_EQ(content(file), "one");
  ASSERT_TRUE(writeFileAtomic(file, "two", 0644));
  EXPECT_EQ(content(file), "two");

  auto kept = writeFileAtomic(file, "three", 0644, Existing::Keep);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().find(file), std::string::npos) << kept.error();
  EXPECT_EQ(content(file), "two");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"Файл.json"});
}

TEST(WriteFileAtomic, FailureNamesTheDestinationAndLeavesNothing) {
  TempDir dir;
  const std::string file = dir.str("missing-folder/x.json");
  auto written = writeFileAtomic(file, "data", 0644);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("write " + file + ": ", 0), 0u) << written.error();
  EXPECT_TRUE(namesIn(dir.path()).empty());

  // A folder where the file belongs: the rename fails, the temporary goes.
  // Windows refuses it as it refuses a busy file: the retries are counted,
  // not waited.
  fs::create_directory(dir.path() / "taken");
#ifdef _WIN32
  win32::retryPauseHook = [](DWORD) {};
#endif
  ASSERT_FALSE(writeFileAtomic(dir.str("taken"), "data", 0644));
#ifdef _WIN32
  win32::retryPauseHook = nullptr;
#endif
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"taken"});
}

#ifndef _WIN32
TEST(WriteFileAtomic, HasItsModeFromTheStart) {
  TempDir dir;
  for (unsigned mode : {0600u, 0644u}) {
    const std::string file = dir.str("mode-" + std::to_string(mode));
    ASSERT_TRUE(writeFileAtomic(file, "secret", mode, Existing::Keep));
    EXPECT_EQ(static_cast<unsigned>(fs::status(fsPath(file)).permissions() & fs::perms::mask), mode);
  }
}
#endif

TEST(CreateNewFile, RefusesAnExistingName) {
  TempDir dir;
  const std::string file = dir.str("a");
  ASSERT_TRUE(createNewFile(file, "first", 0644));
  auto again = createNewFile(file, "second", 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("create " + file + ": ", 0), 0u) << again.error();
  EXPECT_EQ(content(file), "first");
}

TEST(RenameNoReplace, MovesFilesAndFoldersButNeverOverAnything) {
  TempDir dir;
  ASSERT_TRUE(createNewFile(dir.str("a"), "a", 0644));
  ASSERT_TRUE(createNewFile(dir.str("b"), "b", 0644));
  auto refused = renameNoReplace(dir.str("a"), dir.str("b"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(dir.str("b")), std::string::npos) << refused.error();
  EXPECT_EQ(content(dir.str("b")), "b");

  ASSERT_TRUE(renameNoReplace(dir.str("a"), dir.str("c")));
  EXPECT_EQ(content(dir.str("c")), "a");
  fs::create_directories(dir.path() / "folder" / "inner");
  ASSERT_TRUE(renameNoReplace(dir.str("folder"), dir.str("moved")));
  EXPECT_TRUE(fs::is_directory(dir.path() / "moved" / "inner"));
  fs::create_directory(dir.path() / "empty");
  EXPECT_FALSE(renameNoReplace(dir.str("moved"), dir.str("empty"))) << "not even over an empty folder";
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"b", "c", "empty", "moved"}));
}

TEST(Folders, MadeListedAndFoundEmpty) {
  TempDir dir;
  const std::string deep = joinPath({dir.str(), "a", "Ünï", "c"}, pathSeparator());
  ASSERT_TRUE(makeFolders(deep));
  ASSERT_TRUE(makeFolders(deep)) << "a folder that is there is no error";
  EXPECT_TRUE(isEmptyFolder(deep).value());
  ASSERT_TRUE(writeFile(joinPath({deep, "f.txt"}, pathSeparator()), "f", 0644));
  EXPECT_FALSE(isEmptyFolder(deep).value());
  auto names = listFolder(dir.str("a"));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, std::vector<std::string>{"Ünï"});
  EXPECT_EQ(listFolder(deep).valueOr({}), std::vector<std::string>{"f.txt"});

  // A file where a folder belongs: the system's refusal, naming the path.
  const std::string blocked = joinPath({deep, "f.txt", "x"}, pathSeparator());
  auto refused = makeFolders(blocked);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("f.txt"), std::string::npos) << refused.error();
  auto missing = listFolder(dir.str("missing"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(dir.str("missing")), std::string::npos) << missing.error();
}

TEST(File, ReadsWhatWasWrittenInPiecesAndNamesThePathOnFailure) {
  TempDir dir;
  const std::string path = dir.str("data.bin");
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  {
    auto out = File::create(path, 0644);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->write(std::string_view(data).substr(0, 1000)));
    ASSERT_TRUE(out->write(std::string_view(data).substr(1000)));
    ASSERT_TRUE(out->close());
  }
  auto in = File::openRead(path);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->size(), static_cast<std::int64_t>(data.size()));
  std::string back;
  char buffer[65536];
  for (int i = 0; i < 100; ++i) {
    auto n = in->read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    back.append(buffer, *n);
  }
  EXPECT_TRUE(back == data);
  EXPECT_EQ(content(path), data);

  for (const std::string& bad : {dir.str("missing"), dir.str()}) {
    auto r = File::openRead(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind("read " + bad + ": ", 0), 0u) << r.error();
  }
  auto c = File::create(joinPath({dir.str("missing"), "x"}, pathSeparator()), 0644);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().rfind("create ", 0), 0u) << c.error();
}

// From 50 ms, each pause twice the one before up to 5 s, then 5 s each but
// the last, which makes it a minute in all.
TEST(BusyPauses, DoubleFromFiftyMillisecondsUpToFiveSecondsForAMinuteInAll) {
  std::chrono::milliseconds sum{0};
  const std::chrono::milliseconds cap{5000};
  for (std::size_t k = 0; k < kBusyPauses.size(); ++k) {
    if (k == 0) EXPECT_EQ(kBusyPauses[k], std::chrono::milliseconds(50));
    if (k > 0 && k + 1 < kBusyPauses.size()) EXPECT_EQ(kBusyPauses[k], std::min(cap, 2 * kBusyPauses[k - 1]));
    if (k + 1 == kBusyPauses.size()) EXPECT_LE(kBusyPauses[k], cap);
    sum += kBusyPauses[k];
  }
  EXPECT_EQ(sum, std::chrono::minutes(1));
}

#ifdef _WIN32
// Hooks of the Windows layer, in place for one test.
struct ScopedWin32Hooks {
  ScopedWin32Hooks(FileErrorHook error, void (*pause)(DWORD), DWORD (*tag)(const std::string&)) {
    fileErrorHook = error;
    win32::retryPauseHook = pause;
    win32::reparseTagHook = tag;
  }
  ~ScopedWin32Hooks() {
    fileErrorHook = nullptr;
    win32::retryPauseHook = nullptr;
    win32::reparseTagHook = nullptr;
  }
};

// What a busy file answers, for `failures` attempts of `call` on `path`; the
// attempts and the pauses between them, as they come.
struct Busy {
  FileCall call;
  std::string path;
  DWORD code = 0;
  int failures = 0;
  int attempts = 0;
  std::vector<DWORD> pauses;
} busy;

std::uint32_t busyError(FileCall call, const std::string& path, const std::string&) {
  if (call != busy.call || path != busy.path) return 0;
  return ++busy.attempts <= busy.failures ? busy.code : 0;
}

void recordPause(DWORD milliseconds) { busy.pauses.push_back(milliseconds); }

// A rename or removal refused as Windows refuses one while an antivirus or
// the indexer holds the file is tried again after each of kBusyPauses, each
// retry logged; once they are spent, the error is the system's text for the
// code, with the path as given. Any other failure is not retried.
TEST(BusyRetry, RenamesAndRemovalsWaitForABusyFileThenFailWithTheSystemsText) {
  ScopedWin32Hooks hooks(busyError, recordPause, nullptr);
  const int all = static_cast<int>(kBusyPauses.size()) + 1;
  struct Case {
    const char* what;
    FileCall call;
    DWORD code;
    int failures;
  } cases[] = {
      {"rename", FileCall::Rename, ERROR_SHARING_VIOLATION, 3},
      // Half a minute of a scanner's hold on a fresh program, three times
      // what the retries once lasted.
      {"rename", FileCall::Rename, ERROR_SHARING_VIOLATION, 12},
      {"rename", FileCall::Rename, ERROR_SHARING_VIOLATION, all},
      {"replace", FileCall::Rename, ERROR_ACCESS_DENIED, all},
      {"replace", FileCall::Rename, ERROR_LOCK_VIOLATION, 1},
      {"delete", FileCall::Remove, ERROR_ACCESS_DENIED, 2},
      {"delete", FileCall::Remove, ERROR_SHARING_VIOLATION, all},
      {"remove folder", FileCall::Remove, ERROR_SHARING_VIOLATION, 5},
      {"remove folder", FileCall::Remove, ERROR_LOCK_VIOLATION, all},
      // A folder whose last file is deleted late: FAT32, a network share, a
      // scanner's hold with delete sharing.
      {"remove folder", FileCall::Remove, ERROR_DIR_NOT_EMPTY, 3},
      {"remove folder", FileCall::Remove, ERROR_DIR_NOT_EMPTY, all},
      {"rename", FileCall::Rename, ERROR_DISK_FULL, 1},
      {"delete", FileCall::Remove, ERROR_WRITE_PROTECT, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " failing " + std::to_string(c.failures) + " times with " +
                 std::to_string(c.code));
    TempDir dir;
    const std::string file = dir.str("ffmpeg.exe");
    const std::string folder = dir.str("bin");
    ASSERT_TRUE(createNewFile(file, "MZ", 0755));
    ASSERT_TRUE(makeFolder(folder));
    const std::string what = c.what;
    const std::string target = what == "remove folder" ? folder : file;
    busy = {.call = c.call, .path = target, .code = c.code, .failures = c.failures};
    test::ScopedLog log;

    Result<void> outcome;
    std::string operation;
    if (what == "rename") {
      outcome = renameNoReplace(file, dir.str("moved.exe"));
      operation = "rename " + file + " to " + dir.str("moved.exe");
    } else if (what == "replace") {
      outcome = renameReplacing(file, folder + "\\ffmpeg.exe");
      operation = "rename " + file + " to " + folder + "\\ffmpeg.exe";
    } else {
      outcome = removeTree(target);
      operation = "remove " + target;
    }

    const bool retried = c.code != ERROR_DISK_FULL && c.code != ERROR_WRITE_PROTECT;
    const int failed = retried ? std::min(c.failures, all) : 1;
    EXPECT_EQ(busy.attempts, retried ? std::min(c.failures + 1, all) : 1);
    std::vector<DWORD> pauses;
    std::vector<std::string> lines;
    const std::string error = operation + ": " + win32::systemMessage(c.code);
    for (int k = 0; k < std::min(failed, all - 1) && retried; ++k) {
      pauses.push_back(static_cast<DWORD>(kBusyPauses[k].count()));
      lines.push_back(error + " (attempt " + std::to_string(k + 1) + " of " + std::to_string(all) +
                      "); trying again in " + std::to_string(kBusyPauses[k].count()) + " ms");
    }
    EXPECT_EQ(busy.pauses, pauses);
    EXPECT_EQ(test::logLinesOf(log.path()), lines);
    const bool succeeded = retried && c.failures < all;
    EXPECT_EQ(outcome.error(), succeeded ? "" : error);
    EXPECT_EQ(entryKind(target).value(),
              succeeded ? EntryKind::None : (target == folder ? EntryKind::Folder : EntryKind::File));
  }
}

// A scanner's handle on a file, shared for deletion, and the pause of the
// retry that lets go of it.
HANDLE scannerHold = INVALID_HANDLE_VALUE;
std::vector<DWORD> pausesTaken;
void letGoAtThePause(DWORD milliseconds) {
  pausesTaken.push_back(milliseconds);
  if (scannerHold != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(scannerHold, INVALID_HANDLE_VALUE));
}

// A file that a scanner holds with delete sharing is deleted, but stays in
// its folder until the scanner lets go (as files on FAT32 or a network share
// do for a moment), and the folder's removal meanwhile answers
// ERROR_DIR_NOT_EMPTY: the removal waits for it as for a busy file.
TEST(BusyRetry, AFolderWhoseLastFileGoesLateIsWaitedFor) {
  TempDir dir;
  const std::string folder = dir.str("bin");
  ASSERT_TRUE(makeFolder(folder));
  ASSERT_TRUE(createNewFile(folder + "\\ffmpeg.exe", "MZ", 0755));
  scannerHold = CreateFileW(win32::extendedPath(folder + "\\ffmpeg.exe").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(scannerHold, INVALID_HANDLE_VALUE);
  pausesTaken.clear();
  ScopedWin32Hooks hooks(nullptr, letGoAtThePause, nullptr);
  test::ScopedLog log;
  const auto removed = removeTree(folder);
  if (scannerHold != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(scannerHold, INVALID_HANDLE_VALUE));
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_EQ(entryKind(folder).value(), EntryKind::None);
  EXPECT_EQ(pausesTaken, std::vector<DWORD>{50});
  EXPECT_EQ(test::logLinesOf(log.path()),
            std::vector<std::string>{"remove " + folder + ": " + win32::systemMessage(ERROR_DIR_NOT_EMPTY) +
                                     " (attempt 1 of 19); trying again in 50 ms"});
}

// A file a scanner keeps for longer than the retries last stays, with the
// folders above it; the files beside it, before and after it in the
// listing, go all the same, and the error names the one that stayed.
TEST(BusyRetry, AFileThatStaysKeepsItsFolderButNotTheFilesBesideIt) {
  TempDir dir;
  const std::string folder = dir.str(".tarvik-update");
  const std::string downloads = folder + "\\downloads";
  ASSERT_TRUE(makeFolders(downloads));
  for (const char* name : {"core.zip", "ffmpeg.zip", "ffmpeg.zip.xz"}) {
    ASSERT_TRUE(createNewFile(downloads + "\\" + name, "PK", 0644));
  }
  ASSERT_TRUE(createNewFile(folder + "\\journal", "1", 0644));
  const std::string held = downloads + "\\ffmpeg.zip";
  busy = {.call = FileCall::Remove, .path = held, .code = ERROR_SHARING_VIOLATION, .failures = 100};
  ScopedWin32Hooks hooks(busyError, recordPause, nullptr);
  test::ScopedLog log;

  const auto removed = removeTree(folder);
  EXPECT_EQ(removed.error(), "remove " + held + ": " + win32::systemMessage(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(listFolder(downloads).valueOr({}), std::vector<std::string>{"ffmpeg.zip"});
  EXPECT_EQ(listFolder(folder).valueOr({}), std::vector<std::string>{"downloads"});
}

// Windows refuses a name of MAX_PATH characters or more unless it has the
// "\\?\" form (a long-path policy aside); Wine takes any length, so the
// hook refuses as Windows would, and keeps the longest name each call got.
std::map<FileCall, std::string> longestName;
std::uint32_t refuseLongNames(FileCall call, const std::string&, const std::string& name) {
  if (name.size() > longestName[call].size()) longestName[call] = name;
  return name.size() >= MAX_PATH && !name.starts_with("\\\\?\\") ? ERROR_FILENAME_EXCED_RANGE : 0;
}

// A plug-in's deep folders below the install folder pass MAX_PATH: the file
// layer creates, writes, reads, renames, lists, flushes and removes them.
TEST(LongPaths, EveryCallWorksPastMaxPath) {
  longestName.clear();
  ScopedWin32Hooks hooks(refuseLongNames, nullptr, nullptr);
  TempDir dir;
  std::string deep = dir.str(".tarvik-update\\new\\node_modules");
  while (deep.size() < 300) deep += "\\package-with-a-long-name";
  ASSERT_TRUE(makeFolders(deep));
  EXPECT_EQ(entryKind(deep).value(), EntryKind::Folder);
  const std::string file = deep + "\\index.js";
  ASSERT_TRUE(createNewFile(file, "one", 0644));
  ASSERT_TRUE(writeFileAtomic(file, "two", 0644));
  ASSERT_TRUE(flushFile(file));
  ASSERT_TRUE(writeFile(deep + "\\other.js", "other", 0644));
  EXPECT_EQ(content(file), "two");
  ASSERT_TRUE(renameNoReplace(file, deep + "\\moved.js"));
  EXPECT_EQ(listFolder(deep).valueOr({}), (std::vector<std::string>{"moved.js", "other.js"}));
  EXPECT_FALSE(isEmptyFolder(deep).value());
  EXPECT_TRUE(isFolder(deep));
  ASSERT_TRUE(removeTree(dir.str(".tarvik-update")));
  EXPECT_EQ(entryKind(dir.str(".tarvik-update")).value(), EntryKind::None);
  for (FileCall call : {FileCall::Open, FileCall::Rename, FileCall::MakeFolder, FileCall::Remove, FileCall::Examine}) {
    EXPECT_GT(longestName[call].size(), 300u) << static_cast<int>(call);
  }

  // Errors show the path as the caller gave it.
  auto missing = listFolder(deep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("list " + deep + ": ", 0), 0u) << missing.error();
}

// The name Windows gets: full, cleaned, and behind "\\?\" (UNC for a share).
TEST(LongPaths, ExtendedPathIsTheFullCleanedPathInItsLongForm) {
  const std::string current = utf8Path(fs::current_path());
  const std::string parent = utf8Path(fs::current_path().parent_path());
  const struct {
    std::string path, name;
  } cases[] = {
      {"C:\\Users\\a\\AppData", "\\\\?\\C:\\Users\\a\\AppData"},
      {"C:/Users/a/./AppData/x/../Roaming", "\\\\?\\C:\\Users\\a\\AppData\\Roaming"},
      {"C:\\a\\b\\..\\..\\c", "\\\\?\\C:\\c"},
      {"plug-in\\x.js", "\\\\?\\" + current + "\\plug-in\\x.js"},
      {"..\\x.js", "\\\\?\\" + parent + "\\x.js"},
      {"\\\\server\\share\\a\\..\\b", "\\\\?\\UNC\\server\\share\\b"},
      {"//server/share/profile/x", "\\\\?\\UNC\\server\\share\\profile\\x"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(win32::narrow(win32::extendedPath(c.path)), c.name) << c.path;
}

// Reparse points that Wine cannot make, by the tag a test gives them.
std::map<std::string, DWORD> tags;
DWORD tagOf(const std::string& path) {
  const auto it = tags.find(path);
  return it == tags.end() ? 0 : it->second;
}

// Only a reparse point that stands for another name is a link; a cloud
// placeholder or a deduplicated file is walked and removed as the folder or
// file it is, while a junction or a symbolic link is never followed.
TEST(ReparsePoints, OnlyNameSurrogatesAreLinks) {
  TempDir dir;
  for (const char* folder : {"cloud", "cloud\\sub", "mount", "folder-link"}) ASSERT_TRUE(makeFolder(dir.str(folder)));
  for (const char* file : {"cloud\\sub\\a.txt", "dedup.bin", "wof.dll", "mount\\keep.txt", "folder-link\\keep.txt",
                           "file-link", "placeholder.mp4"}) {
    ASSERT_TRUE(createNewFile(dir.str(file), file, 0644));
  }
  tags = {{dir.str("cloud"), IO_REPARSE_TAG_CLOUD_3},
          {dir.str("cloud\\sub"), IO_REPARSE_TAG_CLOUD},
          {dir.str("placeholder.mp4"), IO_REPARSE_TAG_CLOUD_3},
          {dir.str("dedup.bin"), IO_REPARSE_TAG_DEDUP},
          {dir.str("wof.dll"), IO_REPARSE_TAG_WOF},
          {dir.str("mount"), IO_REPARSE_TAG_MOUNT_POINT},
          {dir.str("folder-link"), IO_REPARSE_TAG_SYMLINK},
          {dir.str("file-link"), IO_REPARSE_TAG_SYMLINK}};
  // Removing what Wine cannot remove is refused as busy: the minute of
  // retries is counted, not waited.
  ScopedWin32Hooks hooks(
      nullptr, [](DWORD) {}, tagOf);
  const struct {
    const char* name;
    EntryKind kind;
  } kinds[] = {{"cloud", EntryKind::Folder},         {"cloud\\sub", EntryKind::Folder},
               {"placeholder.mp4", EntryKind::File}, {"dedup.bin", EntryKind::File},
               {"wof.dll", EntryKind::File},         {"mount", EntryKind::Link},
               {"folder-link", EntryKind::Link},     {"file-link", EntryKind::Link}};
  for (const auto& k : kinds) EXPECT_EQ(entryKind(dir.str(k.name)).value(), k.kind) << k.name;
  EXPECT_FALSE(isEmptyFolder(dir.str("cloud")).value());

  for (const char* name : {"cloud", "placeholder.mp4", "dedup.bin", "wof.dll", "file-link"}) {
    EXPECT_TRUE(removeTree(dir.str(name))) << name;
    EXPECT_EQ(entryKind(dir.str(name)).value(), EntryKind::None) << name;
  }
  // A folder link goes as itself, with RemoveDirectoryW; here it stands in
  // for one but is a real folder with a file in it, which Windows refuses
  // to remove: nothing inside was touched on the way.
  for (const char* name : {"mount", "folder-link"}) {
    auto removed = removeTree(dir.str(name));
    EXPECT_EQ(removed.error(), "remove " + dir.str(name) + ": " + win32::systemMessage(ERROR_DIR_NOT_EMPTY));
    EXPECT_EQ(content(dir.str(std::string(name) + "\\keep.txt")), std::string(name) + "\\keep.txt");
  }
  tags.clear();
}
#endif

// `call` given ten seconds: one that still waits then is let go by `letGo`
// (which opens the other end of a FIFO, say) and counts as none, so that a
// read that waits fails its test instead of hanging it.
template <typename Call>
std::optional<std::invoke_result_t<Call>> within(Call call, const std::function<void()>& letGo) {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return running.get();
  letGo();
  running.wait();
  return std::nullopt;
}

// A record is read from a regular file only, never through a link at its
// name nor waiting on a FIFO, and within its limit; anything else is refused,
// named for what it is, and stays as it was.
TEST(ReadRecord, TakesARegularFileWithinItsLimitAndRefusesAnythingElse) {
  TempDir dir;
  constexpr std::size_t kLimit = 16;
  const std::string whole(kLimit, 'r');
  ASSERT_TRUE(writeFile(dir.str("record"), whole, 0644));
  ASSERT_TRUE(writeFile(dir.str("over"), whole + "x", 0644));
  ASSERT_TRUE(makeFolder(dir.str("folder")));
  const auto refusal = [](const std::string& path, const char* what) {
    return "read " + path + ": not a regular file (" + what + ")";
  };
  struct Case {
    std::string path;
    std::string outcome;  // the content read, or the error
    bool read = false;
  };
  std::vector<Case> cases = {
      {dir.str("record"), whole, true},
      {dir.str("over"), dir.str("over") + ": 17 bytes, larger than its limit of 16 bytes"},
      {dir.str("folder"), refusal(dir.str("folder"), "a folder")},
  };
#ifndef _WIN32
  const std::string fifo = dir.str("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "record", dir.path() / "to-record");
  fs::create_symlink("/dev/zero", dir.path() / "to-zero");
  cases.push_back({fifo, refusal(fifo, "a FIFO")});
  cases.push_back({dir.str("to-record"), refusal(dir.str("to-record"), "a link")});
  cases.push_back({dir.str("to-zero"), refusal(dir.str("to-zero"), "a link")});
  cases.push_back({"/dev/null", refusal("/dev/null", "a device")});
  // A file that tells no size, and holds more than the limit.
  cases.push_back({"/proc/self/status", "/proc/self/status: larger than its limit of 16 bytes"});
  // A writer that opens and goes lets an open that waits for one go on.
  const auto letGo = [&] {
    if (const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
  };
#else
  // Windows has no FIFO in a folder, but a name may lead to a pipe.
  const std::string pipeName = "\\\\.\\pipe\\tarvik-record-test-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(std::wstring(pipeName.begin(), pipeName.end()).c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  cases.push_back({pipeName, refusal(pipeName, "a pipe")});
  // Reparse points that Wine cannot make, by the tag the hook gives them: a
  // link is refused, a cloud placeholder read as the file it holds.
  ASSERT_TRUE(writeFile(dir.str("file-link"), whole, 0644));
  ASSERT_TRUE(writeFile(dir.str("placeholder"), whole, 0644));
  tags = {{dir.str("file-link"), IO_REPARSE_TAG_SYMLINK}, {dir.str("placeholder"), IO_REPARSE_TAG_CLOUD_3}};
  ScopedWin32Hooks hooks(nullptr, nullptr, tagOf);
  cases.push_back({dir.str("file-link"), refusal(dir.str("file-link"), "a link")});
  cases.push_back({dir.str("placeholder"), whole, true});
  // A server that lets its client go ends any read of it.
  const auto letGo = [&] { DisconnectNamedPipe(pipe); };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = within([&] { return readRecord(c.path, kLimit); }, letGo);
    ASSERT_TRUE(read) << "the read waited";
    EXPECT_EQ(read->ok() ? **read : read->error(), c.outcome);
    EXPECT_EQ(read->ok(), c.read);
  }
  EXPECT_EQ(content(dir.str("record")), whole);
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
#ifndef _WIN32
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.path() / "fifo")));
  EXPECT_EQ(fs::read_symlink(dir.path() / "to-zero"), "/dev/zero");
#else
  CloseHandle(pipe);
  tags.clear();
#endif
}

#ifndef _WIN32
// A file written where a FIFO stands (channel.txt after an install) is
// refused at once, whether a reader holds the other end or none does, and
// nothing reaches the FIFO.
TEST(WriteFile, NeverWritesIntoAFifoNorWaitsForAReader) {
  TempDir dir;
  const std::string fifo = dir.str("channel.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "with a reader" : "without a reader");
    int reader = reading ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // A reader that comes lets an open that waits for one go on.
    auto written = within([&] { return writeFile(fifo, "main", 0644); },
                          [&] { reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK); });
    char buffer[16];
    if (reader >= 0) {
      EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing reaches the FIFO";
      ::close(reader);
    }
    ASSERT_TRUE(written) << "the write waited for a reader";
    EXPECT_EQ(written->error(), "create " + fifo + ": not a regular file (a FIFO)");
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fsPath(fifo))));
}
#endif

}  // namespace
}  // namespace tarvik
