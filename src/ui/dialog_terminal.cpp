// The task dialog in a terminal: platformDialog() of the POSIX build. The
// same pages and handlers as on Windows drive it, so the native program is a
// complete installer that a person or a script can use; docs/terminal.md describes
// what it prints and reads.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialog.h"
#include "errors.h"
#include "platform.h"
#include "process.h"
#include "session.h"
#include "terminal_io.h"
#include "text.h"
#include "texts.h"

namespace tarvik {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTimerPeriod = std::chrono::milliseconds(200);
constexpr std::string_view kMenuMark = " ▾";
constexpr int kIdOk = 1;
// Windows' element ids beside TDE_CONTENT; the installer only replaces the content.
constexpr int kTdeFooter = 2;
constexpr int kTdeMainInstruction = 3;

// A whole decimal number in 1..limit, or 0.
int position(std::string_view s, std::size_t limit) {
  if (s.empty() || s.size() > 4 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  int n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n >= 1 && static_cast<std::size_t>(n) <= limit ? n : 0;
}

// Cyrillic capitals to small letters, the pairs of simple case folding in
// U+0400..U+052F (Russian, Kazakh and Kyrgyz among them); all else stays.
char32_t foldCyrillic(char32_t c) {
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  if (c == 0x04C0) return 0x04CF;
  if (c >= 0x04C1 && c <= 0x04CE) return c % 2 == 1 ? c + 1 : c;
  const bool pairs = (c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) || (c >= 0x04D0 && c <= 0x052F);
  return pairs && c % 2 == 0 ? c + 1 : c;
}

// `s` as a typed line and a caption are compared: foldCase, which takes
// ASCII letters only, and the Cyrillic letters of the captions besides, so
// that "install" and "установить" name "Install" and "Установить".
std::string foldCaption(std::string_view s) {
  const std::string ascii = foldCase(s);
  std::string out;
  out.reserve(ascii.size());
  for (std::size_t i = 0; i < ascii.size();) {
    const std::size_t start = i;
    char32_t cp = 0;
    if (nextCodePoint(ascii, i, cp) && cp >= 0x0400 && cp <= 0x052F) {
      // Two bytes in UTF-8, before and after.
      const char32_t small = foldCyrillic(cp);
      out += static_cast<char>(0xC0 | (small >> 6));
      out += static_cast<char>(0x80 | (small & 0x3F));
    } else {
      out.append(ascii, start, i - start);
    }
  }
  return out;
}

struct RowButton {
  int id = 0;
  std::string caption;
  bool enabled = true;
};

struct Dialog {
  std::string title;
  Page page;
  std::vector<RowButton> row;  // custom buttons, then the common ones
  int defaultId = 0;
  bool checked = false;
  bool busy = false;  // the bar is a marquee
  std::int64_t position = 0;
  Clock::time_point tickBase;  // kTdnTimer counts its milliseconds from here
  Clock::time_point nextTick;
  int navigations = 0;  // kTdnNavigated notifications owed
  bool inputEnded = false;
  // A line that named nothing on a page that changes by itself (a timer
  // page), kept for the page that comes next; later lines wait behind it.
  std::optional<std::string> held;
  bool heldDue = false;   // a page came since: the kept line is tried on it
  bool closeDue = false;  // the close box is to be clicked (again)
  std::optional<Clock::time_point> lastClose;
  bool closed = false;
  int result = 0;
  bool tty = false;
  bool barDrawn = false;  // terminal only: the bar stands on the last line
  unsigned marqueeStep = 0;
};

Dialog& of(Window window) { return *static_cast<Dialog*>(window); }

bool hasBar(const Dialog& d) { return d.page.showProgress || d.page.showMarquee || d.busy; }

std::string barText(const Dialog& d) {
  constexpr int cells = 10;
  if (d.busy) {
    if (!d.tty) return "progress: busy";
    // "<=>" travels back and forth over the bar, one step per tick.
    int span = cells - 3, step = static_cast<int>(d.marqueeStep % (2 * span));
    int at = step <= span ? step : 2 * span - step;
    return "progress: [" + std::string(at, ' ') + "<=>" + std::string(cells - 3 - at, ' ') + "]";
  }
  auto filled = static_cast<int>(std::clamp<std::int64_t>(d.position, 0, 100) / 10);
  return "progress: [" + std::string(filled, '#') + std::string(cells - filled, ' ') + "] " +
         std::to_string(d.position);
}

// Prints `text`; in a terminal the bar is lifted off the last line first and
// put back below the text.
void say(Dialog& d, std::string_view text) {
  std::string out;
  if (d.barDrawn) out += "\r\033[K";
  out += text;
  d.barDrawn = d.tty && hasBar(d);
  if (d.barDrawn) out += barText(d);
  put(out);
}

void showBar(Dialog& d) {
  if (d.tty) {
    d.barDrawn = true;
    put("\r\033[K" + barText(d));
  } else {
    say(d, barText(d) + "\n");
  }
}

const RowButton* findButton(const Dialog& d, int id) {
  for (const auto& b : d.row) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

std::string buttonsLine(const Dialog& d) {
  std::string line = "buttons:";
  for (std::size_t k = 0; k < d.row.size(); ++k) {
    const auto& b = d.row[k];
    line += (k ? "  [" : " [") + std::to_string(k + 1) + "] " + b.caption;
    if (b.id == d.defaultId) line += " (default)";
    if (!b.enabled) line += " (disabled)";
  }
  return line + "\n";
}

std::string boxLine(const Dialog& d) { return (d.checked ? "[x] " : "[ ] ") + d.page.verification + "\n"; }

// Puts `page` in place as Windows builds a page from its record: buttons
// enabled again, the bar at 0, the box as the page says, the timer counting
// from now.
void load(Dialog& d, const std::string& title, const Page& page) {
  d.title = title;
  d.page = page;
  d.row.clear();
  for (const auto& b : page.buttons) d.row.push_back({b.id, b.text});
  // Windows puts its common buttons after the custom ones.
  if (page.common & kCommonCancel) d.row.push_back({kIdCancel, L().Cancel});
  if (page.common & kCommonClose) d.row.push_back({kIdClose, L().Close});
  // A task dialog without any button shows OK.
  if (d.row.empty()) d.row.push_back({kIdOk, "OK"});
  d.defaultId = findButton(d, page.defaultButton) ? page.defaultButton : d.row.front().id;
  d.checked = page.checked;
  d.busy = page.showMarquee;
  d.position = 0;
  d.marqueeStep = 0;
  d.tickBase = Clock::now();
  d.nextTick = d.tickBase + kTimerPeriod;
}

void render(Dialog& d) {
  if (d.barDrawn) {
    put("\n");  // the old page's bar stays as it was
    d.barDrawn = false;
  }
  std::string out = "\n== " + d.title + " ==\n";
  // The details, closed on Windows until asked for, are printed where the
  // task dialog opens them: below the content.
  std::string details = d.page.expandedInformation.empty() ? "" : "details: " + d.page.expandedInformation;
  for (const std::string* text : {&d.page.mainInstruction, &d.page.content, &details, &d.page.footer}) {
    // A page may hold a space where a text comes later (the progress page
    // does, as Windows needs): on a terminal that is no line at all.
    if (text->find_first_not_of(' ') != std::string::npos) out += *text + "\n\n";
  }
  if (!d.page.verification.empty()) out += boxLine(d);
  if (hasBar(d) && !d.tty) out += barText(d) + "\n";
  out += buttonsLine(d);
  if (d.tty) {
    out += "(type a button's caption or number; Enter for the default";
    out += d.page.verification.empty() ? ")\n" : "; v for the box)\n";
  }
  say(d, out);
}

long notify(Dialog& d, std::uint32_t code, std::uintptr_t wParam) {
  // Read at every call: a flow may change handlers between dialogs.
  return handler ? handler(&d, code, wParam, 0) : kSOk;
}

void click(Dialog& d, int id, std::string_view what) {
  say(d, "clicked: " + std::string(what) + "\n");
  if (notify(d, kTdnButtonClicked, static_cast<std::uintptr_t>(static_cast<unsigned>(id))) == kSOk) {
    d.closed = true;
    d.result = id;
  }
}

void closeBox(Dialog& d) {
  d.closeDue = false;
  d.lastClose = Clock::now();
  click(d, kIdCancel, "close box (end of input)");
}

// Whether a line that names nothing here is kept for the next page: only a
// fresh line, and only on a page with a timer, which changes by itself. A page
// without one changes only through input, so a line waiting there would hold
// up the very lines that could change it.
bool keep(Dialog& d, std::string_view line, bool fresh) {
  if (!fresh || !d.page.useTimer) return false;
  d.held = std::string(line);
  say(d, "? \"" + std::string(line) + "\" is not on this page: kept for the next one\n");
  return true;
}

// A line of input for the open page. `fresh`: read just now, rather than kept
// from the page before.
void dispatch(Dialog& d, std::string_view raw, bool fresh) {
  std::string_view line = trimAscii(raw);
  if (line == "v") {
    if (d.page.verification.empty()) {
      if (!keep(d, line, fresh)) say(d, "? this page has no box to tick\n");
      return;
    }
    d.checked = !d.checked;
    say(d, boxLine(d));
    return;
  }
  const RowButton* target = nullptr;
  if (line.empty()) {
    target = findButton(d, d.defaultId);
  } else {
    const std::string typed = foldCaption(line);
    for (const auto& b : d.row) {
      const std::string caption = foldCaption(b.caption);
      const bool bare = caption.ends_with(kMenuMark) &&
                        typed == std::string_view(caption).substr(0, caption.size() - kMenuMark.size());
      if (typed == caption || bare) {
        target = &b;
        break;
      }
    }
    if (!target) {
      if (int n = position(line, d.row.size())) target = &d.row[n - 1];
    }
  }
  if (!target) {
    if (keep(d, line, fresh)) return;
    std::string hint = "? \"" + std::string(line) + "\": type a button's caption or its number (1-" +
                       std::to_string(d.row.size()) + "), an empty line for " + findButton(d, d.defaultId)->caption;
    if (!d.page.verification.empty()) hint += ", or v for the box";
    say(d, hint + "\n");
    return;
  }
  if (!target->enabled) {
    say(d, "disabled: " + target->caption + "\n");
    return;
  }
  // Copied: the handler may replace the page, and the row with it.
  RowButton pressed = *target;
  click(d, pressed.id, pressed.caption);
}

void tick(Dialog& d, Clock::time_point now) {
  // Ticks that came due while the handler was busy collapse into one, as
  // WM_TIMER messages do.
  d.nextTick += kTimerPeriod;
  if (d.nextTick <= now) d.nextTick = now + kTimerPeriod;
  if (d.tty && d.busy && d.barDrawn) {
    ++d.marqueeStep;
    put("\r\033[K" + barText(d));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - d.tickBase).count();
  Clock::time_point base = d.tickBase;
  if (notify(d, kTdnTimer, static_cast<std::uintptr_t>(elapsed)) == kSFalse && d.tickBase == base) {
    d.tickBase = now;  // S_FALSE restarts the count, unless a navigation already did
  }
}

// A pipe that another thread writes a byte into to end the dialog's wait for
// input early (wakeDialog); made once, kept for the life of the process.
struct WakePipe {
  int front = -1;  // read by the dialog
  int back = -1;   // written by wakeDialog
};
Result<WakePipe> wakePipe() {
  static const Result<WakePipe> made = []() -> Result<WakePipe> {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error{"pipe: " + errnoText(errno)};
    return WakePipe{fds[0], fds[1]};
  }();
  return made;
}

// Empties the wake pipe; whether anything was in it.
bool takeWake() {
  auto pipe = wakePipe();
  if (!pipe) return false;
  char bytes[64];
  bool woken = false;
  while (::read(pipe->front, bytes, sizeof bytes) > 0) woken = true;
  return woken;
}

// How long poll() may wait for input before a timer tick or a repeated close
// is due: -1 for no limit, nothing when no event can ever come.
std::optional<int> waitFor(const Dialog& d, Clock::time_point now) {
  std::optional<Clock::time_point> due;
  if (d.page.useTimer) due = d.nextTick;
  if (d.inputEnded && d.closeDue && !d.held) {
    auto allowed = d.lastClose ? *d.lastClose + kTimerPeriod : now;
    due = due ? std::min(*due, allowed) : allowed;
  }
  if (!due) return d.inputEnded ? std::nullopt : std::optional<int>(-1);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
}

ShowResult showPage(const std::string& title, const Page& page) {
  Dialog d;
  d.tty = ::isatty(STDOUT_FILENO) == 1;
  load(d, title, page);
  render(d);
  notify(d, kTdnCreated, 0);

  // One event per turn, in the order Windows would deliver them: the
  // navigations a handler caused, then input typed ahead (a kept line first,
  // once a new page has come), then the repeated close, then waiting for
  // input and the timer. While a line is kept, nothing after it is read: the
  // lines go to the pages in the order they were typed, and the end of input
  // closes the window only after the lines before it.
  while (!d.closed) {
    if (d.navigations > 0) {
      --d.navigations;
      notify(d, kTdnNavigated, 0);
      continue;
    }
    if (d.held && d.heldDue) {
      std::string line = std::move(*d.held);
      d.held.reset();
      d.heldDue = false;
      dispatch(d, line, false);
      continue;
    }
    if (!d.inputEnded && !d.held) {
      if (auto line = takeLine()) {
        dispatch(d, *line, true);
        continue;
      }
    }
    auto now = Clock::now();
    if (d.inputEnded && d.closeDue && !d.held && (!d.lastClose || now - *d.lastClose >= kTimerPeriod)) {
      closeBox(d);
      continue;
    }
    auto timeout = waitFor(d, now);
    if (!timeout) {
      say(d, "? input has ended and this page cannot change any more: giving up\n");
      break;
    }
    pollfd fds[2] = {{d.inputEnded || d.held ? -1 : STDIN_FILENO, POLLIN, 0},
                     {wakePipe().valueOr({}).front, POLLIN, 0}};
    pollfd& in = fds[0];
    int ready = ::poll(fds, 2, *timeout);
    // A background task has ended: the timer notification that shows what
    // it led to is due now.
    if (fds[1].revents && takeWake() && d.page.useTimer) d.nextTick = Clock::now();
    if (ready < 0 && errno != EINTR) {
      d.inputEnded = true;  // standard input cannot be waited on; only the close box is left
      d.closeDue = true;
    } else if (ready > 0 && in.revents) {
      if ((in.revents & POLLNVAL) || fillInput() == Fill::End) {
        // Lines are taken before input is read, so all that can be left is
        // an unfinished last line; it goes to the page before the close box.
        finishInput();
        if (auto line = takeLine()) dispatch(d, *line, true);
        d.inputEnded = true;
        d.closeDue = true;
        continue;
      }
    }
    now = Clock::now();
    if (!d.closed && d.page.useTimer && now >= d.nextTick) tick(d, now);
  }
  if (d.barDrawn) put("\n");
  return {d.result, d.checked};
}

void navigatePage(Window window, const std::string& title, const Page& page) {
  Dialog& d = of(window);
  load(d, title, page);
  render(d);
  // Windows finishes a navigation from its message loop and only then sends
  // TDN_NAVIGATED, so the notification never nests inside the handler's call.
  ++d.navigations;
  if (d.inputEnded) d.closeDue = true;
  if (d.held) d.heldDue = true;
}

void setElementText(Window window, int element, const std::string& text) {
  Dialog& d = of(window);
  if (element == kTdeContent) {
    d.page.content = text;
  } else if (element == kTdeFooter) {
    d.page.footer = text;
  } else if (element == kTdeMainInstruction) {
    d.page.mainInstruction = text;
  } else {
    return;
  }
  say(d, text + "\n");
}

void setBarPosition(Window window, std::int64_t position) {
  Dialog& d = of(window);
  if (position == d.position) return;
  d.position = position;
  if (hasBar(d) && !d.busy) showBar(d);
}

void startMarquee(Window window) {
  Dialog& d = of(window);
  if (d.busy) return;
  d.busy = true;
  showBar(d);
}

void enable(Window window, int id, bool enabled) {
  Dialog& d = of(window);
  for (auto& b : d.row) {
    if (b.id == id && b.enabled != enabled) {
      b.enabled = enabled;
      say(d, buttonsLine(d));
    }
  }
}

std::string chooseLanguage(Window) {
  std::string menu = L().Lang + "\n";
  for (std::size_t k = 0; k < langOrder.size(); ++k) {
    auto name = langNames.find(langOrder[k]);
    menu += (langOrder[k] == session.lang ? "* " : "  ") + std::to_string(k + 1) + ". " +
            (name != langNames.end() ? name->second : langOrder[k]) + "\n";
  }
  put(menu);
  auto line = waitLine();
  int n = line ? position(trimAscii(*line), langOrder.size()) : 0;
  return n ? langOrder[n - 1] : "";
}

void openInBrowser(const std::string& url) {
  put("Opening " + url + "\n");
  auto set = [](const char* name) { return !envVar(name).value_or("").empty(); };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return;
  // The URL is one argument of the opener itself; no shell ever sees it. As
  // on Windows, a browser that cannot be started goes unreported.
  if (auto opener = findProgram("xdg-open")) startDetached(*opener, {url});
}

void initTerminal() { ignoreFailure(wakePipe()); }

void wakeDialog() {
  // Non-blocking: a pipe already holding a byte says enough.
  if (auto pipe = wakePipe()) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(pipe->back, &byte, 1);
  }
}

}  // namespace

const DialogOps& platformDialog() {
  static const DialogOps ops{
      initTerminal, showPage, navigatePage,   setElementText, setBarPosition,
      startMarquee, enable,   chooseLanguage, openInBrowser,  wakeDialog,
  };
  return ops;
}

}  // namespace tarvik
