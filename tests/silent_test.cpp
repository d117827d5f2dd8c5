// Silent mode as scripts run it: the end-to-end test host (the product's own
// appMain, its channel taken from the environment) started as a child with
// "/silent", against releases that tarvik-release publishes on the local
// HTTPS test server; fake reg and tasklist first on PATH. Its standard input
// stays open and unwritten, so a run that waited for input would hit the
// time limit instead of ending.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "app.h"
#include "child.h"
#include "fake_tool.h"
#include "files.h"
#include "fspath.h"
#include "platform.h"
#include "registration.h"
#include "registry.h"
#include "registry_view.h"
#include "signing.h"
#include "temp_dir.h"
#include "test_server.h"
#include "transaction.h"
#include "undeletable.h"
#include "zip_builder.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::ChildEnd;
using test::runChild;
using test::Runs;
using test::ScopedEnv;
using test::TempDir;
using test::ZipEntry;

const std::string kExe = pathSeparator() == '\\' ? ".exe" : "";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The output with the C runtime's "\r\n" read as "\n".
std::string lines(const ChildEnd& end) {
  std::string text;
  for (char c : end.output) {
    if (c != '\r') text += c;
  }
  return text;
}

// Every file below `root` with its content, and every folder: what a run changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    tree[utf8Path(fs::relative(entry.path(), root))] = entry.is_directory() ? "(folder)" : slurp(entry.path());
  }
  return tree;
}

// `tree` without the archives that a failed install keeps for the next
// attempt (the update folder's downloads), nor the update folder holding
// only them: their names are checked to be the archives'.
std::map<std::string, std::string> withoutKeptDownloads(std::map<std::string, std::string> tree) {
  const std::string downloads = std::string(kUpdateFolder) + "/" + kDownloadsFolder;
  auto slashed = [](std::string name) {  // the names use "\\" on Windows
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  };
  std::string update;  // the update folder's name in the tree, once met
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string name = slashed(it->first);
    const auto at = name.find(downloads);
    if (at == std::string::npos) {
      ++it;
      continue;
    }
    const std::string rest = name.substr(at + downloads.size());
    EXPECT_TRUE(rest.empty() || isStoredArchiveName(rest.substr(1))) << it->first;
    update = it->first.substr(0, at + std::string(kUpdateFolder).size());
    it = tree.erase(it);
  }
  if (!update.empty() && std::none_of(tree.begin(), tree.end(), [&](const auto& e) {
        return e.first.size() > update.size() && e.first.starts_with(update);
      })) {
    tree.erase(update);
  }
  return tree;
}

// The last line of the file, without its line break.
std::string lastLine(const fs::path& file) {
  std::string text = slurp(file);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.substr(text.find_last_of('\n') + 1);
}

// A user of its own (APPDATA, home), fake reg and tasklist first on PATH, and
// a release repository of its own that the host reads.
class Profile {
 public:
  explicit Profile(const std::string& name) : repo_(repoName(name)) {}

  // Publishes `version` with tarvik-release and the development key; returns
  // the release's folder on the server.
  fs::path publish(const std::string& version) {
    const std::string core = archives_.str("core-" + version + ".zip");
    const std::string ffmpeg = archives_.str("ffmpeg.zip");
    put(fsPath(core), zip({{"CSXS/manifest.xml", "<ExtensionManifest ExtensionBundleVersion=\"" + version + "\"/>"},
                           {"index.html", "<title>" + version + "</title>"},
                           {"js/main.js", "main()"}}));
    put(fsPath(ffmpeg), zip({{"bin/ffmpeg.exe", std::string(100000, 'M')}, {"bin/FFMPEG_LICENSE.txt", "licence"}}));
    const auto& server = test::testServer();
    auto published =
        runChild(std::string(TARVIK_RELEASE_TOOL_DIR) + "/tarvik-release" + kExe,
                 {"publish", "--key", std::string(TARVIK_TEST_DATA) + "/fixtures/development-signing-key.pem",
                  "--version", version, "--base-url", server.https, "--out", utf8Path(server.www), "--repo", repo_,
                  "--core", core, "--ffmpeg", ffmpeg});
    EXPECT_EQ(published.status, 0) << published.output;
    return server.www / fsPath(repo_) / "main" / "releases" / version;
  }

  // The setup program with `args`.
  ChildEnd setup(const std::vector<std::string>& args) const { return runChild(TARVIK_E2E_HOST, args); }

