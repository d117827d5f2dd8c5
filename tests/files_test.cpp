#include "files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "locations.h"
#include "paths.h"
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

}  // namespace
}  // namespace tarvik
