#include "app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "config.h"
#include "events.h"
#include "files.h"
#include "fspath.h"
#include "hex_text.h"
#include "locations.h"
#include "log.h"
#include "pages.h"
#include "paths.h"
#include "platform.h"
#include "process.h"
#include "recording_dialog.h"
#include "scoped_log.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"
#include "test_session.h"
#include "texts.h"
#include "transaction.h"

#ifdef _WIN32
#include <objbase.h>

#include "shell_win32.h"
#include "win32.h"
#endif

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

// The command line read once: the switches in any letter case anywhere
// after the program name, "/source" with the URL after it, every other
// argument kept as given, and the uninstaller's own name uninstalls.
TEST(App, TheCommandLineIsReadIntoOneRecord) {
  using Args = std::vector<std::string>;
  using Words = std::vector<std::string>;
  struct Case {
    Args args;
    std::string program;  // the file the process runs from
    bool silent, force, uninstall;
    Words unknown;
    Words sources = {};
    std::string sourceFault = {};  // a part of Options::sourceFault; "" for none
  } cases[] = {
      {{"setup.exe"}, "C:\\Downloads\\setup.exe", false, false, false, {}},
      {{"setup.exe", "/uninstall"}, "setup.exe", false, false, true, {}},
      {{"setup.exe", "/UNINSTALL"}, "setup.exe", false, false, true, {}},
      {{"setup.exe", "x", "y", "/UnInstall"}, "setup.exe", false, false, true, {"x", "y"}},
      {{"setup.exe", "/unin\xC5\xBFtall"}, "setup.exe", false, false, true, {}},  // U+017F folds to s
      {{"setup.exe", "/SILENT", "/Force", "/uninstall"}, "setup.exe", true, true, true, {}},
      {{"setup.exe", "/uninstall", "/Silent"}, "setup.exe", true, false, true, {}},
      {{"/uninstall"}, "setup.exe", false, false, false, {}},  // the program name is no switch
      {{"-anything"}, "setup.exe", false, false, false, {}},
      {{"setup.exe", "uninstall", "-uninstall", "/uninstallx"},
       "setup.exe",
       false,
       false,
       false,
       {"uninstall", "-uninstall", "/uninstallx"}},
      {{"setup.exe", "/silent", "/uninstal"}, "setup.exe", true, false, false, {"/uninstal"}},
      {{"setup.exe", "-silent", "/silent=1", "silent"},
       "setup.exe",
       false,
       false,
       false,
       {"-silent", "/silent=1", "silent"}},
      {{"setup.exe", "/silent ", ""}, "setup.exe", false, false, false, {"\"/silent \"", "\"\""}},
      // The uninstaller's copy in the plug-in folder, in any letter case,
      // Cyrillic included, under any path.
      {{"x"}, "C:\\Users\\Иван\\AppData\\Roaming\\tarvik-edit\\Удалить Tarvik Edit.exe", false, false, true, {}},
      {{"x", "/silent"}, "/home/u/УДАЛИТЬ TARVIK EDIT.EXE", true, false, true, {}},
      {{"x"}, "удалить tarvik edit.exe", false, false, true, {}},
      {{"x"}, "Удалить Tarvik Edit.exe.bak", false, false, false, {}},
      {{"x"}, "Удалить Tarvik Edit (2).exe", false, false, false, {}},
      // Each "/source" takes the argument after it, never an unknown one,
      // as a base URL: in the order given, without its trailing "/".
      {{"setup.exe", "/source", "https://a.example/x/", "/SOURCE", "https://b.example"},
       "setup.exe",
       false,
       false,
       false,
       {},
       {"https://a.example/x", "https://b.example"}},
      {{"setup.exe", "/Source", "http://c.example", "/silent", "/source", "https://d.example"},
       "setup.exe",
       true,
       false,
       false,
       {},
       {"https://d.example"},
       "/source not an https URL: http://c.example"},
      {{"setup.exe", "x", "/source"}, "setup.exe", false, false, false, {"x"}, {}, "/source needs a URL after it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoteCommandLine(c.args) + " from " + c.program);
    const Options options = readOptions(c.args, c.program);
    EXPECT_EQ(options.silent, c.silent);
    EXPECT_EQ(options.force, c.force);
    EXPECT_EQ(options.uninstall, c.uninstall);
    EXPECT_EQ(options.unknown, c.unknown);
    EXPECT_EQ(options.sources, c.sources);
    if (c.sourceFault.empty()) {
      EXPECT_EQ(options.sourceFault, "");
    } else {
      EXPECT_NE(options.sourceFault.find(c.sourceFault), std::string::npos) << options.sourceFault;
    }
  }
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

  // How the dialog ends: the phase then, the box ticked or not, the run
  // elevated or not; does the web page open (never in an elevated browser),
  // and with which status does the run end?
  struct Case {
    Phase phase;
    bool ticked;
    bool opens;
    int status;
    bool elevated = false;
  } cases[] = {{Phase::Done, true, true, 0},
               {Phase::Done, false, false, 0},
               {Phase::Error, true, false, 5},
               {Phase::Download, true, false, kExitCancelled},
               {Phase::Done, true, false, 0, true}};
  static ProcessAccount account;
  test::ScopedValue<Result<ProcessAccount> (*)()> query(accountQuery, [] { return Result<ProcessAccount>(account); });
  for (const auto& c : cases) {
    account = ProcessAccount{.sid = "S-1-5-21-1-2-3-1001", .name = "PC\\ann", .elevated = c.elevated};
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
    EXPECT_EQ(appMain({"setup.exe"}), c.status);
    const std::vector<std::string> expected =
        c.opens ? std::vector<std::string>{"show", "openURL"} : std::vector<std::string>{"show"};
    EXPECT_EQ(run.dialog.ops(), expected);
    if (c.opens) EXPECT_EQ(run.dialog.calls.back().text, settings.webPage);
    const auto lines = run.logLines();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "guide page: not opened from an elevated run: " + settings.webPage),
        c.elevated ? 1 : 0);
  }
}

