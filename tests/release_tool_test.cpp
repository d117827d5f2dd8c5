// The publisher's tool as its users run it: the real tarvik-release program
// (tarvik-release.exe under Wine) started as a child process, and releases
// it publishes installed by the installer's own release check and worker.

#include <gtest/gtest.h>
#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "check.h"
#include "components.h"
#include "files.h"
#include "fingerprint.h"
#include "freshness.h"
#include "fspath.h"
#include "locations.h"
#include "manifest.h"
#include "pages.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "publish.h"
#include "run_tool.h"
#include "session.h"
#include "settings.h"
#include "signature.h"
#include "signing.h"
#include "signing_key.h"
#include "temp_dir.h"
#include "test_server.h"
#include "texts.h"
#include "unpack.h"
#include "worker.h"
#include "zip_builder.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::buildZip;
using test::keyOfFiles;
using test::Outcome;
using test::runTool;
using test::ScopedEnv;
using test::TempDir;
using test::ZipEntry;

constexpr const char* kExampleKey = "6a628c6c546ae8bad45dfb3c125abbeb448464a816b77ec16e459a63b3d9ff83";
constexpr const char* kDevelopmentKeyText = "MCowBQYDK2VwAyEARMdNU47E9az4Zs49imuWmvekRsQ9zmploqdo+ofIH+Q=";

Outcome tool(const std::vector<std::string>& args) { return runTool("tarvik-release", args); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string stringOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes fromBase64(std::string_view text) {
  Bytes out(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not Base64: " + std::string(text));
  }
  out.resize(length);
  return out;
}

// Every file and folder name below `root`, relative and "/" separated.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = utf8Path(fs::relative(it->path(), root));
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    names.insert(relative);
  }
  return names;
}

Bytes coreArchive(const std::string& version) {
  return buildZip({
      ZipEntry{.name = "CSXS/manifest.xml",
               .content = "<ExtensionManifest ExtensionBundleVersion=\"" + version + "\"/>",
               .method = test::kDeflated},
      ZipEntry{.name = "index.html", .content = "<html>" + version + "</html>"},
  });
}

const std::string kFfmpegExe = std::string(200000, 'M');

Bytes ffmpegArchive() {
  return buildZip({
      ZipEntry{.name = "bin/ffmpeg.exe", .content = kFfmpegExe, .method = test::kDeflated},
      ZipEntry{.name = "bin/FFMPEG_LICENSE.txt", .content = "licence"},
      ZipEntry{.name = "bin/avformat.dll", .content = "outside the ffmpeg set"},
  });
}

// An archive as Windows' Compress-Archive writes it, by libzip: "\\" between
// folders, MS-DOS attributes, deflated files, and an empty folder as an entry
// of its own. Files are given with "/" and stored with "\\".
Bytes compressArchiveLike(const std::map<std::string, std::string>& files, const std::string& emptyFolder) {
  return test::writtenByLibzip([&](zip_t* archive) {
    auto add = [&](std::string name, const std::string& content, zip_uint32_t attributes) {
      std::replace(name.begin(), name.end(), '/', '\\');
      zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
      const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(index, 0) << zip_strerror(archive);
      const auto at = static_cast<zip_uint64_t>(index);
      EXPECT_EQ(zip_set_file_compression(archive, at, content.empty() ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0), 0);
      EXPECT_EQ(zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, attributes), 0);
    };
    for (const auto& [name, content] : files) add(name, content, 0x20);  // "archive"
    add(emptyFolder + "/", "", 0x10);                                    // "directory"
  });
}

// A work folder, and the tool's folder first on PATH.
class ReleaseTool : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return work_.str(name); }
  std::string put(const std::string& name, std::string_view data) {
    fs::path file = work_.path() / fsPath(name);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return utf8Path(file);
  }
  std::string put(const std::string& name, const Bytes& data) { return put(name, stringOf(data)); }
  std::string read(const std::string& name) const { return slurp(work_.path() / fsPath(name)); }

  // A new key pair from keygen in `folder`; returns the public key text.
  std::string keygen(const std::string& folder) {
    auto made = tool({"keygen", "--out", path(folder)});
    EXPECT_EQ(made.status, 0) << made.output;
    return made.output.substr(0, made.output.find('\n'));
  }

  TempDir work_;
  ScopedEnv path_{"PATH", std::string(TARVIK_RELEASE_TOOL_DIR) + (pathSeparator() == '\\' ? ';' : ':') +
                              envVar("PATH").value_or("")};
};

TEST_F(ReleaseTool, KeygenMakesAKeyPairOnceAndNeverOverwritesIt) {
  auto made = tool({"keygen", "--out", path("keys")});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string text = read("keys/signing-key.pub.txt");
  EXPECT_EQ(made.output, text) << "prints the public key text, and nothing else";
  ASSERT_EQ(text.size(), 61u);
  EXPECT_EQ(text.back(), '\n');
  const std::string publicText = text.substr(0, 60);
  EXPECT_TRUE(parsePublicKey(publicText));

  const std::string pem = read("keys/signing-key.pem");
  auto key = parsePrivateKeyPem(pem);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(publicKeyText(*key), publicText);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(fsPath(path("keys/signing-key.pem"))).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  auto again = tool({"keygen", "--out", path("keys")});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.output,
                       "tarvik-release: keygen: " + path("keys") + pathSeparator() + "signing-key.pem: exists already"))
      << again.output;
  EXPECT_EQ(read("keys/signing-key.pem"), pem);
  EXPECT_EQ(tree(work_.path() / "keys"), (std::set<std::string>{"signing-key.pem", "signing-key.pub.txt"}));

  EXPECT_NE(keygen("other"), publicText) << "every key is new";
}

TEST_F(ReleaseTool, ManifestCarriesDigestsSizesAndTheInstalledKeys) {
  const Bytes core = coreArchive("3.1.0");
  const Bytes ffmpeg = ffmpegArchive();
  const Bytes whisper = buildZip({ZipEntry{.name = "bin/whisper/base.bin", .content = "model"}});
  const std::string whisperUrl = "https://cdn.example/w.zip?sig=a=b";  // split at the first "="
  const auto before = std::time(nullptr);
  auto made = tool({"manifest", "--version", "3.1.0", "--core", put("c.zip", core) + "=https://h/c.zip", "--ffmpeg",
                    put("f.zip", ffmpeg) + "=https://h/f.zip", "--component",
                    "whisper=" + put("w.zip", whisper) + "=" + whisperUrl});
  const auto after = std::time(nullptr);
  ASSERT_EQ(made.status, 0) << made.output;
  auto release = decodeRelease(made.output);
  ASSERT_TRUE(release) << made.output;
  ASSERT_TRUE(release->Published);
  EXPECT_GE(*release->Published, before) << "published when it was made";
  EXPECT_LE(*release->Published, after);

  Release expected;
  expected.Version = "3.1.0";
  expected.Channel = builtInSettings().channel;
  expected.Published = release->Published;
  expected.Components["core"] =
      Comp{keyOfFiles({{"CSXS/manifest.xml", "<ExtensionManifest ExtensionBundleVersion=\"3.1.0\"/>"},
                       {"index.html", "<html>3.1.0</html>"}}),
           "https://h/c.zip", sha256Hex(core.data(), core.size()), static_cast<std::int64_t>(core.size())};
  expected.Components["ffmpeg"] =
      Comp{keyOfFiles({{"bin/ffmpeg.exe", kFfmpegExe}, {"bin/FFMPEG_LICENSE.txt", "licence"}}), "https://h/f.zip",
           sha256Hex(ffmpeg.data(), ffmpeg.size()), static_cast<std::int64_t>(ffmpeg.size())};
  expected.Components["whisper"] =
      Comp{keyOfFiles({{"bin/whisper/base.bin", "model"}}), whisperUrl, sha256Hex(whisper.data(), whisper.size()),
           static_cast<std::int64_t>(whisper.size())};
  EXPECT_EQ(*release, expected);
  EXPECT_EQ(made.output, *encodeManifest(expected)) << "exactly the document to be signed, and no warning";
}

