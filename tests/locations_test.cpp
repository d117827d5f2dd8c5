/*
 * Checks path handling in two layers. The first tests pass the separator in as an argument, so
 * Windows and slash rules both run on either platform. The later ones set environment variables,
 * and in places write a real manifest, then check that the install folder, manifest path, work
 * folder and installed version follow from them. These tests change the environment and the
 * current folder, which the whole process shares, so they must not run at the same time as others
 * in one process.
 */
#include "locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "paths.h"
#include "platform.h"
#include "temp_dir.h"

namespace tarvik {

using test::ScopedEnv;
using test::TempDir;

// A ".." cancels the element before it, is dropped at a root, and is kept where a relative path
// has nothing left to cancel. In ..\a\..\..\b the first ".." stays, the second removes a, and the
// third finds only a ".." before it and stays too, which gives ..\..\b. A path with nothing left
// becomes "." and not an empty string.
TEST(Locations, CleanPathFollowsWindowsRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\Users\a\AppData\Roaming\\Adobe)", R"(C:\Users\a\AppData\Roaming\Adobe)"},
      {R"(C:\a\.\b\..\c\)", R"(C:\a\c)"},
      {"C:/a/b", R"(C:\a\b)"},
      {R"(C:\..\a)", R"(C:\a)"},
      {R"(..\a\..\..\b)", R"(..\..\b)"},
      {R"(\\server\share\x\..\y)", R"(\\server\share\y)"},
      {R"(\a\\b)", R"(\a\b)"},
      {"", "."},
      {R"(a\..)", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in, '\\'), c.out) << c.in;
}

// With '/' as separator a backslash is an ordinary character, so a\b is one element and the ".."
// removes it whole, leaving c.
TEST(Locations, CleanPathWithSlashKeepsBackslashes) {
  EXPECT_EQ(cleanPath("/a//b/./c/../d/", '/'), "/a/b/d");
  EXPECT_EQ(cleanPath(R"(a\b/../c)", '/'), "c");
  EXPECT_EQ(cleanPath("/../x", '/'), "/x");
}

// Skipping empty elements means an empty first one adds no leading separator, so the result can be
// relative. All-empty input gives an empty string, not the "." that cleanPath returns.
TEST(Locations, JoinSkipsEmptyElements) {
  EXPECT_EQ(joinPath({"", "Adobe", "", "CEP"}, '\\'), R"(Adobe\CEP)");
  EXPECT_EQ(joinPath({R"(C:\Roaming\)", "Adobe"}, '\\'), R"(C:\Roaming\Adobe)");
  EXPECT_EQ(joinPath({"", ""}, '\\'), "");
}

TEST(Locations, JoinBelowNeverLeavesTheFolder) {
  struct Case {
    const char* name;
    const char* windows;  // joined to C:\dest with '\\'
    const char* posix;    // joined to /dest with '/'
  } cases[] = {
      {"bin/ffmpeg.exe", R"(C:\dest\bin\ffmpeg.exe)", "/dest/bin/ffmpeg.exe"},
      {R"(bin\ffmpeg.exe)", R"(C:\dest\bin\ffmpeg.exe)", "/dest/bin/ffmpeg.exe"},
      {"/top.txt", R"(C:\dest\top.txt)", "/dest/top.txt"},
      {"///a//./b.txt", R"(C:\dest\a\b.txt)", "/dest/a/b.txt"},
      {"C:/x.txt", R"(C:\dest\x.txt)", "/dest/x.txt"},
      {"C:x.txt", R"(C:\dest\x.txt)", "/dest/x.txt"},
      {R"(d:\x.txt)", R"(C:\dest\x.txt)", "/dest/x.txt"},
      {"./C:/x.txt", R"(C:\dest\x.txt)", "/dest/x.txt"},
      {"a/C:/x.txt", R"(C:\dest\a\C:\x.txt)", "/dest/a/C:/x.txt"},
      {"//server/share/u.txt", R"(C:\dest\u.txt)", "/dest/u.txt"},
      {R"(\\server\share\u.txt)", R"(C:\dest\u.txt)", "/dest/u.txt"},
      {"//?/C:/d.txt", R"(C:\dest\d.txt)", "/dest/d.txt"},
      {"//./e.txt", R"(C:\dest\e.txt)", "/dest/e.txt"},
      {"//?/UNC/server/share/f.txt", R"(C:\dest\f.txt)", "/dest/f.txt"},
      {"../x.txt", R"(C:\dest\x.txt)", "/dest/x.txt"},
      {"a/../../b.txt", R"(C:\dest\a\b.txt)", "/dest/a/b.txt"},
      {"C:", "", ""},
      {"//server/share", "", ""},
      {"./", "", ""},
      {"", "", ""},
  };
  // Both slashes split a name whichever separator is used for joining. Leading server, share,
  // device and drive parts are dropped, but a C: further down stays as a plain element. A ".." is
  // dropped without cancelling anything: a/../../b.txt keeps a and b.txt and lands at a\b.txt
  // below the folder. A name with no element left gives an empty string, so it cannot be mistaken
  // for the folder itself.
  for (const auto& c : cases) {
    EXPECT_EQ(joinBelow(R"(C:\dest)", c.name, '\\'), c.windows) << c.name;
    EXPECT_EQ(joinBelow("/dest", c.name, '/'), c.posix) << c.name;
  }
  // Root parts are stripped from the name only; the folder keeps its own server and share, and its
  // trailing separator is not doubled.
  EXPECT_EQ(joinBelow(R"(\\server\share\dest\)", "/x", '\\'), R"(\\server\share\dest\x)");
}

