// The terminal dialog, driven through a pipe on standard input with standard
// output captured, the way a script drives the native program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dialog.h"
#include "session.h"
#include "settings.h"
#include "temp_dir.h"
#include "terminal_io.h"
#include "test_session.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScopedEnv;
using test::ScopedValue;
using test::TempDir;

// Standard input from a pipe holding `text`, standard output into a temporary
// file; both restored when it goes, and the input the dialog read ahead is
// dropped. Input ends at once when `end`, else when a test ends it or `limit`
// has passed, so that no dialog waits longer than that.
class Console {
 public:
  // The pipe and temporary file replace descriptors 0 and 1 themselves, so anything in the process
  // that uses them is covered. The text is written before anyone reads it, so it has to fit the
  // pipe's buffer; the longest input here is about 10 KB.
  explicit Console(std::string_view text, bool end = true, std::chrono::milliseconds limit = 10s) {
    // Text still buffered for the real standard output has to leave before the descriptor is
    // swapped, or it would land in the temporary file and show up in output().
    std::fflush(stdout);
    int ends[2];
    // Close-on-exec keeps the write end out of programs started meanwhile. A child holding a copy
    // would keep the pipe open, and the dialog would not see the end of input.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    writeEnd_ = ends[1];
    savedIn_ = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    out_ = std::tmpfile();
    if (!out_) throw std::runtime_error("tmpfile failed");
    savedOut_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(out_), STDOUT_FILENO);
    type(text);
    if (end) endInput();
    // The thread sleeps until the destructor sets leaving_ or the limit passes. wait_for returns
    // with the mutex held, so it calls closeWriteEnd() directly; endInput() would lock the same
    // non-recursive mutex again.
    watchdog_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, limit, [this] { return leaving_; })) closeWriteEnd();
    });
    // Handlers without captures reach the running console through this, since run() keeps it in a
    // local variable.
    current = this;
  }
  // The order matters: the watchdog is joined first, so that it can no longer touch the pipe while
  // the descriptors are put back.
  ~Console() {
    {
      // Setting the flag under the lock means the watchdog cannot check it, miss the change and
      // then sleep through the notification.
      std::lock_guard lock(mutex_);
      leaving_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
    endInput();
    // This flush happens while standard output is still the temporary file, so leftovers do not
    // leak to the real one.
    std::fflush(stdout);
    ::dup2(savedOut_, STDOUT_FILENO);
    ::close(savedOut_);
    ::dup2(savedIn_, STDIN_FILENO);
    ::close(savedIn_);
    std::fclose(out_);
    // Lines read ahead outlive a single dialog, so without this call one test's unused input would
    // answer the next test's dialog.
    dropTerminalInput();
    current = nullptr;
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // More input; small texts only, which the pipe takes without blocking.
  void type(std::string_view text) {
    std::lock_guard lock(mutex_);
    // A write may take only part of the text, so the rest is tried again. Once the write end is
    // closed, by endInput() or by the watchdog, the text is silently discarded.
    while (!text.empty() && writeEnd_ >= 0) {
      ssize_t n = ::write(writeEnd_, text.data(), text.size());
      if (n <= 0) break;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void endInput() {
    // The watchdog may close the pipe at the same moment, and handlers or a typing thread may call
    // this too, so the descriptor is touched only under the lock.
    std::lock_guard lock(mutex_);
    closeWriteEnd();
  }
  // Everything printed so far. Read with pread: the file offset is the one
  // standard output writes at.
  std::string output() {
    // The C library may still hold text in its buffer; pread sees only what has reached the file.
    std::fflush(stdout);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(out_), buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  static inline Console* current = nullptr;

 private:
  // The caller holds mutex_, except where no other thread exists yet. Resetting to -1 makes a
  // second call do nothing, where closing the same number twice could hit an unrelated descriptor.
  void closeWriteEnd() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
  }

  // Guards writeEnd_ and leaving_, which the test's thread, the watchdog and a typing thread
  // share.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool leaving_ = false;
  int writeEnd_ = -1;
  int savedIn_ = -1;
  int savedOut_ = -1;
  std::FILE* out_ = nullptr;
  // Started in the constructor's body, when the members it uses are ready, and joined in the
  // destructor, since destroying a thread that is still joinable ends the program.
  std::thread watchdog_;
};

// Standard output into `fd` until it goes.
class ScopedStdout {
 public:
  // Flushing on both sides of the switch keeps each piece of text with the output it was printed
  // for. The caller keeps ownership of `fd`; only the saved duplicate is closed here.
  explicit ScopedStdout(int fd) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~ScopedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  ScopedStdout(const ScopedStdout&) = delete;
  ScopedStdout& operator=(const ScopedStdout&) = delete;

 private:
  int saved_ = -1;
};

// One call of the handler. For a click wParam is the button's id, for a timer tick the
// milliseconds counted so far; the handler's last argument is not kept.
struct Note {
  std::uint32_t code = 0;
  std::uintptr_t wParam = 0;
  bool operator==(const Note&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print the notes when a
// comparison fails.
void PrintTo(const Note& n, std::ostream* os) { *os << "{" << n.code << ", " << n.wParam << "}"; }

const Note created{kTdnCreated, 0};
const Note navigated{kTdnNavigated, 0};
const Note returned{0xFFFF, 0};  // a handler's own mark: its call is about to return
Note clicked(int id) { return {kTdnButtonClicked, static_cast<std::uintptr_t>(id)}; }

// What the recording handler saw, and what it does besides recording (kSOk
// when nothing is set).
std::vector<Note> notes;
std::function<long(Window, std::uint32_t, std::uintptr_t)> react;

// The note is stored before react runs, so notes that react itself adds come after it. The result
// goes back to the dialog unchanged: kSFalse on a click keeps it open, kSOk lets it close.
long recorder(Window window, std::uint32_t code, std::uintptr_t wParam, std::intptr_t) {
  notes.push_back({code, wParam});
  return react ? react(window, code, wParam) : kSOk;
}

// The number of ticks depends on the machine's speed, so tests on timer pages compare the exact
// sequence only without them.
std::vector<Note> withoutTicks() {
  std::vector<Note> rest;
  std::copy_if(notes.begin(), notes.end(), std::back_inserter(rest), [](const Note& n) { return n.code != kTdnTimer; });
  return rest;
}

std::vector<std::uintptr_t> ticks() {
  std::vector<std::uintptr_t> ms;
  for (const auto& n : notes) {
    if (n.code == kTdnTimer) ms.push_back(n.wParam);
  }
  return ms;
}

// Counts matches that do not overlap, since each search resumes after the last match. `part` must
// not be empty, or the search would never move on.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Outcome {
  ShowResult result;
  std::string out;
};

// One dialog on `page` with `text` as its input; the console is gone before
// the test looks, so a failing expectation prints where it can be seen.
Outcome run(const Page& page, std::string_view text, bool end = true, std::chrono::milliseconds limit = 10s) {
  Outcome r;
  Console console(text, end, limit);
  r.result = show("Setup", page);
  // The output has to be read here, while the console lives, because its destructor closes the
  // temporary file.
  r.out = console.output();
  return r;
}

// The row comes out as [1] language, [2] Install and [3] Cancel, so "Install", "2" and an empty
// line all mean btnAction. The page has no timer and no box, which several tests rely on.
Page welcome() {
  Page p;
  p.mainInstruction = "Install Tarvik Edit 1.2";
  p.content = "Line one\n\nLine two";
  p.footer = "Needs Premiere Pro";
  p.buttons = {{btnLang, "Language: English ▾"}, {btnAction, "Install"}};
  p.common = kCommonCancel;
  p.defaultButton = btnAction;
  return p;
}

// Cancel is its only button and it has no box, so typed lines such as "Install" or "v" find
// nothing here.
Page timed() {
  Page p;
  p.mainInstruction = "Working";
  p.content = " ";
  p.common = kCommonCancel;
  p.showProgress = true;
  p.useTimer = true;
  return p;
}

// The box starts ticked, so a result that is not verified shows that a "v" was used. There is no
// Cancel button, yet the close box still reports kIdCancel.
Page done() {
  Page p;
  p.mainInstruction = "All done";
  p.verification = "Open the quick guide";
  p.buttons = {{btnDone, "Done"}};
  p.checked = true;
  p.defaultButton = btnDone;
  return p;
}

class DialogTerminal : public testing::Test {
 protected:
  void SetUp() override {
    // The notes and the reaction are globals shared by all tests, so each test has to start with
    // both empty.
    notes.clear();
    react = nullptr;
  }
  void TearDown() override { react = nullptr; }

  // Members are destroyed in reverse order, so the handler is put back before the dialog binding
  // goes. Tests that change session.lang do not restore it themselves.
  ScopedDialog binding_{platformDialog()};
  ScopedValue<Handler> handler_{handler, recorder};
  test::SessionGuard session_;
};

// Compares the whole output, so it fixes the order of the elements and the blank lines between
// them. Neither of the two captions for the details control is printed, and the typing hint that a
// terminal gets is absent because output goes to a file.
TEST_F(DialogTerminal, PrintsThePageInTheDocumentedForm) {
  Page page = welcome();
  page.verification = "Open the quick guide";
  page.checked = true;
  page.showProgress = true;
  page.expandedInformation = "remove /x: denied\nSetup log: /tmp/setup.log";
  page.expandedControlText = "Hide details";
  page.collapsedControlText = "Details";
  auto r = run(page, "Install\n");
  EXPECT_EQ(r.out, "\n== Setup ==\n"
                   "Install Tarvik Edit 1.2\n\n"
                   "Line one\n\nLine two\n\n"
                   "details: remove /x: denied\nSetup log: /tmp/setup.log\n\n"
                   "Needs Premiere Pro\n\n"
                   "[x] Open the quick guide\n"
                   "progress: [          ] 0\n"
                   "buttons: [1] Language: English ▾  [2] Install (default)  [3] Cancel\n"
                   "clicked: Install\n");
  EXPECT_EQ(r.result.button, btnAction);
  EXPECT_TRUE(r.result.verified);
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(btnAction)}));
}

// The page names no default, so its first button, Done, gets the mark.
TEST_F(DialogTerminal, LeavesOutElementsThePageLacks) {
  Page page;
  page.mainInstruction = "Only this";
  page.buttons = {{btnDone, "Done"}};
  auto r = run(page, "Done\n");
  EXPECT_EQ(r.out, "\n== Setup ==\nOnly this\n\nbuttons: [1] Done (default)\nclicked: Done\n");
  // The one space the progress page holds for the text the timer puts there
  // is no text to print.
  page.content = " ";
  EXPECT_EQ(run(page, "Done\n").out, r.out);
}

// Blanks around a line are ignored, and the arrow at the end of a caption may be left out. In the
// last case seven lines name nothing: "4", "0" and "-1" lie outside 1 to 3, "02x" is no number,
// and "Instal", "Language" and "▾" are only parts of captions. Each gets one hint before "Install"
// clicks.
TEST_F(DialogTerminal, ClicksByCaptionPositionOrEmptyLine) {
  struct Case {
    const char* input;
    int button;
    std::size_t hints;
  } cases[] = {
      {"Install\n", btnAction, 0},
      {"  Install\t\r\n", btnAction, 0},
      {"2\n", btnAction, 0},
      {"Language: English ▾\n", btnLang, 0},
      {"Language: English\n", btnLang, 0},
      {"1\n", btnLang, 0},
      {"Cancel\n", kIdCancel, 0},
      {"3\n", kIdCancel, 0},
      {"\n", btnAction, 0},
      {"   \n", btnAction, 0},
      {"Instal\n4\n0\n-1\n02x\nLanguage\n▾\nInstall\n", btnAction, 7},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not once per case, so the loop has to clear the notes itself.
    notes.clear();
    auto r = run(welcome(), c.input);
    EXPECT_EQ(r.result.button, c.button) << c.input;
    EXPECT_EQ(notes, (std::vector<Note>{created, clicked(c.button)})) << c.input;
    EXPECT_EQ(count(r.out, "\n? \""), c.hints) << c.input;
  }
}

TEST_F(DialogTerminal, CaptionsMatchInAnyLetterCase) {
  // The language decides the caption of the common button, which is why "ОТМЕНА" can name Cancel
  // below.
  session.lang = "ru";
  Page page;
  page.buttons = {{btnLang, "Язык: Русский ▾"},
                  {btnAction, "Установить"},
                  {btnRetry, "Қайталау"},
                  {btnDone, "Өчүрүү"},
                  {btnClose, "Uninstall"}};
  page.common = kCommonCancel;
  page.defaultButton = btnAction;
  struct Case {
    const char* input;
    int button;
  } cases[] = {
      {"uninstall\n", btnClose},      {"UNINSTALL\n", btnClose},   {"uNiNsTaLl\n", btnClose},
      {"установить\n", btnAction},    {"УСТАНОВИТЬ\n", btnAction}, {"қайталау\n", btnRetry},
      {"ҚАЙТАЛАУ\n", btnRetry},       {"өчүрүү\n", btnDone},       {"язык: русский\n", btnLang},
      {"ЯЗЫК: РУССКИЙ ▾\n", btnLang}, {"ОТМЕНА\n", kIdCancel},
  };
  for (const auto& c : cases) {
    notes.clear();
    auto r = run(page, c.input);
    EXPECT_EQ(r.result.button, c.button) << c.input;
    EXPECT_EQ(notes, (std::vector<Note>{created, clicked(c.button)})) << c.input;
    EXPECT_EQ(count(r.out, "\n? \""), 0u) << r.out;
  }
  // Letters that differ by more than their case still name nothing.
  for (const char* other : {"uninstal\n", "установит\n", "кайталау\n", "очуруу\n"}) {
    notes.clear();
    // The input ends after the unmatched line, so kIdCancel comes from the close box here and not
    // from a match.
    auto r = run(page, other);
    EXPECT_EQ(r.result.button, kIdCancel) << other;
    EXPECT_EQ(count(r.out, "\n? \""), 1u) << r.out;
  }
}

// Only the common buttons are translated; "Retry" is the page's own caption and prints as given.
// Cancel comes before Close, so "3" means Close.
TEST_F(DialogTerminal, CommonButtonsComeLastInTheCurrentLanguage) {
  session.lang = "ru";
  Page page;
  page.buttons = {{btnRetry, "Retry"}};
  page.common = kCommonCancel | kCommonClose;
  page.defaultButton = btnRetry;
  struct Case {
    const char* input;
    int button;
  } cases[] = {{"Закрыть\n", kIdClose}, {"Отмена\n", kIdCancel}, {"3\n", kIdClose}, {"\n", btnRetry}};
  for (const auto& c : cases) {
    auto r = run(page, c.input);
    EXPECT_EQ(r.result.button, c.button) << c.input;
    EXPECT_NE(r.out.find("buttons: [1] Retry (default)  [2] Отмена  [3] Закрыть\n"), std::string::npos) << r.out;
  }
}

// A default that is not on the page is treated like no default: the first button takes its place,
// and an empty line clicks it.
TEST_F(DialogTerminal, DefaultIsTheFirstButtonWhenThePageNamesNoneOfItsOwn) {
  Page sig;  // the error page without Retry still names Retry as its default
  sig.common = kCommonClose;
  sig.defaultButton = btnRetry;
  Page bare;  // no button at all: the dialog offers OK
  struct Case {
    Page page;
    const char* row;
    int button;
  } cases[] = {
      {sig, "buttons: [1] Close (default)\n", kIdClose},
      {bare, "buttons: [1] OK (default)\n", 1},
  };
  for (const auto& c : cases) {
    auto r = run(c.page, "\n");
    EXPECT_EQ(r.result.button, c.button);
    EXPECT_NE(r.out.find(c.row), std::string::npos) << r.out;
  }
}

// With no handler there is nobody to refuse a click, so the language button ends the dialog with
// its own id. "Install" is left unused and goes with the console.
TEST_F(DialogTerminal, WithoutAHandlerTheFirstClickCloses) {
  ScopedValue<Handler> none(handler, nullptr);
  auto r = run(welcome(), "Language: English\nInstall\n");
  EXPECT_EQ(r.result.button, btnLang);
  EXPECT_TRUE(notes.empty());
}

// The caption, the number and the empty line each click btnAction and are refused. Cancel is
// accepted, so the last "Install" never becomes a click.
TEST_F(DialogTerminal, HandlerReturningSFalseKeepsTheDialogOpen) {
  react = [](Window, std::uint32_t code, std::uintptr_t id) {
    return code == kTdnButtonClicked && id == btnAction ? kSFalse : kSOk;
  };
  auto r = run(welcome(), "Install\n2\n\nCancel\nInstall\n");
  EXPECT_EQ(r.result.button, kIdCancel);
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(btnAction), clicked(btnAction), clicked(btnAction),
                                      clicked(kIdCancel)}));
}

