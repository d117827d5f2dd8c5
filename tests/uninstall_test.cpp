#include "uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "child.h"
#include "fake_tool.h"
#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "recording_dialog.h"
#include "registration.h"
#include "registry.h"
#include "registry_view.h"
#include "removal.h"
#include "scoped_log.h"
#include "session.h"
#include "temp_dir.h"
#include "test_session.h"
#include "texts.h"
#include "transaction.h"
#include "undeletable.h"
#ifdef _WIN32
#include "win32.h"
#endif

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::RecordingDialog;
using test::ScopedEnv;
using test::ScopedValue;
using test::TempDir;

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(utf8Path(it->path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An installed plug-in in a temporary profile, fake reg and tasklist first on
// PATH, and a scripted dialog whose pages answer with `answers` in turn.
class Uninstall : public testing::Test {
 protected:
  Uninstall() {
    put("bin/ffmpeg.exe", "MZ");
    put("CSXS/manifest.xml", "<m/>");
    put("index.html", "<html/>");
    put("Удалить Tarvik Edit.exe", "MZ");
    put("NOTES.EXE", "x");
    fs::create_directories(folder() / "plugin.exe");
    fs::permissions(folder() / "CSXS" / "manifest.xml", fs::perms::owner_read);
    std::ofstream(home_.path() / "tarvikEdit" / "settings.json") << "{}";
    dialog_.onShow = [this](const std::string& title, const Page& page) {
      shown_.push_back({title, page.mainInstruction, page.content, page.expandedInformation, handler});
      if (onShow_) onShow_(shown_.size());
      int button = answers_.empty() ? kIdCancel : answers_.front();
      if (!answers_.empty()) answers_.erase(answers_.begin());
      return ShowResult{button, false};
    };
  }
  void put(const std::string& relative, const std::string& content) {
    auto path = folder() / fsPath(relative);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  fs::path folder() const { return fsPath(target().value()); }

  struct Shown {
    std::string title, main, content, details;
    Handler handler;
  };
  TempDir appData_;
  TempDir home_{};
  ScopedEnv appDataEnv_{"APPDATA", appData_.str()};
  ScopedEnv homeEnv_{pathSeparator() == '\\' ? "USERPROFILE" : "HOME", home_.str()};
  bool homeMade_ = fs::create_directories(home_.path() / "tarvikEdit");
  FakeTools tools_{"reg", "tasklist"};
  test::ScopedRegistryKeys keys_;
  test::SessionGuard session_;
  ScopedValue<Handler> handler_{handler, nullptr};
  RecordingDialog dialog_;
  std::vector<int> answers_;
  std::vector<Shown> shown_;
  std::function<void(std::size_t)> onShow_;
};

TEST_F(Uninstall, CancelChangesNothing) {
  answers_ = {kIdCancel};
  uninstallUI();
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Tarvik Edit");
  EXPECT_EQ(shown_[0].main, "Uninstall Tarvik Edit?");
  EXPECT_EQ(shown_[0].handler, &uninstallerEvent);
  EXPECT_TRUE(tools_.runs().empty());
  EXPECT_EQ(names(folder()).size(), 6u);
}

TEST_F(Uninstall, ConfirmationPage) {
  Page page = unPage(textsOf("en"));
  EXPECT_EQ(page.content,
            "The plugin will be removed from Premiere Pro. Settings, transcripts and logs in the “tarvikEdit” folder "
            "will stay.");
  ASSERT_EQ(page.buttons.size(), 2u);
  EXPECT_EQ(page.buttons[0].id, btnLang);
  EXPECT_EQ(page.buttons[0].text, "Language: English \u25BE");
  EXPECT_EQ(page.buttons[1].id, btnAction);
  EXPECT_EQ(page.buttons[1].text, "Uninstall");
  EXPECT_EQ(page.common, kCommonCancel);
  EXPECT_EQ(page.defaultButton, kIdCancel);
}

TEST_F(Uninstall, WaitsForPremiereAndCancelLeavesEverything) {
  test::PremiereStandIn premiere;
  answers_ = {btnAction, btnRetry, btnRetry, kIdCancel};
  uninstallUI();
  ASSERT_EQ(shown_.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(shown_[i].main, "Close Premiere Pro");
    EXPECT_EQ(shown_[i].handler, nullptr);
  }
#ifndef _WIN32
  auto runs = tools_.runs();
  ASSERT_EQ(runs.size(), 3u) << "one tasklist run per check, no reg";
  for (const auto& run : runs)
    EXPECT_EQ(run, (std::vector<std::string>{"/FI", "IMAGENAME eq Adobe Premiere Pro.exe", "/NH"}));
#endif
  EXPECT_EQ(names(folder()).size(), 6u);
}

TEST_F(Uninstall, RemovesTheWholeFolderBeforeTheDonePageAndLeavesTheWorkFolder) {
#ifdef _WIN32
  ASSERT_TRUE(writeRegistryValues(kUninstallKey, {{"DisplayName", std::string("Tarvik Edit for Premiere Pro")}}));
#endif
  // A download that a failed update kept for the next attempt goes too.
  put(std::string(kUpdateFolder) + "/" + kDownloadsFolder + "/" + std::string(64, 'a') + ".part", "part");
  std::optional<test::PremiereStandIn> running;
  running.emplace();
  bool goneAtDonePage = false;
  // Premiere Pro closes while the close-Premiere page is shown.
  onShow_ = [&](std::size_t count) {
    if (count == 2) running.reset();
    if (count == 3) goneAtDonePage = !fs::exists(folder()) && !fs::is_symlink(folder());
  };
  answers_ = {btnAction, btnRetry, btnDone};
  uninstallUI();

  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_EQ(shown_[2].main, "Tarvik Edit has been removed.");
  EXPECT_EQ(shown_[2].handler, nullptr);
#ifndef _WIN32
  auto runs = tools_.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2], (std::vector<std::string>{"delete", kUninstallKey, "/f"}));
#endif
  EXPECT_FALSE(test::RegistryView(tools_).hasKey(kUninstallKey));
  EXPECT_TRUE(goneAtDonePage) << "program files and the read-only manifest included";
  EXPECT_TRUE(fs::exists(home_.path() / "tarvikEdit" / "settings.json"));
}

#ifndef _WIN32
// Links inside the install folder go as links: nothing they point at is
// removed, or made writable.
TEST_F(Uninstall, LinksInsideTheFolderGoAsLinks) {
  TempDir outside;
  fs::create_directories(outside.path() / "work");
  std::ofstream(outside.path() / "work" / "cut.mp4") << "hours of work";
  fs::permissions(outside.path() / "work" / "cut.mp4", fs::perms::owner_read);
  fs::create_directory_symlink(outside.path() / "work", folder() / "linked");
  fs::create_symlink(outside.path() / "work" / "cut.mp4", folder() / "file-link");
  answers_ = {btnAction, btnDone};
  uninstallUI();

  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(names(outside.path() / "work"), std::vector<std::string>{"cut.mp4"});
  EXPECT_EQ(fs::status(outside.path() / "work" / "cut.mp4").permissions() & fs::perms::all, fs::perms::owner_read);
}

// An install folder that is itself a link (someone moved the plug-in to
// another disk and left a link behind): only the link and the registration
// go; the folder it points at keeps every file, the program's copy included.
// Wine 8 cannot make a junction, nor a link a Windows program sees as one
// and removes as itself, so this runs natively only.
TEST_F(Uninstall, AnInstallFolderThatIsALinkGoesAsALink) {
  TempDir elsewhere;
  const fs::path real = elsewhere.path() / "tarvik-edit";
  fs::rename(folder(), real);
  fs::create_directory_symlink(real, folder());
  const auto before = names(real);
  answers_ = {btnAction, btnDone};
  uninstallUI();

  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].main, "Tarvik Edit has been removed.");
  EXPECT_FALSE(fs::is_symlink(folder()));
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(tools_.runs().back(), (std::vector<std::string>{"delete", kUninstallKey, "/f"}));
  EXPECT_EQ(names(real), before);
  EXPECT_EQ(names(real / "CSXS"), std::vector<std::string>{"manifest.xml"});
  EXPECT_EQ(fs::status(real / "CSXS" / "manifest.xml").permissions() & fs::perms::all, fs::perms::owner_read);
}
#endif

