#include "files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "temp_dir.h"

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
  fs::create_directory(dir.path() / "taken");
  ASSERT_FALSE(writeFileAtomic(dir.str("taken"), "data", 0644));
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

}  // namespace
}  // namespace tarvik