TEST_F(DialogTerminal, LinesTypedAheadStayForTheNextDialog) {
  // Both dialogs have to share one console, because its destructor drops whatever was read ahead.
  Console console("Install\nDone\n");
  ShowResult first = show("Setup", welcome());
  ShowResult second = show("Setup", done());
  std::string out = console.output();
  EXPECT_EQ(first.button, btnAction);
  EXPECT_EQ(second.button, btnDone);
  EXPECT_EQ(count(out, "== Setup =="), 2u) << out;
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(btnAction), created, clicked(btnDone)}));
}

// A whole install typed ahead in one block: each answer is kept through the
// pages that change by themselves until the page it names comes.
TEST_F(DialogTerminal, LinesTypedAheadWaitOnTimerPagesForThePageTheyName) {
  // Static, so that the lambda can use it without a capture, and reset below because it keeps its
  // value if the test runs again in the same process.
  static int stage;
  stage = 0;
  // checking (timer) -> welcome -> Install -> installing (timer) -> done
  react = [](Window window, std::uint32_t code, std::uintptr_t wParam) -> long {
    // The count starts again with each page, so the same 400 ms limit serves both timer pages; the
    // stage tells them apart and stops a second navigation.
    if (code == kTdnTimer && wParam >= 400 && stage == 0) {
      stage = 1;
      navigate(window, "Setup", welcome());
    } else if (code == kTdnTimer && wParam >= 400 && stage == 2) {
      stage = 3;
      navigate(window, "Setup", done());
    } else if (code == kTdnButtonClicked && wParam == btnAction) {
      stage = 2;
      navigate(window, "Setup", timed());
      // The click must not close the window, which is to show the page just set.
      return kSFalse;
    }
    return kSOk;
  };
  auto r = run(timed(), "Install\nv\nDone\n");
  EXPECT_EQ(r.result.button, btnDone);
  EXPECT_FALSE(r.result.verified) << "done() ticks the box; the typed v cleared it";
  // In order: the welcome page replaces the first timer page, the kept "Install" clicks, the
  // second timer page comes, then the last page, where "v" clears the box and "Done" clicks.
  EXPECT_EQ(withoutTicks(),
            (std::vector<Note>{created, navigated, clicked(btnAction), navigated, navigated, clicked(btnDone)}));
  EXPECT_EQ(count(r.out, "? \"Install\" is not on this page: kept for the next one\n"), 1u) << r.out;
  EXPECT_EQ(count(r.out, "? \"v\" is not on this page: kept for the next one\n"), 1u) << r.out;
  // The input ended before the dialog even started, so this shows that the end waited behind the
  // typed lines.
  EXPECT_EQ(count(r.out, "close box"), 0u) << r.out;
  EXPECT_EQ(count(r.out, "type a button's caption"), 0u) << r.out;
}

