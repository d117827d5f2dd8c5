/*
 * Sends notification codes to installerEvent and checks what comes back: the return value, the
 * calls a recording dialog collected, the tasks asked for and the changes to the session. The
 * tests play the worker's part themselves by writing phases and counts into the shared status
 * under its mutex, then sending a timer event that has to turn them into page changes, progress or
 * text. Time, where it matters, comes from a fake clock put in place of statusClock. Since the
 * handler remembers the last text it sent, the order of the ticks within a test matters, and
 * recorded calls are cleared between steps.
 */
#include "events.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "components.h"
#include "fake_tool.h"
#include "locations.h"
#include "pages.h"
#include "platform.h"
#include "recording_dialog.h"
#include "registry_view.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"
#include "test_session.h"
#include "texts.h"
#include "worker.h"

namespace tarvik {

namespace {

using test::FakeTools;
using test::RecordingDialog;
using test::ScopedEnv;
using test::TempDir;

constexpr std::int64_t kMiB = 1 << 20;

// Starts a test on the checking page with version 2.0.0 on offer and one 10 MiB component. guard_
// is declared first, so it is built before the constructor body changes the session and destroyed
// after the other members. The references bind to the global session, so assigning to latest or
// curPage here changes what the handler sees.
class Events : public testing::Test {
 protected:
  Events() {
    latest = "2.0.0";
    comps = {{"core", Comp{"", "u", "h", 10 * kMiB}}};
    curPage = PageName::Check;
  }

  long event(std::uint32_t code, std::uintptr_t wParam = 0) {
    return installerEvent(RecordingDialog::window(), code, wParam, 0);
  }
  long click(int id) { return event(kTdnButtonClicked, static_cast<std::uintptr_t>(id)); }
  // Writes these four fields and leaves the rest, such as cancel, errKind and errDetail, as they
  // were. The lock ends on return, so an event sent afterwards can take the same mutex on this
  // thread.
  void setStatus(Phase phase, const std::string& label = "", std::int64_t received = 0, std::int64_t total = 0) {
    std::lock_guard lock(status.mutex);
    status.phase = phase;
    status.label = label;
    status.received = received;
    status.total = total;
  }