// The log in the work folder starts with what identifies the run and ends
// with its outcome, which the exit status tells as silent mode would.
TEST(App, TheLogHoldsTheStartAndTheOutcome) {
  TempDir appData;
  ScopedEnv env("APPDATA", appData.str());
  struct Case {
    Phase phase;
    ErrKind kind;
    bool cancel;
    PageName page;
    std::string installed;
    int button;
    int status;
    std::string outcome;
  } cases[] = {
      {Phase::Done, ErrKind::None, false, PageName::Done, "", btnDone, 0,
       "outcome: installed version 2.0.0; language en"},
      {Phase::Error, ErrKind::Install, false, PageName::Error, "", kIdClose, 5,
       "outcome: error, kind install: create /x: denied; language en"},
      {Phase::Error, ErrKind::Net, false, PageName::Error, "", kIdCancel, 2, "outcome: error, kind net; language en"},
      {Phase::Error, ErrKind::Sig, false, PageName::Error, "", kIdClose, 3, "outcome: error, kind sig; language en"},
      {Phase::Error, ErrKind::Hash, false, PageName::Error, "", kIdClose, 4, "outcome: error, kind hash; language en"},
      {Phase::Download, ErrKind::None, true, PageName::Progress, "", kIdCancel, kExitCancelled,
       "outcome: cancelled during the download; language en"},
      {Phase::Check, ErrKind::None, true, PageName::Check, "", kIdCancel, kExitCancelled,
       "outcome: closed while the release check ran; language en"},
      {Phase::Ready, ErrKind::None, true, PageName::Welcome, "", kIdCancel, kExitCancelled,
       "outcome: closed on the welcome page without installing, version 2.0.0 offered; language en"},
      {Phase::Ready, ErrKind::None, false, PageName::Welcome, "2.0.0", btnClose, 0,
       "outcome: closed on the welcome page without installing, version 2.0.0 offered; found installed 2.0.0; "
       "language en"},
      {Phase::Ready, ErrKind::None, true, PageName::Premiere, "", kIdCancel, 6,
       "outcome: closed on the premiere page without installing, version 2.0.0 offered; language en"},
      // A failed attempt whose Retry found Premiere Pro running: that is the last word.
      {Phase::Error, ErrKind::Net, true, PageName::Premiere, "", kIdCancel, 6, "outcome: error, kind net; language en"},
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
      session.installed = c.installed;
      session.curPage = c.page;
      return ShowResult{c.button, false};
    };
    EXPECT_EQ(appMain({"setup.exe", "/Force"}), c.status) << c.outcome;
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

// Without "/silent", arguments the program does not know are passed over:
// a shortcut or tool that adds one must not keep the window from opening.
// The log says what was ignored, and "/uninstall" anywhere still uninstalls.
TEST(App, TheDialogRunIgnoresArgumentsItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    std::string firstPage;  // the main instruction of the first page shown
    std::string ignored;
    int status;  // the user closes the first page
  } cases[] = {
      {{"setup.exe", "extra", "/UNINSTALL"}, "Uninstall Tarvik Edit?", "command line: ignored extra", 0},
      {{"setup.exe", "/x", "a b"},
       pCheck(textsOf("en")).mainInstruction,
       "command line: ignored /x \"a b\"",
       kExitCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunGuard run;
    TempDir appData;
    ScopedEnv env("APPDATA", appData.str());
    run.dialog.onShow = [](const std::string&, const Page&) { return ShowResult{kIdCancel}; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(appMain(c.args), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(run.dialog.only("show").empty());
    EXPECT_EQ(run.dialog.only("show")[0].page.mainInstruction, c.firstPage);
    const auto lines = run.logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.ignored), lines.end());
  }
}

// An update killed half-way whose journal then cannot be read: the run stops
// on the error page with the system's reason and Retry, changing nothing;
// Close ends it (status 5), and a Retry that can read the journal puts the
// update back and goes on to the release check.
TEST(App, AnUpdateThatCannotBePutBackStopsTheRunUntilRetry) {
  static std::string journal;  // whose reads fail while the hook is in place
  const auto hex = test::hexText;
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "Retry" : "Close");
    RunGuard run;
    TempDir appData;
    ScopedEnv env("APPDATA", appData.str());
    const std::filesystem::path folder = fsPath(target().value());
    const std::filesystem::path update = folder / kUpdateFolder;
    std::filesystem::create_directories(update / "old");
    std::ofstream(update / "old" / "0", std::ios::binary) << "release 1";
    std::ofstream(update / "journal", std::ios::binary) << "tarvik-update 1\naside 0 " + hex("index.html") + "\n";
    journal = utf8Path(update / "journal");
    fileFaultHook = [](FileCall call, const std::string& path) { return call == FileCall::Read && path == journal; };
    std::vector<Page> shown;
    run.dialog.onShow = [&](const std::string&, const Page& page) {
      shown.push_back(page);
      if (shown.size() > 1) return ShowResult{kIdCancel};
      if (retry) fileFaultHook = nullptr;
      return ShowResult{retry ? btnRetry : kIdCancel};
    };
    const int status = appMain({"setup.exe"});
    fileFaultHook = nullptr;
    ASSERT_FALSE(shown.empty());
    EXPECT_NE(shown[0].content.find(kRecoveryFailed), std::string::npos) << shown[0].content;
    EXPECT_NE(shown[0].expandedInformation.find("read " + journal + ": "), std::string::npos)
        << shown[0].expandedInformation;
    ASSERT_FALSE(shown[0].buttons.empty());
    EXPECT_EQ(shown[0].buttons[0].id, btnRetry);
    if (retry) {
      EXPECT_EQ(status, kExitCancelled) << "the checking page that follows is closed";
      ASSERT_EQ(shown.size(), 2u);
      EXPECT_EQ(shown[1].mainInstruction, pCheck(L()).mainInstruction);
      EXPECT_EQ(readFile(utf8Path(folder / "index.html")).valueOr(""), "release 1");
      EXPECT_FALSE(std::filesystem::exists(update));
    } else {
      EXPECT_EQ(status, kExitCannotStart);
      EXPECT_EQ(shown.size(), 1u);
      EXPECT_TRUE(run.dialog.tasks.empty()) << "no check";
      EXPECT_EQ(readFile(utf8Path(update / "old" / "0")).valueOr(""), "release 1") << "nothing moved";
      EXPECT_TRUE(std::filesystem::exists(update / "journal"));
      EXPECT_FALSE(std::filesystem::exists(folder / "index.html"));
      const std::string last = run.logLines().back();
      EXPECT_TRUE(last.starts_with(std::string("outcome: ") + kRecoveryFailed + "read " + journal + ": ")) << last;
      EXPECT_NE(last.find("; nothing was done"), std::string::npos) << last;
    }
  }
}

