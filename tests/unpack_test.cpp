/*
 * Builds zip archives in memory, many of them deliberately odd or damaged, and checks what
 * unpacking them returns and what it leaves on disk. Most tests take the same path: a test builder
 * makes the bytes, they are unpacked into "out" inside a fresh temporary folder, and the returned
 * list or error text is compared along with a map of the folder's contents. Error texts are
 * matched exactly except where the system supplies the reason; there the prefix is matched. The
 * tests share no files, so they can run in any order. A smaller group checks the name rules on
 * plain lists of names, with no disk involved.
 */
#include "unpack.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include "twin_archive.h"
#include "zip_builder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using namespace test;

// Binary mode keeps Windows from translating line ends, so the bytes compared are those on disk. A
// file that cannot be opened gives "", the same as an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Everything below `root`, "/" separated: a folder as "name/" -> "", a file as
// "name" -> its content.
using Tree = std::map<std::string, std::string>;

// The root itself is not listed, so a test sees "out/" in the map exactly when unpacking created
// that folder. A root that does not exist makes the iterator throw. File contents are read through
// links, so a link with no target would show up as an empty file instead of as the text it was
// stored with.
Tree treeOf(const fs::path& root) {
  Tree tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    // The generic form uses "/" on Windows too. It returns a string of char8_t, which does not
    // convert to std::string, hence the copy by iterators on the next line.
    auto rel = item.path().lexically_relative(root).generic_u8string();
    std::string name(rel.begin(), rel.end());
    // The trailing "/" keeps a folder apart from an empty file of the same name, as both map to
    // "".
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
  // An empty list gives an empty tree, without even "out/", which is what an archive that writes
  // nothing has to leave. When a name is given twice the later content wins.
  Tree tree;
  for (const auto& [name, content] : files) {
    std::string path = "out/" + name;
    tree[path] = content;
    // Adds one folder for each "/" in the path. For "out/bin/x.txt" the slashes are at 3 and 7,
    // which gives "out/" and "out/bin/". Folders shared by several files land on the same key.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      tree[path.substr(0, slash + 1)] = "";
    }
  }
  return tree;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The two ways in: unpack from memory, or unpackFile from a copy of the
// archive in a file of its own. An error opening the file must name it; it
// is then given as unpack gives it, so that one table serves both.
Result<std::vector<std::string>> unpackVia(bool fromFile, const Bytes& archive, const std::string& folder) {
  // Nothing is rewritten on this way: the tables hold the errors in the form unpack gives them.
  if (!fromFile) return unpack(archive, folder);
  // The archive's copy lives in a temporary folder of its own, not in the test's, since the test
  // compares its whole folder and would find the archive there. The folder lasts until this
  // function returns, so the file is in place for the whole of unpackFile.
  TempDir held;
  const std::string path = held.str("archive.zip");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // unpackFile opens the file.
  std::ofstream(held.path() / "archive.zip", std::ios::binary)
      .write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  auto result = unpackFile(path, folder);
  // Errors about single entries do not carry the archive's path and go back untouched, as does
  // success.
  if (result.ok() || !result.error().starts_with("open archive")) return result;
  const std::string named = "open archive " + path + ":";
  EXPECT_TRUE(result.error().starts_with(named)) << result.error();
  // Cuts the path out: "open archive /tmp/q/archive.zip: Not a zip archive" becomes "open archive:
  // Not a zip archive". The expectation above does not stop the function when it fails, so the min
  // keeps substr from throwing on an error shorter than the prefix.
  return Error{"open archive:" + result.error().substr(std::min(named.size(), result.error().size()))};
}

// Content that spans several copy chunks and does not compress to nothing.
std::string bigContent() {
  // 614407 bytes. The size is odd, so no copy chunk of an even size divides it and the last chunk
  // is a partial one.
  std::string s(600 * 1024 + 7, '\0');
  // The fixed seed gives the same bytes on every call, so tests can build the content anew and
  // still compare it.
  std::uint32_t x = 12345;
  for (char& c : s) {
    // The unsigned 32-bit arithmetic wraps, which is well defined and is how this kind of
    // generator works.
    x = x * 1103515245 + 12345;
    // Takes bits 16 to 19, because the lowest bits of such a generator repeat after a few steps.
    // The result is one of 16 letters, "a" to "p": about 4 bits of information in 8, so deflate
    // can save roughly half and no more.
    c = static_cast<char>('a' + (x >> 16) % 16);
  }
  return s;
}

// One archive and what must come of it. `written` is compared on success alone, but `tree` is
// compared either way: files written before a failing entry stay on disk, and the rows say so.
struct Case {
  const char* what;
  Bytes archive;
  std::vector<std::string> written;  // the returned list, when no error is expected
  std::string error;                 // the exact error, or "" for success
  Tree tree;                         // the temporary folder afterwards
};