// A handler that replaces the timer page with `next` at its first tick 400 ms
// in, as a release check does when it ends.
std::function<long(Window, std::uint32_t, std::uintptr_t)> movesOnceTo(std::string title, Page next) {
  // The title and the page are captured by value because the lambda outlives this call. It is
  // mutable because `moved` lives inside it and has to change from one tick to the next.
  return [title, next, moved = false](Window window, std::uint32_t code, std::uintptr_t wParam) mutable -> long {
    if (code == kTdnTimer && wParam >= 400 && !moved) {
      moved = true;
      navigate(window, title, next);
    }
    return kSOk;
  };
}

// A kept line that the next page lacks too is dropped there, and the lines
// after it never skip ahead of it: "Cancel", a button of the timer page as
// well, goes to the page after it.
TEST_F(DialogTerminal, AKeptLineIsDroppedWhenTheNextPageLacksItToo) {
  // "Reinstall" is kept on the timer page and holds "Cancel" back behind it. On the second page it
  // gets the ordinary hint and is dropped, and only then does "Cancel" click.
  react = movesOnceTo("Second", welcome());
  auto r = run(timed(), "Reinstall\nCancel\n");
  EXPECT_EQ(r.result.button, kIdCancel);
  EXPECT_EQ(withoutTicks(), (std::vector<Note>{created, navigated, clicked(kIdCancel)}));
  const auto page = r.out.find("== Second ==");
  ASSERT_NE(page, std::string::npos) << r.out;
  // The search starts at the second page's heading, so a hint printed on the first page would not
  // count.
  EXPECT_NE(r.out.find("? \"Reinstall\": type a button's caption", page), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "close box"), 0u) << r.out;
}

