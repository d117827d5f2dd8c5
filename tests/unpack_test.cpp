#include "unpack.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <utility>

#include "fingerprint.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "temp_dir.h"
#include "zip_builder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using namespace test;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Everything below `root`, "/" separated: a folder as "name/" -> "", a file as
// "name" -> its content.
using Tree = std::map<std::string, std::string>;

Tree treeOf(const fs::path& root) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    auto rel = item.path().lexically_relative(root).generic_u8string();
    std::string name(rel.begin(), rel.end());
    if (item.is_directory()) {
      tree[name + "/"] = "";
    } else {
      tree[name] = readFile(item.path());
    }
  }
  return tree;
}

// What unpacking into the folder "out" should leave: the files and every
// folder above them, and nothing else.
Tree outTree(std::initializer_list<std::pair<std::string, std::string>> files) {
  Tree tree;
  for (const auto& [name, content] : files) {
    std::string path = "out/" + name;
    tree[path] = content;
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      tree[path.substr(0, slash + 1)] = "";
    }
  }
  return tree;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Content that spans several copy chunks and does not compress to nothing.
std::string bigContent() {
  std::string s(600 * 1024 + 7, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>('a' + (x >> 16) % 16);
  }
  return s;
}

struct Case {
  const char* what;
  Bytes archive;
  std::vector<std::string> written;  // the returned list, when no error is expected
  std::string error;                 // the exact error, or "" for success
  Tree tree;                         // the temporary folder afterwards
};