  // Sets an environment variable of the runs from now on.
  void env(const std::string& name, const std::string& value) {
    changes_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  const std::string& repo() const { return repo_; }
  fs::path appData() const { return appData_.path(); }
  fs::path folder() const { return appData_.path() / "Adobe" / "CEP" / "extensions" / "tarvik-edit"; }
  fs::path work() const { return home_.path() / "tarvikEdit"; }
  fs::path log() const { return work() / "setup.log"; }

  // What reg was asked to do, in order (tasklist's runs left out).
  Runs regRuns() const {
    Runs runs;
    for (auto& r : fakes_.runs()) {
      if (r.empty() || r[0] != "/FI") runs.push_back(std::move(r));
    }
    return runs;
  }
  // The registry as the runs left it (registry_view.h).
  test::RegistryView registry() const { return test::RegistryView(fakes_); }
  // The data of the uninstall key's value `name` as the last install wrote it.
  std::string regValue(const std::string& name) const { return registry().data(kUninstallKey, name); }
  // Whether no run wrote or deleted anything in the registry.
  bool registryUntouched() const {
#ifdef _WIN32
    return !registry().hasKey(kUninstallKey) && !registry().hasKey(R"(HKCU\Software\Adobe)");
#else
    return regRuns().empty();
#endif
  }
  // Premiere Pro runs from now on, for the runs too.
  void premiereRuns() { premiere_ = std::make_unique<test::PremiereStandIn>(); }

 private:
  // A repository no other test or run uses; its name is the case's, spaces as "-".
  static std::string repoName(std::string name) {
    for (char& c : name) {
      if (c == ' ') c = '-';
    }
    return "silent_test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/" + name;
  }

  static std::string zip(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ZipEntry> entries;
    for (const auto& [name, content] : files) entries.push_back({.name = name, .content = content});
    const Bytes bytes = test::buildZip(entries);
    return std::string(bytes.begin(), bytes.end());
  }

  std::string repo_;
  TempDir appData_, home_, archives_;
  test::FakeTools fakes_{"reg", "tasklist"};
  test::ScopedRegistryKeys keys_;
  std::unique_ptr<test::PremiereStandIn> premiere_;
  ScopedEnv appDataEnv_{"APPDATA", appData_.str()};
  ScopedEnv homeEnv_{homeVariable(), home_.str()};
  ScopedEnv hostEnv_{"TARVIK_E2E_RAW_HOST", test::testServer().httpsHost};
  ScopedEnv repoEnv_{"TARVIK_E2E_REPO", repo_};
  ScopedEnv keyEnv_{"TARVIK_E2E_SIGNING_KEY", test::spkiBase64(test::developmentKey())};
  std::vector<std::unique_ptr<ScopedEnv>> changes_;
};

// What a run that must change nothing finds and leaves: the profile's files,
// the registry, and no lock taken unless `locked` (a run that stops after
// it takes the lock).
struct Untouched {
  explicit Untouched(Profile& p, bool locked = false)
      : p_(p), locked_(locked), before_(snapshot(p.appData())), registry_(p.regRuns().size()) {}
  void check() const {
    EXPECT_EQ(snapshot(p_.appData()), before_);
    if (locked_) {
      EXPECT_EQ(p_.regRuns().size(), registry_) << "no registry change";
    } else {
      EXPECT_TRUE(p_.registryUntouched());
      EXPECT_FALSE(fs::exists(p_.work() / "setup.lock")) << "no lock taken";
    }
  }
  Profile& p_;
  bool locked_;
  std::map<std::string, std::string> before_;
  std::size_t registry_;
};

TEST(Silent, InstallsTheLatestOnceAndAgainOnlyWhenForced) {
  Profile p("install");
  const fs::path release = p.publish("1.0.0");

  auto first = p.setup({"/silent"});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(lines(first), "tarvik-edit-setup: installed 1.0.0\n") << "no page, nothing but the outcome";
  EXPECT_EQ(slurp(p.folder() / "index.html"), "<title>1.0.0</title>");
  EXPECT_EQ(slurp(p.folder() / "bin" / "ffmpeg.exe"), std::string(100000, 'M'));
  EXPECT_EQ(slurp(p.work() / "channel.txt"), "main");
  EXPECT_TRUE(fs::is_regular_file(p.folder() / fsPath(kUninstallerName)));
  EXPECT_EQ(p.regValue("DisplayVersion"), "1.0.0");
  EXPECT_EQ(p.registry().data(R"(HKCU\Software\Adobe\CSXS.14)", "PlayerDebugMode"), "1");
#ifdef _WIN32
  // A value no install writes shows whether a later run wrote the entry again.
  auto mark = [] { return writeRegistryValues(kUninstallKey, {{"DisplayVersion", std::string("marked")}}).ok(); };
  ASSERT_TRUE(mark());
#else
  const std::size_t registration = p.regRuns().size();
  EXPECT_EQ(registration, 6u + 11u) << "debug mode for six CSXS versions, then the uninstall entry";
#endif
  EXPECT_NE(lastLine(p.log()).find(" outcome: installed 1.0.0; language "), std::string::npos) << slurp(p.log());
  EXPECT_NE(slurp(p.log()).find(" silent: found installed none\n"), std::string::npos) << slurp(p.log());

  // The same version again: nothing is done, not even the registration.
  put(p.folder() / "index.html", "changed");
  auto again = p.setup({"/SILENT"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(lines(again), "tarvik-edit-setup: nothing to do: 1.0.0 is installed\n");
  EXPECT_EQ(slurp(p.folder() / "index.html"), "changed");
#ifdef _WIN32
  EXPECT_EQ(p.regValue("DisplayVersion"), "marked");
#else
  EXPECT_EQ(p.regRuns().size(), registration);
#endif

  // Forced, it installs the same version again and fetches ffmpeg again too:
  // without that archive (nor its twin) on the server it fails before it
  // changes anything.
  std::vector<std::pair<fs::path, std::string>> ffmpegArchives;
  for (const char* name : {"ffmpeg.zip", "ffmpeg.xz.zip"}) {
    if (!fs::exists(release / name)) continue;
    ffmpegArchives.emplace_back(release / name, slurp(release / name));
    fs::remove(release / name);
  }
  ASSERT_FALSE(ffmpegArchives.empty());
  auto noFfmpeg = p.setup({"/silent", "/force"});
  EXPECT_EQ(noFfmpeg.status, 2) << noFfmpeg.output;
  EXPECT_TRUE(lines(noFfmpeg).starts_with("tarvik-edit-setup: error 2 (network): ")) << noFfmpeg.output;
  EXPECT_EQ(slurp(p.folder() / "index.html"), "changed");
  for (const auto& [file, bytes] : ffmpegArchives) put(file, bytes);
  auto forced = p.setup({"/Force", "/Silent"});
  EXPECT_EQ(forced.status, 0) << forced.output;
  EXPECT_EQ(lines(forced), "tarvik-edit-setup: reinstalled 1.0.0\n");
  EXPECT_EQ(slurp(p.folder() / "index.html"), "<title>1.0.0</title>");
#ifdef _WIN32
  EXPECT_EQ(p.regValue("DisplayVersion"), "1.0.0");
#else
  EXPECT_EQ(p.regRuns().size(), 2 * registration);
#endif

  // A newer release is an update.
  p.publish("1.1.0");
  auto update = p.setup({"/silent"});
  EXPECT_EQ(update.status, 0) << update.output;
  EXPECT_EQ(lines(update), "tarvik-edit-setup: installed 1.1.0\n");
  // The log ends as the dialog's does, with the version found at the start.
  EXPECT_NE(lastLine(p.log()).find(" outcome: installed 1.1.0; found installed 1.0.0; language "), std::string::npos)
      << slurp(p.log());
  EXPECT_EQ(slurp(p.folder() / "index.html"), "<title>1.1.0</title>");
  EXPECT_EQ(p.regValue("DisplayVersion"), "1.1.0");
}

TEST(Silent, EachFailureEndsWithItsStatusAndChangesNothing) {
  struct Case {
    const char* name;
    int status;
    const char* outcome;  // how the summary line starts
    std::function<void(Profile&, const fs::path& release)> arrange;
  } cases[] = {
      {"no such channel", 2,
       "error 2 (network): ", [](Profile& p, const fs::path&) { p.env("TARVIK_E2E_REPO", p.repo() + "-nowhere"); }},
      {"connection refused", 2,
       "error 2 (network): ", [](Profile& p, const fs::path&) { p.env("TARVIK_E2E_RAW_HOST", "127.0.0.1:1"); }},
      {"manifest changed after signing", 3, "error 3 (signature): ",
       [](Profile&, const fs::path& release) {
         std::ofstream(release / "manifest.json", std::ios::binary | std::ios::app) << " ";
       }},
      {"archive changed after signing", 4, "error 4 (digest): ",
       [](Profile&, const fs::path& release) {
         std::string core = slurp(release / "core.zip");
         core.back() ^= 1;
         put(release / "core.zip", core);
       }},
      {"a file that cannot be replaced", 5, "error 5 (install): ",
       [](Profile& p, const fs::path&) {
         put(p.folder() / "components.json", R"({"core": {"files": ["other.js"]}})");
         put(p.folder() / "index.html", "old");
         fs::permissions(p.folder() / "index.html", fs::perms::owner_read);
       }},
      {"no install folder", 5, "error 5 (install): find the install folder",
       [](Profile& p, const fs::path&) { p.env("APPDATA", "relative"); }},
      {"Premiere Pro running", 6, "error 6 (Premiere Pro is running)",
       [](Profile& p, const fs::path&) { p.premiereRuns(); }},
  // The registry refuses the debug flag, without which the panel does not
  // load: the install is undone. Natively reg fails; under Wine the Adobe key
  // is volatile, and no stable key can be made below it.
#ifdef _WIN32
      {"a registry that refuses the debug flag", 5,
       "error 5 (install): create registry key HKCU\\Software\\Adobe\\CSXS.9: ",
       [](Profile& p, const fs::path&) {
         fs::create_directories(p.folder());
         HKEY adobe = nullptr;
         ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Adobe", 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &adobe, nullptr),
                   ERROR_SUCCESS);
         RegCloseKey(adobe);
       }},
#else
      {"a registry that refuses the debug flag", 5,
       "error 5 (install): write registry value PlayerDebugMode of HKCU\\Software\\Adobe\\CSXS.9: reg exited "
       "with status 1",
       [](Profile& p, const fs::path&) {
         fs::create_directories(p.folder());
         p.env("FAKE_EXIT", "1");
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p(c.name);
    c.arrange(p, p.publish("2.0.0"));
    const auto before = snapshot(p.appData());

    auto end = p.setup({"/silent"});
    EXPECT_EQ(end.status, c.status) << end.output;
    const std::string summary = std::string("tarvik-edit-setup: ") + c.outcome;
    EXPECT_TRUE(lines(end).starts_with(summary)) << end.output;
    EXPECT_EQ(lines(end).find('\n'), lines(end).size() - 1) << "one line: " << end.output;
    EXPECT_EQ(withoutKeptDownloads(snapshot(p.appData())), before);
    if (!std::string(c.name).starts_with("a registry")) EXPECT_TRUE(p.registryUntouched());
    EXPECT_TRUE(lastLine(p.log()).find(" outcome: " + std::string(c.outcome)) != std::string::npos) << slurp(p.log());
  }
}

TEST(Silent, ASecondCopyEndsWithSevenAndTouchesNothing) {
  Profile p("copies");
  p.publish("1.0.0");
  {
    // The first copy's release check waits for the server (ten seconds);
    // the copy is ended when the block ends.
    ScopedEnv stalled("TARVIK_E2E_REPO", "fault/stall");
    test::Child first(TARVIK_E2E_HOST, {"/silent"});
    ASSERT_EQ(first.startError(), "");
    // It checks only once it holds the lock.
    for (int i = 0; i < 3000 && slurp(p.log()).find(" silent: checking ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(slurp(p.log()).find(" silent: checking "), std::string::npos) << slurp(p.log());

    for (const std::vector<std::string>& args : {std::vector<std::string>{"/silent"}, {"/silent", "/uninstall"}}) {
      auto second = p.setup(args);
      EXPECT_EQ(second.status, kExitAnotherCopy) << second.output;
      EXPECT_EQ(lines(second), "tarvik-edit-setup: error 7 (another copy is running)\n");
    }
  }
  EXPECT_FALSE(fs::exists(p.folder()));
  EXPECT_TRUE(p.registryUntouched());

  // Once it has gone, the lock is free again.
  auto later = p.setup({"/silent"});
  EXPECT_EQ(later.status, 0) << later.output;
}

// Without a work folder there is no log: the run ends before the lock (on
// Windows too, where the lock needs no folder) and the one line on standard
// error is all a script gets, and it says so.
TEST(Silent, ARelativeHomeIsToldInFullWithNoLog) {
  Profile p("relative home");
  p.publish("1.0.0");
  p.env(homeVariable(), "relative");
  std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
      {{"/silent"}, "tarvik-edit-setup: error 5 (install): "}};
  // On Windows the dialog's run tells it in a window instead.
  if (pathSeparator() == '/') runs.push_back({{}, "tarvik-edit-setup: "});
  for (const auto& [args, start] : runs) {
    SCOPED_TRACE(start);
    auto end = p.setup(args);
    EXPECT_EQ(end.status, 5) << end.output;
    const std::string line = lines(end);
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    EXPECT_NE(line.find(std::string(homeVariable()) + " holds \"relative\", not a full path"), std::string::npos)
        << line;
    EXPECT_TRUE(line.ends_with(" not a full path; no log could be written\n")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
  }
  EXPECT_FALSE(fs::exists(p.folder())) << "a release was there to install, and nothing was";
}

// Uninstall runs. The install folder is gone when the run ends; what may
// outlive it is the deletion of the running copy itself, which on Windows is
// moved out of the folder first, into the temporary folder of the run.

// Waits (at most 30 s) until `folder` holds nothing; "" then, else the
// names of what it still holds.
std::string leftAfterWaiting(const fs::path& folder) {
  auto empty = [&] { return !fs::exists(folder) || fs::is_empty(folder); };
  for (int i = 0; i < 600 && !empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string names;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) names += utf8Path(entry.path().filename()) + " ";
  }
  return names;
}

TEST(Silent, TheRegisteredQuietCommandRemovesThePlugin) {
  Profile p("uninstall");
  p.publish("1.0.0");
  TempDir temp;
  p.env("TEMP", temp.str());
  p.env("TMP", temp.str());
  ASSERT_EQ(p.setup({"/silent"}).status, 0);

  const std::string copy = utf8Path(p.folder() / fsPath(kUninstallerName));
  EXPECT_EQ(p.regValue("DisplayIcon"), copy);
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(p.folder())) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  EXPECT_EQ(p.regValue("EstimatedSize"), std::to_string((bytes + 1023) / 1024));
  const auto command = splitCommandLine(p.regValue("QuietUninstallString"));
  ASSERT_EQ(command, (std::vector<std::string>{copy, "/uninstall", "/silent"}));

  auto removed = runChild(command[0], {command.begin() + 1, command.end()});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(lines(removed), "tarvik-edit-setup: removed " + utf8Path(p.folder()) + "\n");
  EXPECT_FALSE(p.registry().hasKey(kUninstallKey));
  EXPECT_FALSE(fs::exists(p.folder())) << "the copy that ran included";
  EXPECT_EQ(leftAfterWaiting(temp.path()), "") << "the moved copy goes once the run has ended";
  EXPECT_TRUE(fs::is_empty(p.folder().parent_path()));
  EXPECT_TRUE(fs::exists(p.work() / "channel.txt")) << "the work folder stays";
}

// The copy in the plug-in folder is what a user double-clicks to remove it:
// run under the uninstaller's name, in any letter case, the program
// uninstalls as if "/uninstall" were given.
TEST(Silent, TheUninstallersNameUninstalls) {
  const char* names[] = {kUninstallerName, "УДАЛИТЬ TARVIK EDIT.EXE"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    Profile p("uninstaller name");
    p.publish("1.0.0");
    TempDir temp, elsewhere;
    p.env("TEMP", temp.str());
    p.env("TMP", temp.str());
    ASSERT_EQ(p.setup({"/silent"}).status, 0);
    fs::path program = p.folder() / fsPath(kUninstallerName);
    if (std::string_view(name) != kUninstallerName) {
      fs::copy_file(program, elsewhere.path() / fsPath(name));
      program = elsewhere.path() / fsPath(name);
    }
    auto removed = runChild(utf8Path(program), {"/silent"});
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(lines(removed), "tarvik-edit-setup: removed " + utf8Path(p.folder()) + "\n");
    EXPECT_FALSE(fs::exists(p.folder()));
    EXPECT_EQ(leftAfterWaiting(temp.path()), "");
  }
}

// The same version without its record, or with one that cannot be read, is
// not whole: a silent run installs it again, ffmpeg included, instead of
// saying there is nothing to do.
TEST(Silent, TheSameVersionWithoutItsRecordIsInstalledAgain) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"no record", [](const fs::path& record) { fs::remove(record); }},
      {"a folder in its place",
       [](const fs::path& record) {
         fs::remove(record);
         fs::create_directory(record);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p("not whole");
    p.publish("1.0.0");
    ASSERT_EQ(p.setup({"/silent"}).status, 0);
    const std::string record = slurp(p.folder() / "components.json");
    c.damage(p.folder() / "components.json");
    fs::remove(p.folder() / "bin" / "ffmpeg.exe");
    fs::remove(p.folder() / "index.html");
    auto again = p.setup({"/silent"});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(lines(again), "tarvik-edit-setup: reinstalled 1.0.0\n");
    EXPECT_EQ(slurp(p.folder() / "index.html"), "<title>1.0.0</title>");
    EXPECT_TRUE(slurp(p.folder() / "bin" / "ffmpeg.exe") == std::string(100000, 'M'));
    EXPECT_EQ(slurp(p.folder() / "components.json"), record);
  }
}

// An update left half-way whose journal cannot be read: the run changes
// nothing and ends with 5, so that a later run can still put it back.
TEST(Silent, AJournalThatCannotBeReadEndsWithFiveAndChangesNothing) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"/silent"}, {"/silent", "/uninstall"}}) {
    SCOPED_TRACE(args.back());
    Profile p("journal unreadable");
    p.publish("1.0.0");
    ASSERT_EQ(p.setup({"/silent"}).status, 0);
    const fs::path journal = p.folder() / kUpdateFolder / "journal";
    fs::create_directories(journal);  // no file to read: reading it fails as a disk error would
    const Untouched untouched(p, /*locked=*/true);
    auto end = p.setup(args);
    EXPECT_EQ(end.status, 5) << end.output;
    EXPECT_TRUE(lines(end).starts_with("tarvik-edit-setup: error 5 (install): " + std::string(kRecoveryFailed)))
        << end.output;
    EXPECT_NE(lines(end).find(utf8Path(journal)), std::string::npos) << end.output;
    untouched.check();
  }
}

