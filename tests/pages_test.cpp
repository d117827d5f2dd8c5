#include "pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fingerprint.h"
#include "locations.h"
#include "recording_dialog.h"
#include "status.h"
#include "status_guard.h"
#include "temp_dir.h"
#include "texts.h"

namespace tarvik {

namespace {

using test::ScopedEnv;
using test::ScopedValue;
using test::StatusGuard;
using test::TempDir;

std::vector<int> ids(const Page& page) {
  std::vector<int> out;
  for (const auto& b : page.buttons) out.push_back(b.id);
  return out;
}

// A release of a 10 MiB core and a 20 MiB ffmpeg, an empty install folder.
class Pages : public testing::Test {
 protected:
  Pages() {
    comps = {{"core", Comp{"", "u", "h", 10 << 20}}, {"ffmpeg", Comp{"ffkey", "u", "h", 20 << 20}}};
    latest = "2.0.0";
  }
  StatusGuard guard_;
  TempDir appData_;
  ScopedEnv env_{"APPDATA", appData_.str()};
  ScopedValue<std::string> lang_{lang, "en"};
  ScopedValue<std::string> installed_{installed, ""};
  ScopedValue<bool> force_{force, false};
  ScopedValue<std::string> channel_{channel, "main"};
};

TEST_F(Pages, WelcomeVariants) {
  struct Case {
    std::string installed;
    bool force;
    std::string main;
    std::string content;
    std::vector<int> buttons;
    std::uint32_t common;
    int defaultButton;
  } cases[] = {
      {"", true, "Tarvik Edit 2.0.0 for Premiere Pro",
       std::string(L().WelcomeText) + "\n\nDownload size ≈ 30.0 MB. No administrator rights needed.",
       {btnLang, btnAction}, kCommonCancel, btnAction},
      {"1.0.0", false, "Update Tarvik Edit to 2.0.0",
       "Version 1.0.0 is installed now. Your settings and sign-in will be kept.\n\nDownload size ≈ 30.0 MB.",
       {btnLang, btnAction}, kCommonCancel, btnAction},
      {"3.0.0", false, "Update Tarvik Edit to 2.0.0",  // versions are compared for equality only
       "Version 3.0.0 is installed now. Your settings and sign-in will be kept.\n\nDownload size ≈ 30.0 MB.",
       {btnLang, btnAction}, kCommonCancel, btnAction},
      {"2.0.0", true, "Update Tarvik Edit to 2.0.0",
       "Version 2.0.0 is installed now. Your settings and sign-in will be kept.\n\nDownload size ≈ 30.0 MB.",
       {btnLang, btnAction}, kCommonCancel, btnAction},
      {"2.0.0", false, "You already have the latest version, 2.0.0", L().SameText, {btnLang, btnClose, btnAction}, 0,
       btnClose},
  };
  for (const auto& c : cases) {
    installed = c.installed;
    force = c.force;
    Page page = pWelcome();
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
  EXPECT_EQ(pWelcome().buttons.back().text, "Reinstall");
}

TEST_F(Pages, DownloadSizeCountsFfmpegOnlyWhenNeeded) {
  EXPECT_EQ(downloadSize(), 30 << 20);  // no ffmpeg installed
  auto bin = fsPath(target()) / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "ffmpeg.exe") << "MZ";
  EXPECT_EQ(downloadSize(), 30 << 20) << "installed files differ from the release's";
  std::vector<std::string> present = {"bin/ffmpeg.exe"};
  comps["ffmpeg"].Key = partKey(present);
  EXPECT_EQ(downloadSize(), 10 << 20) << "installed ffmpeg matches";
  force = true;
  EXPECT_EQ(downloadSize(), 30 << 20) << "a reinstall fetches it again";
  comps.erase("ffmpeg");
  EXPECT_EQ(downloadSize(), 10 << 20);
}

TEST_F(Pages, LanguageSwitchRebuildsTheSameVariant) {
  installed = "1.0.0";
  comps["core"].Size = 12897485;  // 12.3 MiB
  comps.erase("ffmpeg");
  lang = "kk";
  Page page = pWelcome();
  EXPECT_EQ(page.mainInstruction, fill(L().UpdateMain, "2.0.0"));
  EXPECT_NE(page.content.find("≈ 12,3 МБ жүктеледі."), std::string::npos) << page.content;
  EXPECT_EQ(page.buttons[0].text, "Тіл: Қазақша \u25BE");
}

TEST_F(Pages, ErrorPageByKind) {
  struct Case {
    std::string kind;
    std::string content;
    std::vector<int> buttons;
  } cases[] = {
      {"net", L().ErrNet, {btnRetry}},
      {"sig", L().ErrSig, {}},
      {"hash", L().ErrHash, {btnRetry}},
      {"install",
       "Couldn't write the plugin files: remove C:\\x: denied\n\nClose Premiere Pro and the plugin folder in "
       "Explorer, then click “Retry”.",
       {btnRetry}},
      {"", "", {btnRetry}},
      {"other", "", {btnRetry}},
  };
  status.errDetail = "remove C:\\x: denied";
  for (const auto& c : cases) {
    status.errKind = c.kind;
    Page page = pError();
    EXPECT_EQ(page.mainInstruction, "Installation failed") << c.kind;
    EXPECT_EQ(page.content, c.content) << c.kind;
    EXPECT_EQ(ids(page), c.buttons) << c.kind;
    EXPECT_EQ(page.common, kCommonClose);
    EXPECT_EQ(page.defaultButton, btnRetry);
  }
}

TEST_F(Pages, FixedPages) {
  Page check = pCheck();
  EXPECT_EQ(check.mainInstruction, "Checking for the latest version…");
  EXPECT_EQ(check.content, "This takes a couple of seconds.");
  EXPECT_TRUE(check.showProgress && check.showMarquee && check.useTimer);
  EXPECT_EQ(check.common, kCommonCancel);
  EXPECT_TRUE(check.buttons.empty());

  Page progress = pProgress();
  EXPECT_EQ(progress.content, " ");
  EXPECT_TRUE(progress.showProgress && progress.useTimer && !progress.showMarquee);

  Page premiere = pClosePremiere();
  EXPECT_EQ(ids(premiere), std::vector<int>{btnRetry});
  EXPECT_EQ(premiere.defaultButton, btnRetry);
  EXPECT_EQ(premiere.common, kCommonCancel);

  Page done = pDone();
  EXPECT_EQ(done.content, "Open Premiere Pro → Window menu → Extensions → Tarvik Edit.\n\n"
                          "From now on, updates arrive right inside the plugin.");
  EXPECT_EQ(done.verification, "Open the quick guide");
  EXPECT_TRUE(done.checked);
  EXPECT_EQ(ids(done), std::vector<int>{btnDone});
  EXPECT_EQ(done.common, 0u);
}

TEST_F(Pages, TitleOnTheTestChannel) {
  EXPECT_EQ(title(), "Tarvik Edit Setup");
  channel = "test";
  EXPECT_EQ(title(), "Tarvik Edit Setup — Test version");
  lang = "ru";
  EXPECT_EQ(title(), "Установка Tarvik Edit — Тестовая версия");
}

TEST_F(Pages, GoPageRecordsTheNameBeforeNavigating) {
  test::RecordingDialog dialog;
  goPage(test::RecordingDialog::window(), "done");
  EXPECT_EQ(curPage, "done");
  goPage(test::RecordingDialog::window(), "nowhere");
  EXPECT_EQ(curPage, "nowhere");
  auto navigations = dialog.only("navigate");
  ASSERT_EQ(navigations.size(), 2u);
  EXPECT_EQ(navigations[0].title, "Tarvik Edit Setup");
  EXPECT_EQ(navigations[0].page.mainInstruction, "All set!");
  EXPECT_EQ(navigations[1].page.mainInstruction, "");
  EXPECT_TRUE(navigations[1].page.buttons.empty());
}

}  // namespace

}  // namespace tarvik