TEST_F(ReleaseTool, ManifestRefusesArchivesTheInstallerCannotUse) {
  const std::string core = put("core.zip", coreArchive("1.0.0"));
  const std::string text = put("notes.zip", "just text");
  const std::string noFfmpeg = put("no-ffmpeg.zip", buildZip({ZipEntry{.name = "ffmpeg.exe", .content = "MZ"}}));
  const std::string missing = path("missing.zip");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--core", text + "=https://h/c.zip"}, 1, text + ": not an archive the installer can unpack"},
      {{"--core", core + "=u", "--ffmpeg", noFfmpeg + "=u"}, 1, noFfmpeg + ": holds neither bin/ffmpeg.exe"},
      {{"--core", missing + "=u"}, 2, "read " + missing + ": "},
      {{"--core", core}, 2, "--core " + core + ": expected ZIP=URL"},
      {{"--core", core + "=u", "--component", "core=" + core + "=u"}, 2, "component \"core\" is given twice"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"manifest", "--version", "1.0.0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto made = tool(args);
    EXPECT_EQ(made.status, c.status) << made.output;
    EXPECT_TRUE(made.output.starts_with("tarvik-release: manifest: ")) << made.output;
    EXPECT_TRUE(contains(made.output, c.message)) << made.output;
    EXPECT_FALSE(contains(made.output, "\"version\"")) << "no manifest on a failure";
  }
}

// A publisher learns of a name that Windows cannot hold before any user
// does, from each command that makes a release, with the installer's reason.
TEST_F(ReleaseTool, ReleasesOfNamesWindowsCannotHoldAreRefused) {
  keygen("keys");
  const std::string devices = put("devices.zip", buildZip({ZipEntry{.name = "index.html", .content = "<html>"},
                                                           ZipEntry{.name = "js/main.js", .content = "main()"},
                                                           ZipEntry{.name = "js\\Nul.js", .content = "x"}}));
  const std::string cases =
      put("cases.zip", compressArchiveLike({{"Docs/Read.txt", "1"}, {"docs/read.txt", "2"}}, "e"));
  const struct {
    std::string zip;
    std::string reason;
  } archives[] = {
      {devices, "archive entry \"js/Nul.js\": \"Nul.js\" names a device on Windows"},
      {cases,
       "archive entries \"Docs/Read.txt\" and \"docs/read.txt\": one file on Windows, the names differ only in letter "
       "case"},
  };
  for (const auto& a : archives) {
    SCOPED_TRACE(a.zip);
    const std::string expected = a.zip + ": not an archive the installer can unpack: " + a.reason + "\n";
    auto made = tool({"manifest", "--version", "1.0.0", "--core", a.zip + "=https://h/c.zip"});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.output, "tarvik-release: manifest: " + expected);
    auto published = tool({"publish", "--key", path("keys/signing-key.pem"), "--version", "1.0.0", "--base-url",
                           "https://h", "--out", path("out"), "--repo", "acme/rel", "--core", a.zip});
    EXPECT_EQ(published.status, 1);
    EXPECT_EQ(published.output, "tarvik-release: publish: " + expected);
    EXPECT_FALSE(fs::exists(work_.path() / "out" / "acme" / "rel" / "main" / "releases" / "1.0.0"));
  }
}

// What Compress-Archive makes is accepted, with a note, and keyed by the
// names the installer writes.
TEST_F(ReleaseTool, BackslashArchivesAreReadAsTheInstallerWritesThem) {
  const std::map<std::string, std::string> files = {
      {"CSXS/manifest.xml", "<ExtensionManifest ExtensionBundleVersion=\"2.0.0\"/>"},
      {"js/lib/main.js", "main()"},
      {"index.html", "<html>"}};
  const Bytes core = compressArchiveLike(files, "js/empty");
  const std::string zip = put("core.zip", core);
  auto made = tool({"manifest", "--version", "2.0.0", "--core", zip + "=https://h/c.zip"});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string note = "tarvik-release: manifest: note: " + zip +
                           " uses \"\\\" as its folder separator (as Windows' Compress-Archive writes); read as "
                           "\"/\"\n";
  ASSERT_TRUE(made.output.starts_with(note)) << made.output;
  auto release = decodeRelease(made.output.substr(note.size()));
  ASSERT_TRUE(release) << made.output;
  const std::string key = release->Components.at("core").Key;
  EXPECT_EQ(key, keyOfFiles(files));

  // The installer's unpack of the same bytes: the names it records, and the
  // key of the files it wrote.
  TempDir installed;
  auto written = unpack(core, installed.str());
  ASSERT_TRUE(written) << written.error();
  std::vector<std::string> names = *written;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CSXS/manifest.xml", "index.html", "js/lib/main.js"}));
  EXPECT_EQ(partKey(installed.str(), names), key);
}