// A reinstall script: the uninstall and, the moment it has ended, an
// install. Nothing the uninstall left behind may touch the new install.
TEST(Silent, AnInstallRightAfterAnUninstallStaysIntact) {
  Profile p("uninstall then install");
  p.publish("1.0.0");
  TempDir temp;
  p.env("TEMP", temp.str());
  p.env("TMP", temp.str());
  ASSERT_EQ(p.setup({"/silent"}).status, 0);

  auto removed = runChild(utf8Path(p.folder() / fsPath(kUninstallerName)), {"/silent", "/uninstall"});
  const bool goneAtEnd = !fs::exists(p.folder());
  auto installed = p.setup({"/silent"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_TRUE(goneAtEnd);
  EXPECT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(lines(installed), "tarvik-edit-setup: installed 1.0.0\n");

  // The uninstall's last work, the deletion of its own copy, is over.
  EXPECT_EQ(leftAfterWaiting(temp.path()), "");
  EXPECT_EQ(slurp(p.folder() / "index.html"), "<title>1.0.0</title>");
  EXPECT_TRUE(slurp(p.folder() / "bin" / "ffmpeg.exe") == std::string(100000, 'M'));
  EXPECT_TRUE(fs::is_regular_file(p.folder() / fsPath(kUninstallerName)));
  EXPECT_EQ(p.regValue("DisplayVersion"), "1.0.0") << "the entry of the new install";
}

// A file that another program holds: the folder stays, and the run says so
// with status 5 instead of reporting a removal.
TEST(Silent, AnUninstallThatCannotRemoveTheFolderEndsWithFive) {
  Profile p("uninstall held");
  p.publish("1.0.0");
  TempDir temp;
  p.env("TEMP", temp.str());
  p.env("TMP", temp.str());
  // The file stays held through every retry of the removal: not waited.
  p.env("TARVIK_E2E_NO_RETRY_PAUSES", "1");
  ASSERT_EQ(p.setup({"/silent"}).status, 0);
  test::Undeletable held(p.folder() / "index.html");
  if (!held.error().empty()) GTEST_SKIP() << "no file can be held here: " << held.error();

  auto end = runChild(utf8Path(p.folder() / fsPath(kUninstallerName)), {"/silent", "/uninstall"});
  EXPECT_EQ(end.status, 5) << end.output;
  EXPECT_TRUE(lines(end).starts_with("tarvik-edit-setup: error 5 (install): ")) << end.output;
  EXPECT_NE(lines(end).find(utf8Path(p.folder() / "index.html")), std::string::npos) << end.output;
  EXPECT_TRUE(fs::exists(p.folder() / "index.html"));
  EXPECT_TRUE(lastLine(p.log()).find(" outcome: error 5 (install): ") != std::string::npos) << slurp(p.log());
  held.release();
  EXPECT_EQ(leftAfterWaiting(temp.path()), "");
}

TEST(Silent, UninstallRefusesWithoutAskingAndRemovesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* outcome;
    std::function<void(Profile&)> arrange;
  } cases[] = {
      {"Premiere Pro running",
       {"/silent", "/uninstall"},
       6,
       "error 6 (Premiere Pro is running)",
       [](Profile& p) { p.premiereRuns(); }},
      {"no install folder",
       {"/uninstall", "/SILENT"},
       5,
       "error 5 (install): find the install folder",
       [](Profile& p) { p.env("APPDATA", "relative"); }},
  };
  std::vector<std::unique_ptr<Profile>> profiles;
  std::vector<std::map<std::string, std::string>> before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile& p = *profiles.emplace_back(std::make_unique<Profile>(c.name));
    put(p.folder() / "index.html", "<title>1.0.0</title>");
    put(p.folder() / fsPath(kUninstallerName), "MZ");
    c.arrange(p);
    before.push_back(snapshot(p.appData()));

    auto end = p.setup(c.args);
    EXPECT_EQ(end.status, c.status) << end.output;
    EXPECT_TRUE(lines(end).starts_with(std::string("tarvik-edit-setup: ") + c.outcome)) << end.output;
    EXPECT_TRUE(p.registryUntouched());
  }
  // Nothing is removed after a run has ended but the program's own file,
  // once an uninstall has moved it out of the folder: what is there when the
  // run ends stays.
  for (std::size_t k = 0; k < profiles.size(); ++k) EXPECT_EQ(snapshot(profiles[k]->appData()), before[k]) << k;
}