// The end of input closes the window only once the lines before it are
// used: a kept line holds it back until the page it waits for has come.
TEST_F(DialogTerminal, EndOfInputWaitsForAKeptLine) {
  react = movesOnceTo("Setup", done());
  // The "v" has no box on the timer page and is kept. The next page arrives with its box ticked,
  // the "v" clears it, and only then does the end of input close the window.
  auto r = run(timed(), "v");  // an unfinished last line, then the end
  EXPECT_EQ(withoutTicks(), (std::vector<Note>{created, navigated, clicked(kIdCancel)}));
  EXPECT_FALSE(r.result.verified);
  EXPECT_TRUE(r.out.ends_with("[ ] Open the quick guide\nclicked: close box (end of input)\n")) << r.out;
}

// The page has no timer, so "nothing" is not kept for a later page: it gets its hint and the close
// follows.
TEST_F(DialogTerminal, EndOfInputIsTheCloseBox) {
  struct Case {
    const char* input;
    int button;
    std::size_t hints;
  } cases[] = {
      {"", kIdCancel, 0},
      {"Install", btnAction, 0},  // an unfinished last line still counts
      {"nothing", kIdCancel, 1},
  };
  for (const auto& c : cases) {
    notes.clear();
    auto r = run(welcome(), c.input);
    EXPECT_EQ(r.result.button, c.button) << c.input;
    EXPECT_EQ(notes, (std::vector<Note>{created, clicked(c.button)})) << c.input;
    // No case types "Cancel", so kIdCancel can only mean the close box here.
    EXPECT_EQ(count(r.out, "clicked: close box (end of input)\n"), c.button == kIdCancel ? 1u : 0u) << r.out;
    EXPECT_EQ(count(r.out, "\n? \""), c.hints) << r.out;
  }
}

