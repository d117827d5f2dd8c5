#pragma once
// The task dialog binding: pages, buttons and the operations the pages, the
// event handlers and the flows use. The platform layer supplies the real
// operations (dialog_win32.cpp: the Windows task dialog; dialog_terminal.cpp:
// the same contract in a terminal); tests swap in a recording fake with
// ScopedDialog. Everything here runs on the user-interface thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {

// One custom button.
struct Btn {
  int id = 0;
  std::string text;
};

// One dialog page; empty texts leave their element out.
struct Page {
  std::string mainInstruction;
  std::string content;
  std::string footer;
  std::string verification;
  // The details area under the content, closed when the page shows: its text
  // and the captions of the control that opens and closes it. No area
  // without a text.
  std::string expandedInformation;
  std::string expandedControlText;   // while open
  std::string collapsedControlText;  // while closed
  std::vector<Btn> buttons;
  std::uint32_t common = 0;  // TDCBF_* flags
  bool showProgress = false;
  bool showMarquee = false;
  bool useTimer = false;
  bool checked = false;
  int defaultButton = 0;
};

// Custom button ids.
inline constexpr int btnAction = 101;
inline constexpr int btnLang = 102;
inline constexpr int btnRetry = 103;
inline constexpr int btnDone = 104;
inline constexpr int btnClose = 105;

// Windows' own values, under names that windows.h macros cannot clash with.
inline constexpr int kIdCancel = 2;                     // the common Cancel button, Esc, Alt+F4, the close box
inline constexpr int kIdClose = 8;                      // the common Close button
inline constexpr std::uint32_t kCommonCancel = 0x0008;  // TDCBF_CANCEL_BUTTON
inline constexpr std::uint32_t kCommonClose = 0x0020;   // TDCBF_CLOSE_BUTTON
inline constexpr std::uint32_t kTdnCreated = 0;
inline constexpr std::uint32_t kTdnNavigated = 1;
inline constexpr std::uint32_t kTdnButtonClicked = 2;
inline constexpr std::uint32_t kTdnTimer = 4;
inline constexpr int kTdeContent = 0;
inline constexpr long kSOk = 0;     // default processing; a click closes the dialog
inline constexpr long kSFalse = 1;  // a click keeps the dialog open

// The open dialog's window, as the notifications carry it.
using Window = void*;

// An event handler: (window, notification code, wParam, lParam) -> result.
using Handler = long (*)(Window, std::uint32_t, std::uintptr_t, std::intptr_t);
// The handler in force, or none; the callback forwards every notification to it.
extern Handler handler;

struct ShowResult {
  int button = 0;         // the id that closed the dialog; 0 when the dialog failed
  bool verified = false;  // the verification box was ticked when it closed
};

// The binding's operations.
struct DialogOps {
  void (*initUI)();
  ShowResult (*show)(const std::string& title, const Page& page);
  void (*navigate)(Window, const std::string& title, const Page& page);
  void (*setText)(Window, int element, const std::string& text);
  void (*setProgress)(Window, std::int64_t position);
  void (*marquee)(Window);
  void (*enableButton)(Window, int id, bool enabled);
  std::string (*pickLang)(Window);  // a language code, or "" when dismissed
  void (*openURL)(const std::string& url);
  // From any thread: the open dialog's next timer notification comes at
  // once instead of at its next tick. A background task calls it as it
  // ends, so that the page it leads to follows without a wait. Optional.
  void (*wake)();
};

// The platform layer's own operations.
const DialogOps& platformDialog();

// The operations in force: the platform's, unless a test swapped them.
void initUI();
ShowResult show(const std::string& title, const Page& page);
void navigate(Window window, const std::string& title, const Page& page);
void setText(Window window, int element, const std::string& text);
void setProgress(Window window, std::int64_t position);
void marquee(Window window);
void enableButton(Window window, int id, bool enabled);
std::string pickLang(Window window);  // and logs the language chosen
void openURL(const std::string& url);
void wake();

// The background tasks, of which at most one runs at a time.
enum class Task { Check, Install };
// Starts `run` as the background task `task`; it is never waited for. Tests
// replace the starter to run tasks their own way.
using TaskStarter = void (*)(Task task, std::function<void()> run);
extern TaskStarter startTask;

// Installs `ops` (and optionally a task starter) for one test, restoring the
// previous ones when it goes.
class ScopedDialog {
 public:
  explicit ScopedDialog(const DialogOps& ops, TaskStarter starter = nullptr);
  ~ScopedDialog();
  ScopedDialog(const ScopedDialog&) = delete;
  ScopedDialog& operator=(const ScopedDialog&) = delete;

 private:
  const DialogOps* previous_;
  TaskStarter previousStarter_;
};

}  // namespace tarvik