// On Windows C:a depends on the current folder of that drive and \Users\a on the current drive, so
// neither is full. //server/x passes under both rules, as a network path on Windows and as a
// rooted path elsewhere.
TEST(Locations, FullPathsNeedARootAndOnWindowsADrive) {
  struct Case {
    const char* path;
    bool windows, posix;
  } cases[] = {
      {R"(C:\Users\a)", true, false}, {"C:/Users/a", true, false}, {R"(\\server\share\a)", true, false},
      {R"(\\?\C:\a)", true, false},   {R"(C:a)", false, false},    {R"(\Users\a)", false, false},
      {"/home/a", false, true},       {"//server/x", true, true},  {"home/a", false, false},
      {R"(.\a)", false, false},       {"", false, false},          {"C:", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isFullPath(c.path, '\\'), c.windows) << c.path;
    EXPECT_EQ(isFullPath(c.path, '/'), c.posix) << c.path;
  }
}

// A full path of this platform: C:\<elements> on Windows, /<elements> elsewhere.
std::string fullPath(const std::string& elements) {
  const std::string sep(1, pathSeparator());
  return (pathSeparator() == '\\' ? "C:" + sep : sep) + elements;
}

TEST(Locations, FoldersBelowTheProfile) {
  const std::string sep(1, pathSeparator());
  const std::string roaming = fullPath("profile" + sep + "Roaming");
  const std::string expected = roaming + sep + "Adobe" + sep + "CEP" + sep + "extensions" + sep + "tarvik-edit";
  // Trailing separators on the variable's value must not change the result, however many there
  // are.
  for (const std::string& appData : {roaming, roaming + sep, roaming + sep + sep}) {
    ScopedEnv env("APPDATA", appData);
    EXPECT_EQ(target().value(), expected) << appData;
    EXPECT_EQ(cepManifestPath().value(), expected + sep + "CSXS" + sep + "manifest.xml") << appData;
  }
  ScopedEnv env(homeVariable(), fullPath("u") + sep);
  EXPECT_EQ(workDir().value(), fullPath("u") + sep + "tarvikEdit");
}

