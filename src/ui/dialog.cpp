/*
 * Forwards each dialog call to the operations in force, looked up anew every time, so that a swap
 * by ScopedDialog takes effect with the next call. The task starter is swapped alongside, but
 * callers reach it directly through its pointer.
 */
#include "dialog.h"

#include <thread>
#include <utility>

#include "log.h"

namespace tarvik {

namespace {

const DialogOps* current = nullptr;

const DialogOps& ops() { return current ? *current : platformDialog(); }

void startThread(Task, std::function<void()> run) {
  // Never joined: a task still running when the dialog closes ends with the process.
  std::thread(std::move(run)).detach();
}

}  // namespace

Handler handler = nullptr;
TaskStarter startTask = startThread;

void initUI() { ops().initUI(); }
ShowResult show(const std::string& title, const Page& page) { return ops().show(title, page); }
void navigate(Window window, const std::string& title, const Page& page) { ops().navigate(window, title, page); }
void setText(Window window, int element, const std::string& text) { ops().setText(window, element, text); }
void setProgress(Window window, std::int64_t position) { ops().setProgress(window, position); }
void marquee(Window window) { ops().marquee(window); }
void enableButton(Window window, int id, bool enabled) { ops().enableButton(window, id, enabled); }
std::string pickLang(Window window) {
  std::string code = ops().pickLang(window);
  if (!code.empty()) logLine("language: " + code + " chosen");
  return code;
}
void openURL(const std::string& url) { ops().openURL(url); }
void wake() {
  // The entry may be null, since a table need not supply it.
  if (auto fn = ops().wake) fn();
}

ScopedDialog::ScopedDialog(const DialogOps& replacement, TaskStarter starter)
    : previous_(current), previousStarter_(startTask) {
  // Only the address is kept, so `replacement` must outlive this object. Nested scopes must end in
  // reverse order, because each puts back what it found.
  current = &replacement;
  if (starter) startTask = starter;
}

ScopedDialog::~ScopedDialog() {
  current = previous_;
  startTask = previousStarter_;
}

}  // namespace tarvik