// Runs every row twice, from memory and from a file, and expects the same outcome. The failing
// rows also pin the order of the steps for an entry: its folders are made first, then the entry is
// opened, then its file is created and filled. That is why the xz row leaves "out/x/" without a
// file in it.
TEST(Unpack, ArchivesUnpackBelowTheFolder) {
  const std::string big = bigContent();
  // Serves the row of the archive cut short: a zip is found by the end record in its last 22
  // bytes, so dropping 10 bytes makes it unrecognizable even though the entries are whole.
  const Bytes good = buildZip({{.name = "a.txt", .content = "A"}, {.name = "b.txt", .content = "B"}});
  // A CRC covers the whole entry, so a wrong one shows after the last byte has been written;
  // "bravo" is therefore expected on disk although the call fails. In both CRC rows "c.txt" is
  // absent, because the first error ends the unpacking. The link row expects the link's target as
  // the file's text: a real link would point to nothing and read as "".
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
  for (const bool fromFile : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (fromFile ? ", from a file" : ", from memory"));
      // A new folder for each run, so nothing a previous row wrote can satisfy or spoil the next
      // one.
      TempDir dir;
      auto result = unpackVia(fromFile, c.archive, dir.str("out"));
      if (c.error.empty()) {
        // Stops the test before the next line reads the list out of a result that holds an error.
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, c.written);
      } else {
        EXPECT_EQ(result.error(), c.error);
      }
      // Compares the whole temporary folder, not "out" alone, so a file that escaped upwards into
      // it would be noticed.
      EXPECT_EQ(treeOf(dir.path()), c.tree);
    }
  }
}

// The archive is opened before the destination is touched, so a wrong path must not leave an empty
// "out" behind.
TEST(Unpack, AMissingArchiveFileIsAnErrorNamingIt) {
  TempDir dir;
  const std::string path = dir.str("missing.zip");
  auto result = unpackFile(path, dir.str("out"));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("open archive " + path + ": ")) << result.error();
  // The system's own text for a missing file is looked for anywhere after the path, without fixing
  // what else the message says.
  EXPECT_NE(result.error().find(std::strerror(ENOENT)), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// Whether bzip2 fails at opening or at reading depends on how libzip was
// built; either way the unpacking ends there.
TEST(Unpack, BadBzip2DataEndsTheUnpacking) {
  // Method 12 is bzip2 in the zip format. The entry sits between two good ones, so the tree shows
  // both that the first is kept and that the third is not reached.
  TempDir dir;
  auto result = unpack(buildZip({{.name = "a.txt", .content = "A"},
                                 {.name = "z.bin", .content = "BZh9 made-up data", .method = 12},
                                 {.name = "c.txt", .content = "C"}}),
                       dir.str("out"));
  if (result.error().starts_with("open ")) {
    EXPECT_EQ(result.error(), "open z.bin in archive: Compression method not supported");
    // Refused at opening, which comes before the file is created, so there is no "z.bin".
    EXPECT_EQ(treeOf(dir.path()), outTree({{"a.txt", "A"}}));
  } else {
    EXPECT_EQ(result.error(), "read z.bin from archive: Compressed data invalid");
    // Refused at the first read, when the file already exists and nothing has been written to it,
    // so it is there and empty.
    EXPECT_EQ(treeOf(dir.path()), outTree({{"a.txt", "A"}, {"z.bin", ""}}));
  }
}

// An ordinary archive as a zip writer makes it: folder entries of its own,
// deflated and stored files.
Bytes writeWithLibzip(const std::vector<std::pair<std::string, std::string>>& files,
                      const std::vector<std::string>& folders) {
  // The entries get their names flagged as UTF-8, so that no guess at an encoding is needed.
  // Folders are added first and get entries of their own, with a "/" that libzip puts at the end.
  return test::writtenByLibzip([&](zip_t* archive) {
    for (const auto& folder : folders) EXPECT_GE(zip_dir_add(archive, folder.c_str(), ZIP_FL_ENC_UTF_8), 0);
    for (const auto& [name, content] : files) {
      // The 0 means libzip neither copies nor frees the buffer. It reads the content when the
      // archive is closed, so `files` has to stay alive and unchanged until then; it does, as the
      // caller holds it for the whole call.
      zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
      // On success the archive owns the source, and it must not be freed here.
      zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
      EXPECT_GE(index, 0);
      // With a limit of 100 bytes the short texts are stored and the large content is deflated, so
      // one archive covers both methods.
      EXPECT_EQ(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                         content.size() > 100 ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0),
                0);
    }
  });
}

// The folder entries must not be in the returned list, and "empty", which holds no file, must not
// be created. The folders "CSXS" and "bin" appear on disk because files lie in them.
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