TEST(Locations, UnsetOrRelativeProfileFoldersAreErrors) {
  // Rooted but without a drive on Windows; a Windows path elsewhere.
  const std::string foreign = pathSeparator() == '\\' ? R"(\Users\a)" : R"(C:\Users\a)";
  struct Case {
    std::optional<std::string> value;
    std::string cause;  // after "the environment variable NAME"
  } cases[] = {
      {std::nullopt, " is not set"},
      {"", " is not set"},
      {"Roaming", " holds \"Roaming\", not a full path"},
      {"C:Roaming", " holds \"C:Roaming\", not a full path"},
      {foreign, " holds \"" + foreign + "\", not a full path"},
  };
  TempDir dir;  // an install beside the current folder must not count
  std::filesystem::create_directories(dir.path() / "Adobe" / "CEP" / "extensions" / "tarvik-edit" / "CSXS");
  // The stream is a temporary that closes at the end of this statement, so the manifest is on disk
  // before anything looks for it.
  std::ofstream(dir.path() / "Adobe" / "CEP" / "extensions" / "tarvik-edit" / "CSXS" / "manifest.xml")
      << "<ExtensionManifest ExtensionBundleVersion=\"1.0\">";
  const auto cwd = std::filesystem::current_path();
  // From here a relative Adobe/CEP path would reach the manifest just written. If an empty APPDATA
  // were simply skipped in the join, installedVersion would return 1.0 where the loop expects an
  // empty string.
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv appData("APPDATA", c.value);
    ScopedEnv home(homeVariable(), c.value);
    EXPECT_EQ(target().error(), "find the install folder: the environment variable APPDATA" + c.cause);
    // The manifest path lies below the install folder, so its error must be the same text, with no
    // second prefix.
    EXPECT_EQ(cepManifestPath().error(), target().error());
    EXPECT_EQ(workDir().error(),
              "find the work folder: the environment variable " + std::string(homeVariable()) + c.cause);
    EXPECT_EQ(installedVersion(), "");
  }
  // Later tests share the current folder, and Windows will not remove a folder that is a process's
  // current one, so this has to come before dir goes out of scope.
  std::filesystem::current_path(cwd);
}

// A match needs the name, an equals sign and a double quote with no spaces between, then at least
// one character up to a closing quote. An empty value is passed over and the search goes on to the
// next; line breaks count as part of a value.
TEST(Locations, FindBundleVersionMatchesThePattern) {
  struct Case {
    std::string manifest;
    std::string version;
  } cases[] = {
      {R"(<ExtensionManifest ExtensionBundleVersion="2.3.1" Version="7.0">)", "2.3.1"},
      {R"(ExtensionBundleVersion="" ExtensionBundleVersion="1.0")", "1.0"},
      {R"(ExtensionBundleVersion = "2.3.1")", ""},
      {R"(ExtensionBundleVersion='2.3.1')", ""},
      {"ExtensionBundleVersion=\"1.\n2\"", "1.\n2"},
      {"ExtensionBundleVersion=\"2.3.1", ""},
      {"", ""},
      // The greedy class runs to the next quote, across a second opening.
      {R"(ExtensionBundleVersion="a ExtensionBundleVersion="b")", "a ExtensionBundleVersion="},
  };
  for (const auto& c : cases) EXPECT_EQ(findBundleVersion(c.manifest), c.version) << c.manifest;
}

// The value is 1,048,576 characters long, enough to exhaust the stack of a matcher that recurses
// for each character. The 40,000 empty attributes make another million characters of failed
// matches to get past before the 9.
TEST(Locations, FindBundleVersionHandlesMegabyteAttributes) {
  std::string value(1 << 20, '7');
  EXPECT_EQ(findBundleVersion("ExtensionBundleVersion=\"" + value + "\""), value);
  EXPECT_EQ(findBundleVersion("ExtensionBundleVersion=\"" + value), "");
  std::string empties;
  for (int i = 0; i < 40000; ++i) empties += "ExtensionBundleVersion=\"\"";
  EXPECT_EQ(findBundleVersion(empties + "ExtensionBundleVersion=\"9\""), "9");
}

TEST(Locations, InstalledVersionReadsTheCepManifest) {
  TempDir dir;
  ScopedEnv env("APPDATA", dir.str());
  // A missing manifest reads as an empty version. The same call gives 2.3.1 once the file exists,
  // so the result must not be remembered between calls.
  EXPECT_EQ(installedVersion(), "");  // no manifest
  auto csxs = dir.path() / "Adobe" / "CEP" / "extensions" / "tarvik-edit" / "CSXS";
  std::filesystem::create_directories(csxs);
  // Version="7.0" comes first to show that the shorter attribute name is not taken for the bundle
  // version.
  std::ofstream(csxs / "manifest.xml") << "<ExtensionManifest Version=\"7.0\"\n ExtensionBundleVersion=\"2.3.1\">";
  EXPECT_EQ(installedVersion(), "2.3.1");
}

}  // namespace tarvik