TEST_F(DialogTerminal, AfterEndOfInputTheCloseIsRepeatedOnlyWhenThePageChanges) {
  static bool moved;
  moved = false;
  // The first close is refused while `moved` is false. A tick at 600 ms or later brings the new
  // page, which gives the close a second chance, and this time it is accepted.
  react = [](Window window, std::uint32_t code, std::uintptr_t wParam) -> long {
    if (code == kTdnButtonClicked) return moved ? kSOk : kSFalse;  // refused while "installing"
    if (code == kTdnTimer && wParam >= 600 && !moved) {
      moved = true;
      navigate(window, "Setup", done());
    }
    return kSOk;
  };
  auto start = Clock::now();
  auto r = run(timed(), "");
  EXPECT_EQ(r.result.button, kIdCancel);
  // The result describes the page shown last: its box starts ticked, and no "v" was typed.
  EXPECT_TRUE(r.result.verified);
  EXPECT_EQ(withoutTicks(), (std::vector<Note>{created, clicked(kIdCancel), navigated, clicked(kIdCancel)}));
  // Refused once, the close waited for the new page: ticks came meanwhile.
  EXPECT_GE(ticks().size(), 2u);
  // The page changes no earlier than the 600 ms tick; the bound leaves 50 ms of slack.
  EXPECT_GE(Clock::now() - start, 550ms);
}

TEST_F(DialogTerminal, TheRepeatedCloseComesAtMostOncePerTimerPeriod) {
  static int closes;
  closes = 0;
  // Answers every close with a new page, three times over.
  react = [](Window window, std::uint32_t code, std::uintptr_t id) -> long {
    // The counter goes up only for Cancel clicks, because the tests before it short-circuit.
    // Closes 1 to 3 bring a new page and are refused; the fourth is accepted.
    if (code != kTdnButtonClicked || id != kIdCancel || ++closes == 4) return kSOk;
    navigate(window, "Setup", done());
    return kSFalse;
  };
  auto start = Clock::now();
  auto r = run(done(), "");
  // Three repeats, one timer period of about 200 ms apart, take about 600 ms. The page has no
  // timer of its own, so the pause does not depend on ticks being sent.
  EXPECT_GE(Clock::now() - start, 550ms);
  EXPECT_EQ(r.result.button, kIdCancel);
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(kIdCancel), navigated, clicked(kIdCancel), navigated,
                                      clicked(kIdCancel), navigated, clicked(kIdCancel)}));
}