// A file that stays (held by another program) keeps the done page away: the
// install error page names it, the entry and the uninstaller it names stay
// meanwhile, and Retry, once the file has been let go, removes the rest and
// then the entry.
TEST_F(Uninstall, AFolderThatStaysShowsTheErrorPageAndRetryTriesAgain) {
  test::ScopedLog log;
  ASSERT_TRUE(writeRegistryValues(kUninstallKey, {{"DisplayName", std::string("Tarvik Edit for Premiere Pro")}}));
  test::Undeletable held(folder() / "index.html");
  if (!held.error().empty()) GTEST_SKIP() << "no file can be held here: " << held.error();
  onShow_ = [&](std::size_t count) {
    if (count != 2) return;
    EXPECT_TRUE(test::RegistryView(tools_).hasKey(kUninstallKey)) << "the entry stays with the folder";
    EXPECT_TRUE(fs::exists(folder() / fsPath(kUninstallerName))) << "and so does the uninstaller it names";
    held.release();
  };
  answers_ = {btnAction, btnRetry, btnDone};
#ifdef _WIN32
  // The held file refuses every attempt: the minute of pauses between them
  // is not waited.
  win32::retryPauseHook = [](DWORD) {};
#endif
  uninstallUI();
#ifdef _WIN32
  win32::retryPauseHook = nullptr;
#endif

  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_EQ(shown_[1].main, "Installation failed");
  EXPECT_NE(shown_[1].content.find(utf8Path(folder() / "index.html")), std::string::npos) << shown_[1].content;
  EXPECT_EQ(shown_[2].main, "Tarvik Edit has been removed.");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(test::RegistryView(tools_).hasKey(kUninstallKey));
  const auto lines = test::logLinesOf(log.path());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "outcome: uninstalled from " + utf8Path(folder())), lines.end());
}