// Nothing installed: nothing removed, and the line says so; status 0 all the same.
TEST(Silent, UninstallWithNothingInstalledSaysSo) {
  Profile p("nothing installed");
  auto end = p.setup({"/silent", "/uninstall"});
  EXPECT_EQ(end.status, 0) << end.output;
  EXPECT_EQ(lines(end), "tarvik-edit-setup: nothing to remove: the plug-in is not installed (" + utf8Path(p.folder()) +
                            " is not there)\n");
  EXPECT_FALSE(fs::exists(p.folder()));
}

// ---- the start of a run: the log, the switches, the lock -------------------

// What a mistaken start would install, remove or register: the release it
// would install, and what a run that went ahead would have changed.

TEST(Silent, AnUnknownSwitchEndsTheRunBeforeAnything) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  // A script must not do the wrong thing quietly. (Without "/silent" such
  // arguments are ignored: the user sees the page that opens.)
  const std::vector<Case> cases = {
      {{"/silent", "/uninstal"}, "tarvik-edit-setup: error 5 (install): unknown switch /uninstal\n"},
      {{"/SILENT", "-force"}, "tarvik-edit-setup: error 5 (install): unknown switch -force\n"},
      {{"/silent", "/silent=1"}, "tarvik-edit-setup: error 5 (install): unknown switch /silent=1\n"},
      {{"/force", "/silent", "now please"}, "tarvik-edit-setup: error 5 (install): unknown switch \"now please\"\n"},
      {{"/silent", "/Uninstall", "-f"}, "tarvik-edit-setup: error 5 (install): unknown switch -f\n"},
      {{"/silent", "/source", "http://copy.example"},
       "tarvik-edit-setup: error 5 (install): /source not an https URL: http://copy.example\n"},
      {{"/silent", "/source"}, "tarvik-edit-setup: error 5 (install): /source needs a URL after it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Profile p("unknown switch");
    p.publish("1.0.0");
    put(p.folder() / "index.html", "<title>0.9.0</title>");
    const Untouched untouched(p);
    auto end = test::Child(TARVIK_E2E_HOST, c.args).wait(std::chrono::seconds(20));
    EXPECT_FALSE(end.timedOut) << "nothing waits for input";
    EXPECT_EQ(end.status, 5) << end.output;
    EXPECT_EQ(lines(end), c.said);
    untouched.check();
  }
}