// Unpacking neither clears the folder nor appends. "old.txt" is in no entry and has to survive.
TEST(Unpack, UnpacksIntoAnExistingFolderAddingAndOverwriting) {
  TempDir dir;
  fs::create_directories(dir.path() / "out" / "bin");
  std::ofstream(dir.path() / "out" / "old.txt") << "stays";
  // Longer than the new content on purpose: if the file were opened without being truncated, "new"
  // would be followed by the rest of the old text.
  std::ofstream(dir.path() / "out" / "bin" / "ffmpeg.exe") << "an older and longer ffmpeg";
  auto result = unpack(buildZip({{.name = "bin/ffmpeg.exe", .content = "new"}}), dir.str("out"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, std::vector<std::string>{"bin/ffmpeg.exe"});
  EXPECT_EQ(treeOf(dir.path()), outTree({{"old.txt", "stays"}, {"bin/ffmpeg.exe", "new"}}));
}

// Relies on permission bits binding the process; on POSIX they do not bind root, who can open the
// file for writing all the same.
TEST(Unpack, ReadOnlyDestinationFailsNamingIt) {
  TempDir dir;
  fs::create_directories(dir.path() / "out");
  const fs::path readOnly = dir.path() / "out" / "ro.txt";
  std::ofstream(readOnly) << "keep";
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string folder = dir.str("out");

  auto result = unpack(buildZip({{.name = "ro.txt", .content = "new"}, {.name = "later.txt", .content = "L"}}), folder);
  const std::string expected = "create " + joinPath({folder, "ro.txt"}, pathSeparator()) + ": ";
  // What follows the prefix is the system's wording and differs between platforms, so the prefix
  // is compared and the next check asks merely that something follows it.
  EXPECT_EQ(result.error().substr(0, expected.size()), expected) << result.error();
  EXPECT_GT(result.error().size(), expected.size()) << "the system's reason is missing";
  // The old content is intact and "later.txt" is missing: the failure came before the file was
  // truncated and ended the unpacking.
  EXPECT_EQ(treeOf(dir.path()), outTree({{"ro.txt", "keep"}}));
}

// The file "bin" stands where a folder is needed. The error names the folder being made,
// "out/bin/x", and not the file in its way. "a.txt" comes earlier in the archive and stays.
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
  // Spelled out by hand because outTree derives folders from files and cannot describe a folder
  // with nothing in it.
  EXPECT_EQ(treeOf(dir.path()), (Tree{{"out/", ""}, {"out/a.txt/", ""}}));
}

// Archives that would write more than they show: each is refused before
// anything is written, or ends at the entry that lies.
// `stream` (one block, LZMA2 alone) as if encoded with a dictionary of 64
// MiB: its block header's LZMA2 property says so, and its CRC-32 is made
// again. A decoder takes the dictionary at its word.
std::string withLargeDictionary(std::string stream) {
  // Offsets are taken without checking the length, so `stream` must be a complete xz stream; an
  // empty string would be read past its end.
  constexpr std::size_t kBlock = 12;  // the stream header's length
  // The first byte of a block header stores its size in units of four, less one: 2 stands for (2 +
  // 1) * 4 = 12 bytes. The cast matters where char is signed, as a byte above 127 would turn
  // negative.
  const std::size_t headerSize = (static_cast<unsigned char>(stream[kBlock]) + 1) * 4;
  // Size, flags, filter id 0x21, properties' size 1, the dictionary byte.
  EXPECT_EQ(stream[kBlock + 2], 0x21);
  stream[kBlock + 4] = 28;  // 2 << (28 / 2 + 11): 64 MiB
  // The CRC-32 covers the header without its own last 4 bytes. Left as it was, it would no longer
  // match the changed byte, and a decoder would report damage before it came to judge the
  // dictionary's size.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(stream.data() + kBlock), headerSize - 4);
  // Written with the low byte first, as the xz format stores it. In a header of 12 bytes the CRC
  // fills offsets 20 to 23 of the stream.
  for (int i = 0; i < 4; ++i) stream[kBlock + headerSize - 4 + i] = static_cast<char>(crc >> (8 * i));
  return stream;
}

