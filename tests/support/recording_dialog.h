#pragma once
// A recording stand-in for the dialog binding. While one is alive it is the
// binding in force: every call is appended to `calls` in order, `show` and
// `pickLang` answer from scripts the test sets, and started tasks are
// recorded instead of run.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dialog.h"

namespace tarvik::test {

struct DialogCall {
  std::string op;     // "show", "navigate", "setText", "setProgress", "marquee", "enableButton", "pickLang", "openURL"
  std::string title;  // show, navigate
  Page page;          // show, navigate
  std::string text;   // setText: the text; pickLang: the answer; openURL: the URL
  std::int64_t value = 0;  // setText: element; setProgress: position; enableButton: id
  bool flag = false;       // enableButton: enabled
};

class RecordingDialog {
 public:
  RecordingDialog();
  ~RecordingDialog();
  RecordingDialog(const RecordingDialog&) = delete;
  RecordingDialog& operator=(const RecordingDialog&) = delete;

  std::vector<DialogCall> calls;
  std::vector<Task> tasks;                  // started, never run by the recorder
  std::vector<std::function<void()>> runs;  // what each of them would run
  std::deque<std::string> langAnswers;      // pickLang answers in turn; "" when none is left
  // Answers `show`; by default the dialog closes at once with button 0.
  std::function<ShowResult(const std::string& title, const Page& page)> onShow;

  // The calls of one kind, e.g. "navigate".
  std::vector<DialogCall> only(const std::string& op) const;
  // "op" for each call, e.g. {"navigate", "marquee"}.
  std::vector<std::string> ops() const;

  // The window the handlers see.
  static Window window() { return reinterpret_cast<Window>(0x1234); }

 private:
  ScopedDialog scope_;
};

}  // namespace tarvik::test
