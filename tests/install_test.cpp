#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app.h"
#include "archive_fetch.h"
#include "child.h"
#include "components.h"
#include "dialog.h"
#include "errors.h"
#include "events.h"
#include "fake_tool.h"
#include "files.h"
#include "fingerprint.h"
#include "fspath.h"
#include "hex_text.h"
#include "http.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "race.h"
#include "recording_dialog.h"
#include "registration.h"
#include "registry.h"
#include "registry_view.h"
#include "scoped_log.h"
#include "scoped_setting.h"
#include "session.h"
#include "settings.h"
#include "sha256.h"
#include "sources.h"
#include "temp_dir.h"
#include "test_server.h"
#include "test_session.h"
#include "texts.h"
#include "transaction.h"
#include "worker.h"
#include "zip_builder.h"
#ifdef _WIN32
#include "win32.h"
#endif

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(ComponentsRecord, MatchesTheDocumentedLayoutByteForByte) {
  ComponentsRecord record;
  record.coreFiles = {"CSXS/manifest.xml"};
  record.coreKey = "0b1c9bfc2b9a6a417d8788003aec1178706845e388c96dd9b0e1d0c873efecb4";
  record.ffmpegKey = "6a628c6c546ae8bad45dfb3c125abbeb448464a816b77ec16e459a63b3d9ff83";
  const std::string expected = "{\n"
                               "  \"core\": {\n"
                               "    \"files\": [\n"
                               "      \"CSXS/manifest.xml\"\n"
                               "    ],\n"
                               "    \"key\": \"0b1c9bfc2b9a6a417d8788003aec1178706845e388c96dd9b0e1d0c873efecb4\"\n"
                               "  },\n"
                               "  \"ffmpeg\": {\n"
                               "    \"key\": \"6a628c6c546ae8bad45dfb3c125abbeb448464a816b77ec16e459a63b3d9ff83\"\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(encodeComponents(record), expected);
}

TEST(ComponentsRecord, CoreKeyOfTheExampleIsTheFingerprintOfItsFile) {
  TempDir appData;
  test::ScopedEnv env("APPDATA", appData.str());
  auto csxs = fsPath(target().value()) / "CSXS";
  fs::create_directories(csxs);
  std::ofstream(csxs / "manifest.xml", std::ios::binary) << "abc";
  std::vector<std::string> files = {"CSXS/manifest.xml"};
  EXPECT_EQ(partKey(target().value(), files), "0b1c9bfc2b9a6a417d8788003aec1178706845e388c96dd9b0e1d0c873efecb4");
}

TEST(ComponentsRecord, EscapesAndOptionalMembers) {
  ComponentsRecord record;
  record.coreKey = "k";
  record.whisperKey = "";
  EXPECT_EQ(encodeComponents(record), "{\n  \"core\": {\n    \"files\": null,\n    \"key\": \"k\"\n  },\n"
                                      "  \"whisper\": {\n    \"key\": \"\"\n  }\n}");

  record.coreFiles = {"a<b>&c", "\xE2\x80\xA8\xE2\x80\xA9", "bad\xFF\xC3", "q\"\\\n\x01", "Яблоко €"};
  std::string text = encodeComponents(record);
  for (const char* escaped : {R"("a\u003cb\u003e\u0026c")", R"("\u2028\u2029")", R"("bad\ufffd\ufffd")",
                              R"("q\"\\\n\u0001")", "\"Яблоко €\""}) {
    EXPECT_NE(text.find(escaped), std::string::npos) << escaped << " in " << text;
  }
}

TEST(ComponentsRecord, ReadsBackTheFileListLeniently) {
  TempDir dir;
  auto write = [&](const std::string& json) {
    std::ofstream(dir.path() / "components.json", std::ios::binary) << json;
  };
  using Names = std::vector<std::string>;
  struct Case {
    std::string json;
    Names names;
  } cases[] = {
      {R"({"core": {"files": ["a.txt", "CSXS/manifest.xml"], "key": "k"}})", {"a.txt", "CSXS/manifest.xml"}},
      {R"({"CORE": {"Files": ["x", 3, null, {"y": 1}]}, "other": true})", {"x", "", "", ""}},
      {R"({"core": {"files": null}})", {}},
      {R"({"core": {"files": "a.txt"}})", {}},
      {R"({"core": ["a.txt"]})", {}},
      {R"({"core": {"files": ["a.txt"]})", {}},  // not valid JSON
      {"", {}},
      {R"({"core": {"files": [)" + std::string(100000, '[') + "]}}", {}},
  };
  EXPECT_TRUE(readInstalledFiles(dir.str()).value().empty()) << "no record at all";
  for (const auto& c : cases) {
    write(c.json);
    EXPECT_EQ(readInstalledFiles(dir.str()).value(), c.names) << c.json.substr(0, 80);
  }

  // What the writer writes, the reader reads.
  ComponentsRecord record;
  record.coreFiles = {"bin/a.dll", "Tarvik <Edit>.jsx"};
  ASSERT_TRUE(writeFile(dir.str("components.json"), encodeComponents(record), 0644));
  EXPECT_EQ(readInstalledFiles(dir.str()).value(), record.coreFiles);
}

// A record that is no regular file, or larger than any record, is never
// read: the install stops before it changes anything, and a silent run finds
// the install not whole, both with the error naming the record.
TEST(ComponentsRecord, OneThatIsNoRegularFileIsNeverRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& record, const fs::path& elsewhere)> make;
    std::string error;  // after the record's path, itself after "read " when `read`
    bool read = true;
    const char* fault = nullptr;  // after the path, what recordFault says when not the error
  } cases[] = {
      {"larger than any record",
       [](const fs::path& record, const fs::path&) {
         std::ofstream(record, std::ios::binary) << R"({"core": {"files": []}})";
         fs::resize_file(record, (std::uintmax_t{64} << 20) + 1);
       },
       ": 67108865 bytes, larger than its limit of 67108864 bytes", false},
#ifndef _WIN32
      {"a FIFO", [](const fs::path& record, const fs::path&) { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
       ": not a regular file (a FIFO)"},
      {"a link to a record",
       [](const fs::path& record, const fs::path& elsewhere) {
         std::ofstream(elsewhere / "components.json", std::ios::binary) << R"({"core": {"files": ["a.txt"]}})";
         fs::create_symlink(elsewhere / "components.json", record);
       },
       ": not a regular file (a link)", true, " is not a file"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    const fs::path record = dir.path() / "components.json";
    c.make(record, elsewhere.path());
    const std::string path = utf8Path(record);
    // Each read given ten seconds, and let go after them by a writer that
    // opens and goes, which lets an open that waits for one go on.
    auto bounded = [&](std::function<std::string()> read) -> std::optional<std::string> {
      auto reading = std::async(std::launch::async, read);
      if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return reading.get();
#ifndef _WIN32
      if (const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
#endif
      reading.wait();
      return std::nullopt;
    };
    const auto installed = bounded([&] { return readInstalledFiles(dir.str()).error(); });
    const auto fault = bounded([&] { return recordFault(dir.str()).value_or(""); });
    ASSERT_TRUE(installed && fault) << "the record's read waited";
    const std::string error = (c.read ? "read " : "") + path + c.error;
    EXPECT_EQ(*installed, error);
    EXPECT_EQ(*fault, c.fault ? path + c.fault : error);
  }
}

TEST(ComponentsRecord, RecordedNamesMustStayInside) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {
      {"CSXS/manifest.xml", true},
      {"bin/ffmpeg.exe", true},
      {"a..b/c", true},
      {"x", true},
      {"", false},
      {"../x", false},
      {"a/../../x", false},
      {"a\\..\\x", false},
      {"..", false},
      {"/etc/passwd", false},
      {"\\x", false},
      {"\\\\server\\share\\x", false},
      {"//server/share", false},
      {"C:/Windows/x", false},
      {"C:x", false},
      {"c:\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(staysBelow(c.name), c.safe) << c.name;
}

// ---------------------------------------------------------------------------
// Whole installs against the local HTTPS server

using test::buildZip;
using test::ScopedEnv;
using test::ZipEntry;

std::string treeState(const fs::path& root);

// The names in the install folder's downloads folder, sorted.
std::vector<std::string> keptDownloads(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder / kUpdateFolder / kDownloadsFolder, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(utf8Path(it->path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// `size` bytes that no pattern repeats within: stored, they stay as large.
std::string noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251 + seed) % 256);
  return bytes;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh profile (APPDATA, home folder) and a published release whose
// components the test sets up; runs doInstall as the dialog would start it.
class Install : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    prefix_ = "install_test/" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
              std::to_string(counter++);
    status.phase = Phase::Download;
  }

  // Publishes `archive` as the component `name` of the release.
  Comp& component(const std::string& name, const Bytes& archive) {
    std::string body(archive.begin(), archive.end());
    Comp& comp = comps[name];
    comp.URL = test::publish(prefix_ + "/" + name + ".zip", body);
    comp.Sha256 = sha256Hex(body.data(), body.size());
    comp.Size = static_cast<std::int64_t>(body.size());
    comp.Key = name + "-key";
    return comp;
  }

  fs::path folder() const { return fsPath(target().value()); }
  void put(const std::string& relative, const std::string& content) {
    auto path = folder() / fsPath(relative);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  bool exists(const std::string& relative) const { return fs::exists(folder() / fsPath(relative)); }

  // The job as the dialog starts it, for version 1.2.3 of the components.
  InstallJob job() const {
    return {.comps = comps,
            .version = "1.2.3",
            .folder = target().value(),
            .workDir = workDir().value(),
            .channel = "main",
            .webPage = "https://tarvik-edit.example/",
            .coreLabel = textsOf("en").Plugin,
            .ffmpegLabel = textsOf("en").FFmpeg,
            .uninstaller = uninstaller_};
  }
  // One attempt, from a status as startInstall leaves it.
  void install() {
    {
      std::lock_guard lock(status.mutex);
      status.phase = Phase::Download;
      status.errKind = ErrKind::None;
      status.errDetail.clear();
      status.cancel = false;
    }
    doInstall(job(), status);
  }

  Phase phase() {
    std::lock_guard lock(status.mutex);
    return status.phase;
  }
  std::string outcome() {
    std::lock_guard lock(status.mutex);
    return std::string(word(status.phase)) + "/" + word(status.errKind) + "/" + status.errDetail;
  }

  Comps comps;
  Status status;
  TempDir appData_;
  TempDir home_;
  ScopedEnv appDataEnv_{"APPDATA", appData_.str()};
  ScopedEnv homeEnv_{pathSeparator() == '\\' ? "USERPROFILE" : "HOME", home_.str()};
  // The registration writes through reg natively, where fakes stand in for
  // it, and into the throwaway prefix's registry under Wine.
  test::FakeTools tools_{"reg", "tasklist"};
  test::ScopedRegistryKeys keys_;
  std::string prefix_;
  // What the install copies in as the uninstaller: a small stand-in for the program.
  TempDir programs_;
  std::string uninstaller_ = [this] {
    const std::string path = programs_.str("tarvik-edit-setup.exe");
    EXPECT_TRUE(writeFile(path, "MZ the setup program", 0755));
    return path;
  }();
};

const Bytes& coreArchive() {
  static const Bytes zip = buildZip({
      ZipEntry{
          .name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="1.2.3"/>)", .method = test::kDeflated},
      ZipEntry{.name = "index.html", .content = "<html/>"},
      ZipEntry{.name = "js/", .content = ""},
      ZipEntry{.name = "js/main.js", .content = "main()", .method = test::kDeflated},
  });
  return zip;
}

// An ffmpeg archive whose program is 300000 bytes of `fill`: two fills are
// two releases of ffmpeg.
Bytes ffmpegArchiveOf(char fill) {
  return buildZip({
      ZipEntry{.name = "bin/ffmpeg.exe", .content = std::string(300000, fill), .method = test::kDeflated},
      ZipEntry{.name = "bin/FFMPEG_LICENSE.txt", .content = "licence"},
  });
}

const Bytes& ffmpegArchive() {
  static const Bytes zip = ffmpegArchiveOf('M');
  return zip;
}

TEST_F(Install, FirstInstallIntoAMissingFolder) {
  component("core", coreArchive());
  component("ffmpeg", ffmpegArchive());
  ASSERT_FALSE(fs::exists(folder()));

  install();

  EXPECT_EQ(outcome(), "done//");
  EXPECT_EQ(slurp(folder() / "js" / "main.js"), "main()");
  EXPECT_EQ(slurp(folder() / "bin" / "ffmpeg.exe"), std::string(300000, 'M'));
  EXPECT_EQ(installedVersion(), "1.2.3");
  {
    std::lock_guard lock(status.mutex);
    EXPECT_EQ(status.label, "ffmpeg (audio and video processing)");  // the last download's
    EXPECT_EQ(status.received, static_cast<std::int64_t>(ffmpegArchive().size()));
    EXPECT_EQ(status.total, static_cast<std::int64_t>(ffmpegArchive().size()));
  }

  auto ffmpegSet = ffmpegFiles(target().value()).value();
  ComponentsRecord expected;
  expected.coreFiles = {"CSXS/manifest.xml", "index.html", "js/main.js"};
  expected.coreKey = "core-key";
  expected.ffmpegKey = partKey(target().value(), ffmpegSet);
  EXPECT_EQ(slurp(folder() / "components.json"), encodeComponents(expected));
  EXPECT_EQ(slurp(home_.path() / "tarvikEdit" / "channel.txt"), "main");

  // Debug mode for six CSXS versions, and the uninstall entry.
  const test::RegistryView registry(tools_);
  for (int n = 9; n <= 14; ++n) {
    EXPECT_EQ(registry.value(R"(HKCU\Software\Adobe\CSXS.)" + std::to_string(n), "PlayerDebugMode"),
              (test::RegistryEntry{"REG_SZ", "1"}));
  }
  EXPECT_EQ(registry.value(kUninstallKey, "DisplayVersion"), (test::RegistryEntry{"REG_SZ", "1.2.3"}));
  EXPECT_EQ(registry.data(kUninstallKey, "InstallLocation"), target().value());
  EXPECT_EQ(registry.value(kUninstallKey, "NoModify"), (test::RegistryEntry{"REG_DWORD", "1"}));
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder())) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  EXPECT_EQ(registry.data(kUninstallKey, "EstimatedSize"), std::to_string((bytes + 1023) / 1024));
}

#ifndef _WIN32
// channel.txt is written after the commit, as best effort: a FIFO in its
// place is refused at once, without a reader to wait for, the install is
// done all the same, and the log says why.
TEST_F(Install, AFifoWhereChannelTxtGoesHoldsNothingBack) {
  component("core", coreArchive());
  const fs::path channel = home_.path() / "tarvikEdit" / "channel.txt";
  fs::create_directories(channel.parent_path());
  ASSERT_EQ(::mkfifo(channel.c_str(), 0600), 0);
  test::ScopedLog log;
  auto installing = std::async(std::launch::async, [&] { install(); });
  if (installing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // A reader that comes lets an open that waits for one go on.
    const int reader = ::open(channel.c_str(), O_RDONLY | O_NONBLOCK);
    installing.wait();
    ::close(reader);
    FAIL() << "the install waited on channel.txt";
  }
  EXPECT_EQ(outcome(), "done//");
  EXPECT_EQ(installedVersion(), "1.2.3");
  const auto lines = log.lines();
  const std::string ignored = "ignored: create " + utf8Path(channel) + ": not a regular file (a FIFO)";
  EXPECT_NE(std::find(lines.begin(), lines.end(), ignored), lines.end()) << log.text();
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(channel)));
}
#endif