// A twin's entries are decoded here, not by libzip: each must come to its
// declared size and CRC-32 exactly, or the unpacking ends as it does for a
// damaged zip entry.
TEST(Unpack, TwinEntriesDecodeToTheirDeclaredFilesOrAreRefused) {
  const std::string big = bigContent();
  // A sound stream of five letters, from which the damaged rows are made. The second argument
  // chooses the x86 filter, false meaning LZMA2 alone.
  const std::string stream = xzStream("right", false).valueOr("");
  struct TwinCase {
    const char* what;
    ZipEntry entry;     // named "a.txt", after "first.txt" (stored)
    std::string error;  // "" when a.txt is written
  };
  // Without `xzData` the builder encodes `content` itself; with it, the entry declares the size
  // and CRC-32 of `content` but carries other data. "right" and "wrong" are both five letters, so
  // the size agrees and the CRC alone tells them apart. The stream cut by 9 bytes still has its
  // five letters, because the cut falls in the 12-byte footer: having enough content is not
  // enough, the stream has to end properly.
  const TwinCase cases[] = {
      {"an entry in LZMA2 alone", {.content = big, .method = kXz}, ""},
      {"an entry behind the x86 filter",
       {.content = big, .method = kXz, .xzData = xzStream(big, true).valueOr("")},
       ""},
      {"an empty file", {.content = "", .method = kXz}, ""},
      {"decodes to more than declared",
       {.content = big, .method = kXz, .declaredSize = 1000},
       "read a.txt from archive: Zip archive inconsistent"},
      {"decodes to less than declared",
       {.content = "right", .method = kXz, .xzData = xzStream("righ", false).valueOr("")},
       "read a.txt from archive: Zip archive inconsistent"},
      {"decodes to other bytes of the declared size",
       {.content = "wrong", .method = kXz, .xzData = stream},
       "read a.txt from archive: CRC error"},
      {"a CRC-32 that is not its content's",
       {.content = big, .method = kXz, .badCrc = true},
       "read a.txt from archive: CRC error"},
      {"bytes after the stream",
       {.content = "right", .method = kXz, .xzData = stream + "x"},
       "read a.txt from archive: Zip archive inconsistent"},
      {"a stream cut short",
       {.content = "right", .method = kXz, .xzData = stream.substr(0, stream.size() - 9)},
       "read a.txt from archive: Premature end of file"},
      {"no xz stream at all",
       {.content = "right", .method = kXz, .xzData = "PK-not-xz-data"},
       "read a.txt from archive: its data is no xz stream"},
      {"a dictionary beyond the decoder's memory bound",
       {.content = "right", .method = kXz, .xzData = withLargeDictionary(stream)},
       "read a.txt from archive: its xz data needs more than 40 MiB to decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, as the table is const. The name is set here once, since every row expects its entry
    // to be "a.txt".
    ZipEntry entry = c.entry;
    entry.name = "a.txt";
    const Bytes twin = buildZip({{.name = "first.txt", .content = "1"}, entry});
    TempDir dir;
    // No key is wanted, hence nullptr. The kind has to be given, as xz entries are refused without
    // it.
    auto result = unpack(twin, dir.str("out"), nullptr, ArchiveKind::Twin);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, (std::vector<std::string>{"first.txt", "a.txt"}));
      EXPECT_EQ(treeOf(dir.path()), outTree({{"first.txt", "1"}, {"a.txt", entry.content}}));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A twin of many xz entries is written on several threads: the same files, the
// same list and key as one thread writes, a name written twice keeps its
// last content, and of several damaged entries the earliest is the one told,
// though the larger later one is taken first. A file that a later entry needs
// as a folder fails that entry, as in order.
TEST(Unpack, ATwinOfManyEntriesIsWrittenAsOneThreadWouldWriteIt) {
  const std::string big = bigContent();
  std::vector<ZipEntry> entries;
  std::vector<std::string> listed;
  Tree expected;
  // Sizes grow from 20000 letters to 108000 and offsets from 0 to 11000, well within `big`, so
  // substr never returns a shorter piece. The number at the end makes the contents differ further.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "js/f" + std::to_string(100 + i) + ".js";
    const std::string content =
        big.substr(static_cast<std::size_t>(i) * 1000, 20000 + static_cast<std::size_t>(i) * 8000) + std::to_string(i);
    entries.push_back({.name = name, .content = content, .method = kXz});
    listed.push_back(name);
    expected[name] = content;
  }
  entries.push_back({.name = "twice.txt", .content = "first", .method = kXz});
  const std::string program = "MZ" + big.substr(0, 40000);
  entries.push_back({.name = "bin/ffmpeg.exe", .content = program, .method = kXz});
  entries.push_back({.name = "stored.txt", .content = "s"});
  entries.push_back({.name = "twice.txt", .content = "second", .method = kXz});
  // Differs from the archive's order: "bin/ffmpeg.exe" is the keyed file and those are written
  // last, so it moves behind "stored.txt" and the second "twice.txt". A name written twice is
  // listed twice.
  for (const char* name : {"twice.txt", "stored.txt", "twice.txt", "bin/ffmpeg.exe"}) listed.emplace_back(name);
  expected["twice.txt"] = "second";
  expected["stored.txt"] = "s";
  expected["bin/ffmpeg.exe"] = program;
  const Bytes twin = buildZip(entries);
  // Copied before the CRCs are spoiled below. Taken later, this archive would fail at "js/f103.js"
  // and the clash would not be reached.
  std::vector<ZipEntry> clashing = entries;
  // Needs "js/f105.js" as a folder while entry 5 writes it as a file. At 90000 bytes it is larger
  // than that entry's 60001, so taking entries by size alone would put it first, and the folder
  // would then stand in the file's way.
  clashing.push_back({.name = "js/f105.js/part", .content = big.substr(0, 90000), .method = kXz});
  const Bytes clash = buildZip(clashing);
  // Entry 3 has 44001 bytes and entry 8 has 84001. The larger one can be decoded first and fail
  // first, yet the error has to be the one of entry 3.
  entries[3].badCrc = true;
  entries[8].badCrc = true;
  const Bytes damaged = buildZip(entries);
  // Threads may interleave differently each time, so three rounds give a wrong order more chances
  // to show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    WrittenKey key{.names = {"bin/ffmpeg.exe"}};
    auto result = unpack(twin, dir.str("out"), &key, ArchiveKind::Twin);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, listed);
    Tree want;
    // outTree takes a braced list, not a map, so the tree is gathered from one small tree per
    // file. merge skips keys that are already present, which is right for the shared folders
    // "out/" and "out/js/".
    for (const auto& [name, content] : expected) want.merge(outTree({{name, content}}));
    EXPECT_EQ(treeOf(dir.path()), want);
    std::vector<std::string> keyed{"bin/ffmpeg.exe"};
    // The key made during the writing must equal the one computed afterwards from the folder and
    // the names, whichever thread wrote the file.
    EXPECT_EQ(key.key, partKey(dir.str("out"), keyed));

    TempDir other;
    auto refused = unpack(damaged, other.str("out"), nullptr, ArchiveKind::Twin);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "read js/f103.js from archive: CRC error");

    // A file that another entry needs as a folder is written in order.
    TempDir third;
    auto clashed = unpack(clash, third.str("out"), nullptr, ArchiveKind::Twin);
    ASSERT_FALSE(clashed.ok());
    const std::string refusal =
        "create folder " + joinPath({third.str("out"), "js", "f105.js"}, pathSeparator()) + ": ";
    // The refusal names the folder that could not be made, which shows that "js/f105.js" was
    // already there as a file.
    EXPECT_EQ(clashed.error().substr(0, refusal.size()), refusal) << clashed.error();
  }
}

