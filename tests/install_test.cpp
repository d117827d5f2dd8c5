#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "components.h"
#include "fake_tool.h"
#include "files.h"
#include "fingerprint.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"
#include "test_server.h"
#include "test_session.h"
#include "texts.h"
#include "worker.h"
#include "zip_builder.h"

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
  EXPECT_TRUE(readInstalledFiles(dir.str()).empty()) << "no record at all";
  for (const auto& c : cases) {
    write(c.json);
    EXPECT_EQ(readInstalledFiles(dir.str()), c.names) << c.json.substr(0, 80);
  }

  // What the writer writes, the reader reads.
  ComponentsRecord record;
  record.coreFiles = {"bin/a.dll", "Tarvik <Edit>.jsx"};
  ASSERT_TRUE(writeFile(dir.str("components.json"), encodeComponents(record), 0644));
  EXPECT_EQ(readInstalledFiles(dir.str()), record.coreFiles);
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
            .ffmpegLabel = textsOf("en").FFmpeg};
  }
  void install() { doInstall(job(), status); }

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
  // The registration writes through reg: fakes keep the tests off any registry.
  test::FakeTools tools_{"reg", "tasklist"};
  std::string prefix_;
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

const Bytes& ffmpegArchive() {
  static const Bytes zip = buildZip({
      ZipEntry{.name = "bin/ffmpeg.exe", .content = std::string(300000, 'M'), .method = test::kDeflated},
      ZipEntry{.name = "bin/FFMPEG_LICENSE.txt", .content = "licence"},
  });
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

  auto ffmpegSet = ffmpegFiles(target().value());
  ComponentsRecord expected;
  expected.coreFiles = {"CSXS/manifest.xml", "index.html", "js/main.js"};
  expected.coreKey = "core-key";
  expected.ffmpegKey = partKey(target().value(), ffmpegSet);
  EXPECT_EQ(slurp(folder() / "components.json"), encodeComponents(expected));
  EXPECT_EQ(slurp(home_.path() / "tarvikEdit" / "channel.txt"), "main");

  // Debug mode for six CSXS versions, then the eight values of the registration.
  auto runs = tools_.runs();
  ASSERT_EQ(runs.size(), 14u);
  EXPECT_EQ(runs[0].at(1), R"(HKCU\Software\Adobe\CSXS.9)");
  EXPECT_EQ(runs[7].at(3), "DisplayVersion");
  EXPECT_EQ(runs[7].at(7), "1.2.3");
  EXPECT_EQ(runs[10].at(7), target().value()) << "InstallLocation";
}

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
  EXPECT_TRUE(fs::is_directory(folder() / "old")) << "emptied folders stay";
  EXPECT_EQ(slurp(folder() / "notes.txt"), "mine") << "unlisted files stay";
  EXPECT_TRUE(fs::exists(appData_.path() / "Adobe" / "CEP" / "extensions" / "outside.txt"))
      << "a name leading outside the install folder is never deleted";
  EXPECT_EQ(readInstalledFiles(target().value()),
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
  auto present = ffmpegFiles(target().value());
  const std::string key = partKey(target().value(), present);
  component("core", coreArchive());
  comps["ffmpeg"] = Comp{key, prefix_ + "/never-published.zip", std::string(64, '0'), 1};
  comps["ffmpeg"].URL = test::testServer().https + "/" + prefix_ + "/never-published.zip";

  install();

  EXPECT_EQ(outcome(), "done//") << "a download of the ffmpeg archive would have failed";
  EXPECT_EQ(slurp(folder() / "bin" / "ffmpeg.exe"), "MZ");
  EXPECT_NE(slurp(folder() / "components.json").find(key), std::string::npos);
}

TEST_F(Install, DigestIsComparedExactly) {
  Comp& core = component("core", coreArchive());
  for (char& c : core.Sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  install();
  EXPECT_EQ(outcome(), "error/hash/");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(Install, DownloadErrorIsReportedAsNet) {
  component("core", coreArchive());
  comps["core"].URL = test::testServer().https + "/" + prefix_ + "/missing.zip";
  install();
  EXPECT_EQ(outcome(), "error/net/сервер ответил 404 (" + comps["core"].URL + ")");
}

TEST_F(Install, CancelDuringTheFirstDownloadLeavesEverythingAsItWas) {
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

TEST_F(Install, AnUnwritableRecordStillEndsDone) {
  // The archive leaves a folder where the record goes.
  component("core", buildZip({ZipEntry{.name = "components.json/readme.txt", .content = "x"},
                              ZipEntry{.name = "index.html", .content = "<html/>"}}));
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_TRUE(fs::is_directory(folder() / "components.json"));
}

}  // namespace

}  // namespace tarvik