TEST_F(ReleaseTool, SignedManifestsVerifyAndAnythingChangedDoesNot) {
  const std::string publicText = keygen("keys");
  const std::string key = path("keys/signing-key.pem");
  auto made = tool({"manifest", "--version", "1.0.0", "--core", put("c.zip", coreArchive("1.0.0")) + "=https://h/c"});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string manifest = made.output;
  const std::string manifestFile = put("m.json", manifest);
  auto signedBy = tool({"sign", "--key", key, manifestFile});
  ASSERT_EQ(signedBy.status, 0) << signedBy.output;
  const std::string signature = signedBy.output;
  ASSERT_EQ(signature.size(), 89u) << "88 Base64 characters on one line";
  EXPECT_EQ(signature.back(), '\n');
  EXPECT_TRUE(verify(manifest, signature, publicText)) << "the installer's check accepts it";

  std::string changed = manifest;
  changed[changed.find("1.0.0")] = '2';
  const Bytes raw = fromBase64(signature);
  const std::string short63 = test::toBase64(Bytes(raw.begin(), raw.begin() + 63));
  Bytes x25519Spki = test::fromHex("302a300506032b656e032100");  // the X25519 algorithm, not Ed25519
  x25519Spki.insert(x25519Spki.end(), raw.begin(), raw.begin() + 32);
  const std::string x25519 = test::toBase64(x25519Spki);
  std::string lines = signature;
  lines.insert(40, "\r\n");
  struct Case {
    const char* name;
    std::string manifest, signature, key;
    int status;
    std::string output;
  } cases[] = {
      {"as signed", manifest, signature, publicText, 0, "valid\n"},
      {"split over lines", manifest, lines, publicText, 0, "valid\n"},
      {"one byte changed", changed, signature, publicText, 1, "invalid\n"},
      {"a line break added", manifest + "\n", signature, publicText, 1, "invalid\n"},
      {"63-byte signature", manifest, short63, publicText, 1, "invalid\n"},
      {"another key", manifest, signature, kDevelopmentKeyText, 1, "invalid\n"},
      {"an X25519 key", manifest, signature, x25519, 2,
       "tarvik-release: verify: --public-key: not an Ed25519 public key text"},
      {"not a key", manifest, signature, "key", 2, "tarvik-release: verify: --public-key: not an Ed25519"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string n = std::to_string(index++);
    auto checked =
        tool({"verify", "--public-key", c.key, put("v" + n + ".json", c.manifest), put("v" + n + ".sig", c.signature)});
    EXPECT_EQ(checked.status, c.status) << c.name << ": " << checked.output;
    EXPECT_TRUE(checked.output.starts_with(c.output)) << c.name << ": " << checked.output;
  }

  const std::string missing = path("missing.sig");
  auto unreadable = tool({"verify", "--public-key", publicText, manifestFile, missing});
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_TRUE(unreadable.output.starts_with("tarvik-release: verify: read " + missing + ": ")) << unreadable.output;

  // What sign refuses: a document the installer would reject, and non-keys.
  auto notManifest = tool({"sign", "--key", key, put("hello.txt", "hello")});
  EXPECT_EQ(notManifest.status, 1) << notManifest.output;
  EXPECT_TRUE(contains(notManifest.output, "hello.txt: not a release manifest")) << notManifest.output;
  auto publicAsKey = tool({"sign", "--key", path("keys/signing-key.pub.txt"), manifestFile});
  EXPECT_EQ(publicAsKey.status, 2);
  EXPECT_TRUE(contains(publicAsKey.output, "signing-key.pub.txt: not a PEM file")) << publicAsKey.output;
}

TEST_F(ReleaseTool, FingerprintOfFilesBelowAFolder) {
  put("root/bin/ffmpeg.exe", "MZ");
  put("root/bin/FFMPEG_LICENSE.txt", "abc");
  put("root/notes.txt", "n");
  auto all = tool({"fingerprint", "--root", path("root")});
  EXPECT_EQ(all.status, 0) << all.output;
  EXPECT_EQ(all.output,
            keyOfFiles({{"bin/ffmpeg.exe", "MZ"}, {"bin/FFMPEG_LICENSE.txt", "abc"}, {"notes.txt", "n"}}) + "\n");
  auto listed = tool({"fingerprint", "--root", path("root"), "bin/ffmpeg.exe", "bin/FFMPEG_LICENSE.txt"});
  EXPECT_EQ(listed.output, std::string(kExampleKey) + "\n");

  auto missing = tool({"fingerprint", "--root", path("root"), "bin/ffmpeg.exe", "bin/gone.dll"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(missing.output, "gone.dll")) << missing.output;
  auto noRoot = tool({"fingerprint", "--root", path("nowhere")});
  EXPECT_EQ(noRoot.status, 2);
  EXPECT_TRUE(contains(noRoot.output, path("nowhere") + ": not a folder")) << noRoot.output;
}

TEST_F(ReleaseTool, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // how the output starts
  } cases[] = {
      {{}, 2, "usage: tarvik-release COMMAND"},
      {{"--help"}, 0, "usage: tarvik-release COMMAND"},
      {{"unpublish"}, 2, "tarvik-release: unknown command \"unpublish\""},
      {{"keygen"}, 2, "tarvik-release: keygen: --out is required"},
      {{"keygen", "--out"}, 2, "tarvik-release: keygen: --out needs a value"},
      {{"keygen", "--out", "a", "--out=b"}, 2, "tarvik-release: keygen: --out is given twice"},
      {{"sign", "--key", "k", "--force", "m"}, 2, "tarvik-release: sign: unknown option --force"},
      {{"sign", "--key", "k"}, 2, "tarvik-release: sign: expected one MANIFEST file"},
      {{"verify", "--public-key", kDevelopmentKeyText, "m"}, 2, "tarvik-release: verify: expected MANIFEST and SIG"},
      {{"publish", "--key", "k", "--version", "1", "--base-url", "https://h", "--out", "o"},
       2,
       "tarvik-release: publish: --core is required"},
      {{"publish", "--key", "k", "--version", "../1", "--base-url", "https://h", "--out", "o", "--core", "c"},
       2,
       "tarvik-release: publish: version \"../1\""},
      {{"publish", "--key", "k", "--version", "1", "--base-url", "https://h", "--out", "o", "--core", "c", "--expires",
        "0"},
       2,
       "tarvik-release: publish: --expires 0: give a number of days, 1 to 36500"},
      {{"manifest", "--version", "1", "--core", "c=u", "--expires", "1.5"},
       2,
       "tarvik-release: manifest: --expires 1.5"},
      {{"promote", "--key", "k", "--base-url", "https://h", "--out", "o"},
       2,
       "tarvik-release: promote: expected one VERSION"},
      {{"promote", "--key", "k", "--base-url", "https://h", "--out", "o", "--expires", "99999", "1.0.0"},
       2,
       "tarvik-release: promote: --expires 99999"},
  };
  for (const auto& c : cases) {
    auto outcome = tool(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    EXPECT_TRUE(outcome.output.starts_with(c.output)) << outcome.output;
  }
  for (const char* command :
       {"keygen", "manifest", "sign", "verify", "fingerprint", "publish", "promote", "check-sources"}) {
    auto help = tool({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_TRUE(help.output.starts_with(std::string("usage: tarvik-release ") + command + " ")) << help.output;
  }
  EXPECT_TRUE(contains(tool({"publish", "--help"}).output, "--repo " + builtInSettings().releaseRepo))
      << "the build's default";
}

TEST_F(ReleaseTool, PublishingAgainKeepsOlderReleasesAndMovesThePointer) {
  const std::string publicText = keygen("keys");
  const std::string base = "https://releases.example/base";
  auto publish = [&](const std::string& version, bool withFfmpeg) {
    std::vector<std::string> args = {"publish",   "--key",    path("keys/signing-key.pem"),
                                     "--version", version,    "--base-url",
                                     base + "/",  "--out",    path("out"),
                                     "--repo",    "acme/rel", "--channel",
                                     "beta",      "--core",   put("core-" + version + ".zip", coreArchive(version))};
    if (withFfmpeg) args.insert(args.end(), {"--ffmpeg", put("ffmpeg.zip", ffmpegArchive())});
    return tool(args);
  };
  auto first = publish("1.0.0", true);
  ASSERT_EQ(first.status, 0) << first.output;
  auto second = publish("1.1.0", false);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(contains(second.output, base + "/acme/rel/main/channels/beta.json")) << second.output;

  const std::string releases = "acme/rel/main/releases/";
  EXPECT_EQ(
      tree(work_.path() / "out"),
      (std::set<std::string>{
          "acme", "acme/rel", "acme/rel/main", "acme/rel/main/channels", "acme/rel/main/channels/beta.json",
          "acme/rel/main/releases", releases + "1.0.0", releases + "1.0.0/manifest.json",
          releases + "1.0.0/manifest.json.sig", releases + "1.0.0/manifest.json.signer", releases + "1.0.0/core.zip",
          releases + "1.0.0/ffmpeg.zip", releases + "1.1.0", releases + "1.1.0/manifest.json",
          releases + "1.1.0/manifest.json.sig", releases + "1.1.0/manifest.json.signer", releases + "1.1.0/core.zip"}))
      << "nothing else, no temporary file";
  const std::string pointer = read("out/acme/rel/main/channels/beta.json");
  EXPECT_EQ(decodeChannelInfo(pointer), (ChannelInfo{"1.1.0", base + "/" + releases + "1.1.0/manifest.json",
                                                     base + "/" + releases + "1.1.0/manifest.json.sig"}));

  for (const std::string version : {"1.0.0", "1.1.0"}) {
    SCOPED_TRACE(version);
    const std::string folder = "out/" + releases + version + "/";
    const std::string manifest = read(folder + "manifest.json");
    EXPECT_TRUE(verify(manifest, read(folder + "manifest.json.sig"), publicText));
    auto release = decodeRelease(manifest);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->Version, version);
    EXPECT_EQ(release->Components.at("core").URL, base + "/" + releases + version + "/core.zip");
    EXPECT_EQ(read(folder + "core.zip"), stringOf(coreArchive(version)));
    EXPECT_EQ(release->Components.count("ffmpeg"), version == "1.0.0" ? 1u : 0u);
  }

  auto again = publish("1.0.0", false);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.output, "release 1.0.0 exists already")) << again.output;
  EXPECT_EQ(read("out/acme/rel/main/channels/beta.json"), pointer) << "the pointer stays";
  EXPECT_EQ(read("out/" + releases + "1.0.0/ffmpeg.zip"), stringOf(ffmpegArchive())) << "the release stays";
}

// Mirrors are the same path below each --mirror; they sit inside the signed
// bytes, verify lists them, and a promotion signs them again.
TEST_F(ReleaseTool, MirrorsAreSignedIntoTheManifest) {
  const std::string publicText = keygen("keys");
  const std::string key = path("keys/signing-key.pem");
  const Bytes core = coreArchive("1.0.0");
  const Bytes ffmpeg = ffmpegArchive();

  auto made = tool({"manifest", "--version", "1.0.0", "--core", put("c.zip", core) + "=https://h/rel/core-1.zip",
                    "--component", "whisper=" + put("w.zip", ffmpeg) + "=https://cdn.example/w.zip?sig=a=b", "--mirror",
                    "https://m1.example/", "--mirror", "https://m2.example/x"});
  ASSERT_EQ(made.status, 0) << made.output;
  auto release = decodeRelease(made.output);
  ASSERT_TRUE(release) << made.output;
  EXPECT_EQ(release->Components.at("core").Mirrors,
            (std::vector<std::string>{"https://m1.example/core-1.zip", "https://m2.example/x/core-1.zip"}));
  EXPECT_EQ(release->Components.at("whisper").Mirrors,
            (std::vector<std::string>{"https://m1.example/w.zip", "https://m2.example/x/w.zip"}));
  EXPECT_EQ(made.output, *encodeManifest(*release));

  const std::string base = "https://releases.example";
  auto published = tool({"publish", "--key", key, "--version", "1.0.0", "--base-url", base, "--out", path("out"),
                         "--repo", "acme/rel", "--core", put("core.zip", core), "--ffmpeg", put("ffmpeg.zip", ffmpeg),
                         "--mirror", "https://m1.example/copy/", "--mirror", "https://m2.example"});
  ASSERT_EQ(published.status, 0) << published.output;
  const std::string releaseRel = "acme/rel/main/releases/1.0.0/";
  const std::string folder = "out/" + releaseRel;
  const std::string manifest = read(folder + "manifest.json");
  const std::string signature = read(folder + "manifest.json.sig");
  ASSERT_TRUE(verify(manifest, signature, publicText));
  auto signedRelease = decodeRelease(manifest);
  ASSERT_TRUE(signedRelease) << manifest;
  for (const std::string name : {"core", "ffmpeg"}) {
    const Comp& comp = signedRelease->Components.at(name);
    EXPECT_EQ(comp.URL, base + "/" + releaseRel + name + ".zip");
    EXPECT_EQ(comp.Mirrors, (std::vector<std::string>{"https://m1.example/copy/" + releaseRel + name + ".zip",
                                                      "https://m2.example/" + releaseRel + name + ".zip"}));
  }

  auto verified =
      tool({"verify", "--public-key", publicText, path(folder + "manifest.json"), path(folder + "manifest.json.sig")});
  EXPECT_EQ(verified.status, 0) << verified.output;
  const std::string sources = "expires:   never\n"
                              "component: core, " +
                              std::to_string(core.size()) + " bytes\n" + "url:       " + base + "/" + releaseRel +
                              "core.zip\n" + "mirror:    https://m1.example/copy/" + releaseRel + "core.zip\n" +
                              "mirror:    https://m2.example/" + releaseRel + "core.zip\n" + "component: ffmpeg, " +
                              std::to_string(ffmpeg.size()) + " bytes\n" + "url:       " + base + "/" + releaseRel +
                              "ffmpeg.zip\n" + "mirror:    https://m1.example/copy/" + releaseRel + "ffmpeg.zip\n" +
                              "mirror:    https://m2.example/" + releaseRel + "ffmpeg.zip\n";
  EXPECT_TRUE(verified.output.starts_with("valid\nchannel:   ")) << verified.output;
  EXPECT_TRUE(verified.output.ends_with(sources)) << verified.output;

  // Another mirror is another manifest: the signature no longer verifies.
  const std::string moved = put("moved.json", replaceAll(manifest, "m2.example", "m3.example"));
  auto tampered = tool({"verify", "--public-key", publicText, moved, path(folder + "manifest.json.sig")});
  EXPECT_EQ(tampered.status, 1) << tampered.output;
  EXPECT_TRUE(tampered.output.starts_with("invalid\n")) << tampered.output;
  EXPECT_TRUE(contains(tampered.output, "mirror:    https://m3.example/")) << tampered.output;

  auto promoted =
      tool({"promote", "--key", key, "--base-url", base, "--out", path("out"), "--repo", "acme/rel", "1.0.0"});
  ASSERT_EQ(promoted.status, 0) << promoted.output;
  auto pointer = decodeChannelInfo(read("out/acme/rel/main/channels/" + builtInSettings().channel + ".json"));
  ASSERT_TRUE(pointer);
  const std::string promotedFile = folder + pointer->Release.substr(pointer->Release.rfind('/') + 1);
  auto repeated = decodeRelease(read(promotedFile));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->Components, signedRelease->Components);
  EXPECT_TRUE(verify(read(promotedFile), read(promotedFile + ".sig"), publicText));
}

