/*
 * Replaces the dialog binding with entries that log what they are asked to do. The entries capture
 * nothing and reach the recorder through one shared pointer, set by the constructor and cleared by
 * the destructor. A test scripts the answers first, runs the code under test, then reads the log,
 * whole or through the filters at the end. Started tasks are kept with their closures, so the test
 * decides whether and when to run them.
 */
#include "recording_dialog.h"

#include <stdexcept>

namespace tarvik::test {

namespace {

// Room for one recorder: a second would take over the pointer, and its end would clear it.
RecordingDialog* active = nullptr;

RecordingDialog& self() {
  if (!active) throw std::logic_error("no RecordingDialog is alive");
  return *active;
}

// clang-format off
const DialogOps kOps = {
    .initUI = [] {},
    .show =
        [](const std::string& title, const Page& page) {
          auto& d = self();
          // Logged before onShow runs, so calls made from inside onShow come after their "show".
          d.calls.push_back({.op = "show", .title = title, .page = page});
          return d.onShow ? d.onShow(title, page) : ShowResult{};
        },
    .navigate =
        [](Window, const std::string& title, const Page& page) {
          self().calls.push_back({.op = "navigate", .title = title, .page = page});
        },
    .setText =
        [](Window, int element, const std::string& text) {
          self().calls.push_back({.op = "setText", .text = text, .value = element});
        },
    .setProgress = [](Window, std::int64_t position) { self().calls.push_back({.op = "setProgress", .value = position}); },
    .marquee = [](Window) { self().calls.push_back({.op = "marquee"}); },
    .enableButton =
        [](Window, int id, bool enabled) {
          self().calls.push_back({.op = "enableButton", .value = id, .flag = enabled});
        },
    .pickLang =
        [](Window) {
          auto& d = self();
          std::string answer;
          if (!d.langAnswers.empty()) {
            answer = d.langAnswers.front();
            d.langAnswers.pop_front();
          }
          // The answer is logged as given: with langAnswers {"de"}, the first call logs "de" and
          // the next "".
          d.calls.push_back({.op = "pickLang", .text = answer});
          return answer;
        },
    .openURL = [](const std::string& url) { self().calls.push_back({.op = "openURL", .text = url}); },
};
// clang-format on

void recordTask(Task task, std::function<void()> run) {
  // Both lists grow together, so runs[i] belongs to tasks[i].
  self().tasks.push_back(task);
  self().runs.push_back(std::move(run));
}

}  // namespace

RecordingDialog::RecordingDialog() : scope_(kOps, recordTask) { active = this; }

RecordingDialog::~RecordingDialog() { active = nullptr; }

std::vector<DialogCall> RecordingDialog::only(const std::string& op) const {
  std::vector<DialogCall> out;
  for (const auto& c : calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RecordingDialog::ops() const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.op);
  return out;
}

}  // namespace tarvik::test
