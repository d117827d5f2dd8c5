#include "pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>

#include "fingerprint.h"
#include "locations.h"
#include "log.h"
#include "paths.h"
#include "recording_dialog.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"
#include "test_session.h"
#include "texts.h"

namespace tarvik {

namespace {

using test::DialogCall;
using test::ScopedEnv;
using test::TempDir;

std::vector<int> ids(const Page& page) {
  std::vector<int> out;
  for (const auto& b : page.buttons) out.push_back(b.id);
  return out;
}

const Texts& en = textsOf("en");

TEST(Pages, WelcomeVariants) {
  struct Case {
    std::string installed;
    bool force;
    std::string main;
    std::string content;
    std::vector<int> buttons;
    std::uint32_t common;
    int defaultButton;
  } cases[] = {
      {"",
       true,
       "Tarvik Edit 2.0.0 for Premiere Pro",
       std::string(en.WelcomeText) + "\n\nDownload size ≈ 30.0 MB. No administrator rights needed.",
       {btnLang, btnAction},
       kCommonCancel,
       btnAction},
      {"1.0.0",
       false,
       "Update Tarvik Edit to 2.0.0",
       "Version 1.0.0 is installed now. Your settings and sign-in will be kept.\n\nDownload size ≈ 30.0 MB.",
       {btnLang, btnAction},
       kCommonCancel,
       btnAction},
      {"3.0.0",
       false,
       "Update Tarvik Edit to 2.0.0",  // versions are compared for equality only
       "Version 3.0.0 is installed now. Your settings and sign-in will be kept.\n\nDownload size ≈ 30.0 MB.",
       {btnLang, btnAction},
       kCommonCancel,
       btnAction},
      {"2.0.0",
       true,
       "Update Tarvik Edit to 2.0.0",
       "Version 2.0.0 is installed now. Your settings and sign-in will be kept.\n\nDownload size ≈ 30.0 MB.",
       {btnLang, btnAction},
       kCommonCancel,
       btnAction},
      {"2.0.0",
       false,
       "You already have the latest version, 2.0.0",
       en.SameText,
       {btnLang, btnClose, btnAction},
       0,
       btnClose},
  };
  for (const auto& c : cases) {
    Page page = pWelcome(en, {c.installed, "2.0.0", c.force, "30.0"});
    SCOPED_TRACE(c.installed + (c.force ? " forced" : ""));
    EXPECT_EQ(page.mainInstruction, c.main);
    EXPECT_EQ(page.content, c.content);
    EXPECT_EQ(page.footer, "Requires Premiere Pro 2022 or later on Windows");
    EXPECT_EQ(ids(page), c.buttons);
    EXPECT_EQ(page.buttons[0].text, "Language: English \u25BE");
    EXPECT_EQ(page.common, c.common);
    EXPECT_EQ(page.defaultButton, c.defaultButton);
    EXPECT_FALSE(page.showProgress || page.showMarquee || page.useTimer || page.checked);
  }
  EXPECT_EQ(pWelcome(en, {"2.0.0", "2.0.0", false, ""}).buttons.back().text, "Reinstall");
}

// The welcome page tells what will cross the line: a twin's size where the
// installer takes the twin.
TEST(Pages, DownloadSizeCountsTheTwinsTaken) {
  TempDir root;
  Comps comps = {{"core", Comp{"", "u", "h", 10 << 20}}, {"ffmpeg", Comp{"ffkey", "u", "h", 20 << 20}}};
  comps["core"].Twin = TwinArchive{.URL = "https://h/core.xz.zip", .Size = 7 << 20, .Method = "xz"};
  comps["ffmpeg"].Twin = TwinArchive{.URL = "https://h/ffmpeg.xz.zip", .Size = 13 << 20, .Method = "xz"};
  EXPECT_EQ(downloadSize(comps, false, root.str()), 20 << 20);
  comps["ffmpeg"].Twin->Method = "zstd";  // not one this installer reads: the zip is taken
  EXPECT_EQ(downloadSize(comps, false, root.str()), 27 << 20);
}

TEST(Pages, DownloadSizeCountsFfmpegOnlyWhenNeeded) {
  TempDir root;
  Comps comps = {{"core", Comp{"", "u", "h", 10 << 20}}, {"ffmpeg", Comp{"ffkey", "u", "h", 20 << 20}}};
  EXPECT_EQ(downloadSize(comps, false, root.str()), 30 << 20);  // no ffmpeg installed
  std::filesystem::create_directories(root.path() / "bin");
  std::ofstream(root.path() / "bin" / "ffmpeg.exe") << "MZ";
  EXPECT_EQ(downloadSize(comps, false, root.str()), 30 << 20) << "installed files differ from the release's";
  std::vector<std::string> present = {"bin/ffmpeg.exe"};
  comps["ffmpeg"].Key = partKey(root.str(), present);
  EXPECT_EQ(downloadSize(comps, false, root.str()), 10 << 20) << "installed ffmpeg matches";
  EXPECT_EQ(downloadSize(comps, true, root.str()), 30 << 20) << "a reinstall fetches it again";
  comps.erase("ffmpeg");
  EXPECT_EQ(downloadSize(comps, true, root.str()), 10 << 20);

  // Sizes that no verified release carries still never wrap the sum.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  comps = {{"core", Comp{"", "u", "h", kMax}}, {"ffmpeg", Comp{"ffkey", "u", "h", kMax}}};
  EXPECT_EQ(downloadSize(comps, true, root.str()), kMax);
  EXPECT_EQ(mb(downloadSize(comps, true, root.str()), "en"), "8796093022208.0");
  comps["core"].Size = comps["ffmpeg"].Size = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(downloadSize(comps, true, root.str()), std::numeric_limits<std::int64_t>::min());
}

TEST(Pages, ErrorPageByKind) {
  struct Case {
    ErrKind kind;
    std::string content;
    std::vector<int> buttons;
  } cases[] = {
      {ErrKind::Net, en.ErrNet, {btnRetry}},
      {ErrKind::Sig, en.ErrSig, {}},
      {ErrKind::Hash, en.ErrHash, {btnRetry}},
      {ErrKind::Install,
       "Couldn't write the plugin files: remove C:\\x: denied\n\nClose Premiere Pro and the plugin folder in "
       "Explorer, then click “Retry”.",
       {btnRetry}},
      {ErrKind::None, "", {btnRetry}},
  };
  for (const auto& c : cases) {
    // The details go to their own area: the page as first shown is as it was.
    Page page = pError(en, c.kind, "remove C:\\x: denied", "C:\\Users\\u\\tarvikEdit\\setup.log");
    SCOPED_TRACE(word(c.kind));
    EXPECT_EQ(page.mainInstruction, "Installation failed");
    EXPECT_EQ(page.content, c.content);
    EXPECT_EQ(ids(page), c.buttons);
    EXPECT_EQ(page.common, kCommonClose);
    EXPECT_EQ(page.defaultButton, btnRetry);
  }
}

// Whatever the kind, the details area holds the failure's cause and the log's
// path, each when there is one, behind a "Details" control; without either
// the page has no area at all.
TEST(Pages, ErrorPageDetailsHoldTheCauseAndTheLog) {
  const std::string log = "C:\\Users\\Ая\\tarvikEdit\\setup.log";
  struct Case {
    std::string detail, logFile, details;
  } cases[] = {
      {"get https://h/x: timed out", log, "get https://h/x: timed out\nSetup log: " + log},
      {"get https://h/x: timed out", "", "get https://h/x: timed out"},
      {"", log, "Setup log: " + log},
      {"", "", ""},
  };
  for (ErrKind kind : {ErrKind::Net, ErrKind::Sig, ErrKind::Hash, ErrKind::Install, ErrKind::None}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(word(kind)) + " / " + c.detail + " / " + c.logFile);
      Page page = pError(en, kind, c.detail, c.logFile);
      EXPECT_EQ(page.expandedInformation, c.details);
      EXPECT_EQ(page.collapsedControlText, c.details.empty() ? "" : "Details");
      EXPECT_EQ(page.expandedControlText, c.details.empty() ? "" : "Hide details");
    }
  }
  const Texts& ru = textsOf("ru");
  Page page = pError(ru, ErrKind::Sig, "", log);
  EXPECT_EQ(page.expandedInformation, "Журнал установки: " + log);
  EXPECT_EQ(page.collapsedControlText, "Подробности");
  EXPECT_EQ(page.expandedControlText, "Скрыть подробности");
}