// After "Install" is refused the input ends, and the close is refused as well. Without a timer or
// more input nothing could change the page, so the dialog returns button 0 instead of waiting
// forever.
TEST_F(DialogTerminal, GivesUpWhenARefusedPageCanNeverChange) {
  react = [](Window, std::uint32_t code, std::uintptr_t) { return code == kTdnButtonClicked ? kSFalse : kSOk; };
  auto r = run(welcome(), "Install\n");
  EXPECT_EQ(r.result.button, 0);
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(btnAction), clicked(kIdCancel)}));
  EXPECT_NE(r.out.find("giving up"), std::string::npos) << r.out;
}

TEST_F(DialogTerminal, TimerTicksAboutEveryTwoHundredMillisecondsOnTimerPages) {
  react = [](Window, std::uint32_t code, std::uintptr_t wParam) {
    if (code == kTdnTimer && wParam >= 1000) Console::current->endInput();
    return kSOk;
  };
  auto start = Clock::now();
  // The input stays open here; had it ended at once, the close would have come before the ticks.
  auto r = run(timed(), "", false);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.result.button, kIdCancel);
  auto ms = ticks();
  // At 200 ms a tick about five are expected in the first second. The bounds are wide so that a
  // slow machine passes, yet a timer that floods or hardly runs fails.
  EXPECT_GE(ms.size(), 3u);
  EXPECT_LE(ms.size(), 20u);
  EXPECT_TRUE(std::is_sorted(ms.begin(), ms.end()));
  ASSERT_FALSE(ms.empty());
  EXPECT_GE(ms.front(), 150u);
  EXPECT_GE(ms.back(), 1000u);
  EXPECT_GE(took, 900ms);
  // Stays below the watchdog's 10 s, so the end must have come from the handler and not from the
  // time limit.
  EXPECT_LT(took, 8s);
  EXPECT_EQ(withoutTicks(), (std::vector<Note>{created, clicked(kIdCancel)}));
  EXPECT_EQ(count(r.out, "progress:"), 1u) << "one line for the page, none per tick";
}

TEST_F(DialogTerminal, NoTicksOnPagesWithoutTheTimer) {
  // A line every 100 ms for a second wakes the dialog often enough for ticks
  // to come due, were there a timer.
  auto start = Clock::now();
  Outcome r;
  {
    Console console("", false);
    std::thread typist([&console] {
      for (int k = 0; k < 10; ++k) {
        std::this_thread::sleep_for(100ms);
        console.type("x\n");
      }
      console.endInput();
    });
    r.result = show("Setup", welcome());
    // The thread uses the console by reference, so it has to finish before the console goes out of
    // scope.
    typist.join();
    r.out = console.output();
  }
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(r.result.button, kIdCancel);
  // All ten lines get their hint at once, as a page without a timer keeps none for later.
  EXPECT_EQ(count(r.out, "? \"x\""), 10u) << r.out;
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(kIdCancel)}));
}

TEST_F(DialogTerminal, NavigateFromAHandlerReplacesThePage) {
  react = [](Window window, std::uint32_t code, std::uintptr_t id) -> long {
    if (code == kTdnButtonClicked && id == btnAction) {
      Page second;
      second.mainInstruction = "Second page";
      second.content = "Body";
      second.buttons = {{btnDone, "Done"}};
      navigate(window, "Second title", second);
      // This mark falls between the click and the navigation note only if navigate() does not call
      // the handler itself but leaves that until the handler has returned.
      notes.push_back(returned);
      return kSFalse;
    }
    return kSOk;
  };
  auto r = run(welcome(), "Install\nInstall\nDone\n");
  EXPECT_EQ(r.result.button, btnDone);
  // TDN_NAVIGATED comes once the click's call has returned, before the next
  // line is read; "Install" is no button of the new page.
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(btnAction), returned, navigated, clicked(btnDone)}));
  auto first = r.out.find("Install Tarvik Edit 1.2");
  auto second = r.out.find("\n== Second title ==\nSecond page\n\nBody\n\nbuttons: [1] Done (default)\n");
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_NE(r.out.find("? \"Install\"", second), std::string::npos) << r.out;
}

TEST_F(DialogTerminal, AfterNavigatingTheNewPagesTimerCountsFromTheNavigation) {
  react = [](Window window, std::uint32_t code, std::uintptr_t wParam) -> long {
    if (code == kTdnButtonClicked && wParam == btnAction) {
      // If the count ran on from the window's opening, the first tick would already carry 1000 or
      // more, and the last check would fail.
      std::this_thread::sleep_for(1s);  // the old page has been open a while
      navigate(window, "Setup", timed());
      return kSFalse;
    }
    if (code == kTdnTimer && wParam >= 400) Console::current->endInput();
    return kSOk;
  };
  auto r = run(welcome(), "Install\n", false);
  EXPECT_EQ(r.result.button, kIdCancel);
  EXPECT_EQ(withoutTicks(), (std::vector<Note>{created, clicked(btnAction), navigated, clicked(kIdCancel)}));
  auto ms = ticks();
  ASSERT_GE(ms.size(), 1u);
  EXPECT_LT(ms.front(), 1000u);
}

