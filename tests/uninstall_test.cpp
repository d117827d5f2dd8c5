#include "uninstall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "fake_tool.h"
#include "fspath.h"
#include "locations.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "recording_dialog.h"
#include "registration.h"
#include "session.h"
#include "temp_dir.h"
#include "test_session.h"
#include "texts.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using test::FakeTools;
using test::RecordingDialog;
using test::ScopedEnv;
using test::ScopedValue;
using test::TempDir;

constexpr const char* kRunning = "Adobe Premiere Pro.exe      4242 Console    1   812,400 K\r\n";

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
  ScopedEnv output("FAKE_OUTPUT", kRunning);
  answers_ = {btnAction, btnRetry, btnRetry, kIdCancel};
  uninstallUI();
  ASSERT_EQ(shown_.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(shown_[i].main, "Close Premiere Pro");
    EXPECT_EQ(shown_[i].handler, nullptr);
  }
  auto runs = tools_.runs();
  ASSERT_EQ(runs.size(), 3u) << "one tasklist run per check, no reg";
  for (const auto& run : runs)
    EXPECT_EQ(run, (std::vector<std::string>{"/FI", "IMAGENAME eq Adobe Premiere Pro.exe", "/NH"}));
  EXPECT_EQ(names(folder()).size(), 6u);
}

TEST_F(Uninstall, RemovesEverythingButProgramFilesAndLeavesTheWorkFolder) {
  std::optional<ScopedEnv> running;
  running.emplace("FAKE_OUTPUT", kRunning);
  // Premiere Pro closes while the close-Premiere page is shown.
  onShow_ = [&](std::size_t count) {
    if (count == 2) running.reset();
  };
  answers_ = {btnAction, btnRetry, btnDone};
  uninstallUI();

  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_EQ(shown_[2].main, "Tarvik Edit has been removed.");
  EXPECT_EQ(shown_[2].handler, nullptr);
  auto runs = tools_.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2], (std::vector<std::string>{"delete", kUninstallKey, "/f"}));
  EXPECT_EQ(names(folder()), (std::vector<std::string>{"NOTES.EXE", "plugin.exe", "Удалить Tarvik Edit.exe"}));
  EXPECT_TRUE(fs::exists(home_.path() / "tarvikEdit" / "settings.json"));

  // The folder itself goes a moment after the flow, program copy and all.
  for (int i = 0; i < 150 && fs::exists(folder()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(folder()));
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

  EXPECT_EQ(names(folder()), (std::vector<std::string>{"NOTES.EXE", "plugin.exe", "Удалить Tarvik Edit.exe"}));
  EXPECT_EQ(names(outside.path() / "work"), std::vector<std::string>{"cut.mp4"});
  EXPECT_EQ(fs::status(outside.path() / "work" / "cut.mp4").permissions() & fs::perms::all, fs::perms::owner_read);
}
#endif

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