TEST(Pages, FixedPages) {
  Page check = pCheck(en);
  EXPECT_EQ(check.mainInstruction, "Checking for the latest version…");
  EXPECT_EQ(check.content, "This takes a couple of seconds.");
  EXPECT_TRUE(check.showProgress && check.showMarquee && check.useTimer);
  EXPECT_EQ(check.common, kCommonCancel);
  EXPECT_TRUE(check.buttons.empty());

  Page progress = pProgress(en);
  EXPECT_EQ(progress.content, " ");
  EXPECT_TRUE(progress.showProgress && progress.useTimer && !progress.showMarquee);

  Page premiere = pClosePremiere(en);
  EXPECT_EQ(ids(premiere), std::vector<int>{btnRetry});
  EXPECT_EQ(premiere.defaultButton, btnRetry);
  EXPECT_EQ(premiere.common, kCommonCancel);

  Page done = pDone(en);
  EXPECT_EQ(done.content, "Open Premiere Pro → Window menu → Extensions → Tarvik Edit.\n\n"
                          "From now on, updates arrive right inside the plugin.");
  EXPECT_EQ(done.verification, "Open the quick guide");
  EXPECT_TRUE(done.checked);
  EXPECT_EQ(ids(done), std::vector<int>{btnDone});
  EXPECT_EQ(done.common, 0u);

  for (const Page& page : {check, progress, premiere, done, pWelcome(en, {"", "2.0.0", false, "30.0"})}) {
    EXPECT_EQ(page.expandedInformation + page.expandedControlText + page.collapsedControlText, "")
        << page.mainInstruction;
  }
}