// A mirror is added to the live release by promoting it with the whole list
// of mirrors; without --mirror a promotion keeps the release's own.
TEST_F(ReleaseTool, PromoteGivesTheLiveReleaseNewMirrors) {
  const std::string publicText = keygen("keys");
  const std::string key = path("keys/signing-key.pem");
  const std::string base = "https://releases.example";
  const std::string channel = "out/acme/rel/main/channels/" + builtInSettings().channel + ".json";
  auto published = tool({"publish", "--key", key, "--version", "1.0.0", "--base-url", base, "--out", path("out"),
                         "--repo", "acme/rel", "--core", put("core.zip", coreArchive("1.0.0")), "--ffmpeg",
                         put("ffmpeg.zip", ffmpegArchive()), "--mirror", "https://m1.example"});
  ASSERT_EQ(published.status, 0) << published.output;
  auto promote = [&](const std::vector<std::string>& mirrors) {
    std::vector<std::string> args = {"promote", "--key",     key,      "--base-url", base,
                                     "--out",   path("out"), "--repo", "acme/rel"};
    for (const auto& mirror : mirrors) args.insert(args.end(), {"--mirror", mirror});
    args.push_back("1.0.0");
    return tool(args);
  };
  const std::string releaseRel = "acme/rel/main/releases/1.0.0/";
  auto live = [&] {
    auto pointer = decodeChannelInfo(read(channel));
    EXPECT_TRUE(pointer);
    const std::string file = "out/" + releaseRel + pointer->Release.substr(pointer->Release.rfind('/') + 1);
    EXPECT_TRUE(verify(read(file), read(file + ".sig"), publicText)) << file;
    return decodeRelease(read(file)).value();
  };

  const auto before = tree(work_.path() / "out");
  const std::string pointer = read(channel);
  for (const auto& [mirrors, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"http://m2.example"}, "mirror base URL \"http://m2.example\": must start with https://"},
           {{base}, "mirror base URL \"" + base + "\": given already as the base URL"},
           {{"https://m1.example", "https://m1.example/"}, "mirror base URL \"https://m1.example/\": given already"}}) {
    auto refused = promote(mirrors);
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_TRUE(contains(refused.output, "tarvik-release: promote: " + message)) << refused.output;
    EXPECT_EQ(tree(work_.path() / "out"), before);
    EXPECT_EQ(read(channel), pointer);
  }

  auto added = promote({"https://m1.example", "https://m2.example/copy/"});
  ASSERT_EQ(added.status, 0) << added.output;
  for (const std::string name : {"core", "ffmpeg"}) {
    EXPECT_EQ(live().Components.at(name).Mirrors,
              (std::vector<std::string>{"https://m1.example/" + releaseRel + name + ".zip",
                                        "https://m2.example/copy/" + releaseRel + name + ".zip"}));
  }
  auto kept = promote({});
  ASSERT_EQ(kept.status, 0) << kept.output;
  EXPECT_EQ(live().Components.at("core").Mirrors.size(), 2u) << "the live release's mirrors stay";
}

// Installers out there trust only the key they were built with: a release
// signed with another is refused, naming both keys, and leaves the tree as it
// was; a change of keys on purpose takes --new-key.
TEST_F(ReleaseTool, AnotherKeyIsRefusedUnlessChangedOnPurpose) {
  const std::string oldText = keygen("old");
  const std::string newText = keygen("new");
  const std::string oldPrint = keyFingerprint(*parsePublicKey(oldText));
  const std::string newPrint = keyFingerprint(*parsePublicKey(newText));
  ASSERT_NE(oldPrint, newPrint);
  const std::string base = "https://releases.example";
  auto run = [&](const std::string& command, const std::string& keys, const std::string& version, bool newKey) {
    std::vector<std::string> args = {command,      "--key",  path(keys + "/signing-key.pem"),
                                     "--base-url", base,     "--out",
                                     path("out"),  "--repo", "acme/rel"};
    if (command == "publish") {
      args.insert(args.end(), {"--version", version, "--core", put("core.zip", coreArchive(version))});
    } else {
      args.push_back(version);
    }
    if (newKey) args.push_back("--new-key");
    return tool(args);
  };
  const std::string channel = "out/acme/rel/main/channels/" + builtInSettings().channel + ".json";
  ASSERT_EQ(run("publish", "old", "1.0.0", false).status, 0);

  const auto before = tree(work_.path() / "out");
  const std::string pointer = read(channel);
  auto refused = run("publish", "new", "1.1.0", false);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(contains(refused.output, "tarvik-release: publish: ")) << refused.output;
  EXPECT_TRUE(
      contains(refused.output, "manifest.json: the channel's current manifest (version 1.0.0) does not verify under "
                               "this key, " +
                                   newPrint + "; it was signed with the key " + oldPrint +
                                   ", the only one installers already out trust; sign with that key, or "
                                   "give --new-key"))
      << refused.output;
  EXPECT_EQ(tree(work_.path() / "out"), before);
  EXPECT_EQ(read(channel), pointer);

  // On purpose: published, with the warning.
  auto changed = run("publish", "new", "1.1.0", true);
  ASSERT_EQ(changed.status, 0) << changed.output;
  EXPECT_TRUE(contains(changed.output, "warning: ")) << changed.output;
  EXPECT_TRUE(contains(changed.output, "with --new-key they refuse this release and every later one"))
      << changed.output;
  EXPECT_EQ(decodeChannelInfo(read(channel))->Version, "1.1.0");

  // The old key now meets the same refusal, by publish and by promote of its own release.
  const auto after = tree(work_.path() / "out");
  const std::string moved = read(channel);
  for (const std::string command : {"publish", "promote"}) {
    SCOPED_TRACE(command);
    auto back = run(command, "old", command == "publish" ? "1.2.0" : "1.0.0", false);
    EXPECT_EQ(back.status, 1) << back.output;
    EXPECT_TRUE(contains(back.output, "(version 1.1.0) does not verify under this key, " + oldPrint +
                                          "; it was signed with the key " + newPrint))
        << back.output;
    EXPECT_EQ(tree(work_.path() / "out"), after);
    EXPECT_EQ(read(channel), moved);
  }
  auto rolledBack = run("promote", "old", "1.0.0", true);
  EXPECT_EQ(rolledBack.status, 0) << rolledBack.output;
}

