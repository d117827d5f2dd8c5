/*
 * Holds the publishing code to what an installer will later make of its output: a written manifest
 * must decode to the same release, and archives, names or URLs that could not be used must be
 * refused with a telling message. Zips are built in memory, described as components, gathered into
 * a manifest and read back with decodeRelease, while expected keys come from keyOfFiles over the
 * files an install would leave. The stamping test works on a temporary tree of earlier manifests
 * and passes the clock in as a number, so its results do not depend on the real time.
 */
#include "publish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "fingerprint.h"
#include "fspath.h"
#include "paths.h"
#include "platform.h"
#include "temp_dir.h"
#include "zip_builder.h"

namespace tarvik {
namespace {

using test::buildZip;
using test::keyOfFiles;
using test::ZipEntry;

ComponentArchive archive(const std::string& name, Bytes data) {
  return ComponentArchive{name, name + ".zip", std::move(data), "https://h/" + name + ".zip"};
}

// The version here must stay equal to the "2.0.0" that the tests pass as the release version. If
// the two drift apart, a core built from this text is refused for its version before the rule
// under test is reached.
const std::string kCepManifest = R"(<ExtensionManifest ExtensionBundleVersion="2.0.0"/>)";
// The two times lie 604800 seconds apart, exactly seven days.
const ManifestStamp kStamp{.channel = "main", .published = 1765867500, .expires = 1766472300};

// One release is filled in step by step, and each stage keeps the fields set before it. A field
// added early therefore takes part in every later round trip, and reordering the stages changes
// the expected texts.
TEST(EncodeManifest, WritesTheDocumentedLayoutThatDecodesBack) {
  Release release;
  release.Version = "2.0.0";
  // ffmpeg is added before core, yet core comes first in the expected text: components are written
  // in name order, not in the order they were added. The size does not fit in 32 bits, so
  // narrowing it in the writer or the reader would break the comparison.
  release.Components["ffmpeg"] = Comp{"k2", "https://h/f.zip", "s2", 5000000000};
  // The quotes inside the URL have to be escaped in the JSON text and restored by the decoder.
  release.Components["core"] = Comp{"k1", "https://h/c.zip?a=\"b\"", "s1", 3};
  auto text = encodeManifest(release);
  ASSERT_TRUE(text) << text.error();
  // Compared whole, so indentation, key order and the final newline are all fixed. It also shows
  // that an unset channel, time or mirror list leaves no key at all, rather than a null or an
  // empty value.
  EXPECT_EQ(*text, "{\n"
                   "  \"version\": \"2.0.0\",\n"
                   "  \"components\": {\n"
                   "    \"core\": {\n"
                   "      \"url\": \"https://h/c.zip?a=\\\"b\\\"\",\n"
                   "      \"sha256\": \"s1\",\n"
                   "      \"size\": 3,\n"
                   "      \"key\": \"k1\"\n"
                   "    },\n"
                   "    \"ffmpeg\": {\n"
                   "      \"url\": \"https://h/f.zip\",\n"
                   "      \"sha256\": \"s2\",\n"
                   "      \"size\": 5000000000,\n"
                   "      \"key\": \"k2\"\n"
                   "    }\n"
                   "  }\n"
                   "}\n");
  EXPECT_EQ(decodeRelease(*text), release);

  // The freshness keys follow the version, each only when present.
  release.Channel = "main";
  release.Published = 1765867500;
  auto stamped = encodeManifest(release);
  ASSERT_TRUE(stamped) << stamped.error();
  // The prefix runs on to "components" directly after "published", which proves that an expiry not
  // yet set is left out.
  EXPECT_TRUE(stamped->starts_with("{\n"
                                   "  \"version\": \"2.0.0\",\n"
                                   "  \"channel\": \"main\",\n"
                                   "  \"published\": 1765867500,\n"
                                   "  \"components\": {\n"))
      << *stamped;
  release.Expires = 1766472300;
  stamped = encodeManifest(release);
  ASSERT_TRUE(stamped) << stamped.error();
  // The neighbours are part of the searched text, so this checks the position of "expires" as well
  // as its presence.
  EXPECT_NE(stamped->find("  \"published\": 1765867500,\n  \"expires\": 1766472300,\n  \"components\""),
            std::string::npos)
      << *stamped;
  EXPECT_EQ(decodeRelease(*stamped), release);

  // Mirrors follow the URL, only where a component has them.
  release.Components["core"].Mirrors = {"https://m1/c.zip", "https://m2/x/c.zip"};
  auto mirrored = encodeManifest(release);
  ASSERT_TRUE(mirrored) << mirrored.error();
  EXPECT_NE(mirrored->find("    \"core\": {\n"
                           "      \"url\": \"https://h/c.zip?a=\\\"b\\\"\",\n"
                           "      \"mirrors\": [\n"
                           "        \"https://m1/c.zip\",\n"
                           "        \"https://m2/x/c.zip\"\n"
                           "      ],\n"
                           "      \"sha256\": \"s1\",\n"),
            std::string::npos)
      << *mirrored;
  // ffmpeg has no mirrors, so "sha256" must follow "url" directly. An empty "mirrors" array here
  // would fail the search.
  EXPECT_NE(mirrored->find("    \"ffmpeg\": {\n"
                           "      \"url\": \"https://h/f.zip\",\n"
                           "      \"sha256\""),
            std::string::npos)
      << *mirrored;
  EXPECT_EQ(decodeRelease(*mirrored), release);

  // The byte 0xFF occurs in no valid UTF-8 text. Encoding must fail on it, since JSON text has to
  // be valid Unicode.
  release.Version = "bad\xFF";
  auto bad = encodeManifest(release);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("not UTF-8"), std::string::npos) << bad.error();
}

TEST(DescribeComponent, KeysAreWhatTheInstallerComputesOnceInstalled) {
  // The key covers the files as they end up on disk. The folder entry "js/" adds nothing, and of
  // the two js/main.js entries the later one counts, so the expected key is made from "main()" and
  // not from "old".
  const Bytes core = buildZip({
      ZipEntry{.name = "CSXS/manifest.xml", .content = kCepManifest, .method = test::kDeflated},
      ZipEntry{.name = "js/", .content = ""}, ZipEntry{.name = "js/main.js", .content = "old"},
      ZipEntry{.name = "js/main.js", .content = "main()"},  // written twice, installed once
  });
  // The expected key covers only the first two files. avcodec.dll stays in the archive, and so in
  // its hash and size, but it must not change the key, and it causes neither a warning nor a note.
  const Bytes ffmpeg = buildZip({
      ZipEntry{.name = "bin/ffmpeg.exe", .content = "MZ", .method = test::kDeflated},
      ZipEntry{.name = "bin/FFMPEG_LICENSE.txt", .content = "abc"},
      ZipEntry{.name = "bin/avcodec.dll", .content = "not in the ffmpeg set"},
  });
  const Bytes whisper = buildZip({ZipEntry{.name = "bin/whisper/models/base.bin", .content = "model"}});
  struct Case {
    ComponentArchive archive;
    std::string key;
  } cases[] = {
      {archive("core", core), keyOfFiles({{"CSXS/manifest.xml", kCepManifest}, {"js/main.js", "main()"}})},
      {archive("ffmpeg", ffmpeg), keyOfFiles({{"bin/ffmpeg.exe", "MZ"}, {"bin/FFMPEG_LICENSE.txt", "abc"}})},
      {archive("whisper", whisper), keyOfFiles({{"bin/whisper/models/base.bin", "model"}})},
  };
  for (const auto& c : cases) {
    // Both lists are filled by the call, so they start empty for each case. Sharing them would
    // blame one archive for the messages of another.
    std::vector<std::string> warnings, notes;
    auto comp = describeComponent(c.archive, "2.0.0", warnings, notes);
    ASSERT_TRUE(comp) << comp.error();
    EXPECT_EQ(comp->Key, c.key) << c.archive.name;
    // Hash and size describe the zip as it is downloaded, while the key describes the unpacked
    // contents. The deflated entries show the difference: compression changes the archive's bytes
    // but not the key.
    EXPECT_EQ(comp->Sha256, sha256Hex(c.archive.data.data(), c.archive.data.size()));
    EXPECT_EQ(comp->Size, static_cast<std::int64_t>(c.archive.data.size()));
    EXPECT_EQ(comp->URL, c.archive.url);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_TRUE(notes.empty()) << notes.front();
  }
  // The expected keys above are themselves computed by a helper. This written-out digest pins the
  // helper too: if it and the code under test changed in the same way, the loop would still pass,
  // but this line would fail.
  EXPECT_EQ(cases[1].key, "6a628c6c546ae8bad45dfb3c125abbeb448464a816b77ec16e459a63b3d9ff83")
      << "the worked example of the fingerprint tests";
}

TEST(DescribeComponent, RefusesWhatTheInstallerCouldNotUse) {
  // Puts a valid manifest under the given entry name, so that its place in the archive is the only
  // thing wrong.
  const auto coreIn = [](const std::string& name) {
    return archive("core", buildZip({ZipEntry{.name = name, .content = kCepManifest}}));
  };
  // The message names the file in its usual spelling whatever the archive holds, and quotes just
  // the folder above it. For "a/b/csxs/MANIFEST.xml" that folder is "a/b", which shows that the
  // search for a misplaced manifest ignores letter case.
  const auto inFolder = [](const std::string& folder) {
    return "core.zip: CSXS/manifest.xml lies in the folder \"" + folder +
           "\", not at the archive's root; zip the contents of that folder, not the folder itself";
  };
  // The component name matters as much as the contents: a lone ffmpeg.exe at the root is refused
  // for ffmpeg because neither of its two known paths is present. In the con.js row the entry is
  // written with a backslash and reported with a slash, so the message shows the name after its
  // separators were converted.
  struct Case {
    const char* name;
    ComponentArchive archive;
    std::string error;
  } cases[] = {
      {"not a zip", archive("core", Bytes{'P', 'K', 'x', 'y'}), "core.zip: not an archive the installer can unpack"},
      {"empty", archive("core", Bytes{}), "core.zip: not an archive the installer can unpack"},
      {"unknown method", archive("core", buildZip({ZipEntry{.name = "a", .content = "x", .method = 99}})),
       "core.zip: not an archive the installer can unpack"},
      {"bad checksum", archive("core", buildZip({ZipEntry{.name = "a", .content = "x", .badCrc = true}})),
       "core.zip: not an archive the installer can unpack"},
      {"only folders", archive("core", buildZip({ZipEntry{.name = "CSXS/", .content = ""}})),
       "core.zip: holds no file that the installer would write"},
      {"ffmpeg without ffmpeg", archive("ffmpeg", buildZip({ZipEntry{.name = "ffmpeg.exe", .content = "MZ"}})),
       "ffmpeg.zip: holds neither bin/ffmpeg.exe nor bin/FFMPEG_LICENSE.txt"},
      {"a name written elsewhere", archive("core", buildZip({ZipEntry{.name = "\\js\\main.js", .content = "x"}})),
       "core.zip: the installer would not write the entry \"\\js\\main.js\" under that name"},
      {"a name Windows cannot hold", archive("core", buildZip({{.name = "a.txt"}, {.name = "js\\con.js"}})),
       "core.zip: not an archive the installer can unpack: archive entry \"js/con.js\": \"con.js\" names a device "
       "on Windows"},
      {"a name skipped", archive("core", buildZip({{.name = "a.txt"}, {.name = "../outside.txt"}})),
       "core.zip: the installer would not write the entry \"../outside.txt\" under that name"},
      {"the update folder", archive("core", buildZip({ZipEntry{.name = ".Tarvik-Update/journal", .content = "x"}})),
       "core.zip: the entry \".Tarvik-Update/journal\" lies in the folder the installer updates through"},
      // The plug-in's folder zipped with its name on top would be installed
      // one level down, where the host never finds it.
      {"core in a folder", coreIn("tarvik-edit/CSXS/manifest.xml"), inFolder("tarvik-edit")},
      {"core two folders down, in other letter case", coreIn("a/b/csxs/MANIFEST.xml"), inFolder("a/b")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings, notes;
    auto comp = describeComponent(c.archive, "2.0.0", warnings, notes);
    // Stops the test on an unexpected success, because reading the error of a successful result
    // below would not be valid.
    ASSERT_FALSE(comp) << c.name;
    // The row's text, alone or followed by the reason found below it.
    EXPECT_TRUE(comp.error() == c.error || comp.error().starts_with(c.error + ": ")) << c.name << ": " << comp.error();
    EXPECT_TRUE(warnings.empty()) << c.name << ": nothing but the error when refused";
  }
}

// A core whose CSXS/manifest.xml names another version would be offered
// again after every install of it: refused. One without that file at all is
// only warned of.
TEST(DescribeComponent, RefusesACoreThatWouldNotReportThisVersion) {
  // The error and the warning exclude each other here: a row sets at most one of them. In the
  // third row the attribute ExtensionBundleVersion is missing, and it is reported as an empty
  // version, so it is refused like a wrong one.
  struct Case {
    std::vector<ZipEntry> entries;
    const char* warning;  // "" for none
    const char* error;    // "" for none
  } cases[] = {
      {{ZipEntry{.name = "CSXS/manifest.xml", .content = kCepManifest}}, "", ""},
      {{ZipEntry{.name = "CSXS/manifest.xml", .content = R"(<m ExtensionBundleVersion="1.9.0"/>)"}},
       "",
       "core.zip: CSXS/manifest.xml gives ExtensionBundleVersion \"1.9.0\", not \"2.0.0\"; the installer would offer "
       "this release again after installing it, forever: give the archive the release's version, or publish it as "
       "1.9.0"},
      {{ZipEntry{.name = "CSXS/manifest.xml", .content = R"(<m Version="2.0.0"/>)"}},
       "",
       "core.zip: CSXS/manifest.xml gives ExtensionBundleVersion \"\", not \"2.0.0\""},
      {{ZipEntry{.name = "index.html", .content = "x"}}, "core.zip: no CSXS/manifest.xml", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings, notes;
    auto described = describeComponent(archive("core", buildZip(c.entries)), "2.0.0", warnings, notes);
    if (*c.error != '\0') {
      ASSERT_FALSE(described) << c.error;
      // rfind with position 0 can match only at the very start, so this is a prefix test. It lets
      // a row give just the beginning of a long message, as the third one does.
      EXPECT_EQ(described.error().rfind(c.error, 0), 0u) << described.error();
      continue;
    }
    ASSERT_TRUE(described) << described.error();
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      // Must come before the element is read: with an empty list, warnings[0] would be undefined
      // behaviour.
      ASSERT_EQ(warnings.size(), 1u) << c.warning;
      EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    }
  }
}

TEST(MakeManifest, DecodesToWhatItDescribesAndRefusesBadLists) {
  // The smallest release that is accepted: one core archive holding only its manifest.
  const Bytes core = buildZip({ZipEntry{.name = "CSXS/manifest.xml", .content = kCepManifest}});
  auto made = makeManifest("2.0.0", {archive("core", core)}, kStamp);
  ASSERT_TRUE(made) << made.error();
  // The result carries both the text and the release it was made from. They have to agree, since
  // callers may use either one.
  EXPECT_EQ(decodeRelease(made->text), made->release);
  EXPECT_EQ(made->release.Version, "2.0.0");
  EXPECT_EQ(made->release.Channel, "main");
  EXPECT_EQ(made->release.Published, 1765867500);
  EXPECT_EQ(made->release.Expires, 1766472300);
  EXPECT_EQ(made->release.Components.at("core").Key, keyOfFiles({{"CSXS/manifest.xml", kCepManifest}}));

  // Only the URL is emptied; name and contents stay valid, so no other rule can cause the refusal.
  ComponentArchive noUrl = archive("core", core);
  noUrl.url.clear();
  // Gives the same valid core with a chosen mirror list. Each call works on its own copy, so no
  // row affects another.
  auto mirrored = [&](std::vector<std::string> mirrors) {
    ComponentArchive a = archive("core", core);
    a.mirrors = std::move(mirrors);
    return a;
  };
  // One mirror more than the limit of eight. Once the table below has taken its copy, the same
  // list is shortened to serve as the largest list that is accepted.
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("https://m" + std::to_string(i) + "/core.zip");
  struct Case {
    const char* name;
    std::vector<ComponentArchive> archives;
    const char* error;
  } cases[] = {
      {"no core", {archive("other", core)}, "no \"core\" component"},
      {"core twice", {archive("core", core), archive("core", core)}, "component \"core\" is given twice"},
      {"empty URL", {noUrl}, "component \"core\" has an empty URL"},
      {"unnamed", {archive("", core)}, "a component needs a name"},
      {"mirror over http",
       {mirrored({"https://m1/core.zip", "http://m2/core.zip"})},
       "the installer would refuse it: component \"core\": refused the mirror http://m2/core.zip: not an https URL"},
      {"mirror the URL",
       {mirrored({"https://h/core.zip"})},
       "the mirror https://h/core.zip is given already as its URL"},
      {"mirror twice",
       {mirrored({"https://m/core.zip", "https://n/core.zip", "https://m/core.zip"})},
       "the mirror https://m/core.zip is given already"},
      {"nine mirrors", {mirrored(nine)}, "component \"core\" has 9 mirrors; the installer takes at most 8"},
  };
  // This has to stay below the table, whose last row needs all nine entries and already holds them
  // as a copy. Removed earlier, that row would hold eight mirrors and be accepted.
  nine.pop_back();
  auto eight = makeManifest("2.0.0", {mirrored(nine)}, kStamp);
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_EQ(eight->release.Components.at("core").Mirrors, nine);
  EXPECT_EQ(decodeRelease(eight->text), eight->release);
  for (const auto& c : cases) {
    auto refused = makeManifest("2.0.0", c.archives, kStamp);
    ASSERT_FALSE(refused) << c.name;
    // The expected text may stand anywhere in the message, as some errors put the component or the
    // reason in front of it.
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << c.name << ": " << refused.error();
  }
}

// "published" is the clock's time, or one more than the channel's latest in
// the tree when the clock is behind it, with a warning; other channels and
// unreadable files do not count. Never more than a day ahead of the clock:
// installers refuse that.
TEST(StampFor, PublishedRisesOnEachChannelWhateverTheClock) {
  const test::TempDir tree;
  // An ASSERT inside a lambda returns from the lambda only, so a failed write is reported but the
  // test goes on. Writing to a path a second time replaces the file, which the 2.0.0 steps further
  // down depend on.
  auto put = [&](const std::string& relative, const std::string& text) {
    const std::filesystem::path file = tree.path() / fsPath(relative);
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(writeFile(utf8Path(file), text, 0644));
  };
  // The latest time for "main" is 3000, and it stands in the file with the longer name, so reading
  // only manifest.json would find 1000. The other entries are decoys with higher numbers: if one
  // of them counted for "main", the expected 3001 would become 8001 or 9001.
  put("1.0.0/manifest.json", R"({"channel":"main","published":1000})");
  put("1.0.0/manifest-main-3000.json", R"({"channel":"main","published":3000})");
  put("1.1.0/manifest.json", R"({"channel":"beta","published":9000})");
  put("1.1.0/manifest.json.sig", R"({"channel":"main","published":9000})");          // not a manifest's name
  put("1.2.0/manifest-main-8000.json", R"({"channel":"main","published":"8000"})");  // not a manifest
  put("notes.json", R"({"channel":"main","published":9000})");                       // not in a release
  // Messages show paths with the platform's own separator, so the expected texts are put together
  // with it.
  const std::string sep(1, pathSeparator());
  // The warning names the file that holds the latest time, not merely the first one found in the
  // release.
  const std::string mainWarning = "1.0.0" + sep +
                                  "manifest-main-3000.json: channel \"main\" was last published 1970-01-01 00:50:00 "
                                  "UTC (3000), after this computer's clock, ";
  const std::string later = "; the new manifest is published one second later. Check this computer's clock";
  // At 3000 the clock equals the latest time, so 3001 is used without a warning; only a clock that
  // is behind gets one. Expiry counts from the published time, not from the clock: at 100 with 7
  // days it is 3001 + 604800 = 607801. At 3001 - 86400 the new time lies exactly one day ahead,
  // which is still allowed.
  struct Case {
    std::string channel;
    std::int64_t now;
    std::optional<std::int64_t> days;
    std::int64_t published;
    std::optional<std::int64_t> expires;
    std::string warning;  // "" for none
  } cases[] = {
      {"main", 5000, {}, 5000, {}, ""},
      {"main", 3000, {}, 3001, {}, ""},
      {"main", 100, 7, 3001, 3001 + 7 * 86400, mainWarning + "1970-01-01 00:01:40 UTC (100)" + later},
      {"main", 3001 - 86400, {}, 3001, {}, mainWarning + "1969-12-31 00:50:01 UTC (-83399)" + later},
      {"beta",
       100,
       {},
       9001,
       {},
       "1.1.0" + sep +
           "manifest.json: channel \"beta\" was last published 1970-01-01 02:30:00 UTC (9000), after this computer's "
           "clock, 1970-01-01 00:01:40 UTC (100)" +
           later},
      {"test", 100, 1, 100, 100 + 86400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " " + std::to_string(c.now));
    std::vector<std::string> warnings;
    auto stamp = stampFor(tree.str(), c.channel, c.now, c.days, warnings);
    ASSERT_TRUE(stamp) << stamp.error();
    EXPECT_EQ(stamp->channel, c.channel);
    EXPECT_EQ(stamp->published, c.published);
    EXPECT_EQ(stamp->expires, c.expires);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // Only the end is compared, because the message may begin with the temporary folder's path,
      // which differs from run to run.
      EXPECT_TRUE(warnings[0].ends_with(c.warning)) << warnings[0];
    }
  }
  // Shared by all the calls from here on and never cleared, so the check near the end covers every
  // one of them.
  std::vector<std::string> warnings;
  // A tree that does not exist counts as one without earlier manifests, so the clock's time is
  // used as it is.
  EXPECT_EQ(stampFor(tree.str("missing"), "main", 42, std::nullopt, warnings)->published, 42);
  // The clock is past the latest time for "main" here, so the number of days is the only reason
  // left to refuse. One day is accepted in the table above, which makes 0 the nearest value below
  // the range.
  for (std::int64_t days : {std::int64_t{0}, std::int64_t{-1}, kMaxExpiryDays + 1}) {
    auto refused = stampFor(tree.str(), "main", 5000, days, warnings);
    ASSERT_FALSE(refused) << days;
    EXPECT_NE(refused.error().find("days"), std::string::npos) << refused.error();
  }

  // One more than the latest would lie more than a day ahead of the clock.
  auto ahead = stampFor(tree.str(), "main", 3000 - 86400, std::nullopt, warnings);
  // One second earlier than the case accepted in the table: 3001 would now lie 86401 seconds ahead
  // of the clock, one more than a day holds.
  ASSERT_FALSE(ahead);
  EXPECT_NE(ahead.error().find("1.0.0" + sep +
                               "manifest-main-3000.json: channel \"main\" was last published 1970-01-01 00:50:00 UTC "
                               "(3000); a manifest after it would lie more than 24 hours ahead of this computer's "
                               "clock, 1969-12-31 00:50:00 UTC (-83400), and installers refuse it. If this clock is "
                               "wrong, set it right. If it is right, that manifest was stamped by a wrong clock: take "
                               "it out of the tree"),
            std::string::npos)
      << ahead.error();
  // Each pass replaces the same file, so one far-off time is in force at a time. The larger one is
  // the last second that can be shown with a four-digit year, and it must still be reported with
  // its own number.
  for (const std::int64_t published : {std::int64_t{4070908800}, std::int64_t{253402300799}}) {
    put("2.0.0/manifest.json", R"({"channel":"main","published":)" + std::to_string(published) + "}");
    auto refused = stampFor(tree.str(), "main", 5000, std::nullopt, warnings);
    ASSERT_FALSE(refused) << published;
    EXPECT_NE(refused.error().find("(" + std::to_string(published) +
                                   "); a manifest after it would lie more than 24 "
                                   "hours ahead"),
              std::string::npos)
        << refused.error();
  }
  EXPECT_TRUE(warnings.empty()) << "nothing but the error when refused";
  // With the clock on the same second, the next time would be only one second ahead, well within a
  // day. The refusal therefore comes from the end of the range of times, not from the rule about
  // the clock.
  put("2.0.0/manifest.json", R"({"channel":"main","published":253402300799})");
  EXPECT_FALSE(stampFor(tree.str(), "main", 253402300799, std::nullopt, warnings)) << "no later time than 9999-12-31";
}

TEST(CheckPublishNames, OnlyNamesThatAreSafeInPathsAndUrls) {
  // Each refused row has a single unusable value among valid ones, so the error can only be about
  // that one. The rows also mark the limits: 999999999 is accepted as a version number and
  // 1000000000 is not, and four numbers pass where five fail.
  struct Case {
    std::string version, channel, repo, baseUrl;
    const char* error;  // "" when usable
  } cases[] = {
      {"1.2.3.4", "main", "Quillmere/tarvik-edit-releases", "https://127.0.0.1:8443", ""},
      {"2", "beta", "o/r", "https://host/prefix/", ""},
      {"999999999.0", "main", "o/r", "https://h", ""},
      {"v2", "main", "o/r", "https://h", "version \"v2\": use 1 to 4 numbers"},
      {"1.2.3-beta.1", "main", "o/r", "https://h", "version \"1.2.3-beta.1\""},
      {"1.2.3.4.5", "main", "o/r", "https://h", "version \"1.2.3.4.5\""},
      {"1..2", "main", "o/r", "https://h", "version \"1..2\""},
      {"1000000000", "main", "o/r", "https://h", "version \"1000000000\""},
      {"1.0.0", "beta", "o/r", "http://host/prefix/",
       "base URL \"http://host/prefix/\": must start with https://; installers download over https only"},
      {"", "main", "o/r", "https://h", "version \"\""},
      {"../1", "main", "o/r", "https://h", "version \"../1\""},
      {"1/2", "main", "o/r", "https://h", "version \"1/2\""},
      {".hidden", "main", "o/r", "https://h", "version \".hidden\""},
      {"1.0.", "main", "o/r", "https://h", "version \"1.0.\""},
      {"1 0", "main", "o/r", "https://h", "version \"1 0\""},
      {"1.0.0", "a\\b", "o/r", "https://h", "channel \"a\\b\""},
      {"1.0.0", "main", "owner", "https://h", "repository \"owner\""},
      {"1.0.0", "main", "o/r/x", "https://h", "repository \"o/r/x\""},
      {"1.0.0", "main", "../r", "https://h", "repository \"../r\""},
      {"1.0.0", "main", "o/r", "ftp://h", "base URL \"ftp://h\": must start with"},
      {"1.0.0", "main", "o/r", "https://", "base URL \"https://\": needs a host"},
      {"1.0.0", "main", "o/r", "https:///x", "base URL \"https:///x\": needs a host"},
      {"1.0.0", "main", "o/r", "https://h/?q=1", "base URL \"https://h/?q=1\""},
      {"1.0.0", "main", "o/r", "https://h /x", "base URL \"https://h /x\""},
  };
  for (const auto& c : cases) {
    auto checked = checkPublishNames(c.version, c.channel, c.repo, c.baseUrl);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.error;
      // The message must begin with the name and the quoted value of the field at fault, so a row
      // also fails when the wrong field is blamed.
      EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
    }
  }
}