TEST(Pages, TitleOnTheTestChannel) {
  EXPECT_EQ(title(en, "main"), "Tarvik Edit Setup");
  EXPECT_EQ(title(en, "test"), "Tarvik Edit Setup — Test version");
  EXPECT_EQ(title(textsOf("ru"), "test"), "Установка Tarvik Edit — Тестовая версия");
}

// goPage builds the page from the session: a release of a 12.3 MiB core, an
// empty install folder.
class GoPage : public testing::Test {
 protected:
  GoPage() {
    session.comps = {{"core", Comp{"", "u", "h", 12897485}}};
    session.latest = "2.0.0";
  }
  test::SessionGuard guard_;
  TempDir appData_;
  ScopedEnv env_{"APPDATA", appData_.str()};
  test::RecordingDialog dialog_;
};

TEST_F(GoPage, RecordsTheNameBeforeNavigating) {
  goPage(test::RecordingDialog::window(), PageName::Done);
  EXPECT_EQ(session.curPage, PageName::Done);
  goPage(test::RecordingDialog::window(), PageName::None);
  EXPECT_EQ(session.curPage, PageName::None);
  auto navigations = dialog_.only("navigate");
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0].title, "Tarvik Edit Setup");
  EXPECT_EQ(navigations[0].page.mainInstruction, "All set!");
  EXPECT_EQ(navigations[1].page.mainInstruction, "");
  EXPECT_TRUE(navigations[1].page.buttons.empty());
}

TEST_F(GoPage, BuildsInTheSessionsLanguageFromItsValues) {
  session.installed = "1.0.0";
  session.lang = "kk";
  settings.channel = "test";
  goPage(test::RecordingDialog::window(), PageName::Welcome);
  const DialogCall call = dialog_.only("navigate").at(0);
  EXPECT_EQ(call.title, title(textsOf("kk"), "test"));
  EXPECT_EQ(call.page.mainInstruction, fill(textsOf("kk").UpdateMain, "2.0.0"));
  EXPECT_NE(call.page.content.find("≈ 12,3 МБ жүктеледі."), std::string::npos) << call.page.content;
  EXPECT_EQ(call.page.buttons[0].text, "Тіл: Қазақша \u25BE");

  session.status.errKind = ErrKind::Install;
  session.status.errDetail = "remove x: denied";
  goPage(test::RecordingDialog::window(), PageName::Error);
  EXPECT_EQ(dialog_.only("navigate").at(1).page.content, fill(textsOf("kk").ErrInstall, "remove x: denied"));
}

// Restores the log's path when it goes.
struct ScopedLog {
  std::string previous = logPath();
  explicit ScopedLog(const std::string& path) { openLog(path); }
  ~ScopedLog() { openLog(previous); }
};

TEST_F(GoPage, ErrorPageDetailsNameTheStoredCauseAndTheLogInUse) {
  session.lang = "ky";
  {
    std::lock_guard lock(session.status.mutex);
    session.status.errKind = ErrKind::Net;
    session.status.errDetail = "get https://h/x: 404";
  }
  const Texts& ky = textsOf("ky");
  goPage(test::RecordingDialog::window(), PageName::Error);
  {
    ScopedLog log(appData_.str("setup.log"));
    goPage(test::RecordingDialog::window(), PageName::Error);
  }
  auto pages = dialog_.only("navigate");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].page.content, ky.ErrNet);
  EXPECT_EQ(pages[0].page.expandedInformation, "get https://h/x: 404");
  EXPECT_EQ(pages[1].page.expandedInformation, "get https://h/x: 404\n" + fill(ky.LogFile, appData_.str("setup.log")));
  EXPECT_EQ(pages[1].page.collapsedControlText, ky.Details);
  EXPECT_EQ(pages[1].page.expandedControlText, ky.HideDetails);
}

}  // namespace

}  // namespace tarvik