TEST(DeferredRemoval, CommandLineCarriesNoFolder) {
  struct Line {
    const char* system;
    const char* ping;  // ping's full path as the line quotes it
  } lines[] = {
      {R"(C:\Windows\system32)", R"(C:\Windows\system32\ping.exe)"},
      {R"(C:\Windows\System32\)", R"(C:\Windows\System32\ping.exe)"},
      {R"(D:\Win & Co\system32)", R"(D:\Win & Co\system32\ping.exe)"},
  };
  for (const auto& c : lines) {
    EXPECT_EQ(deferredRemovalCommand(c.system), std::string(R"(cmd /D /V:OFF /S /C "")") + c.ping +
                                                    R"(" 127.0.0.1 -n 3 > nul & rmdir /S /Q "%TARVIK_REMOVE%"")")
        << c.system;
  }
  EXPECT_STREQ(kRemoveFolderVariable, "TARVIK_REMOVE");

  // Where it runs (the current folder) and what %TARVIK_REMOVE% holds.
  struct Place {
    const char* folder;
    const char* current;  // "" when nothing is to be deleted
    const char* variable;
  } places[] = {
      {R"(C:\Users\50%PATH%!\AppData\Roaming\tarvik-edit)", R"(C:\Users\50%PATH%!\AppData\Roaming)", "tarvik-edit"},
      {R"(C:\a\.\b\..\tarvik-edit\)", R"(C:\a)", "tarvik-edit"},
      {"C:/a/tarvik-edit", R"(C:\a)", "tarvik-edit"},
      {R"(C:\tarvik-edit)", R"(C:\)", "tarvik-edit"},
      {R"(\\server\share\R&D\tarvik-edit)", R"(C:\Windows\system32)", R"(\\server\share\R&D\tarvik-edit)"},
      {R"(C:\)", "", ""},
      {R"(tarvik-edit)", "", ""},
      {R"(\Users\a\tarvik-edit)", "", ""},
      {R"(C:tarvik-edit)", "", ""},
  };
  for (const auto& c : places) {
    auto place = deferredRemovalPlace(c.folder, R"(C:\Windows\system32)");
    EXPECT_EQ(place ? place->currentFolder : "", c.current) << c.folder;
    EXPECT_EQ(place ? place->variable : "", c.variable) << c.folder;
  }
}

// The real command (cmd.exe under Wine, sh natively) deleting the
// tarvik-edit folder of profiles whose names a command interpreter could
// misread. Beside each profile lies the one that the misreading would name
// instead; it must survive, and so must the rest of the profile.
TEST(DeferredRemoval, RemovesExactlyTheNamedFolder) {
  struct Case {
    const char* profile;
    const char* misread;
  } cases[] = {
      {"R&D", "R"},                         // "&" ending the command early
      {"x^y", "xy"},                        // "^" taken as an escape
      {"%TARVIK_TEST_KEEP%", "kept"},       // a variable expanded
      {"a!TARVIK_TEST_KEEP!b", "akeptb"},   // the same, delayed
      {"Мой профиль 100%", "Мой"},          // Cyrillic, a space, a lone "%"
      {"Ёж & ^%TARVIK_TEST_KEEP%!", "Ёж"},  // all of them at once
  };
  ScopedEnv keep("TARVIK_TEST_KEEP", "kept");
  TempDir dir;
  auto make = [](const fs::path& profile) {
    fs::create_directories(profile / "tarvik-edit" / "CSXS");
    std::ofstream(profile / "tarvik-edit" / "CSXS" / "manifest.xml") << "<m/>";
    std::ofstream(profile / "settings.json") << "{}";
  };
  for (const auto& c : cases) {
    make(dir.path() / fsPath(c.profile));
    make(dir.path() / fsPath(c.misread));
  }
  auto folder = [&](const char* profile) { return dir.path() / fsPath(profile) / "tarvik-edit"; };
  for (const auto& c : cases) removeFolderLater(utf8Path(folder(c.profile)));
  auto anyLeft = [&] {
    for (const auto& c : cases) {
      if (fs::exists(folder(c.profile))) return true;
    }
    return false;
  };
  for (int i = 0; i < 300 && anyLeft(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& c : cases) {
    EXPECT_FALSE(fs::exists(folder(c.profile))) << c.profile;
    EXPECT_TRUE(fs::exists(dir.path() / fsPath(c.profile) / "settings.json")) << c.profile;
    EXPECT_TRUE(fs::exists(folder(c.misread) / "CSXS" / "manifest.xml")) << c.misread;
  }
}

TEST(DeferredRemoval, LeavesARelativeFolderAlone) {
  TempDir dir;
  fs::create_directories(dir.path() / "tarvik-edit");
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  removeFolderLater("tarvik-edit");
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the removal would be done by then
  EXPECT_TRUE(fs::exists(dir.path() / "tarvik-edit"));
  fs::current_path(cwd);
}

}  // namespace

}  // namespace tarvik