// Text that xz compresses well beyond deflate: a table of numbers.
std::string tableText(int rows) {
  std::string text;
  for (int i = 0; i < rows; ++i) text += "row " + std::to_string(i) + " = " + std::to_string(i * 7919 % 10007) + "\n";
  return text;
}

// Each archive's twin lies beside it, smaller, and unpacks with the
// installer's reader to the same files; the signed manifest names it (URL,
// mirrors, digest, size, method), verify lists it, a promotion keeps it, and
// a reader that skips the member reads the manifest it had before twins.
TEST_F(ReleaseTool, TwinsArePublishedBesideTheirArchives) {
  const std::string publicText = keygen("keys");
  const Bytes core = buildZip({{.name = "CSXS/manifest.xml",
                                .content = R"(<ExtensionManifest ExtensionBundleVersion="2.0.0"/>)",
                                .method = test::kDeflated},
                               {.name = "js/", .content = ""},
                               {.name = "js/table.js", .content = tableText(20000), .method = test::kDeflated}});
  const Bytes ffmpeg = buildZip({{.name = "bin/ffmpeg.exe", .content = tableText(30000), .method = test::kDeflated},
                                 {.name = "bin/FFMPEG_LICENSE.txt", .content = "licence"}});
  const std::string base = "https://releases.example";
  auto published = tool({"publish", "--key", path("keys/signing-key.pem"), "--version", "2.0.0", "--base-url", base,
                         "--out", path("out"), "--repo", "acme/rel", "--core", put("core.zip", core), "--ffmpeg",
                         put("ffmpeg.zip", ffmpeg), "--mirror", "https://m1.example/copy"});
  ASSERT_EQ(published.status, 0) << published.output;
  const std::string releaseRel = "acme/rel/main/releases/2.0.0/";
  const std::string folder = "out/" + releaseRel;
  const std::string manifest = read(folder + "manifest.json");
  ASSERT_TRUE(verify(manifest, read(folder + "manifest.json.sig"), publicText));
  auto release = decodeRelease(manifest);
  ASSERT_TRUE(release) << manifest;
  std::string listed;
  for (const auto& [name, zip] : {std::pair{std::string("core"), core}, std::pair{std::string("ffmpeg"), ffmpeg}}) {
    SCOPED_TRACE(name);
    const Comp& comp = release->Components.at(name);
    ASSERT_TRUE(comp.Twin);
    const std::string twin = read(folder + name + ".xz.zip");
    EXPECT_EQ(*comp.Twin, (TwinArchive{.URL = base + "/" + releaseRel + name + ".xz.zip",
                                       .Sha256 = sha256Hex(twin.data(), twin.size()),
                                       .Size = static_cast<std::int64_t>(twin.size()),
                                       .Mirrors = {"https://m1.example/copy/" + releaseRel + name + ".xz.zip"},
                                       .Method = "xz"}));
    EXPECT_LT(twin.size(), zip.size());
    TempDir fromZip, fromTwin;
    auto plain = unpack(zip, fromZip.str());
    auto twinned = unpack(Bytes(twin.begin(), twin.end()), fromTwin.str(), nullptr, ArchiveKind::Twin);
    ASSERT_TRUE(plain && twinned) << (plain ? twinned.error() : plain.error());
    EXPECT_EQ(*twinned, *plain);
    EXPECT_EQ(partKey(fromTwin.str(), *twinned), partKey(fromZip.str(), *plain));
    listed += "twin:      xz, " + std::to_string(twin.size()) + " bytes, sha256 " + comp.Twin->Sha256 + "\n" +
              "twin url:  " + comp.Twin->URL + "\n" + "twin mirror: " + comp.Twin->Mirrors[0] + "\n";
  }

  auto verified =
      tool({"verify", "--public-key", publicText, path(folder + "manifest.json"), path(folder + "manifest.json.sig")});
  EXPECT_EQ(verified.status, 0) << verified.output;
  const auto twinLines = [](const std::string& text) {
    std::string lines;
    for (std::size_t at = 0; (at = text.find("\ntwin", at)) != std::string::npos;) {
      const auto end = text.find('\n', at + 1);
      lines += text.substr(at + 1, end - at);
      at = end;
    }
    return lines;
  };
  EXPECT_EQ(twinLines(verified.output), listed) << verified.output;

  // The member whole out of the document: what a reader that skips it reads.
  auto json = nlohmann::ordered_json::parse(manifest);
  for (auto& [name, comp] : json["components"].items()) comp.erase("twin");
  auto withoutTwins = decodeRelease(json.dump());
  ASSERT_TRUE(withoutTwins);
  Release skipped = *release;
  for (auto& [name, comp] : skipped.Components) comp.Twin.reset();
  EXPECT_EQ(skipped, *withoutTwins);

  auto promoted = tool({"promote", "--key", path("keys/signing-key.pem"), "--base-url", base, "--out", path("out"),
                        "--repo", "acme/rel", "2.0.0"});
  ASSERT_EQ(promoted.status, 0) << promoted.output;
  auto pointer = decodeChannelInfo(read("out/acme/rel/main/channels/" + builtInSettings().channel + ".json"));
  ASSERT_TRUE(pointer);
  auto repeated = decodeRelease(read(folder + pointer->Release.substr(pointer->Release.rfind('/') + 1)));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->Components, release->Components) << "the twins are signed again as they were";

  // New mirrors for the live release serve its twins too.
  auto mirrored = tool({"promote", "--key", path("keys/signing-key.pem"), "--base-url", base, "--out", path("out"),
                        "--repo", "acme/rel", "--mirror", "https://m2.example", "2.0.0"});
  ASSERT_EQ(mirrored.status, 0) << mirrored.output;
  pointer = decodeChannelInfo(read("out/acme/rel/main/channels/" + builtInSettings().channel + ".json"));
  ASSERT_TRUE(pointer);
  auto remirrored = decodeRelease(read(folder + pointer->Release.substr(pointer->Release.rfind('/') + 1)));
  ASSERT_TRUE(remirrored);
  for (const std::string name : {"core", "ffmpeg"}) {
    const Comp& comp = remirrored->Components.at(name);
    ASSERT_TRUE(comp.Twin) << name;
    EXPECT_EQ(comp.Mirrors, std::vector<std::string>{"https://m2.example/" + releaseRel + name + ".zip"});
    EXPECT_EQ(comp.Twin->Mirrors, std::vector<std::string>{"https://m2.example/" + releaseRel + name + ".xz.zip"});
  }
}