TEST(Unpack, ArchivesUnpackBelowTheFolder) {
  const std::string big = bigContent();
  const Bytes good = buildZip({{.name = "a.txt", .content = "A"}, {.name = "b.txt", .content = "B"}});
  const Case cases[] = {
      {"stored and deflated entries; the missing folder is created",
       buildZip({{.name = "a.txt", .content = "alpha"},
                 {.name = "bin/tool.exe", .content = big, .method = kDeflated},
                 {.name = "docs/deep/readme.md", .content = "read me", .method = kDeflated},
                 {.name = "empty.txt", .content = ""}}),
       {"a.txt", "bin/tool.exe", "docs/deep/readme.md", "empty.txt"},
       "",
       outTree({{"a.txt", "alpha"}, {"bin/tool.exe", big}, {"docs/deep/readme.md", "read me"}, {"empty.txt", ""}})},
      {"backslashes separate like slashes",
       buildZip({{.name = R"(bin\ffmpeg.exe)", .content = "ff"}, {.name = "bin/readme.txt", .content = "r"}}),
       {"bin/ffmpeg.exe", "bin/readme.txt"},
       "",
       outTree({{"bin/ffmpeg.exe", "ff"}, {"bin/readme.txt", "r"}})},
      {"rooted, drive, UNC and device names stay below the folder",
       buildZip({{.name = "/top.txt", .content = "1"},
                 {.name = "C:/x.txt", .content = "2"},
                 {.name = "C:y.txt", .content = "3"},
                 {.name = "//server/share/u.txt", .content = "4"},
                 {.name = R"(\\srv\sh\w.txt)", .content = "5"},
                 {.name = "//?/C:/d.txt", .content = "6"},
                 {.name = "//./e.txt", .content = "7"},
                 {.name = "///sub//./f.txt", .content = "8"}}),
       // Listed as written, so that the next update removes them.
       {"top.txt", "x.txt", "y.txt", "u.txt", "w.txt", "d.txt", "e.txt", "sub/f.txt"},
       "",
       outTree({{"top.txt", "1"},
                {"x.txt", "2"},
                {"y.txt", "3"},
                {"u.txt", "4"},
                {"w.txt", "5"},
                {"d.txt", "6"},
                {"e.txt", "7"},
                {"sub/f.txt", "8"}})},
      {"names with .. anywhere, empty names and names of nothing are skipped",
       buildZip({{.name = "../x.txt", .content = "x"},
                 {.name = R"(..\y.txt)", .content = "y"},
                 {.name = "a/../b", .content = "b"},
                 {.name = "a..b", .content = "ab"},
                 {.name = "..", .content = "dd"},
                 {.name = "", .content = "empty"},
                 {.name = ".", .content = "dot"},
                 {.name = "C:", .content = "drive"},
                 {.name = "//server/share", .content = "share"},
                 {.name = "ok.txt", .content = "ok"}}),
       {"ok.txt"},
       "",
       outTree({{"ok.txt", "ok"}})},
      {"directories by trailing slash or attributes are skipped; links become files",
       buildZip({{.name = "trailing/", .content = ""},
                 {.name = "dosdir", .madeBy = kMadeByDos, .externalAttributes = kDosDir},
                 {.name = "ntfsdir", .madeBy = kMadeByNtfs, .externalAttributes = kDosDir | 0x20},
                 {.name = "vfatdir", .madeBy = kMadeByVfat, .externalAttributes = kDosDir},
                 {.name = "unixdir", .madeBy = kMadeByUnix, .externalAttributes = unixMode(kUnixDir)},
                 {.name = "dosfile", .content = "d", .madeBy = kMadeByDos, .externalAttributes = 0x20},
                 // Each maker's attributes are read its own way only.
                 {.name = "unixfile",
                  .content = "u",
                  .madeBy = kMadeByUnix,
                  .externalAttributes = unixMode(kUnixFile) | kDosDir},
                 {.name = "ntfsfile", .content = "n", .madeBy = kMadeByNtfs, .externalAttributes = unixMode(kUnixDir)},
                 {.name = "bin/link",
                  .content = "../lib/target.so",
                  .madeBy = kMadeByUnix,
                  .externalAttributes = unixMode(kUnixSymlink)}}),
       {"dosfile", "unixfile", "ntfsfile", "bin/link"},
       "",
       outTree({{"dosfile", "d"}, {"unixfile", "u"}, {"ntfsfile", "n"}, {"bin/link", "../lib/target.so"}})},
      {"an archive of directories creates nothing",
       buildZip({{.name = "a/"},
                 {.name = "a/b/"},
                 {.name = "dosdir", .madeBy = kMadeByDos, .externalAttributes = kDosDir},
                 {.name = "unixdir", .madeBy = kMadeByUnix, .externalAttributes = unixMode(kUnixDir)}}),
       {},
       "",
       {}},
      {"an empty archive creates nothing", buildZip({}), {}, "", {}},
      {"a repeated name overwrites and is listed twice",
       buildZip({{.name = "d.txt", .content = "first, and longer"},
                 {.name = "sub/d.txt", .content = "other"},
                 {.name = "d.txt", .content = "second", .method = kDeflated}}),
       {"d.txt", "sub/d.txt", "d.txt"},
       "",
       outTree({{"d.txt", "second"}, {"sub/d.txt", "other"}})},
      {"UTF-8 names",
       buildZip({{.name = "папка/файл.txt", .content = "мир"}}),
       {"папка/файл.txt"},
       "",
       outTree({{"папка/файл.txt", "мир"}})},
      {"a wrong CRC ends the unpacking after its file is written",
       buildZip({{.name = "a.txt", .content = "A"},
                 {.name = "b.txt", .content = "bravo", .method = kDeflated, .badCrc = true},
                 {.name = "c.txt", .content = "C"}}),
       {},
       "read b.txt from archive: CRC error",
       outTree({{"a.txt", "A"}, {"b.txt", "bravo"}})},
      {"a wrong CRC of a stored entry",
       buildZip({{.name = "s/b.txt", .content = "bravo", .badCrc = true}, {.name = "c.txt", .content = "C"}}),
       {},
       "read s/b.txt from archive: CRC error",
       outTree({{"s/b.txt", "bravo"}})},
      {"an unknown method ends the unpacking before its file is created",
       buildZip({{.name = "a.txt", .content = "A"},
                 {.name = "z.bin", .content = "made-up data", .method = 97},
                 {.name = "c.txt", .content = "C"}}),
       {},
       "open z.bin in archive: Compression method not supported",
       outTree({{"a.txt", "A"}})},
      {"xz is not supported",
       buildZip({{.name = "x/z.bin", .content = "made-up data", .method = 95}}),
       {},
       "open x/z.bin in archive: Compression method not supported",
       {{"out/", ""}, {"out/x/", ""}}},
      {"not a zip",
       bytesOf("This is plain text, long enough to be searched for an end record."),
       {},
       "open archive: Not a zip archive",
       {}},
      {"no bytes at all", {}, {}, "open archive: Not a zip archive", {}},
      {"an archive cut short", Bytes(good.begin(), good.end() - 10), {}, "open archive: Not a zip archive", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto result = unpack(c.archive, dir.str("out"));
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.written);
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(treeOf(dir.path()), c.tree);
  }
}