TEST_F(Install, UpdateDeletesOnlyTheRecordedFiles) {
  put("old/a.js", "a");
  put("old/b.js", "b");
  put("notes.txt", "mine");
  ComponentsRecord old;
  old.coreFiles = {"old/a.js", "old/b.js", "../outside.txt", "C:/x.txt", ""};
  put("components.json", encodeComponents(old));
  std::ofstream(appData_.path() / "Adobe" / "CEP" / "extensions" / "outside.txt") << "keep";
  component("core", coreArchive());

  install();

  EXPECT_EQ(outcome(), "done//");
  EXPECT_FALSE(exists("old/a.js"));
  EXPECT_FALSE(exists("old/b.js"));
  EXPECT_FALSE(fs::exists(folder() / "old")) << "a folder that the old release's files leave empty goes";
  EXPECT_EQ(slurp(folder() / "notes.txt"), "mine") << "unlisted files stay";
  EXPECT_TRUE(fs::exists(appData_.path() / "Adobe" / "CEP" / "extensions" / "outside.txt"))
      << "a name leading outside the install folder is never deleted";
  EXPECT_EQ(readInstalledFiles(target().value()).value(),
            (std::vector<std::string>{"CSXS/manifest.xml", "index.html", "js/main.js"}));
}

TEST_F(Install, WithoutARecordEverythingButTheSparedEntriesGoes) {
  put("bin/ffmpeg.exe", "MZ");
  put("bin.txt", "x");
  put("Удалить Tarvik Edit.exe", "MZ");
  put("Uninstall.log", "x");
  put("stale/deep/file.js", "x");
  put("uninstall.txt", "x");
  component("core", coreArchive());

  install();

  EXPECT_EQ(outcome(), "done//");
  EXPECT_TRUE(exists("bin/ffmpeg.exe"));
  EXPECT_TRUE(exists("Uninstall.log"));
  EXPECT_FALSE(exists("bin.txt"));
  EXPECT_FALSE(exists("stale"));
  EXPECT_FALSE(exists("uninstall.txt")) << "the prefix test keeps its letter case";
  EXPECT_TRUE(exists("js/main.js"));
}

TEST_F(Install, AFolderNamedBinInCapitalsIsRemoved) {
  put("Bin/x.dll", "x");
  component("core", coreArchive());
  install();
  EXPECT_EQ(outcome(), "done//");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(utf8Path(entry.path().filename()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "Bin"), 0);
}

TEST_F(Install, FfmpegIsSkippedWhenItsKeyMatches) {
  put("bin/ffmpeg.exe", "MZ");
  put("bin/FFMPEG_LICENSE.txt", "abc");
  auto present = ffmpegFiles(target().value()).value();
  const std::string key = partKey(target().value(), present);
  component("core", coreArchive());
  comps["ffmpeg"] = Comp{key, prefix_ + "/never-published.zip", std::string(64, '0'), 1};
  comps["ffmpeg"].URL = test::testServer().https + "/" + prefix_ + "/never-published.zip";

  install();

  EXPECT_EQ(outcome(), "done//") << "a download of the ffmpeg archive would have failed";
  EXPECT_EQ(slurp(folder() / "bin" / "ffmpeg.exe"), "MZ");
  EXPECT_NE(slurp(folder() / "components.json").find(key), std::string::npos);
}

TEST_F(Install, AKeptFfmpegThatTheCoreArchiveOverwritesIsKeyedAsWritten) {
  put("bin/ffmpeg.exe", "MZ");
  put("bin/FFMPEG_LICENSE.txt", "abc");
  auto present = ffmpegFiles(target().value()).value();
  const std::string kept = partKey(target().value(), present);
  component("core", buildZip({ZipEntry{.name = "index.html", .content = "<html/>"},
                              ZipEntry{.name = "bin/ffmpeg.exe", .content = "the core's own"}}));
  comps["ffmpeg"] = Comp{kept, "", std::string(64, '0'), 1};
  comps["ffmpeg"].URL = test::testServer().https + "/" + prefix_ + "/never-published.zip";

  install();

  ASSERT_EQ(outcome(), "done//");
  EXPECT_EQ(slurp(folder() / "bin" / "ffmpeg.exe"), "the core's own");
  auto now = ffmpegFiles(target().value()).value();
  const std::string onDisk = partKey(target().value(), now);
  EXPECT_NE(onDisk, kept);
  EXPECT_NE(slurp(folder() / "components.json").find(onDisk), std::string::npos);
}