TEST_F(DialogTerminal, TimerResultSFalseRestartsTheCount) {
  static int seen;
  seen = 0;
  react = [](Window, std::uint32_t code, std::uintptr_t) -> long {
    if (code != kTdnTimer) return kSOk;
    // Six ticks take about 1200 ms in all, so without the restart the later ones would pass the
    // 1000 checked below. With it each stays near 200.
    if (++seen == 6) Console::current->endInput();
    return kSFalse;
  };
  auto r = run(timed(), "", false);
  auto ms = ticks();
  ASSERT_GE(ms.size(), 6u);
  // Each tick counts from the previous one, never from the page's start.
  EXPECT_LT(*std::max_element(ms.begin(), ms.end()), 1000u);
}

// In the second case three toggles take the box from clear to ticked, clear and ticked again, and
// the empty line clicks Done. Each toggle prints the box anew; the third case types no "v", so the
// button row comes right before the click.
TEST_F(DialogTerminal, VerificationBoxTogglesWithV) {
  struct Case {
    bool checked;
    const char* input;
    bool verified;
    const char* last;
  } cases[] = {
      {true, "v\nDone\n", false, "[ ] Open the quick guide\nclicked: Done\n"},
      {false, "v\n v \nv\n\n", true, "[x] Open the quick guide\nclicked: Done\n"},
      {true, "Done\n", true, "buttons: [1] Done (default)\nclicked: Done\n"},
      {false, "v\n", true, "[x] Open the quick guide\nclicked: close box (end of input)\n"},
  };
  for (const auto& c : cases) {
    Page page = done();
    page.checked = c.checked;
    auto r = run(page, c.input);
    EXPECT_EQ(r.result.verified, c.verified) << c.input;
    EXPECT_TRUE(r.out.ends_with(c.last)) << r.out;
  }
  auto r = run(welcome(), "v\nCancel\n");
  EXPECT_FALSE(r.result.verified);
  EXPECT_NE(r.out.find("? this page has no box to tick\n"), std::string::npos) << r.out;
}

TEST_F(DialogTerminal, ElementTextsAndTheBarPrintWhatChanged) {
  react = [](Window window, std::uint32_t code, std::uintptr_t) {
    // The page is already printed when this call comes, so each change shows up as a line after
    // the button row.
    if (code == kTdnCreated) {
      setText(window, kTdeContent, "Downloading plugin\n5.0 of 10.0 MB");
      // The 0 matches the bar already printed and the second 50 repeats the first, so neither
      // prints. The drawing stops at ten cells for 150 and at none for -5, while the number is
      // shown as given.
      for (std::int64_t position : {0, 50, 50, 150, -5}) setProgress(window, position);
      marquee(window);
      marquee(window);
      setProgress(window, 70);  // no bar to show it on while the marquee runs
    }
    return kSOk;
  };
  Page page = timed();
  page.useTimer = false;
  auto r = run(page, "Cancel\n");
  EXPECT_TRUE(r.out.ends_with("buttons: [1] Cancel (default)\n"
                              "Downloading plugin\n5.0 of 10.0 MB\n"
                              "progress: [#####     ] 50\n"
                              "progress: [##########] 150\n"
                              "progress: [          ] -5\n"
                              "progress: busy\n"
                              "clicked: Cancel\n"))
      << r.out;
}

TEST_F(DialogTerminal, InATerminalTheBarIsRedrawnInPlace) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  react = [](Window window, std::uint32_t code, std::uintptr_t) {
    if (code == kTdnCreated) {
      setProgress(window, 50);
      setText(window, kTdeContent, "Downloading plugin");
    }
    return kSOk;
  };
  ShowResult result;
  {
    Console console("Cancel\n");
    // Only standard output becomes the terminal; the input is still the console's pipe. Being
    // declared last, this goes first and hands standard output back to the console's file before
    // the console restores the real one.
    ScopedStdout toTerminal(slave);
    result = show("Setup", timed());
  }
  ::close(slave);
  std::string out;
  char buffer[4096];
  // What was written stays readable after the slave is closed. The loop stops when nothing arrives
  // for 100 ms or the read reports the end, and it can never run for more than 100 rounds.
  for (int k = 0; k < 100; ++k) {  // what the terminal holds; a few kilobytes at most
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) break;
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  EXPECT_EQ(result.button, kIdCancel);
  // The bar follows the page without a line of its own, moves in place, and
  // goes back below a text printed above it.
  EXPECT_NE(out.find("(default)\r\n(type a button's caption or number; Enter for the default)\r\n"
                     "progress: [          ] 0\r\033[Kprogress: [#####     ] 50\r\033[K"
                     "Downloading plugin\r\nprogress: [#####     ] 50"),
            std::string::npos)
      << out;
}

TEST_F(DialogTerminal, DisabledButtonsDoNotClick) {
  // Disabling the same button twice prints the changed row only once. The caption, the number and
  // the empty line then each report the button as disabled, and none of them reaches the handler,
  // though it is still the default.
  react = [](Window window, std::uint32_t code, std::uintptr_t) {
    if (code == kTdnCreated) {
      enableButton(window, btnAction, false);
      enableButton(window, btnAction, false);
    }
    return kSOk;
  };
  auto r = run(welcome(), "Install\n2\n\nCancel\n");
  EXPECT_EQ(r.result.button, kIdCancel);
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(kIdCancel)}));
  EXPECT_EQ(count(r.out, "disabled: Install\n"), 3u) << r.out;
  EXPECT_EQ(count(r.out, "[2] Install (default) (disabled)"), 1u) << r.out;
}