// Who may run a per-user install: the user logged on to the process's own
// session, told by SID however the names are spelled, and no service
// account. A session whose user cannot be learned refuses no one.
TEST(App, AccountRefusalByTokenAndSession) {
  const std::string runAs = ": run it as the user who uses Premiere Pro";
  const std::string intro = "this installer is for one user's own account; it runs as ";
  const std::string ann = "S-1-5-21-1-2-3-1001", admin = "S-1-5-21-1-2-3-500";
  const std::string entra = "S-1-12-1-1111111111-2222222222-3333333333-4444444444";
  struct Case {
    ProcessAccount account;
    std::optional<std::string> refusal;
  } cases[] = {
      {{ann, "PC\\ann", 1, "PC\\ann", ann}, std::nullopt},
      {{ann, "PC\\Ann", 2, "pc\\ANN", ann}, std::nullopt},
      {{ann, "DESKTOP-1\\Иван", 1, "DESKTOP-1\\иван", ann}, std::nullopt},    // Cyrillic in another case
      {{ann, "CORP\\ivan", 1, "corp.example.com\\ivan", ann}, std::nullopt},  // the domain spelled otherwise
      {{entra, "AzureAD\\ИванПетровичСидоров-Бухгалтерия", 1, "AzureAD\\ИванПетровичС", entra},
       std::nullopt},                                      // a long name held shortened
      {{ann, "PC\\ann", 1, "PC\\ann", ""}, std::nullopt},  // the session's user unknown
      {{ann, "PC\\ann", 3, "", ""}, std::nullopt},         // no one logged on, as far as told
      {{"", "ann", std::nullopt, ""}, std::nullopt},       // natively: the process's user
      {{"", "root", std::nullopt, ""}, std::nullopt},
      {{"S-1-5-18", "NT AUTHORITY\\SYSTEM", 0, ""}, intro + "SYSTEM here" + runAs},
      {{"S-1-5-18", "NT AUTHORITY\\SYSTEM", 1, "PC\\ann", ann}, intro + "SYSTEM here" + runAs},  // psexec -s -i
      {{"S-1-5-19", "NT AUTHORITY\\LOCAL SERVICE", 0, ""}, intro + "LocalService here" + runAs},
      {{"S-1-5-20", "NT AUTHORITY\\NETWORK SERVICE", 0, ""}, intro + "NetworkService here" + runAs},
      {{admin, "PC\\svc", 0, ""}, intro + "PC\\svc in session 0, where services run" + runAs},
      {{admin, "PC\\svc", 1, "PC\\ann", ann, LogonKind::Service}, intro + "PC\\svc as a service here" + runAs},
      {{admin, "PC\\admin", 1, "PC\\ann", ann}, intro + "PC\\admin here, in the session of PC\\ann" + runAs},
      {{admin, "PC\\ann", 1, "PC\\ann", ann},
       intro + "PC\\ann here, in the session of PC\\ann" + runAs},  // same name, other account
      {{ann, "PC\\ann", 1, "", admin}, intro + "PC\\ann here, in the session of " + admin + runAs},
  };
  for (const auto& c : cases) EXPECT_EQ(accountRefusal(c.account), c.refusal) << c.account.name;
}