// An internal copy given with /source is asked before the built-in sources,
// under the same checks: the whole release comes from it, and the raw-file
// endpoint hears nothing.
TEST(Silent, ACopyGivenWithSourceIsAskedFirst) {
  const auto& server = test::testServer();
  Profile p("source first");
  p.publish("1.0.0");
  auto end = p.setup({"/silent", "/source", server.mirror + "/"});
  ASSERT_EQ(end.status, 0) << end.output << readFile(utf8Path(p.log())).valueOr("");
  EXPECT_EQ(slurp(p.folder() / "index.html"), "<title>1.0.0</title>");
  const std::string below = "/" + p.repo() + "/";
  EXPECT_EQ(test::requestCount(below, "https"), 0);
  EXPECT_EQ(test::requestCount(below, "mirror"), 5) << "the pointer, the manifest, its signature, two archives";
  const std::string log = readFile(utf8Path(p.log())).valueOr("");
  EXPECT_NE(log.find("sources: " + server.mirror + ", https://" + server.httpsHost + " (raw-file endpoint)"),
            std::string::npos)
      << log;
}

// A deployment tool runs silent installs as SYSTEM; "run as" gives another
// user's token in the user's session. Either would install into a profile
// that no one who uses Premiere Pro works in: nothing is installed, removed,
// registered or locked, and the reason is the one line on standard error.
TEST(Silent, AnotherAccountThanTheSessionsUserInstallsNothing) {
  const std::string runAs = ": run it as the user who uses Premiere Pro";
  const std::string intro = "this installer is for one user's own account; it runs as ";
  struct Case {
    const char* account;
    std::vector<std::string> args;
    std::string detail;
  } cases[] = {
      {"S-1-5-18|NT AUTHORITY\\SYSTEM|0|", {"/silent"}, intro + "SYSTEM here" + runAs},
      {"S-1-5-18|NT AUTHORITY\\SYSTEM|0|", {"/silent", "/uninstall"}, intro + "SYSTEM here" + runAs},
      {"S-1-5-20|NT AUTHORITY\\NETWORK SERVICE|0|", {"/silent", "/force"}, intro + "NetworkService here" + runAs},
      {"S-1-5-21-1-2-3-500|PC\\admin|1|PC\\ann|S-1-5-21-1-2-3-1001",
       {"/silent"},
       intro + "PC\\admin here, in the session of PC\\ann" + runAs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.args.back());
    Profile p("another account");
    p.publish("1.0.0");
    put(p.folder() / "index.html", "<title>0.9.0</title>");
    p.env("TARVIK_E2E_ACCOUNT", c.account);
    const Untouched untouched(p);
    auto end = test::Child(TARVIK_E2E_HOST, c.args).wait(std::chrono::seconds(20));
    EXPECT_FALSE(end.timedOut) << "nothing waits for input";
    EXPECT_EQ(end.status, 5) << end.output;
    EXPECT_EQ(lines(end), "tarvik-edit-setup: error 5 (install): " + c.detail + "\n");
    EXPECT_TRUE(lastLine(p.log()).find(" outcome: error 5 (install): " + c.detail + "; ") != std::string::npos)
        << slurp(p.log());
    untouched.check();
  }
}