// Whether bzip2 fails at opening or at reading depends on how libzip was
// built; either way the unpacking ends there.
TEST(Unpack, BadBzip2DataEndsTheUnpacking) {
  TempDir dir;
  auto result = unpack(buildZip({{.name = "a.txt", .content = "A"},
                                 {.name = "z.bin", .content = "BZh9 made-up data", .method = 12},
                                 {.name = "c.txt", .content = "C"}}),
                       dir.str("out"));
  if (result.error().starts_with("open ")) {
    EXPECT_EQ(result.error(), "open z.bin in archive: Compression method not supported");
    EXPECT_EQ(treeOf(dir.path()), outTree({{"a.txt", "A"}}));
  } else {
    EXPECT_EQ(result.error(), "read z.bin from archive: Compressed data invalid");
    EXPECT_EQ(treeOf(dir.path()), outTree({{"a.txt", "A"}, {"z.bin", ""}}));
  }
}

// An ordinary archive as a zip writer makes it: folder entries of its own,
// deflated and stored files.
Bytes writeWithLibzip(const std::vector<std::pair<std::string, std::string>>& files,
                      const std::vector<std::string>& folders) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  EXPECT_NE(buffer, nullptr);
  zip_source_keep(buffer);  // the archive's close must leave the bytes to us
  zip_t* archive = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  zip_error_fini(&error);
  for (const auto& folder : folders) EXPECT_GE(zip_dir_add(archive, folder.c_str(), ZIP_FL_ENC_UTF_8), 0);
  for (const auto& [name, content] : files) {
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(index, 0);
    EXPECT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                       content.size() > 100 ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0),
              0);
  }
  EXPECT_EQ(zip_close(archive), 0);

  zip_stat_t st;
  EXPECT_EQ(zip_source_stat(buffer, &st), 0);
  Bytes bytes(st.size);
  EXPECT_EQ(zip_source_open(buffer), 0);
  EXPECT_EQ(zip_source_read(buffer, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

TEST(Unpack, ReadsWhatAZipWriterMakes) {
  const std::string big = bigContent();
  Bytes archive = writeWithLibzip(
      {{"CSXS/manifest.xml", "<ExtensionManifest/>"}, {"bin/ffmpeg.exe", big}, {"index.html", "<html>"}},
      {"CSXS", "bin", "empty"});
  TempDir dir;
  auto result = unpack(archive, dir.str("out"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (std::vector<std::string>{"CSXS/manifest.xml", "bin/ffmpeg.exe", "index.html"}));
  EXPECT_EQ(
      treeOf(dir.path()),
      outTree({{"CSXS/manifest.xml", "<ExtensionManifest/>"}, {"bin/ffmpeg.exe", big}, {"index.html", "<html>"}}));
}

TEST(Unpack, UnpacksIntoAnExistingFolderAddingAndOverwriting) {
  TempDir dir;
  fs::create_directories(dir.path() / "out" / "bin");
  std::ofstream(dir.path() / "out" / "old.txt") << "stays";
  std::ofstream(dir.path() / "out" / "bin" / "ffmpeg.exe") << "an older and longer ffmpeg";
  auto result = unpack(buildZip({{.name = "bin/ffmpeg.exe", .content = "new"}}), dir.str("out"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, std::vector<std::string>{"bin/ffmpeg.exe"});
  EXPECT_EQ(treeOf(dir.path()), outTree({{"old.txt", "stays"}, {"bin/ffmpeg.exe", "new"}}));
}

TEST(Unpack, ReadOnlyDestinationFailsNamingIt) {
  TempDir dir;
  fs::create_directories(dir.path() / "out");
  const fs::path readOnly = dir.path() / "out" / "ro.txt";
  std::ofstream(readOnly) << "keep";
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string folder = dir.str("out");

  auto result = unpack(buildZip({{.name = "ro.txt", .content = "new"}, {.name = "later.txt", .content = "L"}}), folder);
  const std::string expected = "create " + joinPath({folder, "ro.txt"}, pathSeparator()) + ": ";
  EXPECT_EQ(result.error().substr(0, expected.size()), expected) << result.error();
  EXPECT_GT(result.error().size(), expected.size()) << "the system's reason is missing";
  EXPECT_EQ(treeOf(dir.path()), outTree({{"ro.txt", "keep"}}));
}

TEST(Unpack, ParentThatIsAFileFailsNamingTheFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "out" / "bin") << "a file";
  const std::string folder = dir.str("out");

  auto result =
      unpack(buildZip({{.name = "a.txt", .content = "A"}, {.name = "bin/x/ffmpeg.exe", .content = "F"}}), folder);
  const std::string expected = "create folder " + joinPath({folder, "bin", "x"}, pathSeparator()) + ": ";
  EXPECT_EQ(result.error().substr(0, expected.size()), expected) << result.error();
  EXPECT_GT(result.error().size(), expected.size()) << "the system's reason is missing";
  EXPECT_EQ(treeOf(dir.path()), outTree({{"a.txt", "A"}, {"bin", "a file"}}));
}

TEST(Unpack, DestinationThatIsAFolderFails) {
  TempDir dir;
  fs::create_directories(dir.path() / "out" / "a.txt");
  const std::string folder = dir.str("out");

  auto result = unpack(buildZip({{.name = "a.txt", .content = "A"}}), folder);
  const std::string expected = "create " + joinPath({folder, "a.txt"}, pathSeparator()) + ": ";
  EXPECT_EQ(result.error().substr(0, expected.size()), expected) << result.error();
  EXPECT_EQ(treeOf(dir.path()), (Tree{{"out/", ""}, {"out/a.txt/", ""}}));
}

// Archives that would write more than they show: each is refused before
// anything is written, or ends at the entry that lies.
TEST(Unpack, ArchivesBeyondTheLimitsAreRefused) {
  std::vector<ZipEntry> many;
  for (int i = 0; i <= kMaxEntries; ++i) many.push_back({.name = std::to_string(i)});
  const std::string big(100000, 'x');
  struct Case {
    const char* what;
    Bytes archive;
    std::string error;
    Tree tree;
  } cases[] = {
      {"more entries than allowed",
       buildZip(many, {.zip64End = true}),
       "open archive: 100001 entries, more than 100000",
       {}},
      {"declared sizes above 4 GiB in all",
       buildZip({{.name = "a", .content = "A", .declaredSize = 0xF0000000u},
                 {.name = "b", .content = "B", .declaredSize = 0x20000000u}}),
       "open archive: its files would take more than 4 GiB",
       {}},
      {"entries that share their data",
       buildZip({{.name = "a.txt", .content = big, .method = test::kDeflated}, {.name = "b.txt", .sharesDataWith = 0}}),
       "open archive: entries overlap",
       {}},
      {"data longer than declared",
       buildZip({{.name = "first.txt", .content = "1"},
                 {.name = "long.txt", .content = big, .method = test::kDeflated, .declaredSize = 10},
                 {.name = "after.txt", .content = "A"}}),
       "read long.txt from archive: Zip archive inconsistent",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto result = unpack(c.archive, dir.str("out"));
    EXPECT_EQ(result.error(), c.error);
    const Tree tree = treeOf(dir.path());
    if (std::string(c.what) == "data longer than declared") {
      // The lying entry's file holds no more than was declared.
      ASSERT_TRUE(tree.count("out/long.txt"));
      EXPECT_LE(tree.at("out/long.txt").size(), 10u);
      EXPECT_FALSE(tree.count("out/after.txt"));
    } else {
      EXPECT_EQ(tree, c.tree);
    }
  }
}

TEST(Unpack, WrittenKeyIsThePartKeyOfTheFilesOnDisk) {
  const std::string big = bigContent();
  const std::vector<std::string> both = {"bin/FFMPEG_LICENSE.txt", "bin/ffmpeg.exe"};
  struct KeyCase {
    const char* what;
    Bytes archive;
    std::vector<std::string> keyed;  // written, in byte order
    bool keyStands;                  // else the key must be ""
  };
  const KeyCase cases[] = {
      {"both, the program first and deflated, among other files",
       buildZip({{.name = "bin/ffmpeg.exe", .content = big, .method = kDeflated},
                 {.name = "a.txt", .content = "A"},
                 {.name = "bin/FFMPEG_LICENSE.txt", .content = "licence"}}),
       both, true},
      {"the program alone, under a name that is rewritten",
       buildZip({{.name = "/bin\\ffmpeg.exe", .content = big}}),
       {"bin/ffmpeg.exe"},
       true},
      {"neither", buildZip({{.name = "a.txt", .content = "A"}}), {}, true},
      {"a name written twice",
       buildZip({{.name = "bin/ffmpeg.exe", .content = "1"}, {.name = "bin/ffmpeg.exe", .content = "2"}}),
       {"bin/ffmpeg.exe", "bin/ffmpeg.exe"},
       false},
      {"another spelling of a name",
       buildZip({{.name = "bin/ffmpeg.exe", .content = "1"}, {.name = "BIN/FFmpeg.exe", .content = "2"}}),
       {"bin/ffmpeg.exe"},
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WrittenKey key{.names = both};
    auto result = unpack(c.archive, dir.str("out"), &key);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
    EXPECT_EQ(key.written, c.keyed) << c.what;
    if (!c.keyStands) {
      EXPECT_EQ(key.key, "") << c.what;
      continue;
    }
    auto onDisk = c.keyed;
    EXPECT_EQ(key.key, partKey(dir.str("out"), onDisk)) << c.what;
    EXPECT_EQ(key.key.size(), 64u) << c.what;
    // The keyed files are written last: the list ends with them.
    ASSERT_GE(result->size(), c.keyed.size());
    EXPECT_TRUE(std::equal(c.keyed.begin(), c.keyed.end(), result->end() - c.keyed.size())) << c.what;
  }
}

TEST(Unpack, RewrittenNamesAreTheOnesWrittenElsewhereOrSkipped) {
  auto names = rewrittenNames(buildZip({{.name = "ok/a.txt"},
                                        {.name = "dir/", .content = ""},
                                        {.name = "/rooted.txt"},
                                        {.name = R"(back\slash.txt)"},
                                        {.name = "a//b.txt"},
                                        {.name = "./dot.txt"},
                                        {.name = "x/../y.txt"},
                                        {.name = "C:/drive.txt"}}));
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"/rooted.txt", R"(back\slash.txt)", "a//b.txt", "./dot.txt", "x/../y.txt",
                                              "C:/drive.txt"}));
  EXPECT_FALSE(rewrittenNames(bytesOf("not a zip")).ok());
}

#ifndef _WIN32
// Restores the process's umask when the test ends.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(Unpack, PosixModesAre0755ForFoldersAnd0666ForFiles) {
  ScopedUmask mask(0);
  TempDir dir;
  auto result = unpack(buildZip({{.name = "a/b/c.txt", .content = "c"}}), dir.str("out"));
  ASSERT_TRUE(result.ok()) << result.error();
  for (const char* folder : {"out", "out/a", "out/a/b"}) {
    EXPECT_EQ(fs::status(dir.path() / folder).permissions(), static_cast<fs::perms>(0755)) << folder;
  }
  EXPECT_EQ(fs::status(dir.path() / "out/a/b/c.txt").permissions(), static_cast<fs::perms>(0666));
}
#endif

}  // namespace

}  // namespace tarvik