// A mirror the installer could not use, or one that is no mirror, is refused
// before anything is written.
TEST_F(ReleaseTool, RefusedMirrorsLeaveTheTreeUntouched) {
  keygen("keys");
  const std::string base = "https://releases.example/base";
  auto publish = [&](const std::string& version, const std::vector<std::string>& mirrors) {
    std::vector<std::string> args = {"publish",
                                     "--key",
                                     path("keys/signing-key.pem"),
                                     "--version",
                                     version,
                                     "--base-url",
                                     base,
                                     "--out",
                                     path("out"),
                                     "--repo",
                                     "acme/rel",
                                     "--core",
                                     put("core.zip", coreArchive(version))};
    for (const auto& mirror : mirrors) args.insert(args.end(), {"--mirror", mirror});
    return tool(args);
  };
  auto first = publish("1.0.0", {"https://m1.example"});
  ASSERT_EQ(first.status, 0) << first.output;
  const auto before = tree(work_.path() / "out");
  const std::string pointer = read("out/acme/rel/main/channels/" + builtInSettings().channel + ".json");

  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("https://m" + std::to_string(i) + ".example");
  struct Refusal {
    std::vector<std::string> mirrors;
    std::string message;
  } refusals[] = {
      {{"https://m1.example", "http://m2.example"}, "mirror base URL \"http://m2.example\": must start with https://"},
      {{"ftp://m1.example"}, "mirror base URL \"ftp://m1.example\": must start with https://"},
      {{"https://"}, "mirror base URL \"https://\": needs a host"},
      {{"https://m1.example/?t=1"},
       "mirror base URL \"https://m1.example/?t=1\": needs a host, and no space, query or fragment"},
      {{base + "/"}, "mirror base URL \"" + base + "/\": given already as the base URL"},
      {{"https://m1.example", "https://m1.example/"}, "mirror base URL \"https://m1.example/\": given already"},
      {nine, "9 mirrors: the installer takes at most 8"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    auto refused = publish("2.0.0", r.mirrors);
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_TRUE(contains(refused.output, "tarvik-release: publish: " + r.message)) << refused.output;
    EXPECT_EQ(tree(work_.path() / "out"), before);
    EXPECT_EQ(read("out/acme/rel/main/channels/" + builtInSettings().channel + ".json"), pointer);
  }

  // The manifest command refuses the same, and a URL with no file name to put below a mirror.
  const std::string core = put("core.zip", coreArchive("2.0.0"));
  struct ManifestRefusal {
    std::string url, mirror, message;
  } manifestRefusals[] = {
      {"https://h/core.zip", "http://m.example", "mirror base URL \"http://m.example\": must start with https://"},
      {"https://h/rel/?id=5", "https://m.example", "--mirror: the URL https://h/rel/?id=5 ends in no file name"},
  };
  for (const auto& r : manifestRefusals) {
    auto refused = tool({"manifest", "--version", "2.0.0", "--core", core + "=" + r.url, "--mirror", r.mirror});
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_TRUE(contains(refused.output, "tarvik-release: manifest: " + r.message)) << refused.output;
  }
}

// Each rule of publish refuses before anything is written: the channel tree
// stays as it was, the pointer on the current release.
TEST_F(ReleaseTool, PublishRefusesWhatNoInstallerCouldUse) {
  keygen("keys");
  auto publish = [&](const std::string& version, const std::string& base, const std::string& core) {
    return tool({"publish", "--key", path("keys/signing-key.pem"), "--version", version, "--base-url", base, "--out",
                 path("out"), "--repo", "acme/rel", "--channel", "main", "--core", core});
  };
  const std::string base = "https://releases.example";
  auto first = publish("1.3.0", base, put("core-1.3.0.zip", coreArchive("1.3.0")));
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string pointerFile = "out/acme/rel/main/channels/main.json";
  const std::string pointer = read(pointerFile);
  const auto before = tree(work_.path() / "out");
  // The pointer's path as the tool names it.
  const auto named = first.output.find("channel pointer: ");
  ASSERT_NE(named, std::string::npos) << first.output;
  const std::string pointerPath = first.output.substr(named + 17, first.output.find('\n', named) - named - 17);

  const std::string nested = put(
      "nested.zip",
      buildZip({ZipEntry{.name = "tarvik-edit/CSXS/manifest.xml", .content = "<m ExtensionBundleVersion=\"2.0.0\"/>"},
                ZipEntry{.name = "tarvik-edit/index.html", .content = "x"}}));
  const std::string channelNote = ", the current version of channel \"main\" (" + pointerPath +
                                  "); publish a higher version, or to go back to an earlier release, promote it";
  struct Refusal {
    std::string version, base, core;
    int status;
    std::string message;
  } refusals[] = {
      {"1.1.0", base, "", 1, "version 1.1.0 is not higher than 1.3.0" + channelNote},
      {"1.3", base, "", 1, "version 1.3 is not higher than 1.3.0" + channelNote},
      {"1.2.99", base, "", 1, "version 1.2.99 is not higher than 1.3.0" + channelNote},
      {"v2", base, "", 2, "version \"v2\": use 1 to 4 numbers of up to 9 digits, separated by \".\""},
      {"2.0.0", "http://releases.example", "", 2,
       "base URL \"http://releases.example\": must start with https://; installers download over https only"},
      {"2.0.0", base, nested, 1,
       nested + ": CSXS/manifest.xml lies in the folder \"tarvik-edit\", not at the archive's root"},
      // Installed, it would read as 1.9.0: offered again, forever.
      {"2.0.0", base, put("core-1.9.0.zip", coreArchive("1.9.0")), 1,
       path("core-1.9.0.zip") + ": CSXS/manifest.xml gives ExtensionBundleVersion \"1.9.0\", not \"2.0.0\"; the "
                                "installer would offer this release again after installing it, forever"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    const std::string core = r.core.empty() ? put("core.zip", coreArchive(r.version)) : r.core;
    auto refused = publish(r.version, r.base, core);
    EXPECT_EQ(refused.status, r.status) << refused.output;
    EXPECT_TRUE(contains(refused.output, "tarvik-release: publish: " + r.message)) << refused.output;
    EXPECT_EQ(tree(work_.path() / "out"), before);
    EXPECT_EQ(read(pointerFile), pointer);
  }

  // Numbers compare as numbers, not as text.
  auto higher = publish("1.10.0", base, put("core.zip", coreArchive("1.10.0")));
  EXPECT_EQ(higher.status, 0) << higher.output;
  EXPECT_EQ(decodeChannelInfo(read(pointerFile))->Version, "1.10.0");
}

// Publish with a fresh key into the test server's tree, then let the
// installer find, verify and install it; a second install keeps the ffmpeg
// files it already has, since their key is the manifest's.
TEST_F(ReleaseTool, TheInstallerInstallsWhatWasPublished) {
  const auto& server = test::testServer();
  const std::string publicText = keygen("keys");
  const std::string repo =
      "release_tool_test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/releases";
  auto published = tool({"publish", "--key", path("keys/signing-key.pem"), "--version", "4.0.0", "--base-url",
                         server.https, "--out", utf8Path(server.www), "--repo", repo, "--core",
                         put("core.zip", coreArchive("4.0.0")), "--ffmpeg", put("ffmpeg.zip", ffmpegArchive())});
  ASSERT_EQ(published.status, 0) << published.output;
  const fs::path release = server.www / fsPath(repo) / "main" / "releases" / "4.0.0";
  const auto manifest = decodeRelease(slurp(release / "manifest.json"));
  ASSERT_TRUE(manifest);

  TempDir appData, home;
  ScopedEnv appDataEnv("APPDATA", appData.str());
  ScopedEnv homeEnv(pathSeparator() == '\\' ? "USERPROFILE" : "HOME", home.str());
  Settings settings = builtInSettings();
  settings.rawHost = server.httpsHost;
  settings.releaseRepo = repo;
  settings.channel = "main";
  settings.releaseSigningKey = publicText;
  Session session;
  Status& status = session.status;
  auto outcome = [&] {
    std::lock_guard lock(status.mutex);
    return std::string(word(status.phase)) + "/" + word(status.errKind) + "/" + status.errDetail;
  };
  auto install = [&] {
    {
      std::lock_guard lock(status.mutex);
      status.phase = Phase::Download;
    }
    doInstall({.comps = session.comps,
               .version = session.latest,
               .folder = target().value(),
               .workDir = workDir().value(),
               .channel = settings.channel,
               .webPage = settings.webPage,
               .coreLabel = "plugin",
               .ffmpegLabel = "ffmpeg",
               .uninstaller = put("uninstaller.exe", "MZ uninstaller")},
              status);
  };

  status.phase = Phase::Check;
  fetchRelease(settings, session, {.acceptedRecord = acceptedManifestsPath().value(), .now = std::time(nullptr)});
  ASSERT_EQ(outcome(), "ready//");
  EXPECT_EQ(session.latest, "4.0.0");
  EXPECT_EQ(session.comps, manifest->Components);

  install();
  ASSERT_EQ(outcome(), "done//");
  EXPECT_EQ(installedVersion(), "4.0.0");
  auto ffmpegSet = ffmpegFiles(target().value()).value();
  EXPECT_EQ(partKey(target().value(), ffmpegSet), session.comps.at("ffmpeg").Key);
  EXPECT_EQ(slurp(fsPath(target().value()) / "bin" / "ffmpeg.exe"), kFfmpegExe);

  // Any download of the ffmpeg archive would now fail with a 404.
  ASSERT_TRUE(fs::remove(release / "ffmpeg.zip"));
  install();
  EXPECT_EQ(outcome(), "done//");
  EXPECT_EQ(slurp(fsPath(target().value()) / "bin" / "ffmpeg.exe"), kFfmpegExe);
}

// The host turns the channel back to an older, still validly signed release
// after a newer one was accepted: refused. The publisher's promote rolls the
// channel back on purpose, with a fresh manifest that the installer accepts.
TEST_F(ReleaseTool, RollbackIsRefusedUntilThePublisherPromotesTheOlderRelease) {
  const auto& server = test::testServer();
  const std::string publicText = keygen("keys");
  const std::string key = path("keys/signing-key.pem");
  const std::string repo =
      "release_tool_test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/rollback";
  const std::string www = utf8Path(server.www);
  const fs::path root = server.www / fsPath(repo) / "main";
  for (const std::string version : {"1.0.0", "2.0.0"}) {
    auto published = tool({"publish", "--key", key, "--version", version, "--base-url", server.https, "--out", www,
                           "--repo", repo, "--core", put("core-" + version + ".zip", coreArchive(version))});
    ASSERT_EQ(published.status, 0) << published.output;
  }
  auto publishedAt = [&](const std::string& relative) {
    auto release = decodeRelease(slurp(root / "releases" / fsPath(relative)));
    return release && release->Published ? *release->Published : -1;
  };
  const std::int64_t first = publishedAt("1.0.0/manifest.json");
  const std::int64_t second = publishedAt("2.0.0/manifest.json");
  ASSERT_LT(first, second) << "rises even within one second";

  Settings settings = builtInSettings();
  settings.rawHost = server.httpsHost;
  settings.releaseRepo = repo;
  settings.channel = "main";
  settings.releaseSigningKey = publicText;
  const std::string record = path("profile/tarvikEdit/accepted-manifests.json");
  Session session;
  auto check = [&] {
    session.status.phase = Phase::Check;
    fetchRelease(settings, session, {.acceptedRecord = record, .now = std::time(nullptr)});
    std::lock_guard lock(session.status.mutex);
    const Status& status = session.status;
    // A check that is ready leaves the kind and detail of an earlier failure as they were.
    if (status.phase == Phase::Ready) return "ready " + session.latest;
    return std::string(word(status.phase)) + "/" + word(status.errKind) + "/" + status.errDetail;
  };
  ASSERT_EQ(check(), "ready 2.0.0");

  const std::string releases = server.https + "/" + repo + "/main/releases/";
  const std::string pointer = utf8Path(root / "channels" / "main.json");
  ASSERT_TRUE(writeFile(
      pointer, encodeChannelInfo({"1.0.0", releases + "1.0.0/manifest.json", releases + "1.0.0/manifest.json.sig"}),
      0644));
  EXPECT_EQ(check(), "error/sig/the manifest is older than one already accepted (published " + std::to_string(first) +
                         " < " + std::to_string(second) + ")");

  // Under another key, or for a release that was never published: refused, the pointer untouched.
  const std::string hostPointer = slurp(fsPath(pointer));
  keygen("other");
  struct Refusal {
    std::string key, version, message;
  } refusals[] = {
      {path("other/signing-key.pem"), "1.0.0", "its signature does not verify under this key"},
      {key, "1.5.0", "release 1.5.0 was never published here"},
  };
  for (const auto& r : refusals) {
    auto refused =
        tool({"promote", "--key", r.key, "--base-url", server.https, "--out", www, "--repo", repo, r.version});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_TRUE(contains(refused.output, r.message)) << refused.output;
  }
  EXPECT_EQ(slurp(fsPath(pointer)), hostPointer);

  const std::string oldManifest = slurp(root / "releases" / "1.0.0" / "manifest.json");
  const std::string oldSignature = slurp(root / "releases" / "1.0.0" / "manifest.json.sig");
  auto promoted = tool(
      {"promote", "--key", key, "--base-url", server.https, "--out", www, "--repo", repo, "--expires", "30", "1.0.0"});
  ASSERT_EQ(promoted.status, 0) << promoted.output;
  ASSERT_EQ(check(), "ready 1.0.0");
  const Page welcome = pWelcome(textsOf("en"), {.installed = "2.0.0", .latest = session.latest});
  EXPECT_EQ(welcome.mainInstruction, "Update Tarvik Edit to 1.0.0");

  // The promotion sits beside the release; what was there before stays as it was.
  auto info = decodeChannelInfo(slurp(fsPath(pointer)));
  ASSERT_TRUE(info);
  const std::string name = info->Release.substr(info->Release.rfind('/') + 1);
  const std::int64_t third = publishedAt("1.0.0/" + name);
  EXPECT_GT(third, second);
  EXPECT_EQ(name, "manifest-main-" + std::to_string(third) + ".json");
  EXPECT_EQ(tree(root / "releases" / "1.0.0"),
            (std::set<std::string>{"core.zip", "manifest.json", "manifest.json.sig", "manifest.json.signer", name,
                                   name + ".sig", name + ".signer"}));
  EXPECT_EQ(slurp(root / "releases" / "1.0.0" / "manifest.json"), oldManifest);
  EXPECT_EQ(slurp(root / "releases" / "1.0.0" / "manifest.json.sig"), oldSignature);

  auto verified = tool({"verify", "--public-key", publicText, utf8Path(root / "releases" / "1.0.0" / fsPath(name)),
                        utf8Path(root / "releases" / "1.0.0" / fsPath(name + ".sig"))});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output,
            "valid\nchannel:   main\npublished: " + utcText(third) + " (" + std::to_string(third) + ")\nexpires:   " +
                utcText(third + 30 * 86400) + " (" + std::to_string(third + 30 * 86400) + ")\ncomponent: core, " +
                std::to_string(coreArchive("1.0.0").size()) + " bytes\nurl:       " + releases + "1.0.0/core.zip\n");
  auto old =
      tool({"verify", "--public-key", publicText, put("old.json", "{\"components\":{}}"), put("old.sig", "AAAA")});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.output, "invalid\nchannel:   none given; accepted on every channel\n"
                        "published: none given; refused once a manifest with a publication time was accepted\n"
                        "expires:   never\n");
}