TEST(CheckMirrorBaseUrls, HttpsHostsBesideTheBaseUrl) {
  // Exactly as many as are allowed; the last row of the table has one more.
  std::vector<std::string> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back("https://m" + std::to_string(i));
  struct Case {
    std::vector<std::string> mirrors;
    std::string baseUrl;
    const char* error;  // "" when usable
  } cases[] = {
      {{}, "https://h", ""},
      {{"https://m1/base/", "https://m2:8443"}, "https://h", ""},
      {{"https://m1"}, "", ""},
      {eight, "https://h", ""},
      {{"http://m1"}, "http://h", "mirror base URL \"http://m1\": must start with https://"},
      {{"https://m1", "ftp://m2"}, "https://h", "mirror base URL \"ftp://m2\": must start with https://"},
      {{"HTTPS://m1"}, "https://h", "mirror base URL \"HTTPS://m1\": must start with https://"},
      {{"https://"}, "https://h", "mirror base URL \"https://\": needs a host"},
      {{"https://m/?q=1"}, "https://h", "mirror base URL \"https://m/?q=1\": needs a host, and no space"},
      {{"https://m /x"}, "https://h", "mirror base URL \"https://m /x\": needs a host, and no space"},
      {{"https://h/"}, "https://h", "mirror base URL \"https://h/\": given already as the base URL"},
      {{"https://m", "https://m//"}, "https://h", "mirror base URL \"https://m//\": given already"},
      {{"https://m1", "https://m2", "https://m3", "https://m4", "https://m5", "https://m6", "https://m7", "https://m8",
        "https://m9"},
       "https://h",
       "9 mirrors: the installer takes at most 8"},
  };
  for (const auto& c : cases) {
    auto checked = checkMirrorBaseUrls(c.mirrors, c.baseUrl);
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.error;
      // The message quotes the mirror as it was given, slashes included, and not in the shortened
      // form used to compare it.
      EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
    }
  }
}

}  // namespace
}  // namespace tarvik