// Hex digits in either case are the same digest, as Windows' own tools
// print them; anything else is no digest at all.
TEST_F(Install, DigestInEitherCaseIsTheSameAndNothingElseIs) {
  const std::string digest = component("core", coreArchive()).Sha256;
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const struct {
    std::string sha256, outcome;
  } cases[] = {
      {upper(digest), "done//"},
      {upper(digest.substr(0, 32)) + digest.substr(32), "done//"},
      {digest.substr(0, 63) + "g", "error/hash/"},
      {digest.substr(0, 63), "error/hash/"},
      {" " + digest, "error/hash/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sha256);
    comps["core"].Sha256 = c.sha256;
    install();
    EXPECT_EQ(outcome(), c.outcome);
    if (c.outcome == "done//") {
      EXPECT_EQ(slurp(folder() / "js" / "main.js"), "main()");
      fs::remove_all(folder());
    } else {
      EXPECT_FALSE(fs::exists(folder()));
    }
  }
}

// A run killed during the write check leaves its trial folder. The next
// check removes such leftovers where checks make their trials (the install
// folder and the folders above it up to APPDATA, the work folder and the
// home folder), and nothing else.
TEST_F(Install, TheWriteCheckRemovesTrialsThatKilledRunsLeft) {
  component("core", coreArchive());
  auto plant = [](const fs::path& at) {
    fs::create_directories(at / ".tarvik-write-check-17-42");  // a leftover
    fs::create_directories(at / ".tarvik-write-check-3" / "x");
    std::ofstream(at / ".tarvik-write-check-4") << "a file";
    fs::create_directories(at / "x.tarvik-write-check-5");
  };
  auto left = [](const fs::path& at) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(at)) {
      const std::string name = utf8Path(entry.path().filename());
      if (name.find(".tarvik-write-check-") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> kept = {".tarvik-write-check-3", ".tarvik-write-check-4", "x.tarvik-write-check-5"};
  // A first install checks APPDATA, where no Adobe folder is yet, and the home folder.
  plant(appData_.path());
  plant(home_.path());
  install();
  ASSERT_EQ(outcome(), "done//");
  EXPECT_EQ(left(appData_.path()), kept);
  EXPECT_EQ(left(home_.path()), kept);
  // Later ones check the install folder and the work folder.
  const fs::path places[] = {folder(), folder().parent_path(), appData_.path(), fsPath(workDir().value()),
                             home_.path()};
  for (const auto& at : places) plant(at);
  install();
  ASSERT_EQ(outcome(), "done//");
  for (const auto& at : places) EXPECT_EQ(left(at), kept) << at;
}

TEST_F(Install, DownloadErrorIsReportedAsNet) {
  component("core", coreArchive());
  comps["core"].URL = test::testServer().https + "/" + prefix_ + "/missing.zip";
  install();
  EXPECT_EQ(outcome(), "error/net/сервер ответил 404 (" + comps["core"].URL + ")");
}

TEST_F(Install, HostileDownloadsFailBeforeAnythingIsInstalled) {
  const Comp& core = component("core", coreArchive());
  const std::string published = core.URL;  // https
  const std::string& https = test::testServer().https;
  const std::string plain = test::testServer().http + published.substr(https.size());
  const std::int64_t size = core.Size;
  struct Row {
    const char* name;
    std::string url;
    std::int64_t size;  // the manifest's
    std::string outcome;
    bool bodyRead;
  } rows[] = {
      // More than the signed size cannot be the signed archive.
      {"one byte over the size", published, size - 1, "error/hash/" + errTooLarge("the archive", size - 1).text, false},
      {"length far above the size", https + "/fault/short?declared=1000000000000&sent=10", 1000,
       "error/hash/" + errTooLarge("the archive", 1000).text, false},
      {"a body without end", https + "/fault/endless", 1 << 20,
       "error/hash/" + errTooLarge("the archive", 1 << 20).text, true},
      {"a gzip bomb", https + "/fault/bomb", 1 << 20, "error/hash/" + errTooLarge("the archive", 1 << 20).text, true},
      // https only.
      {"over http", plain, size, "error/net/" + errNoConnection("refused " + plain + ": not an https URL").text, false},
      {"redirected to http", https + "/fault/goto?to=" + plain, size,
       "error/net/" + errNoConnection("refused a redirect from https to " + plain).text, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    comps["core"].URL = row.url;
    comps["core"].Size = row.size;
    {
      std::lock_guard lock(status.mutex);
      status.phase = Phase::Download;
      status.received = -1;
    }
    install();
    EXPECT_EQ(outcome(), row.outcome);
    {
      std::lock_guard lock(status.mutex);
      if (row.bodyRead) {
        EXPECT_GE(status.received, 0);
        EXPECT_LE(status.received, row.size) << "progress never goes past the size";
      } else {
        EXPECT_EQ(status.received, 0) << "no byte is taken";
      }
    }
    EXPECT_FALSE(fs::exists(folder()));
  }
}

TEST_F(Install, CancelDuringTheFirstDownloadLeavesEverythingAsItWas) {
  test::ScopedLog log;
  put("notes.txt", "mine");
  component("core", buildZip({ZipEntry{.name = "big.bin", .content = std::string(8 << 20, 'x')}}));
  component("ffmpeg", ffmpegArchive());
  std::thread worker([this] { install(); });
  // The user closes the dialog while the first archive arrives.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(status.mutex);
      if (status.received > 0 || i == 1999) {
        status.cancel = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  EXPECT_EQ(phase(), Phase::Download);
  EXPECT_EQ(slurp(folder() / "notes.txt"), "mine");
  EXPECT_FALSE(exists("big.bin"));
  EXPECT_EQ(log.lines().back(), "install: cancelled during the download of core");
  std::lock_guard lock(status.mutex);
  EXPECT_EQ(status.label, "plugin") << "the second download never started";
}

TEST_F(Install, AReadOnlyFileFailsTheInstallWithItsPath) {
  put("index.html", "old");
  ComponentsRecord old;
  old.coreFiles = {"something-else.js"};
  put("components.json", encodeComponents(old));
  fs::permissions(folder() / "index.html", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  component("core", coreArchive());

  install();

  std::lock_guard lock(status.mutex);
  EXPECT_EQ(status.phase, Phase::Error);
  EXPECT_EQ(status.errKind, ErrKind::Install);
  EXPECT_NE(status.errDetail.find(utf8Path(folder() / "index.html")), std::string::npos) << status.errDetail;
}

// The record and the uninstaller copy are part of the install: without
// them the next update would leave files behind, and the uninstall entry
// would name nothing. Either one that cannot be written fails the install,
// and the first install leaves nothing behind but the downloaded archive.
TEST_F(Install, AnUnwritableRecordOrUninstallerFailsTheInstall) {
  for (const std::string name : {"components.json", "Удалить Tarvik Edit.exe"}) {
    SCOPED_TRACE(name);
    // The archive leaves a folder where the file goes.
    component("core", buildZip({ZipEntry{.name = name + "/readme.txt", .content = "x"},
                                ZipEntry{.name = "index.html", .content = "<html/>"}}));
    install();
    EXPECT_EQ(outcome(), "error/install/write " + utf8Path(folder() / fsPath(name)) + ": a folder stands in its way");
    // Nothing but the verified archive, kept for the next attempt.
    EXPECT_EQ(treeState(folder()), "");
    EXPECT_EQ(keptDownloads(folder()), std::vector<std::string>{comps["core"].Sha256 + ".zip"});
  }
  uninstaller_ = programs_.str("missing.exe");
  component("core", coreArchive());
  install();
  EXPECT_TRUE(outcome().starts_with("error/install/copy the uninstaller: read " + uninstaller_ + ": ")) << outcome();
  EXPECT_EQ(treeState(folder()), "");
  EXPECT_EQ(keptDownloads(folder()), std::vector<std::string>{comps["core"].Sha256 + ".zip"})
      << "an archive of another release is not kept";
}

TEST_F(Install, TheUninstallerCopyIsTheProgramAndAReinstallReplacesIt) {
  component("core", coreArchive());
  install();
  ASSERT_EQ(outcome(), "done//");
  const fs::path copy = folder() / fsPath("Удалить Tarvik Edit.exe");
  EXPECT_EQ(slurp(copy), "MZ the setup program");
#ifndef _WIN32
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0755));
#endif
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << "";
  install();
  ASSERT_EQ(outcome(), "done//");
  EXPECT_EQ(slurp(copy), "MZ the setup program") << "an empty copy left by an earlier failure is written again";
}

// The fragments in order, each found after the one before it in `text`; the
// first one missing, or "" when all are there.
std::string missingInOrder(const std::string& text, const std::vector<std::string>& fragments) {
  std::size_t at = 0;
  for (const auto& fragment : fragments) {
    const std::size_t found = text.find(fragment, at);
    if (found == std::string::npos) return fragment;
    at = found + fragment.size();
  }
  return "";
}

// The twin of an archive as a test builds it: the same files, each an xz
// entry, and the directory entries left out as the publisher leaves them.
Bytes twinOf(const std::vector<ZipEntry>& files) {
  std::vector<ZipEntry> entries;
  for (auto e : files) {
    if (e.name.ends_with("/")) continue;
    e.method = test::kXz;
    entries.push_back(std::move(e));
  }
  return buildZip(entries);
}

// A component with a twin: the installer takes the twin, and only when none
// of its sources delivers the signed twin does it take the zip, saying why
// in the log. The progress counts what it downloads.
TEST_F(Install, TakesTheTwinAndFallsBackToTheZip) {
  const std::vector<ZipEntry> coreFiles = {
      {.name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="1.2.3"/>)"},
      {.name = "js/main.js", .content = std::string(200000, 'j')}};
  const std::vector<ZipEntry> ffmpegFiles = {{.name = "bin/ffmpeg.exe", .content = std::string(300000, 'M')},
                                             {.name = "bin/FFMPEG_LICENSE.txt", .content = "licence"}};
  struct Case {
    const char* what;
    bool twinServed;    // the twin is at its URL
    bool twinMirror;    // a mirror of the twin serves it (its URL does not)
    bool twinDigestOk;  // the manifest's digest is the twin's
    bool fromTwin;      // expected: installed from the twin
    std::string logged;
  };
  const Case cases[] = {
      {"the twin at its URL", true, false, true, true, "install: downloading core's twin, "},
      {"the twin from its mirror", false, true, true, true, "install: core's twin from the mirror "},
      {"no source of the twin", false, false, true, false, "install: core's twin failed (сервер ответил 404 ("},
      {"a twin that is not the signed one", true, false, false, false,
       "install: core's twin failed (not the signed twin); its zip is downloaded instead\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    comps.clear();
    test::ScopedLog log;
    for (const auto& [name, files] :
         {std::pair{std::string("core"), coreFiles}, std::pair{std::string("ffmpeg"), ffmpegFiles}}) {
      const Bytes twin = twinOf(files);
      Comp& comp = component(name, buildZip(files));
      // Served or not, the zip's URL is only asked for when the twin fails.
      if (c.fromTwin) comp.URL = test::testServer().https + "/" + prefix_ + "/" + name + ".zip-never-published";
      const std::string twinPath = prefix_ + "/" + name + ".xz.zip";
      const std::string published = test::publish(twinPath, std::string(twin.begin(), twin.end()));
      comp.Twin = TwinArchive{.URL = c.twinServed ? published : published + "-missing",
                              .Sha256 = c.twinDigestOk ? sha256Hex(twin.data(), twin.size()) : std::string(64, 'a'),
                              .Size = static_cast<std::int64_t>(twin.size()),
                              .Mirrors = {},
                              .Method = kTwinMethod};
      if (c.twinMirror) comp.Twin->Mirrors = {published};
      if (!c.twinServed && !c.twinMirror) comp.Twin->Mirrors = {published + "-also-missing"};
    }
    install();
    ASSERT_EQ(outcome(), "done//") << log.text();
    EXPECT_EQ(slurp(folder() / "js" / "main.js"), std::string(200000, 'j'));
    EXPECT_EQ(slurp(folder() / "bin" / "ffmpeg.exe"), std::string(300000, 'M'));
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    const Comp& ffmpeg = comps.at("ffmpeg");
    const std::int64_t downloaded = c.fromTwin ? ffmpeg.Twin->Size : ffmpeg.Size;
    {
      std::lock_guard lock(status.mutex);
      EXPECT_EQ(status.received, downloaded);
      EXPECT_EQ(status.total, downloaded);
    }
    fs::remove_all(folder());
  }
}

// What the install leaves in the log: the components, why ffmpeg comes or
// not, each archive's URL and status, each key written, the outcome.
TEST_F(Install, TheLogTellsWhatWasDownloadedAndWhy) {
#ifdef _WIN32
  const std::string registryLine = "registry: wrote PlayerDebugMode in HKCU\\Software\\Adobe\\CSXS.9\n";
#else
  const std::string registryLine =
      "run reg add HKCU\\Software\\Adobe\\CSXS.9 /v PlayerDebugMode /t REG_SZ /d 1 /f: exit status 0, no output\n";
#endif
  test::ScopedLog log;
  const Comp& core = component("core", coreArchive());
  const Comp& ffmpeg = component("ffmpeg", ffmpegArchive());
  install();
  ASSERT_EQ(outcome(), "done//");
  const std::string size = std::to_string(core.Size);
  EXPECT_EQ(missingInOrder(log.text(), {"install: version 1.2.3 into " + target().value() + "\n",
                                        "install: ffmpeg is downloaded: it is not installed\n",
                                        "install: downloading core, " + size + " bytes\n",
                                        "GET " + core.URL + " -> 200, " + size + " bytes, ",
                                        "install: downloading ffmpeg, " + std::to_string(ffmpeg.Size) + " bytes\n",
                                        "GET " + ffmpeg.URL + " -> 200, ", registryLine,
                                        "install: version 1.2.3 installed into " + target().value() + "\n"}),
            "")
      << log.text();

  // Again, with the release's key of the ffmpeg now installed.
  auto ffmpegSet = ffmpegFiles(target().value()).value();
  const std::string key = partKey(target().value(), ffmpegSet);
  comps["ffmpeg"].Key = key;
  install();
  ASSERT_EQ(outcome(), "done//");
  EXPECT_EQ(missingInOrder(log.text(),
                           {"installed into",
                            "install: ffmpeg is not downloaded: its key matches the installed files (" + key + ")\n"}),
            "")
      << log.text();
}

// A failed install logs the failing path and the reason, and a hash mismatch
// both digests.
TEST_F(Install, TheLogNamesTheFailingPathAndTheReason) {
  struct Case {
    const char* name;
    std::string entry;   // put into the folder, which records only other.js
    std::string reason;  // what the detail ends with: the system's text, or the install's own
  } cases[] = {
      {"a read-only file", "index.html", errnoText(EACCES)},
      {"a file where a folder belongs", "js", "a file stands in its way"},
  };
  component("core", coreArchive());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("components.json", R"({"core": {"files": ["other.js"]}})");
    put(c.entry, "old");
    fs::permissions(folder() / c.entry, fs::perms::owner_read);
    test::ScopedLog log;
    install();
    std::string detail;
    {
      std::lock_guard lock(status.mutex);
      ASSERT_EQ(status.errKind, ErrKind::Install);
      detail = status.errDetail;
    }
    EXPECT_NE(detail.find(utf8Path(folder() / c.entry) + ": "), std::string::npos) << detail;
    EXPECT_TRUE(detail.ends_with(": " + c.reason)) << detail;
    EXPECT_EQ(log.lines().back(), "failed, kind install: " + detail);
    fs::permissions(folder() / c.entry, fs::perms::owner_all);
    fs::remove_all(folder());
  }

  Comp& core = comps["core"];
  const std::string published = core.Sha256;
  core.Sha256 = std::string(64, '0');
  test::ScopedLog log;
  install();
  EXPECT_EQ(outcome(), "error/hash/");
  EXPECT_EQ(missingInOrder(log.text(), {"install: the SHA-256 of core is " + published + ", the manifest's " +
                                            std::string(64, '0') + "\n",
                                        "failed, kind hash\n"}),
            "")
      << log.text();
}

// A log that cannot be written changes nothing: the install succeeds.
TEST_F(Install, AnUnwritableLogChangesNothing) {
  ASSERT_TRUE(writeFile(home_.str("file"), "not a folder", 0644));
  test::ScopedLog log(home_.str("file/setup.log"));
  component("core", coreArchive());
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_EQ(installedVersion(), "1.2.3");
  EXPECT_EQ(slurp(home_.path() / "file"), "not a folder");
}

// ---------------------------------------------------------------------------
// Updates as one step: a failed, interrupted or attacked update leaves the
// folder as it was.

// Every entry below `root`, not following links: its path, its kind and, for
// a file the digest of its bytes, for a link its target.
// Whether `p` is the downloads folder kept for the next attempt, something
// in it, or the update folder that holds nothing else.
bool isKeptDownload(const fs::path& p) {
  const fs::path parent = p.parent_path();
  if (p.filename() == kUpdateFolder) {
    std::error_code ec;
    auto it = fs::directory_iterator(p, ec);
    return !ec && it != fs::directory_iterator() && it->path().filename() == kDownloadsFolder &&
           ++it == fs::directory_iterator();
  }
  return (p.filename() == kDownloadsFolder && parent.filename() == kUpdateFolder) ||
         (parent.filename() == kDownloadsFolder && parent.parent_path().filename() == kUpdateFolder);
}

// Every entry below `root` with its bytes' digest, but the archives kept for
// the next attempt (kDownloadsFolder): a failed update may leave those.
std::string treeState(const fs::path& root) {
  std::string state;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!isKeptDownload(it->path())) entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    state += utf8Path(p.lexically_relative(root));
    auto st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st)) {
      state += " -> " + utf8Path(fs::read_symlink(p, ec));
    } else if (fs::is_directory(st)) {
      state += "/";
    } else {
      auto data = readFile(utf8Path(p));
      state += " = " + (data ? sha256Hex(data->data(), data->size()) : data.error());
      if ((st.permissions() & fs::perms::owner_write) == fs::perms::none) state += " (read-only)";
    }
    state += "\n";
  }
  return state;
}

// The release the updates start from: version 1.0.0 with a help folder, and
// ffmpeg; installed for real, so the record and the uninstaller copy are there.
class Update : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    component("core", buildZip({{.name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="1.0.0"/>)"},
                                {.name = "help/a.txt", .content = "help 1"},
                                {.name = "js/main.js", .content = "main 1"}}));
    component("ffmpeg", ffmpegArchive());
    install();
    ASSERT_EQ(outcome(), "done//");
    ASSERT_EQ(installedVersion(), "1.0.0");
    comps.erase("ffmpeg");  // kept by its key from now on
    status.phase = Phase::Download;
  }
  // Version 2.0.0: "help" is a file now, and js/main.js changed.
  void publishUpdate(std::vector<ZipEntry> more = {}) {
    std::vector<ZipEntry> entries = {{.name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="2.0.0"/>)"},
                                     {.name = "help", .content = "help 2"},
                                     {.name = "js/main.js", .content = "main 2"}};
    entries.insert(entries.end(), more.begin(), more.end());
    component("core", buildZip(entries));
  }
  std::string tree() const { return treeState(appData_.path()); }
};

TEST_F(Update, AFolderEmptiedByTheUpdateMakesWayForAFile) {
  publishUpdate();
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_EQ(slurp(folder() / "help"), "help 2");
  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_FALSE(exists(kUpdateFolder));
  EXPECT_EQ(slurp(folder() / "bin" / "ffmpeg.exe"), std::string(300000, 'M')) << "ffmpeg stays where it is";
}

#ifdef _WIN32
// The registry refuses one key or value, as a policy does.
struct Refusal {
  RegistryCall call;
  std::string key;
};
Refusal refusal;
unsigned long refuseAsAPolicyWould(RegistryCall call, const std::string& key) {
  return call == refusal.call && key == refusal.key ? ERROR_ACCESS_DENIED : 0;
}
#endif

void throwWhenPlaced(std::string_view stage) {
  if (stage == "placed") throw std::runtime_error("thrown in the middle of the update");
}