// Copies of the channel tree as check-sources finds them: a byte-for-byte
// copy serves the same signed release, and each way a copy goes wrong (an
// archive changed, an older release left behind, nothing uploaded, a base
// that is no https URL) is named, with the exit status a script stops on.
TEST_F(ReleaseTool, CheckSourcesHoldsEveryCopyToTheSignedRelease) {
  const auto& server = test::testServer();
  const std::string publicText = keygen("keys");
  const std::string unique =
      "release_tool_test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string repo = unique + "/sources";
  const fs::path copies = server.www / fsPath(unique + "-copies");
  // Text that xz packs well: the ffmpeg archive gets a twin to check too.
  const Bytes ffmpegZip = buildZip({{.name = "bin/ffmpeg.exe", .content = tableText(30000), .method = test::kDeflated},
                                    {.name = "bin/FFMPEG_LICENSE.txt", .content = "licence"}});
  auto publish = [&](const std::string& version) {
    return tool({"publish", "--key", path("keys/signing-key.pem"), "--version", version, "--base-url", server.https,
                 "--out", utf8Path(server.www), "--repo", repo, "--core",
                 put("core-" + version + ".zip", coreArchive(version)), "--ffmpeg", put("ffmpeg.zip", ffmpegZip)});
  };
  // What the raw-file endpoint serves below www, copied as a mirror's tree.
  auto copyTree = [&](const std::string& mirror) {
    fs::create_directories(copies / mirror);
    fs::copy(server.www / fsPath(unique), copies / mirror / fsPath(unique), fs::copy_options::recursive);
    return server.https + "/" + unique + "-copies/" + mirror;
  };
  auto first = publish("1.0.0");
  ASSERT_EQ(first.status, 0) << first.output;
  const std::string old = copyTree("old");
  auto second = publish("2.0.0");
  ASSERT_EQ(second.status, 0) << second.output;
  const std::string copy = copyTree("copy");
  const std::string changed = copyTree("changed");
  const std::string missing = server.https + "/" + unique + "-copies/missing";

  const std::string releaseRel = repo + "/main/releases/2.0.0/";
  const auto release = decodeRelease(slurp(server.www / fsPath(releaseRel + "manifest.json")));
  ASSERT_TRUE(release && release->Published);
  struct Archive {
    std::string label, sha256;
    std::int64_t size;
  };
  std::vector<Archive> archives;
  for (const auto& [name, comp] : release->Components) {
    archives.push_back({name, comp.Sha256, comp.Size});
    if (comp.Twin) archives.push_back({name + " twin", comp.Twin->Sha256, comp.Twin->Size});
  }
  ASSERT_EQ(archives.size(), 3u) << "core, ffmpeg and the ffmpeg twin; the core's is no smaller";
  ASSERT_EQ(archives[1].label, "ffmpeg");
  ASSERT_EQ(archives[2].label, "ffmpeg twin");
  std::size_t width = 0;
  for (const auto& a : archives) width = std::max(width, a.label.size());
  auto line = [&](const Archive& a, const std::string& sha256, const std::string& verdict) {
    return "  " + a.label + std::string(width + 1 - a.label.size(), ' ') + "sha256 " + sha256 + " size " +
           std::to_string(a.size) + "  " + verdict + "\n";
  };
  auto block = [&](const std::string& name) {
    std::string text =
        "source " + name + ": reachable, release 2.0.0 signed, published " + utcText(*release->Published) + "\n";
    for (const auto& a : archives) text += line(a, a.sha256, "as signed");
    return text;
  };

  // One byte of the mirror's ffmpeg archive changed, its size kept.
  const fs::path changedFfmpeg = copies / "changed" / fsPath(releaseRel + "ffmpeg.zip");
  std::string bytes = slurp(changedFfmpeg);
  bytes[bytes.size() / 2] ^= 0x01;
  std::ofstream(changedFfmpeg, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  const Archive& ffmpeg = archives[1];

  const std::string raw = block(server.https + " (raw-file endpoint)");
  const std::string stop = "tarvik-release: check-sources: 1 of 2 sources differ or failed: ";
  struct Case {
    std::string source;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {copy, 0, {raw + block(copy) + "the same signed release, every archive as signed, at all 2 sources\n"}},
      {changed,
       1,
       {raw, "source " + changed + ": reachable, release 2.0.0 signed",
        line(ffmpeg, sha256Hex(bytes.data(), bytes.size()),
             "DIFFERS: signed sha256 " + ffmpeg.sha256 + " size " + std::to_string(ffmpeg.size)),
        line(archives[2], archives[2].sha256, "as signed"), stop + changed + "\n"}},
      {old,
       1,
       {raw,
        "source " + old + ": DIFFERS: release 1.0.0, not the release of the first source (2.0.0, at " + server.https +
            ")\n",
        stop + old + "\n"}},
      {missing,
       1,
       {raw,
        "source " + missing + ": FAILED: the channel pointer: answered 404\n  at " + missing + "/" + repo +
            "/main/channels/" + builtInSettings().channel + ".json?t=",
        stop + missing + "\n"}},
      {"http://" + server.httpsHost, 2, {"tarvik-release: check-sources: --source http://" + server.httpsHost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto checked = tool({"check-sources", "--raw-host", server.httpsHost, "--repo", repo, "--public-key", publicText,
                         "--source", c.source});
    EXPECT_EQ(checked.status, c.status) << checked.output;
    for (const auto& part : c.says) EXPECT_TRUE(contains(checked.output, part)) << part << "\nin\n" << checked.output;
  }
}

// A manifest in the tree from a clock that ran ahead. A little ahead, the
// next one follows it, with a warning; more than a day ahead, nothing is
// stamped after it (installers would refuse that, and every manifest after
// it) until the publisher takes it out, as the error says.
TEST_F(ReleaseTool, PublishedNeverRunsFarAheadOfTheClock) {
  const std::string publicText = keygen("keys");
  const std::string releases = "out/acme/rel/main/releases/";
  const std::string sep(1, pathSeparator());
  auto run = [&](const std::string& command, const std::string& version) {
    std::vector<std::string> args = {command,      "--key",     path("keys/signing-key.pem"),
                                     "--base-url", "https://h", "--out",
                                     path("out"),  "--repo",    "acme/rel",
                                     "--channel",  "main"};
    if (command == "publish") {
      args.insert(args.end(), {"--version", version, "--core", put("core-" + version + ".zip", coreArchive(version))});
    } else {
      args.push_back(version);
    }
    return tool(args);
  };
  auto publishedIn = [&](const std::string& relative) {
    auto release = decodeRelease(read(releases + relative));
    return release && release->Published ? *release->Published : -1;
  };
  auto stampedAt = [&](const std::string& version, std::int64_t published) {
    return put(releases + version + "/manifest.json",
               R"({"channel":"main","published":)" + std::to_string(published) + "}");
  };
  auto when = [](std::int64_t t) { return utcText(t) + " (" + std::to_string(t) + ")"; };
  ASSERT_EQ(run("publish", "1.0.0").status, 0);

  const std::int64_t start = std::time(nullptr);
  stampedAt("1.1.0", start + 3600);
  auto followed = run("publish", "1.2.0");
  ASSERT_EQ(followed.status, 0) << followed.output;
  EXPECT_EQ(publishedIn("1.2.0/manifest.json"), start + 3601);
  for (const auto& [outcome, newest, at] : {std::tuple{followed, std::string("1.1.0"), start + 3600},
                                            std::tuple{run("promote", "1.0.0"), std::string("1.2.0"), start + 3601}}) {
    SCOPED_TRACE(newest);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, ": warning: ")) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, newest + sep + "manifest.json: channel \"main\" was last published " +
                                             when(at) + ", after this computer's clock, "))
        << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "; the new manifest is published one second later")) << outcome.output;
  }
  EXPECT_EQ(publishedIn("1.0.0/manifest-main-" + std::to_string(start + 3602) + ".json"), start + 3602);

  // Stamped in 2099: refused, and the tree stays as it was.
  const std::string wrong = stampedAt("1.3.0", 4070908800);
  auto verified = tool({"verify", "--public-key", publicText, wrong, put("wrong.sig", "AAAA")});
  EXPECT_EQ(verified.status, 1);
  EXPECT_TRUE(contains(verified.output, "\npublished: " + when(4070908800) +
                                            ", more than 24 hours ahead of this computer's clock: installers refuse "
                                            "it\n"))
      << verified.output;
  const std::string pointer = read("out/acme/rel/main/channels/main.json");
  const std::set<std::string> before = tree(work_.path() / "out");
  for (const auto& refused : {run("publish", "1.4.0"), run("promote", "1.0.0")}) {
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_TRUE(contains(refused.output, "1.3.0" + sep + "manifest.json: channel \"main\" was last published " +
                                             when(4070908800) +
                                             "; a manifest after it would lie more than 24 hours ahead of this "
                                             "computer's clock, "))
        << refused.output;
    EXPECT_TRUE(contains(refused.output, "take it out of the tree")) << refused.output;
  }
  EXPECT_EQ(read("out/acme/rel/main/channels/main.json"), pointer);
  EXPECT_EQ(tree(work_.path() / "out"), before);

  // The way out the error gives.
  fs::remove_all(work_.path() / fsPath(releases + "1.3.0"));
  auto after = run("publish", "1.4.0");
  ASSERT_EQ(after.status, 0) << after.output;
  EXPECT_EQ(publishedIn("1.4.0/manifest.json"), start + 3603);
}