// xz entries are read only where a twin is expected: a component's zip stays
// what every installer, of before the twins too, can unpack.
TEST(Unpack, XzEntriesOfAPlainArchiveAreRefused) {
  // The entry holds a real xz stream, unlike the made-up data of the earlier xz row, so the
  // refusal comes from the kind of archive and not from the data.
  TempDir dir;
  auto result = unpack(buildZip({{.name = "a.txt", .content = "A", .method = kXz}}), dir.str("out"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "open a.txt in archive: Compression method not supported");
}

// The twin is checked as a zip is before anything is written: its names and
// its layout.
TEST(Unpack, TwinsMeetTheChecksOfZips) {
  const struct {
    const char* what;
    Bytes twin;
    std::string error;
  } cases[] = {
      {"a name Windows cannot hold", buildZip({{.name = "a|b", .content = "A", .method = kXz}}),
       R"(archive entry "a|b": Windows allows no "|" in a name)"},
      {"entries sharing their data",
       buildZip({{.name = "a", .content = "A", .method = kXz}, {.name = "b", .sharesDataWith = 0}}),
       "open archive: entries overlap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto result = unpack(c.twin, dir.str("out"), nullptr, ArchiveKind::Twin);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // The folder itself must be missing: the checks come before the first thing is created.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
}

// Limits on what an archive declares are checked before anything is written. A size that is untrue
// cannot be seen in advance and is caught while the entry is read, so that row alone leaves files
// behind.
TEST(Unpack, ArchivesBeyondTheLimitsAreRefused) {
  std::vector<ZipEntry> many;
  // The <= gives one entry more than the limit, 100001. The classic end record counts entries in
  // 16 bits, at most 65535, so this archive is built with the zip64 one.
  for (int i = 0; i <= kMaxEntries; ++i) many.push_back({.name = std::to_string(i)});
  const std::string big(100000, 'x');
  // In the second row 3.75 GiB and 0.5 GiB are each below the limit and fit a 32-bit field, but
  // together make 4.25 GiB. Added up in 32 bits, 0xF0000000 + 0x20000000 would wrap to 0x10000000,
  // a mere 256 MiB, and pass; the sum needs a wider type.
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
    for (const bool fromFile : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fromFile ? ", from a file" : ", from memory"));
      TempDir dir;
      auto result = unpackVia(fromFile, c.archive, dir.str("out"));
      EXPECT_EQ(result.error(), c.error);
      const Tree tree = treeOf(dir.path());
      // How many bytes are written before the untrue size is noticed is left open, so this row
      // checks bounds and its own `tree` is not used.
      if (std::string(c.what) == "data longer than declared") {
        // The lying entry's file holds no more than was declared.
        ASSERT_TRUE(tree.count("out/long.txt"));
        // The entry declares 10 bytes and holds 100000. Whatever was written may not go beyond the
        // declaration.
        EXPECT_LE(tree.at("out/long.txt").size(), 10u);
        EXPECT_FALSE(tree.count("out/after.txt"));
      } else {
        EXPECT_EQ(tree, c.tree);
      }
    }
  }
}