// Natively the lock is a file in the work folder: where that cannot be, no
// copy runs, since it could not tell whether another one does.
TEST(Silent, NoLockNoRun) {
  if (pathSeparator() == '\\') GTEST_SKIP() << "the named mutex needs no folder: NoMutexNoRun";
  struct Case {
    const char* name;
    std::function<void(Profile&)> arrange;
  } cases[] = {
      {"a file where the work folder belongs", [](Profile& p) { put(p.work(), "not a folder"); }},
      {"a folder where the lock belongs", [](Profile& p) { fs::create_directories(p.work() / "setup.lock"); }},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/silent"}, {}}) {
      SCOPED_TRACE(std::string(c.name) + (args.empty() ? ", the dialog" : ", silent"));
      Profile p(c.name);
      p.publish("1.0.0");
      c.arrange(p);
      const auto before = snapshot(p.appData());
      auto end = test::Child(TARVIK_E2E_HOST, args).wait(std::chrono::seconds(20));
      EXPECT_FALSE(end.timedOut) << "nothing waits for input";
      EXPECT_EQ(end.status, 5) << end.output;
      const std::string said = args.empty() ? "tarvik-edit-setup: cannot take the lock: "
                                            : "tarvik-edit-setup: error 5 (install): cannot take the lock: ";
      EXPECT_TRUE(lines(end).starts_with(said)) << end.output;
      EXPECT_NE(lines(end).find(utf8Path(p.work())), std::string::npos) << "the reason names the path";
      EXPECT_EQ(snapshot(p.appData()), before);
      EXPECT_TRUE(p.registryUntouched());
    }
  }
}