  test::SessionGuard guard_;
  // The session's fields under their own names.
  Status& status = session.status;
  std::string& lang = session.lang;
  std::string& installed = session.installed;
  std::string& latest = session.latest;
  Comps& comps = session.comps;
  PageName& curPage = session.curPage;
  bool& force = session.force;
  TempDir appData_;
  ScopedEnv env_{"APPDATA", appData_.str()};
  FakeTools tools_{"tasklist"};  // prints nothing: Premiere Pro is not running
  RecordingDialog dialog_;
};

// The two marquee calls come from the created event and from the second navigated event, both with
// the checking page current. Navigating on the welcome page and the unknown code 7 add none.
TEST_F(Events, MarqueeOnlyOnTheCheckingPage) {
  EXPECT_EQ(event(kTdnCreated), kSOk);
  curPage = PageName::Welcome;
  EXPECT_EQ(event(kTdnNavigated), kSOk);
  curPage = PageName::Check;
  EXPECT_EQ(event(kTdnNavigated), kSOk);
  EXPECT_EQ(event(7), kSOk);  // a notification of no interest
  EXPECT_EQ(dialog_.ops(), (std::vector<std::string>{"marquee", "marquee"}));
}

TEST_F(Events, TimerMovesFromPageToPage) {
  using P = PageName;
  // Pairs a page with a worker phase. The same phase means different things by page: Error moves
  // on from Check and Progress but is ignored on Welcome, and Ready is ignored on Error. The
  // status label stays empty here, which is why Progress with Download records no call at all.
  struct Case {
    PageName page;
    Phase phase;
    PageName next;  // None when nothing happens
  } cases[] = {
      {P::Check, Phase::Ready, P::Welcome},  {P::Check, Phase::Error, P::Error},
      {P::Check, Phase::Check, P::None},     {P::Progress, Phase::Done, P::Done},
      {P::Progress, Phase::Error, P::Error}, {P::Progress, Phase::Download, P::None},
      {P::Welcome, Phase::Error, P::None},   {P::Error, Phase::Ready, P::None},
      {P::Done, Phase::Done, P::None},
  };
  for (const auto& c : cases) {
    dialog_.calls.clear();
    curPage = c.page;
    setStatus(c.phase);
    EXPECT_EQ(event(kTdnTimer), kSOk);
    SCOPED_TRACE(std::string(word(c.page)) + "/" + word(c.phase));
    if (c.next == PageName::None) {
      EXPECT_TRUE(dialog_.calls.empty());
      EXPECT_EQ(curPage, c.page);
    } else {
      ASSERT_EQ(dialog_.ops(), std::vector<std::string>{"navigate"});
      EXPECT_EQ(curPage, c.next);
    }
  }
}

TEST_F(Events, TimerFollowsTheDownload) {
  curPage = PageName::Progress;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The position is a percentage, rounded down and not capped at 100: 15 of 10 MiB gives 150. A
  // total of zero or below gives 0, so there is no division by it. The large counts must not
  // overflow on the way: kMax / 2 of kMax gives 49, and kMax of 3, whose percentage does not fit
  // in 64 bits, stops at kMax.
  struct Case {
    std::int64_t received, total, position;
  } cases[] = {{5 * kMiB, 10 * kMiB, 50},
               {0, 0, 0},
               {7, -1, 0},
               {15 * kMiB, 10 * kMiB, 150},
               // Counts whose product with 100 leaves 64 bits.
               {kMax, kMax, 100},
               {kMax - 1, kMax, 99},
               {kMax / 2, kMax, 49},
               {kMax / 10, kMax / 100, 1000},
               {kMax, 3, kMax}};
  for (const auto& c : cases) {
    dialog_.calls.clear();
    setStatus(Phase::Download, "plugin", c.received, c.total);
    event(kTdnTimer);
    // Looks at the position alone, because the text is also sent whenever the counts change it.
    auto progress = dialog_.only("setProgress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].value, c.position);
  }

  // The last row of the table left a different text behind, so the first tick here sends this one
  // and the second sends only the position. The text is therefore the middle call, at index 1.
  dialog_.calls.clear();
  setStatus(Phase::Download, "plugin", 5 * kMiB, 10 * kMiB);
  event(kTdnTimer);
  event(kTdnTimer);  // the same text is not sent twice; the position is
  EXPECT_EQ(dialog_.ops(), (std::vector<std::string>{"setProgress", "setText", "setProgress"}));
  EXPECT_EQ(dialog_.calls[1].text, "Downloading plugin\n5.0 of 10.0 MB");
  EXPECT_EQ(dialog_.calls[1].value, kTdeContent);

  // The counts are unchanged, but the new language changes the text, so it is sent again, now with
  // a decimal comma.
  dialog_.calls.clear();
  lang = "ru";
  event(kTdnTimer);
  EXPECT_EQ(dialog_.only("setText").at(0).text, "Скачиваю plugin\n5,0 из 10,0 МБ");

  dialog_.calls.clear();
  setStatus(Phase::Download, "", 1, 2);  // before the worker named its first download
  event(kTdnTimer);
  EXPECT_TRUE(dialog_.calls.empty());
}

// The clock of the status's times, set by the test.
std::int64_t fakeNow = 0;
// statusClock is a plain function pointer and can carry no captured state, so the time lives in a
// variable outside the tests. It keeps its value from one test to the next, and a test sets it
// before starting anything that reads the clock.
std::int64_t fakeClock() { return fakeNow; }

TEST_F(Events, TheCheckingPageSaysHowLongTheServerKeepsItWaiting) {
  test::ScopedValue<std::int64_t (*)()> clock(statusClock, fakeClock);
  fakeNow = 5000;
  curPage = PageName::Check;
  // Takes the start of the wait from the clock, so fakeNow must already be 5000. The ticks below
  // count milliseconds from that moment.
  startCheck();
  setStatus(Phase::Check);
  // The rows build on one another, as a text is sent only when it differs from the last. Nothing
  // is said before a full 10 s, and seconds are rounded down: 10900 still reads 10 s and sends
  // nothing. A source that does not answer takes the place of the count, and once its name is
  // cleared the count returns, still measured from the start: 74 s.
  struct Tick {
    std::int64_t after;
    const char* lang;
    const char* sent;               // "" for nothing sent
    const char* notAnswering = "";  // the source the check has gone past
  } ticks[] = {
      {9999, "en", ""},
      {10000, "en", "The server is slow to answer. Waiting for 10 s."},
      {10900, "en", ""},  // the same text is not sent again
      {11000, "en", "The server is slow to answer. Waiting for 11 s."},
      {11000, "ru", "Сервер отвечает медленно. Жду уже 11 с."},
      {12000, "ru", "Сервер raw.example не отвечает; пробую другой", "raw.example"},
      {12500, "uz", "raw.example serveri javob bermayapti; boshqasi sinab ko‘rilmoqda", "raw.example"},
      {74000, "kk", "Сервер баяу жауап беріп жатыр. Күтіп жатырмын: 74 с."},
  };
  for (const auto& tick : ticks) {
    SCOPED_TRACE(tick.after);
    dialog_.calls.clear();
    fakeNow = 5000 + tick.after;
    lang = tick.lang;
    {
      std::lock_guard lock(session.status.mutex);
      session.status.notAnswering = tick.notAnswering;
    }
    event(kTdnTimer);
    if (*tick.sent == '\0') {
      EXPECT_TRUE(dialog_.calls.empty());
    } else {
      ASSERT_EQ(dialog_.ops(), std::vector<std::string>{"setText"});
      EXPECT_EQ(dialog_.calls[0].text, tick.sent);
      EXPECT_EQ(dialog_.calls[0].value, kTdeContent);
    }
  }
  // Retry starts the count again.
  dialog_.calls.clear();
  // The clock stands at 79000 here. Counted from the old start, the tick below would report 83 s;
  // counted from this call it is 9999 ms, just short of the limit.
  startCheck();
  fakeNow += 9999;
  event(kTdnTimer);
  EXPECT_TRUE(dialog_.calls.empty());
}

// Calls downloadLine directly with a status of its own, so the clock and speed are plain
// arguments. What remains is 7 MiB of this download plus 40 MiB in later, 47 MiB together: 0:47 at
// 1 MiB/s.
TEST_F(Events, TheDownloadLineTellsTheWaitOrTheSpeedAndTimeLeft) {
  Status s;
  s.received = 3 * kMiB;
  s.total = 10 * kMiB;
  s.later = 40 * kMiB;
  // A speed of -1 means none is known yet and gives an empty line. Time left is rounded up: 47 MiB
  // at 2.5 MiB/s is 18.8 s, shown as 0:19. Silence counts from quietSince, is reported from 5000
  // ms on and is rounded down, so 24500 ms reads 24 s. The wait until resumeAt is rounded up, so
  // 3999 ms reads 4 s and the last millisecond still reads 1 s. A name in notAnswering wins over
  // both the silence and the wait.
  struct Case {
    const char* lang;
    std::int64_t quietSince, resumeAt, now, speed;
    const char* line;
    const char* notAnswering = "";
  } cases[] = {
      {"en", 1000, 0, 2000, -1, ""},
      {"en", 1000, 0, 2000, kMiB, "1.0 MB/s, about 0:47 left"},
      {"ru", 1000, 0, 2000, 2 * kMiB + kMiB / 2, "2,5 МБ/с, осталось около 0:19"},
      {"uz", 1000, 0, 2000, 20000, "< 0,1 MB/s, taxminan 41:05 qoldi"},
      {"en", 1000, 0, 2000, 5000, "< 0.1 MB/s, about 2:44:17 left"},
      {"en", 1000, 0, 5999, kMiB, "1.0 MB/s, about 0:47 left"},
      {"en", 1000, 0, 6000, kMiB, "No data for 5 s; still waiting"},
      {"ky", 1000, 0, 25500, -1, "Маалымат 24 с бою келген жок; күтүлүүдө"},
      {"en", 9000, 9000, 5000, kMiB, "Connection lost; trying again in 4 s"},
      {"en", 9000, 9000, 5001, kMiB, "Connection lost; trying again in 4 s"},
      {"kk", 9000, 9000, 8999, -1, "Байланыс үзілді; 1 с кейін қайталаймын"},
      {"en", 9000, 9000, 9000, kMiB, "1.0 MB/s, about 0:47 left"},
      {"en", 1000, 0, 6000, kMiB, "The server cdn.example does not answer; trying another", "cdn.example"},
      {"ky", 9000, 9000, 5000, -1, "cdn.example сервери жооп бербей жатат; башкасын сынап көрөм", "cdn.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    s.quietSince = c.quietSince;
    s.resumeAt = c.resumeAt;
    s.notAnswering = c.notAnswering;
    EXPECT_EQ(downloadLine(textsOf(c.lang), c.lang, s, c.now, c.speed), c.line);
  }
}

// The speed is what the timer saw arrive over the last seconds: shown once
// three of them have been watched, and the page's third line.
TEST_F(Events, TheProgressPageShowsTheSpeedOnceSecondsOfDataArrived) {
  test::ScopedValue<std::int64_t (*)()> clock(statusClock, fakeClock);
  fakeNow = 100000;
  curPage = PageName::Progress;
  installed = latest;  // no ffmpeg to ask for; the worker is recorded, never run
  startInstall(RecordingDialog::window());
  ASSERT_EQ(curPage, PageName::Progress);
  // Plays one step of the worker and the timer tick after it. Setting quietSince to the current
  // time keeps the silence message out of the way. The result is the last text sent, or an empty
  // string if the tick sent none.
  auto tick = [&](std::int64_t at, std::int64_t arrived) {
    fakeNow = 100000 + at;
    {
      std::lock_guard lock(status.mutex);
      status.label = "plugin";
      status.received = arrived;
      status.total = 10 * kMiB;
      status.later = 0;
      status.arrived = arrived;
      status.quietSince = fakeNow;
    }
    dialog_.calls.clear();
    event(kTdnTimer);
    auto texts = dialog_.only("setText");
    return texts.empty() ? std::string() : texts.back().text;
  };
  EXPECT_EQ(tick(0, 0), "Downloading plugin\n0.0 of 10.0 MB");
  EXPECT_EQ(tick(1000, kMiB), "Downloading plugin\n1.0 of 10.0 MB");
  EXPECT_EQ(tick(2999, 3 * kMiB), "Downloading plugin\n3.0 of 10.0 MB");
  // By now 4 MiB have arrived in 4 s, and the 6 MiB left take 6 s at that speed. The tick before
  // came 2999 ms after the first, one short of the three seconds needed.
  EXPECT_EQ(tick(4000, 4 * kMiB), "Downloading plugin\n4.0 of 10.0 MB\n1.0 MB/s, about 0:06 left");
  // Over the last ten seconds only: a link that got faster shows it.
  tick(13000, 13 * kMiB / 2);
  // More has been received than the total, so the time left stops at 0:00 instead of going below
  // zero.
  EXPECT_EQ(tick(15000, 33 * kMiB / 2), "Downloading plugin\n16.5 of 10.0 MB\n1.1 MB/s, about 0:00 left");
}

// The position is 100 although the status says 1 of 2, so the counts play no part in this phase.
// The text goes out once, while the button and the position are sent again with the second tick.
TEST_F(Events, InstallPhaseGreysCancelOnEveryTick) {
  curPage = PageName::Progress;
  setStatus(Phase::Install, "plugin", 1, 2);
  event(kTdnTimer);
  event(kTdnTimer);
  EXPECT_EQ(dialog_.ops(),
            (std::vector<std::string>{"enableButton", "setProgress", "setText", "enableButton", "setProgress"}));
  EXPECT_EQ(dialog_.calls[0].value, kIdCancel);
  EXPECT_FALSE(dialog_.calls[0].flag);
  EXPECT_EQ(dialog_.calls[1].value, 100);
  EXPECT_EQ(dialog_.calls[2].text, "Installing files…");
}

// kSFalse keeps the dialog open and kSOk lets it close. A refused Cancel must leave the cancel
// flag alone too, or the worker could be told to stop in the middle of installing.
TEST_F(Events, CancelIsRefusedOnlyWhileInstalling) {
  setStatus(Phase::Install);
  EXPECT_EQ(click(kIdCancel), kSFalse);
  {
    std::lock_guard lock(status.mutex);
    EXPECT_FALSE(status.cancel);
  }
  for (Phase phase : {Phase::Download, Phase::Check, Phase::Done}) {
    setStatus(phase);
    EXPECT_EQ(click(kIdCancel), kSOk) << word(phase);
    // Taken only after the click and released at the end of the loop body, before setStatus locks
    // the mutex again. Clearing the flag makes the next phase prove that its own click sets it.
    std::lock_guard lock(status.mutex);
    EXPECT_TRUE(status.cancel) << word(phase);
    status.cancel = false;
  }
  EXPECT_TRUE(dialog_.calls.empty());
}

TEST_F(Events, OtherButtonsCloseTheDialog) {
  for (int id : {btnDone, btnClose, kIdClose}) EXPECT_EQ(click(id), kSOk) << id;
  EXPECT_TRUE(dialog_.calls.empty());
}

TEST_F(Events, ActionStartsAnInstallAndReinstallForcesIt) {
  {
    // Leftovers of an earlier run, all different from what a new install starts with, so that a
    // field the click fails to reset shows up below.
    std::lock_guard lock(status.mutex);
    status.phase = Phase::Ready;
    status.cancel = true;
    status.received = 5;
    status.label = "old";
    status.errKind = ErrKind::Net;
  }
  curPage = PageName::Welcome;
  installed = "1.0.0";
  EXPECT_EQ(click(btnAction), kSFalse);
  EXPECT_FALSE(force);
  EXPECT_EQ(curPage, PageName::Progress);
  ASSERT_EQ(dialog_.tasks.size(), 1u);
  EXPECT_EQ(dialog_.tasks[0], Task::Install);
  {
    std::lock_guard lock(status.mutex);
    EXPECT_EQ(status.phase, Phase::Download);
    EXPECT_FALSE(status.cancel);
    EXPECT_EQ(status.received, 0);
    EXPECT_EQ(status.label, "");
    EXPECT_EQ(status.errKind, ErrKind::Net) << "kept for the next error";
  }

  // With the installed version equal to the latest, the same button means reinstall and sets
  // force. The first click, from 1.0.0 to 2.0.0, left it false.
  installed = latest;
  click(btnAction);
  EXPECT_TRUE(force);
}

// A variable that is unset and one that holds a relative path are refused alike, and the error
// names the variable.
TEST_F(Events, WithoutAFullProfileFolderTheInstallStopsBeforeItStarts) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
  } cases[] = {
      {"APPDATA", std::nullopt},
      {"APPDATA", "Roaming"},
      {homeVariable(), std::nullopt},
      {homeVariable(), "home"},
  };
  // Premiere Pro runs: the missing folder is reported first all the same.
  test::PremiereStandIn premiere;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
    ScopedEnv env(c.variable, c.value);
    // Worked out after the variable is changed, so it is the very error the click should meet: the
    // one from target() if that fails, otherwise the one from workDir().
    const std::string detail = target() ? workDir().error() : target().error();
    setStatus(Phase::Ready);
    curPage = PageName::Welcome;
    dialog_.calls.clear();
    EXPECT_EQ(click(btnAction), kSFalse);

    EXPECT_EQ(curPage, PageName::Error);
    ASSERT_EQ(dialog_.ops(), std::vector<std::string>{"navigate"});
    EXPECT_EQ(dialog_.calls[0].page.content, fill(textsOf("en").ErrInstall, detail));
    EXPECT_NE(detail.find(c.variable), std::string::npos) << detail;
    EXPECT_TRUE(dialog_.tasks.empty()) << "no worker, so nothing written";
    EXPECT_TRUE(tools_.runs().empty()) << "no tasklist";
    std::lock_guard lock(status.mutex);
    EXPECT_EQ(status.phase, Phase::Error);
    EXPECT_EQ(status.errKind, ErrKind::Install);
    EXPECT_EQ(status.errDetail, detail);
  }
}

TEST_F(Events, PremiereRunningAsksToCloseIt) {
  std::optional<test::PremiereStandIn> premiere;
  premiere.emplace();
  setStatus(Phase::Ready);
  curPage = PageName::Welcome;
  click(btnAction);
  EXPECT_EQ(curPage, PageName::Premiere);
  EXPECT_TRUE(dialog_.tasks.empty());
  click(btnRetry);  // still running
  EXPECT_EQ(curPage, PageName::Premiere);
  {
    std::lock_guard lock(status.mutex);
    EXPECT_EQ(status.phase, Phase::Ready) << "nothing changes while Premiere Pro runs";
  }
  premiere.reset();
  click(btnRetry);
  EXPECT_EQ(curPage, PageName::Progress);
  EXPECT_EQ(dialog_.tasks.size(), 1u);
}

TEST_F(Events, RetryAfterAFailedCheckChecksAgain) {
  // An empty latest means the check never succeeded, and that is what makes Retry check again. The
  // next test keeps the fixture's 2.0.0, and there the same button on the same page installs.
  latest = "";
  curPage = PageName::Error;
  {
    std::lock_guard lock(status.mutex);
    status.phase = Phase::Error;
    status.errKind = ErrKind::Net;
    status.errDetail = "detail";
  }
  EXPECT_EQ(click(btnRetry), kSFalse);
  EXPECT_EQ(curPage, PageName::Check);
  ASSERT_EQ(dialog_.tasks.size(), 1u);
  EXPECT_EQ(dialog_.tasks[0], Task::Check);
  std::lock_guard lock(status.mutex);
  EXPECT_EQ(status.phase, Phase::Check);
  EXPECT_EQ(status.errKind, ErrKind::Net);
  EXPECT_EQ(status.errDetail, "") << "a failure without a cause would show the last one's";
}

TEST_F(Events, RetryAfterAFailedInstallInstallsAgain) {
  curPage = PageName::Error;
  setStatus(Phase::Error);
  {
    std::lock_guard lock(status.mutex);
    status.errDetail = "detail";
  }
  click(btnRetry);
  EXPECT_EQ(curPage, PageName::Progress);
  ASSERT_EQ(dialog_.tasks.size(), 1u);
  EXPECT_EQ(dialog_.tasks[0], Task::Install);
  std::lock_guard lock(status.mutex);
  EXPECT_EQ(status.errDetail, "");
}

TEST_F(Events, LanguageMenuRebuildsTheSamePage) {
  curPage = PageName::Welcome;
  installed = "1.0.0";
  // One answer for each of the three clicks: the current language, a dismissed menu and a new
  // language. Only the last one rebuilds the page, so a single navigate follows the three pickLang
  // calls.
  dialog_.langAnswers = {"en", "", "uz"};
  EXPECT_EQ(click(btnLang), kSFalse);  // the current language
  EXPECT_EQ(click(btnLang), kSFalse);  // dismissed
  EXPECT_EQ(lang, "en");
  EXPECT_EQ(click(btnLang), kSFalse);
  EXPECT_EQ(lang, "uz");
  EXPECT_EQ(dialog_.ops(), (std::vector<std::string>{"pickLang", "pickLang", "pickLang", "navigate"}));
  const Page& page = dialog_.calls.back().page;
  EXPECT_EQ(page.mainInstruction, "Tarvik Edit’ni 2.0.0 versiyasiga yangilash");
  EXPECT_EQ(page.buttons.at(0).text, "Til: O‘zbekcha \u25BE");
  EXPECT_EQ(dialog_.calls.back().title, "Tarvik Edit o‘rnatish");
}

}  // namespace

}  // namespace tarvik