#ifndef _WIN32
// openssl exists only on the host: its keys sign with the tool, and each side
// verifies the other's signatures.
TEST_F(ReleaseTool, OpensslKeysAndSignaturesInteroperate) {
  auto openssl = [](const std::vector<std::string>& args) { return runTool("openssl", args); };
  const std::string key = path("openssl-key.pem");
  ASSERT_EQ(openssl({"genpkey", "-algorithm", "ed25519", "-out", key}).status, 0);
  auto made = tool({"manifest", "--version", "1.0.0", "--core", put("c.zip", coreArchive("1.0.0")) + "=https://h/c"});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string manifest = put("m.json", made.output);

  // Signed here, verified by openssl.
  auto signedBy = tool({"sign", "--key", key, manifest});
  ASSERT_EQ(signedBy.status, 0) << signedBy.output;
  put("ours.raw", fromBase64(signedBy.output));
  ASSERT_EQ(openssl({"pkey", "-in", key, "-pubout", "-out", path("public.pem")}).status, 0);
  auto checked = openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", path("public.pem"), "-in", manifest,
                          "-sigfile", path("ours.raw")});
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_TRUE(contains(checked.output, "Signature Verified Successfully")) << checked.output;

  // Signed by openssl, verified here.
  ASSERT_EQ(openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", manifest, "-out", path("theirs.raw")}).status,
            0);
  const std::string theirs = put("theirs.sig", test::toBase64(bytesOf(read("theirs.raw"))));
  ASSERT_EQ(openssl({"pkey", "-in", key, "-pubout", "-outform", "DER", "-out", path("public.der")}).status, 0);
  const std::string publicText = test::toBase64(bytesOf(read("public.der")));
  auto verified = tool({"verify", "--public-key", publicText, manifest, theirs});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_TRUE(verified.output.starts_with("valid\nchannel:   main\n")) << verified.output;

  // A key from keygen reads in openssl as the same public key.
  const std::string ours = keygen("keys");
  ASSERT_EQ(
      openssl({"pkey", "-in", path("keys/signing-key.pem"), "-pubout", "-outform", "DER", "-out", path("keygen.der")})
          .status,
      0);
  EXPECT_EQ(test::toBase64(bytesOf(read("keygen.der"))), ours);
}
#endif

}  // namespace
}  // namespace tarvik