#ifdef _WIN32
// On Windows the lock is a named mutex of the session: a name that another
// kind of object holds makes none, and then no copy runs either.
TEST(Silent, NoMutexNoRun) {
  Profile p("no mutex");
  p.publish("1.0.0");
  HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, L"Local\\TarvikEditSetup");
  ASSERT_NE(squatter, nullptr);
  const auto before = snapshot(p.appData());
  auto end = p.setup({"/silent"});
  CloseHandle(squatter);
  EXPECT_EQ(end.status, 5) << end.output;
  EXPECT_TRUE(lines(end).starts_with("tarvik-edit-setup: error 5 (install): cannot take the lock: lock "
                                     "Local\\TarvikEditSetup: "))
      << end.output;
  EXPECT_EQ(snapshot(p.appData()), before);
  EXPECT_TRUE(p.registryUntouched());
}
#else
// A FIFO where the log belongs would hold every run at its first line, for a
// reader that never comes: runs end as they would without it.
TEST(Silent, AFifoAtTheLogHoldsNoRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;  // how the line on standard error starts
  } cases[] = {
      {{"/silent"}, 2, "tarvik-edit-setup: error 2 (network): "},
      {{"/silent", "/uninstall"}, 0, "tarvik-edit-setup: nothing to remove: the plug-in is not installed ("},
      {{"/silent", "-x"}, 5, "tarvik-edit-setup: error 5 (install): unknown switch -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Profile p("fifo");
    p.env("TARVIK_E2E_RAW_HOST", "127.0.0.1:1");  // the check fails at once
    fs::create_directories(p.work());
    ASSERT_EQ(::mkfifo(p.log().c_str(), 0600), 0);
    auto end = test::Child(TARVIK_E2E_HOST, c.args).wait(std::chrono::seconds(20));
    EXPECT_FALSE(end.timedOut);
    EXPECT_EQ(end.status, c.status) << end.output;
    EXPECT_TRUE(lines(end).starts_with(c.said)) << end.output;
    EXPECT_TRUE(fs::is_fifo(p.log()));
  }
}
#endif