// The account this test runs as (a user of its own session under Wine, the
// developer natively) may run the installer, and the query says so.
TEST(App, TheRealAccountMayRun) {
  const auto account = processAccount();
  ASSERT_TRUE(account) << account.error();
  EXPECT_FALSE(account->name.empty());
  if (pathSeparator() == '\\') {
    EXPECT_TRUE(account->sid.starts_with("S-1-5-21-")) << account->sid;
    ASSERT_TRUE(account->session.has_value());
    EXPECT_NE(*account->session, 0u);
    EXPECT_EQ(account->sessionUser, account->name);
    EXPECT_EQ(account->sessionUserSid, account->sid) << "the session's user, learned by SID";
    EXPECT_EQ(account->kind, LogonKind::Other);
  } else {
    EXPECT_EQ(account->sid, "");
    EXPECT_FALSE(account->session.has_value());
  }
  EXPECT_EQ(accountRefusal(*account), std::nullopt) << account->name;
}

#ifdef _WIN32
// A lookup that a broken domain trust or a timeout fails refuses no one: the
// account is its SID, the session's user is learned from its shell or not
// at all, and the log says which call failed.
TEST(App, AnAccountLookupThatFailsRefusesNoOne) {
  struct Case {
    const char* failing;  // the call that fails, "both" for the two
    DWORD code;
  } cases[] = {
      {"LookupAccountSidW", ERROR_TRUSTED_RELATIONSHIP_FAILURE},
      {"WTSQuerySessionInformationW", ERROR_TIMEOUT},
      {"both", ERROR_NO_LOGON_SERVERS},
  };
  static const Case* current = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    current = &c;
    win32::accountCallHook = [](const char* function) -> DWORD {
      const std::string failing = current->failing;
      return failing == "both" || failing == function ? current->code : 0;
    };
    test::ScopedLog log;
    const auto account = processAccount();
    win32::accountCallHook = nullptr;
    ASSERT_TRUE(account) << account.error();
    const std::string failing = c.failing;
    const bool nameFails = failing != "WTSQuerySessionInformationW";
    const bool sessionFails = failing != "LookupAccountSidW";
    EXPECT_EQ(account->name == account->sid, nameFails) << account->name;
    EXPECT_EQ(account->sessionUser.empty(), sessionFails) << account->sessionUser;
    EXPECT_EQ(accountRefusal(*account), std::nullopt);
    const std::string text = log.text();
    EXPECT_EQ(
        text.find("account: the name of " + account->sid + " is not known (LookupAccountSidW: ") != std::string::npos,
        nameFails)
        << text;
    EXPECT_EQ(text.find(" is not known (WTSQuerySessionInformationW (user of session ") != std::string::npos,
              sessionFails)
        << text;
  }
}
#endif