// Each way an update can fail puts every entry back with its bytes, record,
// ffmpeg and uninstaller copy included; once the cause is gone, the next
// attempt installs the update.
TEST_F(Update, AFailedUpdateLeavesTheFolderAsItWas) {
  [[maybe_unused]] std::optional<ScopedEnv> regFails;
  struct Case {
    const char* what;
    std::function<void()> cause;
    std::function<void()> cure;
    std::string error;  // the start of errDetail
  } cases[] = {
      {"a file where a folder must go",
       [&] {
         publishUpdate({{.name = "notes/today.txt", .content = "n"}});
         put("notes", "the user's own file");
       },
       [&] { fs::remove(folder() / "notes"); }, "create folder " + utf8Path(folder() / "notes")},
      {"a destination that cannot be written",
       [&] {
         publishUpdate({{.name = "readme.txt", .content = "new"}});
         put("readme.txt", "old");
         fs::permissions(folder() / "readme.txt", fs::perms::owner_read);
       },
       [&] { fs::permissions(folder() / "readme.txt", fs::perms::owner_all); },
       "create " + utf8Path(folder() / "readme.txt")},
      {"an exception half-way",
       [&] {
         publishUpdate();
         installProbe = throwWhenPlaced;
       },
       [&] { installProbe = nullptr; }, "thrown in the middle of the update"},
      {"an archive that writes into the update's own folder",
       [&] { publishUpdate({{.name = std::string(kUpdateFolder) + "/journal", .content = "x"}}); },
       [&] { publishUpdate(); }, "create " + utf8Path(folder() / kUpdateFolder / "journal")},
  // Without its debug flag the panel does not load, and without its entry
  // the plug-in cannot be removed: either refused, the update is not done.
#ifdef _WIN32
      {"a debug flag the registry refuses",
       [&] {
         publishUpdate();
         refusal = {RegistryCall::CreateKey, R"(HKCU\Software\Adobe\CSXS.12)"};
         registryFaultHook = refuseAsAPolicyWould;
       },
       [&] { registryFaultHook = nullptr; }, R"(create registry key HKCU\Software\Adobe\CSXS.12: )"},
      {"an uninstall value the registry refuses",
       [&] {
         publishUpdate();
         refusal = {RegistryCall::SetValue, kUninstallKey};
         registryFaultHook = refuseAsAPolicyWould;
       },
       [&] { registryFaultHook = nullptr; },
       "write registry value DisplayName of " + std::string(kUninstallKey) + ": "},
#else
      {"a reg that fails",
       [&] {
         publishUpdate();
         regFails.emplace("FAKE_EXIT", "1");
       },
       [&] { regFails.reset(); },
       R"(write registry value PlayerDebugMode of HKCU\Software\Adobe\CSXS.9: reg exited with status 1)"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.cause();
    const std::string before = tree();
    status.phase = Phase::Download;
    install();
    installProbe = nullptr;
    {
      std::lock_guard lock(status.mutex);
      EXPECT_EQ(status.phase, Phase::Error);
      EXPECT_EQ(status.errKind, ErrKind::Install);
      EXPECT_TRUE(status.errDetail.starts_with(c.error)) << status.errDetail;
    }
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(installedVersion(), "1.0.0");

    c.cure();
    status.phase = Phase::Download;
    install();
    EXPECT_EQ(outcome(), "done//");
    EXPECT_EQ(installedVersion(), "2.0.0");
    EXPECT_FALSE(exists(kUpdateFolder));
    SetUp();  // back to 1.0.0 for the next case
  }
}

TEST(Transaction, RecoveryUndoesAJournalAndRemovesLeftovers) {
  TempDir dir;
  const std::string folder = dir.str("f");
  fs::create_directories(dir.path() / "f" / "keep");
  std::ofstream(dir.path() / "f" / "keep" / "a.txt") << "a";
  const std::string before = treeState(dir.path());
  {
    auto tx = Transaction::begin(folder, dir.str("work"));
    ASSERT_TRUE(tx.ok()) << tx.error();
    std::ofstream(fsPath(tx->staging()) / "new.txt") << "n";
    ASSERT_TRUE(tx->removeOld({"keep/a.txt", "../outside", "missing"}));
    ASSERT_TRUE(tx->placeStaged());
    EXPECT_NE(treeState(dir.path()), before);
    // Left without commit, as by a process that dies here: the object lives
    // on (its own undo would find nothing left to do when the program ends),
    // so the journal on disk must do the undoing.
    static std::optional<Transaction> abandoned;
    abandoned.emplace(std::move(*tx));
  }
  ASSERT_TRUE(recoverInstallFolder(folder, dir.str("work")));
  EXPECT_EQ(treeState(dir.path()), before);
  // A staging folder without a journal, and one that is a link, go too.
  fs::create_directories(dir.path() / "f" / kUpdateFolder / "new");
  ASSERT_TRUE(recoverInstallFolder(folder, dir.str("work")));
  EXPECT_EQ(treeState(dir.path()), before);
}

// The archives of downloads/ outlive a recovery, an undo and a new begin;
// only files named as this program names them stay; a commit takes them all.
TEST(Transaction, DownloadsOutliveAnUndoButNotACommit) {
  TempDir dir;
  const std::string folder = dir.str("f");
  const fs::path downloads = dir.path() / "f" / kUpdateFolder / kDownloadsFolder;
  const std::string digest = sha256Hex("a", 1);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto plant = [&] {
    fs::create_directories(downloads / (digest.substr(1) + "0.zip"));  // a folder, not a file
    for (const std::string name :
         {digest + ".part", digest + ".zip", upper + ".zip", std::string("notes.txt"), digest + ".tmp"}) {
      std::ofstream(downloads / name) << name;
    }
  };
  const std::vector<std::string> kept = {digest + ".part", digest + ".zip"};
  fs::create_directories(dir.path() / "f" / "keep");
  std::ofstream(dir.path() / "f" / "keep" / "a.txt") << "a";
  const std::string before = treeState(dir.path());
  plant();
  {
    auto tx = Transaction::begin(folder, dir.str("work"));
    ASSERT_TRUE(tx.ok()) << tx.error();
    EXPECT_EQ(keptDownloads(dir.path() / "f"), kept) << "a begin tidies up too";
    plant();
    std::ofstream(fsPath(tx->staging()) / "new.txt") << "n";
    ASSERT_TRUE(tx->removeOld({"keep/a.txt"}));
    ASSERT_TRUE(tx->placeStaged());
    static std::optional<Transaction> abandoned;
    abandoned.emplace(std::move(*tx));
  }
  ASSERT_TRUE(recoverInstallFolder(folder, dir.str("work")));
  EXPECT_EQ(treeState(dir.path()), before);
  EXPECT_EQ(keptDownloads(dir.path() / "f"), kept);
  {
    auto tx = Transaction::begin(folder, dir.str("work"));
    ASSERT_TRUE(tx.ok()) << tx.error();
    std::ofstream(fsPath(tx->staging()) / "new.txt") << "n";
    ASSERT_TRUE(tx->placeStaged());
  }  // undone
  EXPECT_EQ(treeState(dir.path()), before);
  EXPECT_EQ(keptDownloads(dir.path() / "f"), kept);
  auto tx = Transaction::begin(folder, dir.str("work"));
  ASSERT_TRUE(tx.ok()) << tx.error();
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(fs::exists(dir.path() / "f" / kUpdateFolder));
}

// A journal that is no regular file, or larger than any journal, is never
// read, nor followed where it is a link, not even to a journal that would put
// the folder back: the start fails with the error naming the journal, and
// nothing changes or is kept aside.
TEST(Transaction, AJournalThatIsNoRegularFileIsNeverReadAndChangesNothing) {
  const std::string journalText = "tarvik-update 1\naside 0 " + test::hexText("index.html") + "\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& journal, const fs::path& elsewhere)> make;
    std::string error;  // after the journal's path, itself after "read " when `read`
    bool read = true;
  } cases[] = {
      {"a folder", [](const fs::path& journal, const fs::path&) { fs::create_directory(journal); },
       ": not a regular file (a folder)"},
      {"larger than any journal",
       [&](const fs::path& journal, const fs::path&) {
         std::ofstream(journal, std::ios::binary) << journalText;
         fs::resize_file(journal, (std::uintmax_t{256} << 20) + 1);
       },
       ": 268435457 bytes, larger than its limit of 268435456 bytes", false},
#ifndef _WIN32
      {"a FIFO", [](const fs::path& journal, const fs::path&) { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); },
       ": not a regular file (a FIFO)"},
      {"a link to /dev/zero",
       [](const fs::path& journal, const fs::path&) { fs::create_symlink("/dev/zero", journal); },
       ": not a regular file (a link)"},
      {"a link to a journal",
       [&](const fs::path& journal, const fs::path& elsewhere) {
         std::ofstream(elsewhere / "journal", std::ios::binary) << journalText;
         fs::create_symlink(elsewhere / "journal", journal);
       },
       ": not a regular file (a link)"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, elsewhere;
    const fs::path folder = dir.path() / "f";
    const fs::path update = folder / kUpdateFolder;
    fs::create_directories(update / "old");
    std::ofstream(update / "old" / "0", std::ios::binary) << "release 1";
    c.make(update / "journal", elsewhere.path());
    const std::string journal = utf8Path(update / "journal");
    const auto journalKind = fs::symlink_status(update / "journal").type();
    auto recovering =
        std::async(std::launch::async, [&] { return recoverInstallFolder(utf8Path(folder), dir.str("work")); });
    if (recovering.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
#ifndef _WIN32
      // A writer that opens and goes lets an open that waits for one go on.
      if (const int writer = ::open(journal.c_str(), O_WRONLY | O_NONBLOCK); writer >= 0) ::close(writer);
#endif
      recovering.wait();
      FAIL() << "the start waited on the journal";
    }
    const auto recovered = recovering.get();
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error(), (c.read ? "read " : "") + journal + c.error);
    EXPECT_EQ(readFile(utf8Path(update / "old" / "0")).valueOr(""), "release 1") << "nothing moved";
    EXPECT_FALSE(fs::exists(folder / "index.html"));
    EXPECT_EQ(fs::symlink_status(update / "journal").type(), journalKind);
    EXPECT_FALSE(fs::exists(dir.path() / "work")) << "nothing is kept aside";
  }
}

// ---------------------------------------------------------------------------
// Faults at single calls of the files layer: each call that fails as an I/O
// error, and the process stopped at any call (from that call on, nothing it
// asks of the file system happens any more, as when it is killed there).

struct FaultPlan {
  enum Mode { Count, FailOne, StopFrom } mode = Count;
  std::optional<FileCall> kind;  // the calls that count; all when none
  std::string path;              // when set, only calls on this path count
  int k = 0;                     // the call that fails, counted from 1
  int seen = 0;
  bool stopped = false;
  std::vector<std::pair<FileCall, std::string>> calls;  // every call, in order
};
FaultPlan faults;

bool faultHook(FileCall call, const std::string& path) {
  faults.calls.emplace_back(call, path);
  if (faults.stopped) return true;
  if ((faults.kind && *faults.kind != call) || (!faults.path.empty() && faults.path != path)) return false;
  ++faults.seen;
  if (faults.mode == FaultPlan::Count || faults.seen != faults.k) return false;
  faults.stopped = faults.mode == FaultPlan::StopFrom;
  return true;
}

// Installs `plan` for the life of the guard.
struct ScopedFaults {
  explicit ScopedFaults(FaultPlan plan) {
    faults = std::move(plan);
    fileFaultHook = faultHook;
  }
  ~ScopedFaults() { fileFaultHook = nullptr; }
};

constexpr FileCall kFileCalls[] = {FileCall::Open,  FileCall::Read,   FileCall::Write,      FileCall::Flush,
                                   FileCall::Close, FileCall::Rename, FileCall::MakeFolder, FileCall::Remove,
                                   FileCall::List,  FileCall::Examine};

const char* callName(FileCall call) {
  static const char* names[] = {"open",   "read",  "write",  "flush", "close",
                                "rename", "mkdir", "remove", "list",  "examine"};
  return names[static_cast<int>(call)];
}

// Release 1.0.0 and 2.0.0 differ in every shape an update meets: a changed
// file, a removed one in a folder that only it used, new files (one deep
// below new folders), a folder that becomes a file and a file that becomes a
// folder, and a deep file that stays. ffmpeg stays, kept by its key.
class Faults : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    component("core", buildZip({{.name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="1.0.0"/>)"},
                                {.name = "help/a.txt", .content = "help 1"},
                                {.name = "js/main.js", .content = "main 1"},
                                {.name = "gone/only.txt", .content = "only in 1"},
                                {.name = "help/sub/b.txt", .content = "help 1 too"},
                                {.name = "page", .content = "page 1"},
                                {.name = "lib/deep/er/x.js", .content = "x"}}));
    component("ffmpeg", ffmpegArchive());
    install();
    ASSERT_EQ(outcome(), "done//");
    comps.erase("ffmpeg");
    release1_ = tree();
    fs::copy(folder(), saved_.path() / "1", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    component("core", buildZip({{.name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="2.0.0"/>)"},
                                {.name = "help", .content = "help 2"},
                                {.name = "js/main.js", .content = "main 2"},
                                {.name = "page/index.html", .content = "page 2"},
                                {.name = "lib/deep/er/x.js", .content = "x"},
                                {.name = "lib/deep/er/y/z/new.js", .content = "new"},
                                {.name = "new.txt", .content = "new in 2"}}));
    install();
    ASSERT_EQ(outcome(), "done//");
    release2_ = tree();
    restore();
  }
  std::string tree() const { return treeState(appData_.path()); }
  // The folder back at release 1.
  void restore() {
    fs::remove_all(folder());
    fs::copy(saved_.path() / "1", folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(tree(), release1_);
  }
  // The number of calls an unfaulted update makes, of `kind` (all when none),
  // from the first download to the end.
  int callsOfUpdate(std::optional<FileCall> kind) {
    int seen = 0;
    {
      ScopedFaults counting({.mode = FaultPlan::Count, .kind = kind});
      install();
      seen = faults.seen;
    }
    EXPECT_EQ(outcome(), "done//");
    restore();
    return seen;
  }
  // What a start does first: puts back an update left unfinished.
  Result<void> recover() { return recoverInstallFolder(utf8Path(folder()), home_.str("tarvikEdit")); }
  // Every K from 1 to `count`, or a spread of `limit` of them.
  static std::vector<int> someOf(int count, int limit) {
    std::vector<int> ks;
    const int step = std::max(1, count / limit);
    for (int k = 1; k <= count; k += step) ks.push_back(k);
    if (ks.empty() || ks.back() != count) ks.push_back(count);
    return ks;
  }
  TempDir saved_;
  std::string release1_, release2_;
};

// The spreads run natively: under Wine every install takes seconds. The
// Windows layer's own faults are met by the tests after these.
#ifndef _WIN32
constexpr int kSpread = 9;

// Any one call that fails: the install reports success only with release 2
// wholly in place, and otherwise fails as an install error with the folder at
// release 1; the next attempt then installs release 2.
TEST_F(Faults, AnyOneFailingCallLeavesReleaseOneOrTwo) {
  callsOfUpdate(std::nullopt);
  const auto calls = faults.calls;
  for (FileCall kind : kFileCalls) {
    const int count = static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call.first == kind; }));
    for (int k : someOf(count, kSpread)) {
      SCOPED_TRACE(std::string(callName(kind)) + " #" + std::to_string(k) + " of " + std::to_string(count));
      {
        ScopedFaults failing({.mode = FaultPlan::FailOne, .kind = kind, .k = k});
        install();
      }
      const std::string result = outcome();
      if (result == "done//") {
        // Once final, only the clean-up can be left, for the next start.
        ASSERT_TRUE(recover());
        EXPECT_EQ(tree(), release2_);
      } else {
        EXPECT_TRUE(result.starts_with("error/install/")) << result;
        EXPECT_EQ(tree(), release1_);
        install();
        EXPECT_EQ(outcome(), "done//");
        EXPECT_EQ(tree(), release2_);
      }
      restore();
    }
  }
}

// The process stopped at any call, and then again at any call of the next
// start's recovery: a start after that finds release 1 or 2, never a mix and
// never a file lost, and the next install brings release 2.
TEST_F(Faults, StoppedTwiceTheNextStartFindsReleaseOneOrTwo) {
  const int count = callsOfUpdate(std::nullopt);
  for (int k1 : someOf(count, kSpread)) {
    {
      ScopedFaults stopping({.mode = FaultPlan::StopFrom, .k = k1});
      install();
    }
    const std::string afterStop = tree();
    // The recovery's own calls, and a stop at each of a spread of them.
    int recoveryCalls = 0;
    {
      ScopedFaults counting({.mode = FaultPlan::Count});
      ASSERT_TRUE(recover()) << "stopped at call " << k1;
      recoveryCalls = faults.seen;
    }
    const std::string recovered = tree();
    EXPECT_TRUE(recovered == release1_ || recovered == release2_) << "stopped at call " << k1;
    for (int k2 : someOf(recoveryCalls, kSpread / 2)) {
      SCOPED_TRACE("stopped at call " + std::to_string(k1) + ", then at call " + std::to_string(k2) + " of " +
                   std::to_string(recoveryCalls) + " of the recovery");
      // Back to the state the first stop left: the saved release 1 with the
      // update's work redone up to the same call.
      restore();
      {
        ScopedFaults stopping({.mode = FaultPlan::StopFrom, .k = k1});
        install();
      }
      ASSERT_EQ(tree(), afterStop);
      {
        ScopedFaults stopping({.mode = FaultPlan::StopFrom, .k = k2});
        ignoreFailure(recover());
      }
      auto again = recover();
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(tree(), recovered);
    }
    install();
    EXPECT_EQ(outcome(), "done//");
    EXPECT_EQ(tree(), release2_);
    restore();
  }
}

#endif