#ifdef _WIN32
// The running uninstaller copy, moved out of the folder so that the folder
// can go, goes back to where the entry names it when the folder stays: the
// entry stays too, and the list of installed programs can start the
// uninstall again. The copy here is this program, run as the child below.
TEST_F(Uninstall, TheRunningCopyGoesBackWhenTheFolderStays) {
  ASSERT_TRUE(writeRegistryValues(kUninstallKey, {{"DisplayName", std::string("Tarvik Edit for Premiere Pro")}}));
  const fs::path copy = folder() / fsPath(kUninstallerName);
  fs::remove(copy);
  fs::copy_file(fsPath(ownExecutablePath().value()), copy);
  test::Undeletable held(folder() / "index.html");
  ASSERT_EQ(held.error(), "");
  const auto end = [&] {
    ScopedEnv child("TARVIK_TEST_REMOVE", utf8Path(folder()));
    return test::runChild(utf8Path(copy), {"--gtest_filter=UninstallChild.Removal"});
  }();
  held.release();
  EXPECT_EQ(end.status, 0) << end.output;
  EXPECT_NE(end.output.find("outcome: remove " + utf8Path(folder() / "index.html") + ": "), std::string::npos)
      << end.output;
  EXPECT_NE(end.output.find("left over: none"), std::string::npos) << end.output;
  EXPECT_TRUE(fs::exists(copy)) << "the copy is back where the entry names it";
  EXPECT_TRUE(test::RegistryView(tools_).hasKey(kUninstallKey));
}

// The child's part of the test above: the removal, as the uninstaller copy
// in the folder named by TARVIK_TEST_REMOVE runs it. Skipped in every other run.
TEST(UninstallChild, Removal) {
  const auto folder = envVar("TARVIK_TEST_REMOVE");
  if (!folder) GTEST_SKIP() << "run by Uninstall.TheRunningCopyGoesBackWhenTheFolderStays";
  // The held file refuses every attempt: the minute of pauses between them
  // is not waited.
  win32::retryPauseHook = [](DWORD) {};
  const Removal removal = removeInstallation(*folder);
  win32::retryPauseHook = nullptr;
  std::printf("outcome: %s\nleft over: %s\n", removal.outcome ? "removed" : removal.outcome.error().c_str(),
              removal.leftover.value_or("none").c_str());
}

unsigned long refuseTheDeletion(RegistryCall call, const std::string& key) {
  return call == RegistryCall::DeleteKey && key == kUninstallKey ? ERROR_ACCESS_DENIED : 0;
}
#endif