// unpack computes the key while it writes, and it has to equal what partKey makes of the finished
// files. Where that cannot be promised, the key must be left empty.
TEST(Unpack, WrittenKeyIsThePartKeyOfTheFilesOnDisk) {
  const std::string big = bigContent();
  // In byte order, in which capitals come before small letters: "bin/F" sorts before "bin/f".
  const std::vector<std::string> both = {"bin/FFMPEG_LICENSE.txt", "bin/ffmpeg.exe"};
  // `keyed` is compared with the names recorded as written even when no key is expected; the row
  // with a name written twice has it there twice.
  struct KeyCase {
    const char* what;
    Bytes archive;
    std::vector<std::string> keyed;  // written, in byte order
    bool keyStands;                  // else the key must be ""
  };
  // The first row has the program ahead of the licence in the archive, while the writing must
  // follow byte order. In the second, "/bin\ffmpeg.exe" is matched after its rewriting to
  // "bin/ffmpeg.exe". The last row's spelling is not one of the wanted names, yet Windows would
  // take it for the same file, so no key may be given.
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
      // (Two spellings in one archive are refused before anything is written.)
      {"another spelling of a name", buildZip({{.name = "BIN/FFmpeg.exe", .content = "2"}}), {}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WrittenKey key{.names = both};
    auto result = unpack(c.archive, dir.str("out"), &key);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error();
    EXPECT_EQ(key.written, c.keyed) << c.what;
    if (!c.keyStands) {
      // The unpacking itself succeeded here; an empty key says that there is none to rely on.
      EXPECT_EQ(key.key, "") << c.what;
      continue;
    }
    auto onDisk = c.keyed;
    EXPECT_EQ(key.key, partKey(dir.str("out"), onDisk)) << c.what;
    // Holds for the row without keyed files too: a key over no files is a full key, not "".
    EXPECT_EQ(key.key.size(), 64u) << c.what;
    // The keyed files are written last: the list ends with them.
    ASSERT_GE(result->size(), c.keyed.size());
    // The check above ensures that stepping back from the end stays within the list. With no keyed
    // files both ranges are empty and equal.
    EXPECT_TRUE(std::equal(c.keyed.begin(), c.keyed.end(), result->end() - c.keyed.size())) << c.what;
  }
}

// Lists the names, as the archive spells them, that would not be written as they stand. Plain
// names and folder entries are left out, and names that merely use backslashes are told through
// the flag instead.
TEST(Unpack, RewrittenNamesAreTheOnesWrittenElsewhereOrSkipped) {
  bool backslashes = false;
  auto names = rewrittenNames(buildZip({{.name = "ok/a.txt"},
                                        {.name = "dir/", .content = ""},
                                        {.name = "/rooted.txt"},
                                        {.name = R"(back\slash.txt)"},
                                        {.name = R"(\back\rooted.txt)"},
                                        {.name = "a//b.txt"},
                                        {.name = "./dot.txt"},
                                        {.name = "x/../y.txt"},
                                        {.name = "C:/drive.txt"}}),
                              &backslashes);
  ASSERT_TRUE(names.ok()) << names.error();
  // "\" alone is how Windows' zipper separates folders: written as "/" would be.
  EXPECT_EQ(*names, (std::vector<std::string>{"/rooted.txt", R"(\back\rooted.txt)", "a//b.txt", "./dot.txt",
                                              "x/../y.txt", "C:/drive.txt"}));
  EXPECT_TRUE(backslashes);
  // The flag is still true from the call before, so this also checks that the function sets it to
  // false and does not just leave it alone.
  ASSERT_TRUE(rewrittenNames(buildZip({{.name = "ok/a.txt"}, {.name = "/rooted.txt"}}), &backslashes).ok());
  EXPECT_FALSE(backslashes);
  EXPECT_FALSE(rewrittenNames(bytesOf("not a zip")).ok());
}

// Elements of `size` letters joined by "/" until the name is `length` long.
std::string nameOfLength(std::size_t length, std::size_t size) {
  // For a length of 450 and a size of 200 the elements have 200, 200 and 48 letters, with two
  // slashes between them. `size` must be above 0, or the first element would stay empty and the
  // loop would not end. A length one above a full element, such as 201, would end in "/"; the
  // lengths used here do not.
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) name += '/';
    name += std::string(std::min(size, length - name.size()), 'n');
  }
  return name;
}