// A folder of the staging area that cannot be listed, or an entry of the
// install folder that cannot be examined, is an install error: never read as
// an empty folder or as nothing there.
TEST_F(Faults, ListingAndExaminingErrorsAreErrors) {
  struct Case {
    FileCall call;
    std::string path;
  } cases[] = {
      {FileCall::List, utf8Path(folder() / kUpdateFolder / "new" / "lib")},
      {FileCall::Open, utf8Path(folder() / kUpdateFolder / "new")},
      {FileCall::Examine, utf8Path(folder() / "lib" / "deep")},
      {FileCall::Examine, utf8Path(folder() / "components.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(callName(c.call)) + " " + c.path);
    {
      ScopedFaults failing({.mode = FaultPlan::FailOne, .kind = c.call, .path = c.path, .k = 1});
      install();
      EXPECT_GE(faults.seen, 1) << "the call was made";
    }
    EXPECT_TRUE(outcome().starts_with("error/install/")) << outcome();
    EXPECT_NE(outcome().find(c.path), std::string::npos) << outcome();
    EXPECT_EQ(tree(), release1_);
    restore();
  }
}

// Undoing is safe to repeat: a recovery that put back only part of the update
// before it stopped, repeated, never takes a restored file of release 1 for
// one of release 2.
TEST_F(Faults, ARepeatedRecoveryKeepsWhatAnEarlierOnePutBack) {
  installProbe = [](std::string_view stage) {
    if (stage == "recorded") fileFaultHook = [](FileCall, const std::string&) { return true; };
  };
  install();
  installProbe = nullptr;
  fileFaultHook = nullptr;
  ASSERT_TRUE(fs::exists(folder() / kUpdateFolder / "journal"));
  // The first recovery stops after each rename in turn; the second finishes.
  int renames = 0;
  {
    ScopedFaults counting({.mode = FaultPlan::Count, .kind = FileCall::Rename});
    const fs::path copy = saved_.path() / "stopped";
    fs::copy(folder(), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(recover());
    renames = faults.seen;
    fs::remove_all(folder());
    fs::rename(copy, folder());
  }
  ASSERT_GT(renames, 3);
  const fs::path stopped = saved_.path() / "stopped-state";
  fs::copy(folder(), stopped, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (int k = 2; k <= renames; ++k) {
    SCOPED_TRACE("the first recovery stopped at rename " + std::to_string(k));
    {
      ScopedFaults stopping({.mode = FaultPlan::StopFrom, .kind = FileCall::Rename, .k = k});
      ignoreFailure(recover());
    }
    ASSERT_TRUE(recover());
    EXPECT_EQ(tree(), release1_);
    fs::remove_all(folder());
    fs::copy(stopped, folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// An update killed half-way, then an I/O error opening or reading its
// journal at the next start: nothing is undone, set aside or forgotten, and
// the start fails with the system's reason; the start after it recovers.
TEST_F(Faults, AJournalThatCannotBeReadChangesNothingUntilItCanBe) {
  installProbe = [](std::string_view stage) {
    if (stage == "recorded") fileFaultHook = [](FileCall, const std::string&) { return true; };
  };
  install();
  installProbe = nullptr;
  fileFaultHook = nullptr;
  const std::string journal = utf8Path(folder() / kUpdateFolder / "journal");
  ASSERT_TRUE(fs::exists(fsPath(journal)));
  const std::string left = tree();
  ASSERT_NE(left, release1_);
  for (FileCall call : {FileCall::Open, FileCall::Read}) {
    SCOPED_TRACE(callName(call));
    test::ScopedLog log;
    Result<void> recovered;
    {
      ScopedFaults failing({.mode = FaultPlan::FailOne, .kind = call, .path = journal, .k = 1});
      recovered = recover();
      EXPECT_EQ(faults.seen, 1);
    }
    ASSERT_FALSE(recovered);
    EXPECT_NE(recovered.error().find(journal), std::string::npos) << recovered.error();
    EXPECT_EQ(tree(), left);
    for (const auto& entry : fs::directory_iterator(home_.path() / "tarvikEdit")) {
      EXPECT_FALSE(utf8Path(entry.path().filename()).starts_with("update-")) << "nothing is kept aside";
    }
  }
  ASSERT_TRUE(recover());
  EXPECT_EQ(tree(), release1_);
}

// The names in the update's old/ once the old release is moved aside.
std::vector<std::string> keptNames;
void listKept(std::string_view stage) {
  if (stage != "removed") return;
  keptNames.clear();
  for (const auto& entry : fs::directory_iterator(fsPath(target().value()) / kUpdateFolder / "old")) {
    keptNames.push_back(utf8Path(entry.path().filename()));
  }
}

// Moving the old release aside renames no file to a bare number, as a burst
// of renames that strip names and extensions looks to anti-ransomware rules:
// each keeps its own name after its number. A journal of the earlier form,
// which kept them as bare numbers, is still put back.
TEST_F(Faults, OldFilesAreMovedAsideUnderTheirOwnNamesAndTheEarlierJournalsStillRecover) {
  installProbe = listKept;
  install();
  installProbe = nullptr;
  ASSERT_EQ(outcome(), "done//");
  ASSERT_FALSE(keptNames.empty());
  bool mainJs = false;
  for (const auto& name : keptNames) {
    const auto dash = name.find('-');
    ASSERT_NE(dash, std::string::npos) << name;
    EXPECT_TRUE(std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash), [](char c) {
      return c >= '0' && c <= '9';
    })) << name;
    if (name.substr(dash + 1) == "main.js") mainJs = true;
  }
  EXPECT_TRUE(mainJs) << "js/main.js kept as N-main.js";
  restore();

  // An older installer, killed once it had moved js/main.js to old/0.
  const fs::path work = folder() / kUpdateFolder;
  fs::create_directories(work / "old");
  fs::rename(folder() / "js" / "main.js", work / "old" / "0");
  std::ofstream(work / "journal", std::ios::binary) << "tarvik-update 1\naside 0 " + test::hexText("js/main.js") + "\n";
  ASSERT_TRUE(recover());
  EXPECT_EQ(slurp(folder() / "js" / "main.js"), "main 1");
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(tree(), release1_);
}

// A journal read whole that holds any line this program does not write is
// never acted on: nothing outside the folder is touched, the
// update folder is kept in the work folder for diagnosis, and the record
// goes, so that the next install replaces every file as one without a
// record does. No run is blocked by it.
TEST_F(Faults, AJournalThatCannotBeTrustedIsKeptAndNeverActedOn) {
  const std::string outside = utf8Path(appData_.path() / "outside.txt");
  const auto hex = test::hexText;
  struct Case {
    const char* what;
    std::string journal;
  } cases[] = {
      {"a path leading out of the folder", "tarvik-update 1\naside 0 " + hex("../../../../outside.txt") + "\n"},
      {"a source leading out of the work folder",
       "tarvik-update 1\nplace " + hex("new/../../../../../outside.txt") + " " + hex("x.txt") + "\n"},
      {"an absolute path", "tarvik-update 1\naside 0 " + hex(outside) + "\n"},
      {"an aside number that is not a number", "tarvik-update 1\naside ../0 " + hex("js/main.js") + "\n"},
      {"an unknown step", "tarvik-update 1\nremove " + hex("js/main.js") + "\n"},
      {"a line cut short", "tarvik-update 1\naside 0 " + hex("js/main.js").substr(0, 5)},
      {"a header with CRLF", "tarvik-update 1\r\naside 0 " + hex("js/main.js") + "\r\n"},
      {"no header", "aside 0 " + hex("js/main.js") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(fsPath(outside), std::ios::binary) << "the user's";
    const fs::path work = folder() / kUpdateFolder;
    fs::create_directories(work / "old");
    std::ofstream(work / "old" / "0", std::ios::binary) << "planted";
    std::ofstream(work / "journal", std::ios::binary) << c.journal;
    test::ScopedLog log;
    ASSERT_TRUE(recover());
    EXPECT_EQ(slurp(fsPath(outside)), "the user's");
    fs::remove(fsPath(outside));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(exists("components.json"));
    EXPECT_EQ(slurp(folder() / "js" / "main.js"), "main 1");
    // Kept in the work folder, named with the time.
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(home_.path() / "tarvikEdit")) {
      if (utf8Path(entry.path().filename()).starts_with("update-")) {
        ++kept;
        EXPECT_EQ(slurp(entry.path() / "journal"), c.journal);
        fs::remove_all(entry.path());
      }
    }
    EXPECT_EQ(kept, 1);
    EXPECT_NE(log.text().find("nothing of it is undone"), std::string::npos) << log.text();
    install();
    EXPECT_EQ(outcome(), "done//");
    EXPECT_EQ(tree(), release2_);
    restore();
  }
}

#ifndef _WIN32
// An install folder that is itself a link is refused: the install would
// change the files of wherever it points.
TEST_F(Install, AnInstallFolderThatIsALinkIsRefused) {
  TempDir elsewhere;
  std::ofstream(elsewhere.path() / "theirs.txt") << "theirs";
  fs::create_directories(folder().parent_path());
  fs::create_directory_symlink(elsewhere.path(), folder());
  component("core", coreArchive());
  install();
  EXPECT_EQ(outcome(), "error/install/install into " + utf8Path(folder()) +
                           ": the install folder is a link (a symbolic link or a junction), not a folder");
  EXPECT_TRUE(fs::is_symlink(folder()));
  EXPECT_EQ(treeState(elsewhere.path()), "theirs.txt = " + sha256Hex("theirs", 6) + "\n");
}
#endif

// Before the journal goes, every file of the new release has been flushed to
// the disk (where it was written, in the staging folder, before it was
// closed: the commit opens none again), and natively every folder whose
// entries changed.
TEST_F(Faults, TheNewFilesAreFlushedBeforeTheCommit) {
  {
    ScopedFaults recording({.mode = FaultPlan::Count});
    install();
  }
  ASSERT_EQ(outcome(), "done//");
  const std::string journal = utf8Path(folder() / kUpdateFolder / "journal");
  // Paths as this test spells them: the platform's separators throughout.
  auto norm = [](const std::string& path) { return utf8Path(fsPath(path).lexically_normal()); };
  std::set<std::string> flushed;
  bool committed = false;
  for (const auto& [call, path] : faults.calls) {
    if (call == FileCall::Flush) flushed.insert(norm(path));
    if (call == FileCall::Remove && path == journal) {
      committed = true;
      break;
    }
  }
  ASSERT_TRUE(committed);
  for (const char* name :
       {"help", "js/main.js", "page/index.html", "lib/deep/er/y/z/new.js", "new.txt", "CSXS/manifest.xml"}) {
    EXPECT_TRUE(flushed.count(norm(utf8Path(folder() / kUpdateFolder / "new" / fsPath(name))))) << name;
    EXPECT_FALSE(flushed.count(norm(utf8Path(folder() / fsPath(name))))) << name << " opened again once in place";
  }
  // The record and the uninstaller copy, flushed as they were written.
  const std::string written = norm(utf8Path(folder() / kUpdateFolder / "file-"));
  EXPECT_EQ(std::count_if(flushed.begin(), flushed.end(), [&](const std::string& f) { return f.starts_with(written); }),
            2);
#ifndef _WIN32
  for (const char* name : {"", "page", "lib/deep/er/y/z", "js"}) {
    const std::string path = norm(*name ? utf8Path(folder() / fsPath(name)) : utf8Path(folder()));
    EXPECT_TRUE(flushed.count(path)) << "the folder " << path;
  }
#endif
}

#ifdef _WIN32
// Windows refuses to move a file that another program holds open without
// sharing it: the update fails and puts back what it had moved.
// The pauses a test counted in place of the retries' waits.
std::vector<DWORD> retryPauses;

TEST_F(Update, AFileHeldOpenLeavesTheFolderAsItWas) {
  publishUpdate();
  const std::string before = tree();
  HANDLE held = CreateFileW((folder() / "js" / "main.js").wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Held through every retry: the minute of pauses is counted, not waited.
  retryPauses.clear();
  win32::retryPauseHook = [](DWORD ms) { retryPauses.push_back(ms); };
  install();
  win32::retryPauseHook = nullptr;
  CloseHandle(held);
  EXPECT_EQ(retryPauses.size(), kBusyPauses.size());
  {
    std::lock_guard lock(status.mutex);
    EXPECT_EQ(status.phase, Phase::Error);
    EXPECT_EQ(status.errKind, ErrKind::Install);
  }
  EXPECT_EQ(tree(), before);
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_EQ(installedVersion(), "2.0.0");
}
#endif

#ifdef _WIN32
// file_holder (tests/file_holder.cpp) holding `file` open without delete
// sharing, as an antivirus does, for `hold` at most. The constructor returns
// once it has said what it does ("held" when it holds the file); letGo()
// closes its input, which makes it let go; the guard's end lets go and waits
// for the program's end.
class FileHolder {
 public:
  FileHolder(const fs::path& file, std::chrono::milliseconds hold)
      : child_(TARVIK_FILE_HOLDER, {utf8Path(file), std::to_string(hold.count())}), said_(nextLine()) {}
  ~FileHolder() {
    letGo();
    child_.wait(kLimit);
  }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  const std::string& said() const { return said_; }
  void letGo() { child_.closeInput(); }
  // The next line the program prints; "" at the end of its output, which
  // comes at its end at the latest.
  std::string nextLine() { return child_.nextLine(kLimit); }

 private:
  static constexpr std::chrono::seconds kLimit{60};
  test::Child child_;
  std::string said_;
};

// The log's lines that retry a rename of a file named `name` because it is
// in use, one per attempt that failed.
std::vector<std::string> busyRenames(const std::string& logPath, const std::string& name) {
  const std::string busy = ": " + win32::systemMessage(ERROR_SHARING_VIOLATION) + " (attempt ";
  std::vector<std::string> lines;
  for (const auto& line : test::logLinesOf(logPath)) {
    if (line.starts_with("rename ") && line.find(name + " to ") != std::string::npos &&
        line.find(busy) != std::string::npos) {
      lines.push_back(line.substr(line.find(busy) + busy.size() - std::string("attempt ").size()));
    }
  }
  return lines;
}

const Bytes& newFfmpegArchive() {
  static const Bytes zip = ffmpegArchiveOf('N');
  return zip;
}

// Windows refuses a name of MAX_PATH characters or more unless it has the
// "\\?\" form (a long-path policy aside); Wine takes any length, so the
// hook refuses as Windows would.
std::uint32_t refuseLongNames(FileCall, const std::string&, const std::string& name) {
  return name.size() >= MAX_PATH && !name.starts_with("\\\\?\\") ? ERROR_FILENAME_EXCED_RANGE : 0;
}

struct ScopedLongNameLimit {
  ScopedLongNameLimit() { fileErrorHook = refuseLongNames; }
  ~ScopedLongNameLimit() { fileErrorHook = nullptr; }
};

// A panel's node_modules takes the install folder's paths, and the staging
// folder's more so, past MAX_PATH: the install places them, and the next
// update moves them aside and removes them, all the same.
TEST_F(Install, DeepFoldersPastMaxPathAreInstalledAndRemoved) {
  std::string deep = "node_modules";
  while (utf8Path(folder()).size() + deep.size() < 300) deep += "/package-with-a-long-name";
  const std::string file = deep + "/index.js";
  component("core", buildZip({{.name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="1.2.3"/>)"},
                              {.name = file, .content = "deep"}}));
  ScopedLongNameLimit limit;
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_EQ(slurp(folder() / fsPath(file)), "deep");
  EXPECT_GT(utf8Path(folder() / fsPath(file)).size(), 300u);

  component("core", coreArchive());
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_FALSE(exists("node_modules"));
  EXPECT_FALSE(exists(kUpdateFolder));
  EXPECT_EQ(slurp(folder() / "js" / "main.js"), "main()");
}

// The holder that the install's probe starts, once the new files are unpacked.
std::optional<FileHolder> stagedHolder;
void holdTheNewFfmpeg(std::string_view stage) {
  if (stage != "unpacked") return;
  const auto staged = fsPath(target().value()) / kUpdateFolder / "new" / "bin" / "ffmpeg.exe";
  stagedHolder.emplace(staged, std::chrono::milliseconds(300));
}

// An antivirus reads the freshly unpacked ffmpeg.exe for 300 ms: placing it
// waits, the log says so, and the update goes through.
TEST_F(Update, ANewFileHeldForAMomentIsWaitedFor) {
  publishUpdate();
  component("ffmpeg", newFfmpegArchive());
  test::ScopedLog log;
  installProbe = holdTheNewFfmpeg;
  install();
  installProbe = nullptr;
  ASSERT_TRUE(stagedHolder);
  EXPECT_EQ(stagedHolder->said(), "held");
  EXPECT_EQ(stagedHolder->nextLine(), "released");
  stagedHolder.reset();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_TRUE(slurp(folder() / "bin" / "ffmpeg.exe") == std::string(300000, 'N')) << "the new ffmpeg.exe";
  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_FALSE(exists(kUpdateFolder));
  const auto retries = busyRenames(log.path(), "ffmpeg.exe");
  ASSERT_FALSE(retries.empty()) << "the file was placed while held";
  EXPECT_EQ(retries[0], "attempt 1 of 19); trying again in 50 ms");
}

// A scanner's handle on the new ffmpeg.exe, opened once it is in place.
HANDLE scanned = INVALID_HANDLE_VALUE;
void scanThePlacedFfmpeg(std::string_view stage) {
  if (stage != "placed") return;
  // For reading, without write sharing, as a scanner reads a new program.
  scanned = CreateFileW((fsPath(target().value()) / "bin" / "ffmpeg.exe").wstring().c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A scanner holds the new ffmpeg.exe from the moment it is in place to the
// end of the update: the files were flushed as they were written, so the
// commit opens none of them again, and the update is final.
TEST_F(Update, ANewFileHeldWithoutWriteSharingDoesNotStopTheCommit) {
  publishUpdate();
  component("ffmpeg", newFfmpegArchive());
  installProbe = scanThePlacedFfmpeg;
  install();
  installProbe = nullptr;
  ASSERT_NE(scanned, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(std::exchange(scanned, INVALID_HANDLE_VALUE));
  EXPECT_EQ(outcome(), "done//");
  EXPECT_TRUE(slurp(folder() / "bin" / "ffmpeg.exe") == std::string(300000, 'N')) << "the new ffmpeg.exe";
  EXPECT_EQ(installedVersion(), "2.0.0");
  EXPECT_FALSE(exists(kUpdateFolder));
}

// Held for longer than the retries last (30 s, or until told to let go), a
// file of the old release cannot be moved aside: the update fails with the
// system's reason, after every retry, and the folder is as it was; once let
// go, the next attempt installs the update.
TEST_F(Update, AnOldFileHeldLongerThanTheRetriesLeavesTheFolderAsItWas) {
  publishUpdate();
  component("ffmpeg", newFfmpegArchive());
  const std::string before = tree();
  test::ScopedLog log;
  FileHolder held(folder() / "bin" / "ffmpeg.exe", std::chrono::seconds(30));
  ASSERT_EQ(held.said(), "held");
  // Every attempt meets the real hold; the minute of pauses between them is
  // only counted.
  retryPauses.clear();
  win32::retryPauseHook = [](DWORD ms) { retryPauses.push_back(ms); };
  install();
  win32::retryPauseHook = nullptr;
  EXPECT_EQ(retryPauses.size(), kBusyPauses.size());
  {
    std::lock_guard lock(status.mutex);
    EXPECT_EQ(status.phase, Phase::Error);
    EXPECT_EQ(status.errKind, ErrKind::Install);
    EXPECT_TRUE(status.errDetail.starts_with("rename " + utf8Path(folder())) &&
                status.errDetail.find("ffmpeg.exe to ") != std::string::npos &&
                status.errDetail.ends_with(": " + win32::systemMessage(ERROR_SHARING_VIOLATION)))
        << status.errDetail;
  }
  EXPECT_EQ(tree(), before);
  const auto retries = busyRenames(log.path(), "ffmpeg.exe");
  ASSERT_EQ(retries.size(), kBusyPauses.size());
  for (std::size_t k = 0; k < retries.size(); ++k) {
    EXPECT_EQ(retries[k], "attempt " + std::to_string(k + 1) + " of " + std::to_string(kBusyPauses.size() + 1) +
                              "); trying again in " + std::to_string(kBusyPauses[k].count()) + " ms");
  }

  held.letGo();
  EXPECT_EQ(held.nextLine(), "released");
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_TRUE(slurp(folder() / "bin" / "ffmpeg.exe") == std::string(300000, 'N')) << "the new ffmpeg.exe";
}
#endif

#ifndef _WIN32
const char* killStage = nullptr;
void killAtStage(std::string_view stage) {
  if (stage == killStage) ::kill(::getpid(), SIGKILL);
}

// The program killed at each stage of the update: the next start repairs the
// folder before it reads the installed version, and then installs.
TEST_F(Update, KilledAtAnyStageTheNextStartRepairsThenInstalls) {
  for (const char* stage : {"unpacked", "removed", "placed", "recorded", "registered"}) {
    SCOPED_TRACE(stage);
    publishUpdate();
    const std::string before = tree();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      killStage = stage;
      installProbe = killAtStage;
      install();
      std::_Exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
    EXPECT_TRUE(exists(kUpdateFolder));

    // The next start: the check page sees the old release installed.
    test::SessionGuard session;
    test::ScopedValue<Handler> noHandler(handler, nullptr);
    test::RecordingDialog dialog;
    std::string seen;
    dialog.onShow = [&](const std::string&, const Page&) {
      seen = tree();
      return ShowResult{kIdCancel};
    };
    EXPECT_EQ(appMain({"setup"}), kExitCancelled) << "the checking page is closed";
    EXPECT_EQ(seen, before);
    EXPECT_EQ(tarvik::session.installed, "1.0.0");

    status.phase = Phase::Download;
    install();
    EXPECT_EQ(outcome(), "done//");
    EXPECT_EQ(installedVersion(), "2.0.0");
    SetUp();
  }
}

// A full disk half-way through an update: on a small file system of its own,
// mounted when the test runs as root (skipped otherwise).
class FullDisk : public Update {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    if (::mount("tarvik-test", appData_.str().c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    Update::SetUp();
  }
  void TearDown() override {
    if (mounted_) ::umount2(appData_.str().c_str(), MNT_DETACH);
  }
  bool mounted_ = false;
};

TEST_F(FullDisk, AFullDiskLeavesTheFolderAsItWas) {
  publishUpdate({{.name = "media/big.bin", .content = std::string(3 << 20, 'b')}});
  const std::string before = tree();
  install();
  {
    std::lock_guard lock(status.mutex);
    EXPECT_EQ(status.phase, Phase::Error);
    EXPECT_EQ(status.errKind, ErrKind::Install);
    EXPECT_NE(status.errDetail.find(std::strerror(ENOSPC)), std::string::npos) << status.errDetail;
  }
  EXPECT_EQ(tree(), before);
  ASSERT_EQ(::mount("tarvik-test", appData_.str().c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_EQ(installedVersion(), "2.0.0");
}

// The disk fills up while the archive arrives, or while it is unpacked:
// either way an install error naming the place, and the old release as it was.
TEST_F(FullDisk, AFullDiskDuringTheDownloadOrTheUnpackLeavesTheReleaseAsItWas) {
  const fs::path downloads = folder() / kUpdateFolder / kDownloadsFolder;
  const fs::path staging = folder() / kUpdateFolder / "new";
  struct Case {
    const char* what;
    ZipEntry big;
    fs::path where;  // the folder the failing write is in
  } cases[] = {
      {"during the download", {.name = "media/big.bin", .content = noise(3 << 20, 5)}, downloads},
      {"during the unpack",
       {.name = "media/big.bin", .content = std::string(3 << 20, 'b'), .method = test::kDeflated},
       staging / "media"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::mount("tarvik-test", appData_.str().c_str(), "tmpfs", MS_REMOUNT, "size=2m"), 0);
    publishUpdate({c.big});
    const std::string before = tree();
    install();
    {
      std::lock_guard lock(status.mutex);
      EXPECT_EQ(status.phase, Phase::Error);
      EXPECT_EQ(status.errKind, ErrKind::Install);
      EXPECT_NE(status.errDetail.find(std::strerror(ENOSPC)), std::string::npos) << status.errDetail;
      EXPECT_NE(status.errDetail.find(utf8Path(c.where)), std::string::npos) << status.errDetail;
    }
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(installedVersion(), "1.0.0");
    ASSERT_EQ(::mount("tarvik-test", appData_.str().c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
    install();
    EXPECT_EQ(outcome(), "done//");
    EXPECT_EQ(installedVersion(), "2.0.0");
    fs::remove_all(folder());
    SetUp();
  }
}

// Links inside the install folder, pointing outside it: removed as links,
// never followed; nothing outside changes.
TEST_F(Update, LinksInsideTheFolderAreNeverFollowed) {
  TempDir outside;
  std::ofstream(outside.path() / "precious.txt") << "mine";
  fs::create_directories(outside.path() / "lib");
  std::ofstream(outside.path() / "lib" / "x.js") << "x";
  std::ofstream(outside.path() / "main.js") << "not yours";
  const std::string outsideBefore = treeState(outside.path());
  struct Case {
    const char* what;
    std::function<void()> setUp;
  } cases[] = {
      {"a recorded name through a link",
       [&] {
         ComponentsRecord record;
         record.coreFiles = {"CSXS/manifest.xml", "help/a.txt", "js/main.js", "lib/x.js"};
         put("components.json", encodeComponents(record));
         fs::create_directory_symlink(outside.path() / "lib", folder() / "lib");
       }},
      {"a linked folder without a record",
       [&] {
         fs::remove(folder() / "components.json");
         fs::create_directory_symlink(outside.path(), folder() / "linked");
       }},
      {"an archive entry through a link",
       [&] {
         fs::remove_all(folder() / "js");
         fs::create_directory_symlink(outside.path(), folder() / "js");
       }},
      {"a link where a file goes",
       [&] {
         fs::remove(folder() / "js" / "main.js");
         fs::create_symlink(outside.path() / "main.js", folder() / "js" / "main.js");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp();
    publishUpdate();
    install();
    EXPECT_EQ(outcome(), "done//");
    EXPECT_EQ(treeState(outside.path()), outsideBefore);
    EXPECT_EQ(slurp(folder() / "js" / "main.js"), "main 2");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder() / "js")));
    EXPECT_FALSE(exists("linked"));
    fs::remove_all(folder());
    SetUp();
  }
}
#endif

}  // namespace

}  // namespace tarvik

namespace tarvik {
namespace {

// ---------------------------------------------------------------------------
// One archive into a file: resumed, restarted, from a mirror

class ArchiveFetch : public testing::Test {
 protected:
  test::ScopedStallLimit stall_{std::chrono::milliseconds(700)};
  test::ScopedResumePauseUnit pauses_{std::chrono::milliseconds(1)};
  TempDir dir;
};

TEST_F(ArchiveFetch, BrokenLinksEndWithTheSignedBytesOrFail) {
  // 600 KB that no pattern repeats within, published once for every row.
  std::string bytes(600000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) % 256);
  const std::string rel =
      "archive-fetch/" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/a.zip";
  const std::string published = test::publish(rel, bytes);
  const std::string& https = test::testServer().https;
  const std::string file = https + "/fault/file/" + rel;
  struct Row {
    const char* name;
    std::string url;
    std::vector<std::string> mirrors;
    FetchFailure failure;
    std::string logged;  // a line the log must hold
  } rows[] = {
      // First: a row whose last answer is reset right after the archive's
      // last byte leaves a pooled connection that Wine's WinHTTP reuses.
      {"a link that drops every 80 KB, more often than there are resumptions",
       file + "?drop=80000&t=drop80",
       {},
       FetchFailure::None,
       "install: resuming core at byte 560000 (1 of 5)"},
      {"a link that drops every 200 KB",
       file + "?drop=200000&t=drop",
       {},
       FetchFailure::None,
       "install: resuming core at byte "},
      {"a link that ignores ranges",
       file + "?drop=200000&drops=1&norange=1&t=norange",
       {},
       FetchFailure::None,
       "starts again from byte 0: the server sent the whole archive"},
      {"a file that changes between requests",
       file + "?drop=200000&drops=1&changing=1&t=changing",
       {},
       FetchFailure::None,
       "starts again from byte 0: the server sent the whole archive"},
      {"a 206 from the wrong byte",
       file + "?drop=200000&drops=1&wrong=1000&t=wrong",
       {},
       FetchFailure::None,
       "starts again from byte 0: " + errInterrupted("asked for the bytes from ").text},
      {"a trickle below the stall limit",
       file + "?piece=100000&interval=300&t=trickle",
       {},
       FetchFailure::None,
       "GET " + file + "?piece=100000&interval=300&t=trickle -> 200, 600000 bytes"},
      {"a main URL that answers 503, a mirror that works",
       https + "/fault/status/503",
       {published},
       FetchFailure::None,
       "install: core from the mirror " + published + ", from byte 0"},
      {"a main URL that drops for good, a mirror that resumes",
       file + "?drop=200000&pause_at=100000&pause=5000&t=m",
       {published},
       FetchFailure::None,
       "install: core from the mirror " + published + ", from byte 100000"},
      {"a stall at every attempt",
       file + "?pause_at=100000&pause=3000&t=stall",
       {},
       FetchFailure::Net,
       "install: resuming core at byte 100000 (5 of 5): " +
           errInterrupted(stallText(std::chrono::milliseconds(700))).text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedLog log;
    ArchiveSources archive{.urls = {row.url},
                           .sha256 = sha256Hex(bytes.data(), bytes.size()),
                           .size = static_cast<std::int64_t>(bytes.size())};
    archive.urls.insert(archive.urls.end(), row.mirrors.begin(), row.mirrors.end());
    std::vector<std::int64_t> seen;
    const std::string path = dir.str("core.zip");
    const FetchOutcome got = fetchArchive(
        "core", archive, path, [&](std::int64_t held, std::int64_t) { seen.push_back(held); }, nullptr);
    EXPECT_EQ(got.failure, row.failure) << got.error;
    if (row.failure == FetchFailure::None) EXPECT_TRUE(slurp(fsPath(path)) == bytes);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress never goes back";
    EXPECT_NE(log.text().find(row.logged), std::string::npos) << log.text();
  }
}

TEST_F(ArchiveFetch, AnUnwritableFileIsAWriteFailure) {
  const std::string body = "PK not quite an archive";
  const ArchiveSources archive{.urls = {test::publish("archive-fetch/w.zip", body)},
                               .sha256 = sha256Hex(body.data(), body.size()),
                               .size = static_cast<std::int64_t>(body.size())};
  const std::string path = dir.str("missing-folder/core.zip");
  const FetchOutcome got = fetchArchive("core", archive, path, {}, nullptr);
  EXPECT_EQ(got.failure, FetchFailure::Write);
  EXPECT_TRUE(got.error.starts_with("create " + path)) << got.error;
}

// ---------------------------------------------------------------------------
// One archive from a run's sources: the next asked beside one that does not answer

// Each source is a copy of the tree below the server's files; the quiet time
// is short, and the stall limit long enough that only the race ends a
// request that hangs.
class ArchiveFetchFromSources : public ArchiveFetch {
 protected:
  ArchiveFetchFromSources() {
    static int counter = 0;
    folder_ = "archive-sources/" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
              std::to_string(counter++);
  }
  // Publishes `bytes` as `name` below the test's folder; gives its path from the tree's root.
  std::string put(const std::string& name, const std::string& bytes) const {
    const std::string rel = folder_ + "/" + name;
    test::publish(rel, bytes);
    return rel;
  }
  // The archive at `rel` (a path with an optional query), signed as
  // `bytes`, at each of the run's sources in its order, as the worker asks
  // for it; the hosts passed over go to `told`.
  ArchiveSources sourced(Sources& run, const std::string& rel, const std::string& bytes) {
    ArchiveSources archive{.urls = {},
                           .sha256 = sha256Hex(bytes.data(), bytes.size()),
                           .size = static_cast<std::int64_t>(bytes.size()),
                           .run = &run,
                           .onAskNext = [this](const std::string& host) { told.push_back(host); }};
    const std::string url = test::testServer().https + "/" + rel;
    for (const auto& base : sourceOrder(run)) {
      archive.urls.push_back(sourceUrl(base, url));
      archive.bases.emplace_back(base);
    }
    return archive;
  }
  // Into core.zip; a fetch that would hang is stopped after a minute.
  FetchOutcome fetch(const ArchiveSources& archive) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    return fetchArchive("core", archive, path(), {},
                        [deadline] { return std::chrono::steady_clock::now() < deadline; });
  }
  std::string path() const { return dir.str("core.zip"); }
  bool fetched(const std::string& bytes) const { return slurp(fsPath(path())) == bytes; }

  test::ScopedHedgeRule rule_{{.quiet = std::chrono::milliseconds(400),
                               .floorRate = 2048,
                               .window = std::chrono::seconds(1),
                               .lastWindow = std::chrono::seconds(1)}};
  test::ScopedStallLimit longStall_{std::chrono::seconds(5)};
  std::string folder_;
  std::vector<std::string> told;
  const std::string bytes_ = noise(300000, 5);
};

// A first source that a censoring network blocks, in each way it does: the
// mirror delivers the archive, going on from the bytes the first one sent,
// and the blocked one is asked last by the next archive of the run.
TEST_F(ArchiveFetchFromSources, ABlockedFirstSourceGivesWayForTheRestOfTheRun) {
  const auto& server = test::testServer();
  const std::string freeze = server.https + "/freeze/16384";
  const struct {
    const char* block;
    std::string first;      // the first source's base
    bool quiet;             // passed over for its silence, not left for a failure
    std::int64_t heldFrom;  // the byte the mirror is asked from
  } cases[] = {
      {"takes the connection, never answers TLS", server.silent, true, 0},
      {"resets every connection", server.reset, false, 0},
      {"freezes after 16 KB", freeze, true, 16384},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    test::ScopedLog log;
    told.clear();
    Sources run;
    run.bases = {c.first, server.mirror};
    const std::string rel = put("first-" + std::to_string(n) + ".zip", bytes_);
    const std::string nextRel = put("next-" + std::to_string(n++) + ".zip", bytes_);
    const ArchiveSources archive = sourced(run, rel, bytes_);
    const FetchOutcome got = fetch(archive);
    ASSERT_EQ(got.failure, FetchFailure::None) << got.error << "\n" << log.text();
    EXPECT_TRUE(fetched(bytes_));
    ASSERT_EQ(got.sources.size(), 1u) << log.text();
    EXPECT_EQ(got.sources[0].url, archive.urls[0]);
    EXPECT_EQ(sourceOrder(run), (std::vector<std::string>{server.mirror, c.first}));
    EXPECT_EQ(test::requestCount("/" + rel, "mirror"), 1) << log.text();
    const std::string text = log.text();
    const std::string host = sourceHost(c.first, archive.urls[0]);
    EXPECT_EQ(told, std::vector<std::string>{host}) << "the download page names it as the next is asked";
    if (c.quiet) {
      EXPECT_NE(text.find("install: core: " + host + " does not answer; asking " + server.mirrorHost +
                          " beside it from byte " + std::to_string(c.heldFrom)),
                std::string::npos)
          << text;
      EXPECT_EQ(text.find("starts again from byte 0"), std::string::npos) << "the bytes held are kept\n" << text;
    } else {
      // Left at once, without a wait for the quiet time.
      EXPECT_EQ(text.find(" does not answer; asking "), std::string::npos) << text;
      const auto left = text.find("install: core leaves " + archive.urls[0] + ": ");
      const auto mirrored = text.find("install: core from the mirror " + archive.urls[1] + ", from byte 0");
      EXPECT_NE(left, std::string::npos) << text;
      EXPECT_NE(mirrored, std::string::npos) << text;
      EXPECT_LT(left, mirrored) << text;
    }

    told.clear();
    const FetchOutcome next = fetch(sourced(run, nextRel, bytes_));
    EXPECT_EQ(next.failure, FetchFailure::None) << next.error;
    EXPECT_TRUE(fetched(bytes_));
    EXPECT_TRUE(next.sources.empty()) << "the mirror is asked first";
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(test::requestCount("/" + nextRel, "mirror"), 1);
    EXPECT_EQ(test::requestCount("/freeze/16384/" + nextRel), 0);
  }
}

// On an honest network the race is the one request it always was, even for
// a body that takes longer than the quiet time, in pieces that come in time.
TEST_F(ArchiveFetchFromSources, WhileTheFirstSourceAnswersNoOtherIsAsked) {
  const auto& server = test::testServer();
  Sources run;
  run.bases = {"", server.mirror};
  const std::string rel = put("honest.zip", bytes_);
  const ArchiveSources archive = sourced(run, "fault/file/" + rel + "?piece=50000&interval=150&t=" + folder_, bytes_);
  const auto start = std::chrono::steady_clock::now();
  const FetchOutcome got = fetch(archive);
  EXPECT_GT(std::chrono::steady_clock::now() - start, hedgeRule().quiet) << "no test of the quiet time";
  EXPECT_EQ(got.failure, FetchFailure::None) << got.error;
  EXPECT_TRUE(fetched(bytes_));
  EXPECT_TRUE(got.sources.empty());
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(test::requestCount("/fault/file/" + rel, "https"), 1);
  EXPECT_EQ(test::requestCount("/fault/file/" + rel, "mirror"), 0);
  EXPECT_EQ(sourceOrder(run), run.bases);
}

// With no other source to ask, a body below the floor breaks off as too
// slow, and the breaks that gain nothing end the fetch.
TEST_F(ArchiveFetchFromSources, ATrickleWithNoOtherSourceEnds) {
  test::ScopedHedgeRule rule({.quiet = std::chrono::milliseconds(400),
                              .floorRate = 2048,
                              .window = std::chrono::seconds(1),
                              .lastWindow = std::chrono::milliseconds(300)});
  test::ScopedLog log;
  Sources run;
  run.bases = {test::testServer().https + "/trickle/100"};
  const ArchiveSources archive = sourced(run, put("trickle.zip", bytes_), bytes_);
  const auto start = std::chrono::steady_clock::now();
  const FetchOutcome got = fetch(archive);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(got.failure, FetchFailure::Net) << got.error;
  const std::string text = log.text();
  EXPECT_NE(text.find(" (5 of 5): " + errInterrupted("too slow: under 2048 bytes a second").text), std::string::npos)
      << text;
  EXPECT_NE(text.find("install: core leaves " + archive.urls[0] + ": 5 resumptions in a row"), std::string::npos)
      << text;
}

// A first source that keeps sending, but slower than the floor, gives way to
// the mirror asked beside it: it may not win the race back with its next
// byte while the mirror has the time to answer.
TEST_F(ArchiveFetchFromSources, ASlowFirstSourceGivesWayToAFasterMirror) {
  test::ScopedHedgeRule rule({.quiet = std::chrono::milliseconds(800),
                              .floorRate = 2048,
                              .window = std::chrono::milliseconds(600),
                              .lastWindow = std::chrono::seconds(30)});
  test::ScopedLog log;
  Sources run;
  const std::string slow = test::testServer().https + "/trickle/50";
  run.bases = {slow, test::testServer().mirror};
  const ArchiveSources archive = sourced(run, put("slow.zip", bytes_), bytes_);
  const FetchOutcome got = fetch(archive);
  ASSERT_EQ(got.failure, FetchFailure::None) << got.error << "\n" << log.text();
  EXPECT_TRUE(fetched(bytes_));
  ASSERT_EQ(got.sources.size(), 1u) << log.text();
  EXPECT_EQ(got.sources[0].url, archive.urls[0]);
  EXPECT_EQ(sourceOrder(run).back(), slow);
}

// A real slow line (20 KB/s, ten times the floor) is no block: the archive
// comes from the first source with no break, and the mirror hears nothing.
TEST_F(ArchiveFetchFromSources, ASlowHonestLineFinishesWithoutAnotherSource) {
  test::ScopedLog log;
  Sources run;
  run.bases = {"", test::testServer().mirror};
  const std::string bytes = noise(60000, 9);
  const std::string rel = put("mobile.zip", bytes);
  const ArchiveSources archive = sourced(run, "fault/file/" + rel + "?piece=2048&interval=100&t=" + folder_, bytes);
  const FetchOutcome got = fetch(archive);
  ASSERT_EQ(got.failure, FetchFailure::None) << got.error << "\n" << log.text();
  EXPECT_TRUE(fetched(bytes));
  EXPECT_TRUE(got.sources.empty()) << log.text();
  EXPECT_EQ(log.text().find("resuming"), std::string::npos) << log.text();
  EXPECT_EQ(test::requestCount("/fault/file/" + rel, "mirror"), 0);
}

// Other bytes than the signed ones where a source takes over from a frozen
// host, after the bytes held or among them: the one that took over starts
// again from byte 0 once, and is left only when its own bytes do not match
// either. The fetch fails as a digest error only when no source left has
// the archive.
TEST_F(ArchiveFetchFromSources, OtherBytesFailTheArchiveOnlyWhenNoSourceHasIt) {
  const auto& server = test::testServer();
  const std::string rel = put("signed.zip", bytes_);
  // Unlike the archive in its first 16 KB and after them.
  std::string other = bytes_;
  other[1000] ^= 0x20;
  other[200000] ^= 0x20;
  put("stale/" + rel, other);
  const std::string url = server.https + "/" + rel;
  const std::string frozen = server.https + "/freeze/16384";
  const std::string stale = server.mirror + "/" + folder_ + "/stale";
  const std::string frozenStale = frozen + "/" + folder_ + "/stale";
  const std::string staleLeft =
      "install: core leaves " + sourceUrl(stale, url) + ": it sent other bytes than the signed archive";
  using Bases = std::vector<std::string>;
  const struct {
    const char* what;
    Bases bases;
    FetchFailure failure;
    std::string logged;  // a line the log must hold
    Bases order;         // the run's order afterwards
  } cases[] = {
      {"a frozen host and a stale copy", {frozen, stale}, FetchFailure::Hash, staleLeft, {frozen, stale}},
      {"a frozen host, a stale copy and a good one",
       {frozen, stale, ""},
       FetchFailure::None,
       staleLeft,
       {"", frozen, stale}},
      {"a frozen stale host and a good copy",
       {frozenStale, server.mirror},
       FetchFailure::None,
       "install: core starts again from byte 0: the digest does not match after a resumption on another host",
       {server.mirror, frozenStale}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedLog log;
    Sources run;
    run.bases = c.bases;
    const FetchOutcome got = fetch(sourced(run, rel, bytes_));
    const std::string text = log.text();
    EXPECT_EQ(got.failure, c.failure) << got.error << "\n" << text;
    EXPECT_NE(text.find(" beside it from byte 16384"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    if (c.failure == FetchFailure::None) EXPECT_TRUE(fetched(bytes_));
    EXPECT_EQ(sourceOrder(run), c.order);
  }
}

// ---------------------------------------------------------------------------
// The install's downloads on broken links, counted by the bytes the server sent

// The body bytes the test server's ranged routes sent to URLs with "t=TAG".
std::int64_t servedTo(const std::string& tag) {
  Download got = get(test::testServer().https + "/fault/served?t=" + tag, {}, {});
  if (!got.body) {
    ADD_FAILURE() << got.body.error();
    return -1;
  }
  return std::stoll(std::string(got.body->begin(), got.body->end()));
}

class Downloads : public Install {
 protected:
  // Publishes the core archive, 600 KB, and returns its path below the
  // server's files.
  std::string publishCore() {
    const Comp& core =
        component("core", buildZip({{.name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="1.2.3"/>)"},
                                    {.name = "media/clip.bin", .content = clip_}}));
    return core.URL.substr(test::testServer().https.size() + 1);
  }
  // The URL of the published `rel` through /fault/file, its bytes counted under `tag`.
  std::string faulty(const std::string& rel, const std::string& query, const std::string& tag) const {
    return test::testServer().https + "/fault/file/" + rel + "?" + query + (query.empty() ? "" : "&") + "t=" + tag +
           "-" + prefix_;
  }
  std::int64_t served(const std::string& tag) const { return servedTo(tag + "-" + prefix_); }
  void expectInstalled() {
    EXPECT_EQ(outcome(), "done//");
    EXPECT_TRUE(slurp(folder() / "media" / "clip.bin") == clip_);
    EXPECT_FALSE(exists(kUpdateFolder)) << "the downloads go with the update";
  }
  test::ScopedStallLimit stall_{std::chrono::milliseconds(700)};
  test::ScopedResumePauseUnit pauses_{std::chrono::milliseconds(1)};
  const std::string clip_ = noise(600000, 3);
};

TEST_F(Downloads, ALinkThatDropsEvery150KBInstallsAtTheCostOfTheArchive) {
  test::ScopedLog log;
  const std::string rel = publishCore();
  comps["core"].URL = faulty(rel, "drop=150000", "drops");
  install();
  expectInstalled();
  const std::int64_t size = comps["core"].Size;
  // What a reset swallows in flight is fetched again, nothing more.
  EXPECT_GE(served("drops"), size);
  EXPECT_LT(served("drops"), size + size / 10);
  EXPECT_NE(log.text().find("install: resuming core at byte 150000 (1 of 5)"), std::string::npos) << log.text();
}

// A source that fails in any way, a stale one that sends other bytes
// included, gives way to the next, which starts from byte 0; only when every
// source has failed does the install fail, as a digest error when one of
// them sent other bytes. The log names each source left and why.
TEST_F(Downloads, EverySourceIsTriedBeforeTheInstallFails) {
  const std::string rel = publishCore();
  const std::int64_t size = comps["core"].Size;
  std::string other = slurp(test::testServer().www / fsPath(rel));
  other[size / 2] ^= 0x20;
  const std::string staleRel = prefix_ + "/stale/core.zip";
  test::publish(staleRel, other);
  const std::string missing = test::testServer().https + "/" + prefix_ + "/missing.zip";
  const std::string stale = faulty(staleRel, "", "stale");
  const std::string good = faulty(rel, "", "good");
  const std::string staleLeft = "install: core leaves " + stale + ": it sent other bytes than the signed archive";
  const std::string missingLeft = "install: core leaves " + missing + ": " + errStatus(404, missing).text;
  const struct {
    const char* what;
    std::vector<std::string> sources;
    std::string outcome;
    std::vector<std::string> logged;
  } cases[] = {
      {"a missing main URL, a stale mirror, a good one", {missing, stale, good}, "done//", {missingLeft, staleLeft}},
      {"a stale main URL, a good mirror", {stale, good}, "done//", {staleLeft}},
      {"a missing main URL, a stale mirror", {missing, stale}, "error/hash/", {missingLeft, staleLeft}},
      {"a stale main URL alone", {stale}, "error/hash/", {staleLeft}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedLog log;
    fs::remove_all(folder());
    comps["core"].URL = c.sources.front();
    comps["core"].Mirrors.assign(c.sources.begin() + 1, c.sources.end());
    const std::int64_t good0 = served("good");
    install();
    if (c.outcome == "done//") {
      expectInstalled();
      EXPECT_EQ(served("good") - good0, size) << "the good source sends the whole archive, from byte 0";
    } else {
      EXPECT_EQ(outcome(), c.outcome);
      EXPECT_FALSE(exists(std::string(kUpdateFolder) + "/" + kDownloadsFolder + "/" + comps["core"].Sha256 + ".part"))
          << "nothing of the other bytes is kept";
    }
    for (const auto& line : c.logged) EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
  }
}

// Servers that would keep the install going for ever: one that answers every
// Range with the whole archive and breaks off a little later each time, one
// that sends a byte per connection, and one that gains enough each time but
// would need more requests than its budget. Each is left within its budget:
// alone, the install ends as a network error; with a good mirror, it installs.
TEST_F(Downloads, EveryDownloadEnds) {
  const std::string rel = publishCore();
  const std::int64_t size = comps["core"].Size;
  test::ScopedUsefulGain gain(10000);
  const SourceBudget budget = sourceBudget();
  const std::int64_t requests = budget.baseRequests + size / budget.bytesPerRequest;
  const struct {
    const char* what;
    std::string query;
    std::string left;  // why the source is left, as the log says it
  } servers[] = {
      {"a 200 to every Range, breaking off further each time", "norange=1&creep=1000",
       "5 resumptions in a row gained fewer than 10000 bytes each"},
      {"one byte per connection", "drop=1", "5 resumptions in a row gained fewer than 10000 bytes each"},
      {"20000 bytes per connection", "drop=20000", "it took " + std::to_string(requests) + " requests, its budget"},
  };
  int n = 0;
  for (const auto& server : servers) {
    for (const bool mirrored : {false, true}) {
      SCOPED_TRACE(std::string(server.what) + (mirrored ? ", with a good mirror" : ", alone"));
      test::ScopedLog log;
      fs::remove_all(folder());
      const std::string tag = "endless-" + std::to_string(n++);
      comps["core"].URL = faulty(rel, server.query, tag);
      comps["core"].Mirrors.clear();
      if (mirrored) comps["core"].Mirrors = {faulty(rel, "", tag + "-mirror")};
      install();
      if (mirrored) {
        expectInstalled();
      } else {
        EXPECT_TRUE(outcome().starts_with("error/net/")) << outcome();
      }
      EXPECT_NE(log.text().find("install: core leaves " + comps["core"].URL + ": " + server.left), std::string::npos)
          << log.text();
      EXPECT_LE(served(tag), 2 * size + budget.spareBytes);
    }
  }
}

// A folder in which nothing can be made, as one of another account's or on
// a read-only disk; the tests may run as root, who may write anywhere, so the
// file layer refuses instead.
std::string unwritable;
bool refuseInUnwritable(FileCall call, const std::string& path) {
  return (call == FileCall::MakeFolder || call == FileCall::Open) && utf8Path(fsPath(path).parent_path()) == unwritable;
}

// Makes `folder` refuse new entries for the life of the guard.
struct ScopedUnwritable {
  explicit ScopedUnwritable(const std::string& folder) {
    unwritable = folder;
    fileFaultHook = refuseInUnwritable;
  }
  ~ScopedUnwritable() { fileFaultHook = nullptr; }
};

// The install folder's parent, or the home folder that should hold the work
// folder, refuses new entries: the install fails before it downloads a byte
// and leaves neither folder made.
TEST_F(Downloads, AFolderThatCannotBeWrittenFailsBeforeTheDownload) {
  const std::string rel = publishCore();
  const struct {
    std::string folder, tag, first;  // the first folder the install would have made in it
  } cases[] = {{utf8Path(appData_.path()), "unwritable-install", "Adobe"},
               {utf8Path(home_.path()), "unwritable-work", "tarvikEdit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    comps["core"].URL = faulty(rel, "", c.tag);
    {
      ScopedUnwritable denied(c.folder);
      install();
    }
    const std::string detail = outcome();
    EXPECT_EQ(detail.rfind("error/install/create folder " + c.folder + pathSeparator() + c.first + ": ", 0), 0u)
        << detail;
    EXPECT_EQ(served(c.tag), 0) << "no archive byte before the check";
    EXPECT_TRUE(fs::is_empty(appData_.path())) << "no install folder, no trial folder";
    EXPECT_TRUE(fs::is_empty(home_.path())) << "no work folder";
  }
}

TEST_F(Downloads, AMainURLThatAnswers503GivesWayToAMirror) {
  const std::string rel = publishCore();
  comps["core"].Mirrors = {faulty(rel, "", "mirror")};
  comps["core"].URL = test::testServer().https + "/fault/status/503";
  install();
  expectInstalled();
  EXPECT_EQ(served("mirror"), comps["core"].Size);
}

// Every source of the run blocked: the error names each host and how it
// failed, so that a user can tell support what the network does to them.
TEST_F(Downloads, WhenEverySourceIsBlockedTheErrorNamesEachHost) {
  const auto& server = test::testServer();
  test::ScopedHedgeRule rule({.quiet = std::chrono::milliseconds(400),
                              .floorRate = 2048,
                              .window = std::chrono::seconds(1),
                              .lastWindow = std::chrono::seconds(1)});
  test::ScopedLog log;
  publishCore();
  Sources run;
  run.bases = {server.silent, server.refused};
  InstallJob blocked = job();
  blocked.sources = &run;
  doInstall(blocked, status);
  const std::string detail = outcome();
  const std::string& url = comps["core"].URL;
  EXPECT_TRUE(detail.starts_with("error/net/ни один источник не ответил: ")) << detail;
  // Silence, in the words for how far the connection got, which only the
  // HTTP layer can tell.
  EXPECT_NE(detail.find(sourceHost(server.silent, url) + " — нет ответа на "), std::string::npos) << detail << "\n"
                                                                                                  << log.text();
  EXPECT_NE(detail.find(sourceHost(server.refused, url) + " — соединение отклонено"), std::string::npos) << detail;
  EXPECT_FALSE(fs::exists(folder() / "CSXS"));
}

// A failed attempt keeps what it received: the next one asks only for the
// rest, and an archive kept whole is hashed again before it is used.
TEST_F(Downloads, ARetryFetchesOnlyWhatIsMissing) {
  const std::string rel = publishCore();
  const std::int64_t size = comps["core"].Size;
  const std::string part = comps["core"].Sha256 + ".part";
  // The link stalls at byte 300000, at every attempt, till the retries run out.
  comps["core"].URL = faulty(rel, "pause_at=300000&pause=3000", "stalls");
  install();
  EXPECT_TRUE(outcome().starts_with("error/net/")) << outcome();
  EXPECT_EQ(keptDownloads(folder()), std::vector<std::string>{part});
  EXPECT_EQ(fs::file_size(folder() / kUpdateFolder / kDownloadsFolder / part), 300000u);

  // The link is back.
  comps["core"].URL = faulty(rel, "", "back");
  install();
  expectInstalled();
  EXPECT_EQ(served("back"), size - 300000);

  // An archive kept whole after a failure later on: reused as it is, and
  // fetched again when its bytes have changed on the disk.
  // The uninstaller's copy cannot be read: the install fails once the
  // archive is in.
  const std::string program = uninstaller_;
  auto failOnce = [&](const std::string& tag) {
    fs::remove_all(folder());
    uninstaller_ = programs_.str("missing.exe");
    comps["core"].URL = faulty(rel, "", tag);
    install();
    uninstaller_ = program;
    EXPECT_TRUE(outcome().starts_with("error/install/copy the uninstaller: ")) << outcome();
    EXPECT_EQ(served(tag), size);
  };
  failOnce("kept");
  install();
  expectInstalled();
  EXPECT_EQ(served("kept"), size) << "the kept archive was used";

  failOnce("changed");
  const fs::path zip = folder() / kUpdateFolder / kDownloadsFolder / (comps["core"].Sha256 + ".zip");
  ASSERT_TRUE(fs::exists(zip));
  {
    std::fstream f(zip, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('!');
  }
  install();
  expectInstalled();
  EXPECT_EQ(served("changed"), 2 * size) << "the changed archive was fetched again";
}

// ---------------------------------------------------------------------------
// What the progress page tells on a link that drops and then stalls

TEST(DownloadPage, TellsOfTheResumptionAndOfTheWaitForData) {
  test::SessionGuard guard;
  test::RecordingDialog dialog;
  test::ScopedStallLimit stall{std::chrono::seconds(20)};
  test::ScopedResumePauseUnit pauses{std::chrono::seconds(2)};
  test::ScopedSetting<quietLineAfter, setQuietLineAfter> quiet{std::chrono::seconds(1)};
  TempDir dir;
  const auto& server = test::testServer();
  std::string bytes(1000000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) % 256);
  const std::string relative = "install_test/download-page-" + uniqueSuffix() + ".bin";
  test::publish(relative, bytes);
  // The first answer breaks off at 200 kB; the resumption pauses 3 s at 600 kB.
  const std::string url =
      server.https + "/fault/file/" + relative + "?drop=200000&drops=1&pause_at=600000&pause=3000&t=" + uniqueSuffix();
  InstallJob job{.comps = {{"core", Comp{"k", url, sha256Hex(bytes.data(), bytes.size()),
                                         static_cast<std::int64_t>(bytes.size())}}},
                 .version = "9.9.9",
                 .folder = dir.str("extensions"),
                 .workDir = dir.str("work"),
                 .coreLabel = "plugin",
                 .uninstaller = dir.str("none")};
  {
    std::lock_guard lock(session.status.mutex);
    session.status.phase = Phase::Download;
  }
  session.curPage = PageName::Progress;
  std::thread worker([&] { doInstall(job, session.status); });

  // The dialog's timer, as often as the real one ticks, until the worker ends.
  std::vector<std::string> shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (Phase phase = Phase::Download; phase == Phase::Download && std::chrono::steady_clock::now() < deadline;) {
    dialog.calls.clear();
    installerEvent(test::RecordingDialog::window(), kTdnTimer, 0, 0);
    for (const auto& call : dialog.only("setText")) shown.push_back(call.text);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(session.status.mutex);
    phase = session.status.phase;
  }
  worker.join();
  auto anyLine = [&](const std::string& part) {
    return std::any_of(shown.begin(), shown.end(), [&](const std::string& t) { return t.find(part) != t.npos; });
  };
  std::string all;
  for (const auto& t : shown) all += t + "\n--\n";
  EXPECT_TRUE(anyLine("\nConnection lost; trying again in 2 s")) << all;
  EXPECT_TRUE(anyLine("\nConnection lost; trying again in 1 s")) << all;
  EXPECT_TRUE(anyLine("\nNo data for 1 s; still waiting")) << all;
}

}  // namespace
}  // namespace tarvik