// An uninstall entry that cannot be deleted is the error, once the files
// are gone (the entry goes last), and Retry tries it again.
TEST_F(Uninstall, AnEntryThatCannotBeDeletedShowsTheErrorPageAfterTheFiles) {
  ASSERT_TRUE(writeRegistryValues(kUninstallKey, {{"DisplayName", std::string("Tarvik Edit for Premiere Pro")}}));
#ifdef _WIN32
  // As a policy refuses it; the system's text follows the key's name.
  std::optional<ScopedValue<RegistryFaultHook>> refused;
  refused.emplace(registryFaultHook, refuseTheDeletion);
  const std::string reason = "delete registry key " + std::string(kUninstallKey) + ": ";
#else
  std::optional<ScopedEnv> refused;
  refused.emplace("FAKE_EXIT", "1");
  const std::string reason = "delete registry key " + std::string(kUninstallKey) + ": reg exited with status 1";
#endif
  onShow_ = [&](std::size_t count) {
    if (count == 2) {
      EXPECT_FALSE(fs::exists(folder())) << "the files went first";
#ifdef _WIN32
      // Natively the stand-in reg records the refused deletion as made.
      EXPECT_TRUE(test::RegistryView(tools_).hasKey(kUninstallKey));
#endif
      refused.reset();
    }
  };
  answers_ = {btnAction, btnRetry, btnDone};
#ifdef _WIN32
  // The held file refuses every attempt: the minute of pauses between them
  // is not waited.
  win32::retryPauseHook = [](DWORD) {};
#endif
  uninstallUI();
#ifdef _WIN32
  win32::retryPauseHook = nullptr;
#endif

  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_EQ(shown_[1].main, "Installation failed");
  EXPECT_TRUE(shown_[1].details.starts_with(reason)) << shown_[1].details;
  EXPECT_GE(shown_[1].details.size(), reason.size() + 1 - (pathSeparator() == '/')) << "the system's reason";
  EXPECT_EQ(shown_[2].main, "Tarvik Edit has been removed.");
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(test::RegistryView(tools_).hasKey(kUninstallKey));
}

TEST_F(Uninstall, AMissingFolderStillEndsOnTheDonePage) {
  fs::permissions(folder() / "CSXS" / "manifest.xml", fs::perms::owner_all);
  fs::remove_all(folder());
  answers_ = {btnAction, btnDone};
  uninstallUI();
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].main, "Tarvik Edit has been removed.");
}

TEST_F(Uninstall, LanguageButtonRebuildsTheConfirmation) {
  dialog_.langAnswers = {"ky", "ky", ""};
  auto w = RecordingDialog::window();
  EXPECT_EQ(uninstallerEvent(w, kTdnButtonClicked, btnLang, 0), kSFalse);
  EXPECT_EQ(uninstallerEvent(w, kTdnButtonClicked, btnLang, 0), kSFalse);  // the same language again
  EXPECT_EQ(uninstallerEvent(w, kTdnButtonClicked, btnLang, 0), kSFalse);  // dismissed
  EXPECT_EQ(session.lang, "ky");
  auto navigations = dialog_.only("navigate");
  ASSERT_EQ(navigations.size(), 1u);
  EXPECT_EQ(navigations[0].title, "Tarvik Edit");
  EXPECT_EQ(navigations[0].page.buttons.at(0).text, "Тил: Кыргызча \u25BE");
  EXPECT_EQ(uninstallerEvent(w, kTdnButtonClicked, btnAction, 0), kSOk);
  EXPECT_EQ(uninstallerEvent(w, kTdnButtonClicked, kIdCancel, 0), kSOk);
  EXPECT_EQ(uninstallerEvent(w, kTdnTimer, btnLang, 0), kSOk);
}

TEST_F(Uninstall, WithoutAFullInstallFolderNothingIsRemoved) {
  const fs::path installed = folder();
  for (const std::optional<std::string>& appData :
       {std::optional<std::string>(), std::optional<std::string>("Roaming")}) {
    SCOPED_TRACE(appData.value_or("(unset)"));
    ScopedEnv env("APPDATA", appData);
    const std::string detail = target().error();
    shown_.clear();
    answers_ = {btnAction, btnRetry, kIdClose};  // Retry looks again, Close gives up
    uninstallUI();

    ASSERT_EQ(shown_.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(shown_[i].title, "Tarvik Edit");
      EXPECT_EQ(shown_[i].main, "Installation failed");
      EXPECT_EQ(shown_[i].content, fill(textsOf("en").ErrInstall, detail));
      EXPECT_EQ(shown_[i].details, detail);
      EXPECT_EQ(shown_[i].handler, nullptr);
    }
    EXPECT_NE(detail.find("APPDATA"), std::string::npos) << detail;
    EXPECT_TRUE(tools_.runs().empty()) << "neither reg nor tasklist";
    EXPECT_EQ(names(installed).size(), 6u);
  }
}

}  // namespace

}  // namespace tarvik