// Only 1 to 5 choose a language, with blanks ignored and an unfinished last line accepted. Another
// number, other text, an empty line and the end of input all return an empty code. The star marks
// the current language.
TEST_F(DialogTerminal, LanguageMenuListsTheLanguagesAndReturnsTheChoice) {
  struct Case {
    const char* input;
    const char* code;
  } cases[] = {
      {"1\n", "ru"}, {"5\n", "ky"}, {" 3 \n", "en"}, {"2", "kk"}, {"0\n", ""},
      {"6\n", ""},   {"x\n", ""},   {"\n", ""},      {"", ""},
  };
  for (const auto& c : cases) {
    std::string code, out;
    {
      Console console(c.input);
      code = pickLang(nullptr);
      out = console.output();
    }
    EXPECT_EQ(code, c.code) << c.input;
    EXPECT_EQ(out, "Language: English\n"
                   "  1. Русский\n"
                   "  2. Қазақша\n"
                   "* 3. English\n"
                   "  4. O‘zbekcha\n"
                   "  5. Кыргызча\n");
  }
  session.lang = "kk";
  Console console("\n");
  pickLang(nullptr);
  std::string out = console.output();
  EXPECT_TRUE(out.starts_with("Тіл: Қазақша\n  1. Русский\n* 2. Қазақша\n  3. English\n")) << out;
}

TEST_F(DialogTerminal, LanguageButtonAsksForALineOfItsOwn) {
  static std::vector<std::string> codes;
  codes.clear();
  react = [](Window window, std::uint32_t code, std::uintptr_t id) -> long {
    if (code == kTdnButtonClicked && id == btnLang) {
      codes.push_back(pickLang(window));
      return kSFalse;
    }
    return kSOk;
  };
  // The third menu meets the end of input.
  auto r = run(welcome(), "Language: English\n4\n1\nnope\nLanguage: English\n");
  EXPECT_EQ(codes, (std::vector<std::string>{"uz", "", ""}));
  EXPECT_EQ(r.result.button, kIdCancel);
  EXPECT_EQ(notes,
            (std::vector<Note>{created, clicked(btnLang), clicked(btnLang), clicked(btnLang), clicked(kIdCancel)}));
}

TEST_F(DialogTerminal, AnOverlongLineIsDroppedWhole) {
  // No line break separates the x's from the first "Install", so that word belongs to the overlong
  // line and goes with it. The click comes from the second one.
  auto r = run(welcome(), std::string(10000, 'x') + "Install\nInstall\n");
  EXPECT_EQ(r.result.button, btnAction);
  EXPECT_EQ(notes, (std::vector<Note>{created, clicked(btnAction)}));
  EXPECT_EQ(count(r.out, "too long"), 1u) << r.out;
}

TEST_F(DialogTerminal, OpensURLsAsOneArgumentWithoutAShell) {
  TempDir dir;
  {
    std::ofstream script(dir.str("xdg-open"));
    script << "#!/bin/sh\n"
              "printf '%s\\n' \"$#\" \"$@\" > \"${0%/*}/args.part\"\n"
              "mv \"${0%/*}/args.part\" \"${0%/*}/args\"\n";
  }
  fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);
  // The temporary directory comes first, so the script is found before any installed xdg-open; the
  // system directories stay for the mv it needs.
  ScopedEnv path("PATH", dir.str() + ":/usr/bin:/bin");
  // With this variable unset, DISPLAY alone decides in the cases below whether there is a screen
  // to open a page on.
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  // A shell would split this at the ampersand, the blank and the semicolon and run the touch
  // command. The file "pwned" checked for at the end would give that away.
  const std::string url = "https://tarvik-edit.example/guide?a=1&b=$(touch pwned) 'x\"; y";

  struct Case {
    std::optional<std::string> display;
    bool opened;
  } cases[] = {{std::nullopt, false}, {"", false}, {":0", true}};
  for (const auto& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    fs::remove(dir.path() / "args");
    std::string out;
    {
      Console console("");
      openURL(url);
      out = console.output();
    }
    EXPECT_EQ(out, "Opening " + url + "\n");
    // The program runs on its own after openURL() returns, so its result has to be waited for.
    // That nothing was started can only be seen by letting some time pass, hence the short wait in
    // those cases.
    auto deadline = Clock::now() + (c.opened ? 10s : 300ms);
    while (!fs::exists(dir.path() / "args") && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(fs::exists(dir.path() / "args"), c.opened) << c.display.value_or("(unset)");
    if (c.opened) {
      std::ifstream args(dir.path() / "args");
      std::stringstream text;
      text << args.rdbuf();
      // The leading 1 is the argument count: the whole address, quotes and blanks included,
      // arrived as a single argument.
      EXPECT_EQ(text.str(), "1\n" + url + "\n");
    }
  }
  EXPECT_FALSE(fs::exists("pwned"));
}

}  // namespace

}  // namespace tarvik
