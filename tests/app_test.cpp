#include "app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "config.h"
#include "events.h"
#include "locations.h"
#include "log.h"
#include "pages.h"
#include "paths.h"
#include "platform.h"
#include "recording_dialog.h"
#include "scoped_log.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"
#include "test_session.h"

namespace tarvik {

using test::ScopedEnv;
using test::TempDir;

TEST(App, DetectLangByPrimaryLanguage) {
  struct Case {
    unsigned langId;
    const char* code;
  } cases[] = {
      {0x0419, "ru"}, {0x0422, "ru"}, {0x0423, "ru"}, {0x0428, "ru"}, {0x042B, "ru"}, {0x082C, "ru"},
      {0x0437, "ru"}, {0x0442, "ru"}, {0x043F, "kk"}, {0x0440, "ky"}, {0x0443, "uz"}, {0x0843, "uz"},
      {0x0409, "en"}, {0x0809, "en"}, {0x0407, "en"}, {0x0000, "en"}, {0xFFFF, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectLang(c.langId), c.code) << std::hex << c.langId;
}

TEST(App, SplitsCommandLinesLikeTheCRuntime) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {R"("C:\Program Files\setup.exe" /uninstall)", {R"(C:\Program Files\setup.exe)", "/uninstall"}},
      {"setup.exe  a\tb ", {"setup.exe", "a", "b"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a\\b a\"b)", {"p", R"(a\\b)", R"(a"b)"}},
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {R"(p a\\\"b "")", {"p", R"(a\"b)", ""}},
      {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
      {R"(p "Удалить Tarvik Edit.exe")", {"p", "Удалить Tarvik Edit.exe"}},
      {"p", {"p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
}

TEST(App, UninstallSwitchInAnyCaseAndPosition) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool uninstall;
  } cases[] = {
      {{"setup.exe", "/uninstall"}, true},
      {{"setup.exe", "/UNINSTALL"}, true},
      {{"setup.exe", "x", "y", "/UnInstall"}, true},
      {{"setup.exe", "/unin\xC5\xBFtall"}, true},  // U+017F folds to s
      {{"setup.exe", "uninstall"}, false},
      {{"setup.exe", "-uninstall"}, false},
      {{"setup.exe", "/uninstall "}, false},
      {{"setup.exe", "/uninstallx"}, false},
      {{"/uninstall"}, false},  // the program name does not count
      {{"setup.exe"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasUninstallSwitch(c.args), c.uninstall) << c.args.back();
}

TEST(App, SwitchesInAnyCaseAfterTheProgramName) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    const char* name;
    bool present;
  } cases[] = {
      {{"setup.exe", "/SILENT"}, "/silent", true}, {{"setup.exe", "/uninstall", "/Silent"}, "/silent", true},
      {{"setup.exe", "/silent"}, "/force", false}, {{"setup.exe", "/silent", "/FORCE"}, "/force", true},
      {{"setup.exe", "silent"}, "/silent", false}, {{"/silent"}, "/silent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasSwitch(c.args, c.name), c.present) << c.args.back() << " " << c.name;
}

TEST(App, EveryArgumentIsAKnownSwitchOrTheFirstUnknownOne) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> unknown;
  } cases[] = {
      {{"setup.exe"}, std::nullopt},
      {{"setup.exe", "/SILENT", "/Force", "/uninstall"}, std::nullopt},
      {{"setup.exe", "/unin\xC5\xBFtall"}, std::nullopt},  // U+017F folds to s
      {{"-anything"}, std::nullopt},                       // the program name is no switch
      {{"setup.exe", "-silent"}, "-silent"},
      {{"setup.exe", "/silent=1"}, "/silent=1"},
      {{"setup.exe", "/silent", "/uninstal"}, "/uninstal"},
      {{"setup.exe", "silent"}, "silent"},
      {{"setup.exe", "/x", "/y"}, "/x"},
      {{"setup.exe", "/silent "}, "\"/silent \""},
      {{"setup.exe", ""}, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(unknownSwitch(c.args), c.unknown) << c.args.back();
}

// Resets everything a run of appMain writes; the dialog is a recording fake.
struct RunGuard {
  test::SessionGuard session_;
  test::ScopedValue<Handler> handler_{handler, nullptr};
  // The work folder (with the lock of the running copy) in a home of its own.
  TempDir home_;
  ScopedEnv homeEnv_{pathSeparator() == '\\' ? "USERPROFILE" : "HOME", home_.str()};
  test::RecordingDialog dialog;
  // appMain opens its log in that home; afterwards lines go nowhere again.
  test::ScopedLog log_;
  // The lines of the run's log, without their time stamps.
  std::vector<std::string> logLines() const {
    return test::logLinesOf(joinPath({workDir().value(), kLogName}, pathSeparator()));
  }
};

TEST(App, StartUpShowsTheCheckingPageWithTheCheckRunning) {
  TempDir dir;
  ScopedEnv env("APPDATA", dir.str());
  auto csxs = dir.path() / "Adobe" / "CEP" / "extensions" / "tarvik-edit" / "CSXS";
  std::filesystem::create_directories(csxs);
  std::ofstream(csxs / "manifest.xml") << R"(<ExtensionManifest ExtensionBundleVersion="1.4.0">)";

  // How the dialog ends: the phase then, the box ticked or not; does the web page open?
  struct Case {
    Phase phase;
    bool ticked;
    bool opens;
  } cases[] = {{Phase::Done, true, true},
               {Phase::Done, false, false},
               {Phase::Error, true, false},
               {Phase::Download, true, false}};
  for (const auto& c : cases) {
    RunGuard run;
    run.dialog.onShow = [&](const std::string& title, const Page& page) {
      EXPECT_EQ(title, "Tarvik Edit Setup");
      EXPECT_EQ(page.mainInstruction, pCheck(L()).mainInstruction);
      EXPECT_TRUE(page.showMarquee);
      EXPECT_EQ(session.installed, "1.4.0");
      EXPECT_EQ(session.curPage, PageName::Check);
      EXPECT_EQ(handler, &installerEvent);
      EXPECT_EQ(run.dialog.tasks, std::vector<Task>{Task::Check});
      std::lock_guard lock(session.status.mutex);
      EXPECT_EQ(session.status.phase, Phase::Check);
      session.status.phase = c.phase;
      return ShowResult{btnDone, c.ticked};
    };
    EXPECT_EQ(appMain({"setup.exe"}), 0);
    const std::vector<std::string> expected =
        c.opens ? std::vector<std::string>{"show", "openURL"} : std::vector<std::string>{"show"};
    EXPECT_EQ(run.dialog.ops(), expected);
    if (c.opens) EXPECT_EQ(run.dialog.calls.back().text, settings.webPage);
  }
}

// The log in the work folder starts with what identifies the run and ends
// with its outcome.
TEST(App, TheLogHoldsTheStartAndTheOutcome) {
  TempDir appData;
  ScopedEnv env("APPDATA", appData.str());
  struct Case {
    Phase phase;
    ErrKind kind;
    bool cancel;
    std::string outcome;
  } cases[] = {
      {Phase::Done, ErrKind::None, false, "outcome: installed version 2.0.0; language en"},
      {Phase::Error, ErrKind::Install, false, "outcome: error, kind install: create /x: denied; language en"},
      {Phase::Error, ErrKind::Net, false, "outcome: error, kind net; language en"},
      {Phase::Download, ErrKind::None, true, "outcome: cancelled during the download; language en"},
      {Phase::Check, ErrKind::None, false, "outcome: closed while the release check ran; language en"},
      {Phase::Ready, ErrKind::None, false,
       "outcome: closed on the welcome page without installing, version 2.0.0 offered; language en"},
  };
  for (const auto& c : cases) {
    RunGuard run;
    run.dialog.onShow = [&](const std::string&, const Page&) {
      std::lock_guard lock(session.status.mutex);
      session.status.phase = c.phase;
      session.status.errKind = c.kind;
      session.status.errDetail = "create /x: denied";
      session.status.cancel = c.cancel;
      session.latest = "2.0.0";
      if (c.phase == Phase::Ready) session.curPage = PageName::Welcome;
      return ShowResult{btnDone, false};
    };
    EXPECT_EQ(appMain({"setup.exe", "/Force"}), 0);
    const auto lines = run.logLines();
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0],
              std::string("start: Tarvik Edit setup ") + config::kSetupVersion + " (" + config::kBuildType + " build)");
    EXPECT_EQ(lines[1], "settings: channel " + settings.channel + " of " + settings.releaseRepo + " at " +
                            settings.rawHost + ", release-signing key " + settings.releaseSigningKey);
    EXPECT_EQ(lines[2], "system: " + systemVersion());
    EXPECT_TRUE(lines[2].starts_with(pathSeparator() == '\\' ? "system: Windows " : "system: ")) << lines[2];
    EXPECT_EQ(lines[2].find("unknown"), std::string::npos);
    EXPECT_TRUE(lines[3].starts_with("language: en from the user-interface language 0x")) << lines[3];
    EXPECT_EQ(lines[4], "command line: setup.exe, switches /Force");
    EXPECT_EQ(lines[5], "install folder: " + target().value() + "; work folder: " + workDir().value());
    EXPECT_EQ(lines.back(), c.outcome);
  }
}

TEST(App, UninstallSwitchRunsTheUninstaller) {
  RunGuard run;
  EXPECT_EQ(appMain({"setup.exe", "/Uninstall"}), 0);
  ASSERT_EQ(run.dialog.only("show").size(), 1u);
  EXPECT_EQ(run.dialog.calls[0].title, "Tarvik Edit");
  EXPECT_EQ(run.dialog.calls[0].page.mainInstruction, "Uninstall Tarvik Edit?");
  EXPECT_TRUE(run.dialog.tasks.empty());
  EXPECT_EQ(run.logLines().back(), "outcome: uninstall not confirmed");
  EXPECT_EQ(session.curPage, PageName::None);
  std::lock_guard lock(session.status.mutex);
  EXPECT_EQ(session.status.phase, Phase::None);
}

TEST(App, SilentSwitchChecksOnThisThreadWithoutADialog) {
  RunGuard run;
  TempDir appData;
  ScopedEnv env("APPDATA", appData.str());
  settings.rawHost = "127.0.0.1:1";  // nothing listens there: the check fails at once
  const std::string log = logPath();
  EXPECT_EQ(appMain({"setup.exe", "/Silent"}), 2);
  openLog(log);
  EXPECT_TRUE(run.dialog.calls.empty());
  EXPECT_TRUE(run.dialog.tasks.empty()) << "no background task";
  std::lock_guard lock(session.status.mutex);
  EXPECT_EQ(session.status.phase, Phase::Error);
  EXPECT_EQ(session.status.errKind, ErrKind::Net);
}

// A page that says why the run ends before anything: the install error page
// with the detail and the log, and nothing to try again.
TEST(App, TheStartFaultPage) {
  test::ScopedLog log;
  const Page page = startFaultPage("unknown switch /x");
  const Page error = pError(L(), ErrKind::Install, "unknown switch /x", log.path());
  EXPECT_EQ(page.mainInstruction, error.mainInstruction);
  EXPECT_EQ(page.content, error.content);
  EXPECT_NE(page.content.find("unknown switch /x"), std::string::npos);
  EXPECT_NE(page.expandedInformation.find(log.path()), std::string::npos);
  EXPECT_TRUE(page.buttons.empty());
  EXPECT_EQ(page.common, kCommonClose);
}

// An unknown switch ends the run before the lock, the recovery or any page
// of the installer: the log says so, and the user hears why.
TEST(App, AnUnknownSwitchEndsTheRunBeforeAnything) {
  RunGuard run;
  testing::internal::CaptureStderr();
  const int status = appMain({"setup.exe", "/x", "a b"});
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kExitCannotStart);
  const auto lines = run.logLines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[4], "command line: setup.exe, switches /x \"a b\"");
  EXPECT_EQ(lines.back(), "outcome: unknown switch /x; nothing was done");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(workDir().value()) / "setup.lock"));
  EXPECT_TRUE(run.dialog.tasks.empty());
  if (pathSeparator() == '\\') {
    // No console: the reason is on the error page.
    ASSERT_EQ(run.dialog.ops(), std::vector<std::string>{"show"});
    EXPECT_EQ(run.dialog.calls[0].page.content, startFaultPage("unknown switch /x").content);
  } else {
    EXPECT_TRUE(run.dialog.calls.empty());
    EXPECT_EQ(said, "tarvik-edit-setup: unknown switch /x\n");
  }
}

#ifndef _WIN32
TEST(App, StartUpLanguageFollowsTheLocale) {
  for (auto [locale, code] : {std::pair{"kk_KZ.UTF-8", "kk"},
                              {"ru_RU.UTF-8", "ru"},
                              {"uk_UA", "ru"},
                              {"uz_UZ@latin", "uz"},
                              {"de_DE.UTF-8", "en"},
                              {"C", "en"}}) {
    RunGuard run;
    ScopedEnv all("LC_ALL", locale);
    appMain({"setup", "/uninstall"});
    EXPECT_EQ(session.lang, code) << locale;
  }
}
#endif

}  // namespace tarvik