// A run as SYSTEM (or whose account cannot be told) ends before the lock,
// the recovery, the check or any page of the installer, in the dialog and
// in silent mode alike.
TEST(App, AServiceAccountEndsTheRunBeforeAnything) {
  static Result<ProcessAccount> given = ProcessAccount{};
  const std::string system =
      "this installer is for one user's own account; it runs as SYSTEM here: run it as the user who uses Premiere "
      "Pro";
  struct Case {
    Result<ProcessAccount> account;
    std::string detail;
  } cases[] = {
      {ProcessAccount{"S-1-5-18", "NT AUTHORITY\\SYSTEM", 0, ""}, system},
      {Error{"OpenProcessToken: access denied"},
       "cannot tell which account runs this program: OpenProcessToken: access denied"},
  };
  for (const auto& c : cases) {
    for (const bool silent : {false, true}) {
      SCOPED_TRACE(c.detail + (silent ? ", silent" : ", the dialog"));
      RunGuard run;
      TempDir appData;
      ScopedEnv env("APPDATA", appData.str());
      settings.rawHost = "127.0.0.1:1";  // a check that ran would fail with status 2
      given = c.account;
      test::ScopedValue<Result<ProcessAccount> (*)()> query(accountQuery, [] { return given; });
      const std::string log = logPath();
      testing::internal::CaptureStderr();
      const int status = silent ? appMain({"setup.exe", "/silent"}) : appMain({"setup.exe"});
      const std::string said = testing::internal::GetCapturedStderr();
      openLog(log);
      EXPECT_EQ(status, kExitCannotStart);
      EXPECT_TRUE(run.dialog.tasks.empty());
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(workDir().value()) / "setup.lock"));
      EXPECT_TRUE(std::filesystem::is_empty(appData.path())) << "nothing in the install folder's profile";
      {
        std::lock_guard lock(session.status.mutex);
        EXPECT_EQ(session.status.phase, Phase::None) << "no check ran";
      }
      const auto lines = run.logLines();
      ASSERT_FALSE(lines.empty());
      if (silent) {
        EXPECT_TRUE(run.dialog.calls.empty());
        EXPECT_EQ(said, "tarvik-edit-setup: error 5 (install): " + c.detail + "\n");
        EXPECT_EQ(lines.back(), "outcome: error 5 (install): " + c.detail + "; language " + session.lang);
      } else {
        EXPECT_EQ(lines.back(), "outcome: " + c.detail + "; nothing was done");
        if (pathSeparator() == '\\') {
          ASSERT_EQ(run.dialog.ops(), std::vector<std::string>{"show"});
          EXPECT_EQ(run.dialog.calls[0].page.content, startFaultPage(c.detail).content);
        } else {
          EXPECT_TRUE(run.dialog.calls.empty());
          EXPECT_EQ(said, "tarvik-edit-setup: " + c.detail + "\n");
        }
      }
    }
  }
}

