#include "fingerprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kEmptyKey = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kExampleKey = "6a628c6c546ae8bad45dfb3c125abbeb448464a816b77ec16e459a63b3d9ff83";

// An install folder of its own.
class Fingerprint : public testing::Test {
 protected:
  void put(const std::string& relative, const std::string& content) {
    auto path = folder() / fsPath(relative);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  fs::path folder() const { return root_.path(); }
  std::string root() const { return root_.str(); }

  TempDir root_;
  Comps comps;
};

TEST_F(Fingerprint, WorkedExample) {
  put("bin/FFMPEG_LICENSE.txt", "abc");
  put("bin/ffmpeg.exe", "MZ");
  auto files = ffmpegFiles(root()).value();
  EXPECT_EQ(files, (std::vector<std::string>{"bin/FFMPEG_LICENSE.txt", "bin/ffmpeg.exe"}));
  EXPECT_EQ(partKey(root(), files), kExampleKey);
}

TEST_F(Fingerprint, KeyDependsOnNamesAndContentNotOrder) {
  put("bin/FFMPEG_LICENSE.txt", "abc");
  put("bin/ffmpeg.exe", "MZ");
  put("bin/renamed.exe", "MZ");
  std::vector<std::string> reversed = {"bin/ffmpeg.exe", "bin/FFMPEG_LICENSE.txt"};
  EXPECT_EQ(partKey(root(), reversed), kExampleKey);
  EXPECT_EQ(reversed, (std::vector<std::string>{"bin/FFMPEG_LICENSE.txt", "bin/ffmpeg.exe"}));

  std::vector<std::string> renamed = {"bin/FFMPEG_LICENSE.txt", "bin/renamed.exe"};
  EXPECT_NE(partKey(root(), renamed), kExampleKey);
  std::vector<std::string> twice = {"bin/ffmpeg.exe", "bin/ffmpeg.exe"};
  EXPECT_NE(partKey(root(), twice), "");
  std::vector<std::string> none;
  EXPECT_EQ(partKey(root(), none), kEmptyKey);
  std::vector<std::string> missing = {"bin/ffmpeg.exe", "bin/missing.dll"};
  EXPECT_EQ(partKey(root(), missing), "");
  std::vector<std::string> folderEntry = {"bin"};
  EXPECT_EQ(partKey(root(), folderEntry), "");
}

TEST_F(Fingerprint, FfmpegFilesListsWhatExists) {
  EXPECT_TRUE(ffmpegFiles(root()).value().empty());
  put("bin/ffmpeg.exe", "MZ");
  EXPECT_EQ(ffmpegFiles(root()).value(), std::vector<std::string>{"bin/ffmpeg.exe"});
}

TEST_F(Fingerprint, WhisperFilesWalksDepthFirstInNameOrder) {
  EXPECT_TRUE(whisperFiles(root()).value().empty());
  put("bin/whisper/models/base.bin", "m");
  put("bin/whisper/b.dll", "b");
  put("bin/whisper/a/z.txt", "z");
  fs::create_directories(folder() / "bin" / "whisper" / "empty");
  EXPECT_EQ(whisperFiles(root()).value(),
            (std::vector<std::string>{"bin/whisper/a/z.txt", "bin/whisper/b.dll", "bin/whisper/models/base.bin"}));
}

TEST_F(Fingerprint, NeedFFmpegComparesTheInstalledKey) {
  put("bin/FFMPEG_LICENSE.txt", "abc");
  put("bin/ffmpeg.exe", "MZ");
  EXPECT_FALSE(needFFmpeg(comps, true, root())) << "no ffmpeg component, even on a reinstall";

  comps["ffmpeg"].Key = kExampleKey;
  EXPECT_TRUE(needFFmpeg(comps, true, root())) << "a reinstall fetches it again";
  EXPECT_FALSE(needFFmpeg(comps, false, root()));
  std::string upper = kExampleKey;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  comps["ffmpeg"].Key = upper;
  EXPECT_TRUE(needFFmpeg(comps, false, root())) << "letter case counts";
  comps["ffmpeg"].Key = kExampleKey;
  fs::remove(folder() / "bin" / "ffmpeg.exe");
  EXPECT_TRUE(needFFmpeg(comps, false, root()));
}

// ffmpegNeed gives needFFmpeg's answer and the reason the log shows for it.
TEST_F(Fingerprint, FFmpegNeedSaysWhy) {
  const std::string key = kExampleKey;
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<std::string> key;  // the release's ffmpeg key; none for no component
    bool force;
    bool installed;
    bool fetch;
    std::string reason;
  } cases[] = {
      {{}, true, true, false, "the release has no ffmpeg component"},
      {key, true, true, true, "a reinstall fetches it again"},
      {key, false, true, false, "its key matches the installed files (" + key + ")"},
      {upper, false, true, true, "the installed files' key " + key + " differs from the release's " + upper},
      {key, false, false, true, "it is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove_all(folder() / "bin");
    if (c.installed) {
      put("bin/FFMPEG_LICENSE.txt", "abc");
      put("bin/ffmpeg.exe", "MZ");
    }
    comps.erase("ffmpeg");
    if (c.key) comps["ffmpeg"].Key = *c.key;
    const FFmpegNeed need = ffmpegNeed(comps, c.force, root());
    EXPECT_EQ(need.fetch, c.fetch);
    EXPECT_EQ(need.reason, c.reason);
    EXPECT_EQ(needFFmpeg(comps, c.force, root()), c.fetch);
  }
}

// Every file below a folder, as the publisher's tool keys the files of an
// archive unpacked into a temporary folder.
TEST_F(Fingerprint, FilesInWalksEverythingDepthFirst) {
  put("bin/FFMPEG_LICENSE.txt", "abc");
  put("bin/whisper/a/z.txt", "z");
  put("CSXS/manifest.xml", "m");
  fs::create_directories(folder() / "empty");
  EXPECT_EQ(filesIn(root()).value(),
            (std::vector<std::string>{"CSXS/manifest.xml", "bin/FFMPEG_LICENSE.txt", "bin/whisper/a/z.txt"}));
  EXPECT_TRUE(filesIn(root_.str("missing")).value().empty());
}

TEST(Sha256, HexDigest) {
  EXPECT_EQ(sha256Hex("", 0), kEmptyKey);
  EXPECT_EQ(sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  // The standard's long vectors: a million "a", and the 896-bit message.
  const std::string million(1'000'000, 'a');
  const std::string two = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
                          "pqrsmnopqrstnopqrstu";
  // Byte by byte only for the short one: a call per byte is slow under Wine.
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{262144}}) {
    if (piece == 1) {
      Sha256 bytes;
      for (char c : two) bytes.update(&c, 1);
      EXPECT_EQ(bytes.hexDigest(), "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
      continue;
    }
    Sha256 a;
    for (std::size_t at = 0; at < million.size(); at += piece) a.update(std::string_view(million).substr(at, piece));
    EXPECT_EQ(a.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") << piece;
    Sha256 b;
    for (std::size_t at = 0; at < two.size(); at += piece) b.update(std::string_view(two).substr(at, piece));
    EXPECT_EQ(b.hexDigest(), "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1") << piece;
  }
}

TEST_F(Fingerprint, PartKeyHasherAgreesWithPartKeyOnDisk) {
  std::vector<std::string> paths = {"bin/ffmpeg.exe", "bin/FFMPEG_LICENSE.txt"};
  put("bin/ffmpeg.exe", std::string(300000, 'x'));
  put("bin/FFMPEG_LICENSE.txt", "licence");
  PartKeyHasher key;
  key.file("bin/FFMPEG_LICENSE.txt");
  key.content("lic", 3);
  key.content("ence", 4);
  key.file("bin/ffmpeg.exe");
  key.content(std::string(300000, 'x').data(), 300000);
  EXPECT_EQ(key.finish(), partKey(root(), paths));
}

}  // namespace

}  // namespace tarvik