// The names are checked as one list, since a clash in letter case takes two of them. The first
// group has to be accepted, including near misses of device names such as "com10.txt" and
// "lpt0.txt".
TEST(EntryNames, WindowsHoldsTheseAsTheyAreAndNoOthers) {
  const std::string kazakh = "\u049A\u0430\u0437\u0430\u049B";  // Қазақ
  std::string cyrillic255;
  // Each of these letters takes two bytes in UTF-8 and one unit in UTF-16, so a limit counted in
  // bytes would wrongly refuse the name.
  for (std::size_t i = 0; i < kMaxElementLength; ++i) cyrillic255 += "\u0434";
  // A device name counts by what stands before the first dot, in either letter case and with
  // spaces before the dot ignored: "Com1.tar.gz", "PRN .log". Long names are quoted by their first
  // 80 characters, so "a/" is followed by 78 letters. The long paths use elements of 200 letters,
  // below the element limit, so the total length alone decides. A clash need not be between
  // neighbours, and of two clashing pairs the first is told.
  const struct {
    std::vector<std::string> names;
    std::string error;  // "" when held
  } cases[] = {
      {{"CSXS/manifest.xml", "js/main.js", ".hidden", "a b/c d.txt", "v1.2.3/x.tar.gz"}, ""},
      {{"console.txt", "nullable/auxiliary", "com10.txt", "lpt0.txt", "com.txt", "COM1x.txt", "conin"}, ""},
      {{"\u043F\u0430\u043F\u043A\u0430/\u0444\u0430\u0439\u043B.txt", kazakh + ".txt"}, ""},
      {{"d.txt", "sub/d.txt", "d.txt"}, ""},  // the same spelling twice is one name
      {{"a/x.txt", "A/y.txt"}, ""},           // one folder on Windows, two files
      // Counted in UTF-16 units, as Windows counts: 255 Cyrillic letters take 510 bytes.
      {{std::string(kMaxElementLength, 'e'), cyrillic255}, ""},
      {{nameOfLength(kMaxNameLength, 200)}, ""},

      {{"ok.txt", "a<b.txt"}, R"(archive entry "a<b.txt": Windows allows no "<" in a name)"},
      {{"a>b"}, R"(archive entry "a>b": Windows allows no ">" in a name)"},
      {{"say \"hi\".txt"}, R"(archive entry "say "hi".txt": Windows allows no """ in a name)"},
      {{"a|b"}, R"(archive entry "a|b": Windows allows no "|" in a name)"},
      {{"why?/x"}, R"(archive entry "why?/x": Windows allows no "?" in a name)"},
      {{"lib/*.dll"}, R"(archive entry "lib/*.dll": Windows allows no "*" in a name)"},
      {{"readme.txt:secret"}, R"(archive entry "readme.txt:secret": ":" names a hidden data stream on Windows)"},
      {{"tab\there"}, R"(archive entry "tab\x09here": Windows allows no control character (\x09) in a name)"},
      {{std::string("nul\0byte", 8)},
       R"(archive entry "nul\x00byte": Windows allows no control character (\x00) in a name)"},
      {{"x\x1F"}, R"(archive entry "x\x1F": Windows allows no control character (\x1F) in a name)"},
      {{"docs./a.txt"}, R"(archive entry "docs./a.txt": Windows drops the dot at the end of "docs.")"},
      {{"a.txt "}, R"(archive entry "a.txt ": Windows drops the space at the end of "a.txt ")"},
      {{"dir /x"}, R"(archive entry "dir /x": Windows drops the space at the end of "dir ")"},
      {{"nul.txt"}, R"(archive entry "nul.txt": "nul.txt" names a device on Windows)"},
      {{"Com1.tar.gz"}, R"(archive entry "Com1.tar.gz": "Com1.tar.gz" names a device on Windows)"},
      {{"lib/CON"}, R"(archive entry "lib/CON": "CON" names a device on Windows)"},
      {{"aux/x"}, R"(archive entry "aux/x": "aux" names a device on Windows)"},
      {{"PRN .log"}, R"(archive entry "PRN .log": "PRN .log" names a device on Windows)"},
      {{"lpt9"}, R"(archive entry "lpt9": "lpt9" names a device on Windows)"},
      {{"COM\u00B9.txt"}, "archive entry \"COM\u00B9.txt\": \"COM\u00B9.txt\" names a device on Windows"},
      {{"lpt\u00B2"}, "archive entry \"lpt\u00B2\": \"lpt\u00B2\" names a device on Windows"},
      {{"Lpt\u00B3.x"}, "archive entry \"Lpt\u00B3.x\": \"Lpt\u00B3.x\" names a device on Windows"},
      {{"a/" + std::string(kMaxElementLength + 1, 'e')},
       "archive entry \"a/" + std::string(78, 'e') + "...\": an element of 256 characters; Windows holds at most 255"},
      {{nameOfLength(kMaxNameLength + 1, 200)},
       "archive entry \"" + nameOfLength(80, 200) + "...\": a path of 32001 characters; Windows holds at most 32000"},
      {{"Readme.TXT", "x", "readme.txt"},
       R"(archive entries "Readme.TXT" and "readme.txt": one file on Windows, the names differ only in letter case)"},
      {{"A/b.txt", "a/B.txt"},
       R"(archive entries "A/b.txt" and "a/B.txt": one file on Windows, the names differ only in letter case)"},
      {{"\u00C9T\u00C9", "\u00E9t\u00E9"},
       "archive entries \"\u00C9T\u00C9\" and \"\u00E9t\u00E9\": one file on Windows, the names differ only in letter "
       "case"},
      {{"\u011E", "\u011F"},
       "archive entries \"\u011E\" and \"\u011F\": one file on Windows, the names differ only in letter case"},
      {{"\u03A3\u039F\u03A6\u039F\u03A3", "\u03C3\u03BF\u03C6\u03BF\u03C2"},
       "archive entries \"\u03A3\u039F\u03A6\u039F\u03A3\" and \"\u03C3\u03BF\u03C6\u03BF\u03C2\": one file on "
       "Windows, "
       "the names differ only in letter case"},
      {{"\u041F\u0430\u043F\u043A\u0430/\u0401", "\u043F\u0430\u043F\u043A\u0430/\u0451"},
       "archive entries \"\u041F\u0430\u043F\u043A\u0430/\u0401\" and \"\u043F\u0430\u043F\u043A\u0430/\u0451\": one "
       "file on Windows, the names differ only in letter case"},
      {{kazakh, "\u049B\u0430\u0437\u0430\u049B"},
       "archive entries \"" + kazakh +
           "\" and \"\u049B\u0430\u0437\u0430\u049B\": one file on Windows, the names differ only in letter case"},
      {{"\u040E\u0437\u0431\u0435\u043A", "\u045E\u0437\u0431\u0435\u043A", "\u04E8\u04AE", "\u04E9\u04AF"},
       "archive entries \"\u040E\u0437\u0431\u0435\u043A\" and \"\u045E\u0437\u0431\u0435\u043A\": one file on "
       "Windows, "
       "the names differ only in letter case"},
      {{"\u04E8\u04AE", "\u04E9\u04AF"},
       "archive entries \"\u04E8\u04AE\" and \"\u04E9\u04AF\": one file on Windows, the names differ only in letter "
       "case"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    // The whole text is compared, so accepted lists must give "" and refused ones must name the
    // right entry and reason.
    EXPECT_EQ(checkEntryNames(c.names).error(), c.error);
  }
}

// The whole archive's names are checked before the first file is written:
// one bad entry near the end leaves the folder as it was.
TEST(Unpack, ANameWindowsCannotHoldWritesNothing) {
  // The first row shows that the rewritten name is checked: the entry has a backslash, the error a
  // slash. In the second the length of 7 is needed, as a string literal would otherwise end at the
  // zero byte.
  const struct {
    ZipEntry last;
    std::string error;
  } cases[] = {
      {{.name = R"(docs\Aux.txt)", .content = "x"},
       R"(archive entry "docs/Aux.txt": "Aux.txt" names a device on Windows)"},
      {{.name = std::string("ok\0.txt", 7), .content = "x"},
       R"(archive entry "ok\x00.txt": Windows allows no control character (\x00) in a name)"},
      {{.name = "A.TXT", .content = "x"},
       R"(archive entries "a.txt" and "A.TXT": one file on Windows, the names differ only in letter case)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    std::vector<ZipEntry> entries;
    // With "a.txt" there are 21 good entries ahead of the bad one, so checking names one by one
    // while writing would leave files behind.
    for (int i = 0; i < 20; ++i) entries.push_back({.name = "docs/" + std::to_string(i) + ".txt", .content = "d"});
    entries.push_back({.name = "a.txt", .content = "a"});
    entries.push_back(c.last);
    entries.push_back({.name = "z.txt", .content = "z"});
    auto result = unpack(buildZip(entries), dir.str("out"));
    EXPECT_EQ(result.error(), c.error);
    // An empty tree means that not even "out" was created.
    EXPECT_EQ(treeOf(dir.path()), Tree{});
  }
}

#ifndef _WIN32
// Restores the process's umask when the test ends.
struct ScopedUmask {
  // umask has no way to read the mask without setting it; it returns the previous one, which is
  // kept for the destructor.
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  // A destructor runs also when a failed ASSERT returns early, so the changed mask cannot leak
  // into later tests. The mask belongs to the whole process, threads included.
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(Unpack, PosixModesAre0755ForFoldersAnd0666ForFiles) {
  // With no mask the modes on disk are those asked for. Under the common mask 022 a file asked for
  // with 0666 would show 0644, and a folder asked for with 0777 would show 0755 and pass
  // unnoticed.
  ScopedUmask mask(0);
  TempDir dir;
  auto result = unpack(buildZip({{.name = "a/b/c.txt", .content = "c"}}), dir.str("out"));
  ASSERT_TRUE(result.ok()) << result.error();
  // Includes "out" itself, which unpack creates here as well as the folders inside it.
  for (const char* folder : {"out", "out/a", "out/a/b"}) {
    EXPECT_EQ(fs::status(dir.path() / folder).permissions(), static_cast<fs::perms>(0755)) << folder;
  }
  EXPECT_EQ(fs::status(dir.path() / "out/a/b/c.txt").permissions(), static_cast<fs::perms>(0666));
}
#endif

}  // namespace

}  // namespace tarvik