#ifdef _WIN32
// What the shell was asked, as the binding asked it.
struct ShellCall {
  ULONG mask;
  std::wstring verb, file;
  int show;
  APTTYPE apartment;  // the calling thread's COM apartment at the call
};
std::vector<ShellCall> shellCalls;
DWORD shellError = 0;  // 0: the call succeeds; else it fails with this code

BOOL WINAPI recordShellCall(SHELLEXECUTEINFOW* info) {
  using GetApartment = HRESULT(WINAPI*)(APTTYPE*, APTTYPEQUALIFIER*);
  auto get = reinterpret_cast<GetApartment>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"ole32.dll"), "CoGetApartmentType")));
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier;
  if (!get || get(&type, &qualifier) != S_OK) type = APTTYPE_CURRENT;  // no apartment at all
  shellCalls.push_back(
      {info->fMask, info->lpVerb ? info->lpVerb : L"", info->lpFile ? info->lpFile : L"", info->nShow, type});
  if (shellError == 0) return TRUE;
  SetLastError(shellError);
  return FALSE;
}

// The guide page opens through ShellExecuteExW, which returns only once the
// page is handed over (the process ends right after), in an apartment of
// the user-interface thread; a page that cannot open says why in the log.
TEST(App, TheGuidePageOpensBeforeTheProcessEnds) {
  const std::string url = "https://tarvik.example/guide?from=setup";
  for (const DWORD error : {DWORD{0}, DWORD{ERROR_NO_ASSOCIATION}}) {
    test::ScopedLog log;
    shellCalls.clear();
    shellError = error;
    test::ScopedValue<decltype(&ShellExecuteExW)> fake(shellExecuteOverride, recordShellCall);
    platformDialog().openURL(url);
    ASSERT_EQ(shellCalls.size(), 1u);
    const ShellCall& call = shellCalls[0];
    EXPECT_NE(call.mask & SEE_MASK_NOASYNC, 0u);
    EXPECT_EQ(call.verb, L"open");
    EXPECT_EQ(call.file, L"https://tarvik.example/guide?from=setup");
    EXPECT_EQ(call.show, SW_SHOWNORMAL);
    EXPECT_TRUE(call.apartment == APTTYPE_STA || call.apartment == APTTYPE_MAINSTA) << call.apartment;
    const auto lines = log.lines();
    if (error == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("guide page: cannot open " + url + ": ")) << lines[0];
    }
  }
}

// The real shell opens what it is given: a command file writes its mark.
TEST(App, TheShellOpensTheGivenPage) {
  TempDir dir;
  const auto script = dir.path() / "guide.cmd";
  const auto mark = dir.path() / "opened.txt";
  std::ofstream(script) << "@echo opened> \"%~dp0opened.txt\"\r\n";
  platformDialog().openURL(utf8Path(script));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(mark)) << "the command file never ran";
}
#endif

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