// A proxy's password and what a server sends back reach neither the log nor
// the terminal but masked and escaped.
TEST(Silent, NoSecretAndNoControlByteReachesTheLogOrTheTerminal) {
  const auto& server = test::testServer();
  const std::string proxyHostPort = server.http.substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::function<void(Profile&)> arrange;
  } cases[] = {
      // Only a host that is not a loopback one goes through the proxy.
      {"a proxy password with /",
       [&](Profile& p) {
         p.env("TARVIK_E2E_RAW_HOST", "channel.invalid");
         p.env("HTTPS_PROXY", "http://user:pa/ss-word@" + proxyHostPort);
       }},
      // The repository's name holds the server's Location percent-encoded:
      // "http://user:pass-word@127.0.0.1:1/" and control bytes.
      {"a redirect to http with credentials and control bytes",
       [&](Profile& p) {
         p.env("TARVIK_E2E_REPO",
               "fault/goto?to=http%3A%2F%2Fuser%3Apass%2Dword%40127.0.0.1%3A1%2F%1B%5D0%3Bt%07%1B%5B2J#");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p(c.name);
    c.arrange(p);
    auto end = p.setup({"/silent"});
    EXPECT_EQ(end.status, 2) << end.output;
    EXPECT_TRUE(lines(end).starts_with("tarvik-edit-setup: error 2 (network): ")) << end.output;
    for (const std::string& seen : {end.output, slurp(p.log())}) {
      EXPECT_EQ(seen.find("-word"), std::string::npos) << seen;
      EXPECT_EQ(seen.find_first_of("\x07\x1b"), std::string::npos) << seen;
    }
  }
}

}  // namespace
}  // namespace tarvik
