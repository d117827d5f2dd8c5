/*
 * Drives the installer's dialog: clicks start work or change the page, and timer ticks move the
 * dialog on as the task's phase changes. Dialog and task meet in status, under its mutex. A click
 * sets the phase, shows the page and then starts the task; onTimer later picks the next page from
 * the phase.
 */
#include "events.h"

#include <mutex>
#include <string>

#include "install.h"
#include "pages.h"
#include "registration.h"
#include "release.h"
#include "status.h"
#include "texts.h"

namespace tarvik {

namespace {

// The result decides whether the dialog closes: kSFalse keeps it open, kSOk lets the button close
// it.
long onClick(Window window, int id) {
  switch (id) {
    case kIdCancel: {
      std::lock_guard lock(status.mutex);
      // While files are being written, the run must not be cut short.
      if (status.phase == kPhaseInstall) return kSFalse;
      status.cancel = true;
      return kSOk;
    }
    case btnAction:
      if (installed == latest) force = true;
      startInstall(window);
      return kSFalse;
    case btnLang: {
      std::string code = pickLang(window);
      // An empty code or the current language changes nothing; otherwise the same page is built
      // again with the new texts.
      if (!code.empty() && code != lang) {
        lang = code;
        goPage(window, curPage);
      }
      return kSFalse;
    }
    case btnRetry:
      // A known release needs no second check, so only the install is repeated; with latest empty
      // the check itself must run again.
      if (curPage == "premiere" || !latest.empty()) {
        startInstall(window);
      } else {
        {
          // Set before the page changes: a tick on the check page that still found the error phase
          // would go straight back to the error page.
          std::lock_guard lock(status.mutex);
          status.phase = kPhaseCheck;
        }
        goPage(window, "check");
        startTask(fetchRelease);
      }
      return kSFalse;
    default:
      return kSOk;
  }
}

void onTimer(Window window) {
  std::string phase, label;
  std::int64_t received = 0, total = 0;
  {
    // Copied in one go, so that phase, label and counts belong together and the lock is not held
    // while the dialog is updated.
    std::lock_guard lock(status.mutex);
    phase = status.phase;
    label = status.label;
    received = status.received;
    total = status.total;
  }
  if (curPage == "check") {
    if (phase == kPhaseReady) {
      goPage(window, "welcome");
    } else if (phase == kPhaseError) {
      goPage(window, "error");
    }
    return;
  }
  if (curPage != "progress") return;
  if (phase == kPhaseDone) {
    goPage(window, "done");
  } else if (phase == kPhaseError) {
    goPage(window, "error");
  } else if (phase == kPhaseInstall) {
    enableButton(window, kIdCancel, false);
    setProgress(window, 100);
    if (lastText != L().Installing) {
      setText(window, kTdeContent, L().Installing);
      lastText = L().Installing;
    }
  } else if (phase == kPhaseDownload && !label.empty()) {
    // A total of 0, as before the size is known, shows 0 instead of dividing by zero; 30 of 120
    // bytes gives 25.
    setProgress(window, total > 0 ? received * 100 / total : 0);
    const Texts& t = L();
    std::string text = fill(t.Downloading, label) + "\n" + mb(received) + " " + t.Of + " " + mb(total) + " " + t.MB;
    if (text != lastText) {
      setText(window, kTdeContent, text);
      lastText = text;
    }
  }
}

}  // namespace

long installerEvent(Window window, std::uint32_t notification, std::uintptr_t wParam, std::intptr_t) {
  switch (notification) {
    case kTdnCreated:
    case kTdnNavigated:
      if (curPage == "check") marquee(window);
      return kSOk;
    case kTdnButtonClicked:
      return onClick(window, static_cast<int>(wParam));
    case kTdnTimer:
      onTimer(window);
      return kSOk;
    default:
      return kSOk;
  }
}

void startInstall(Window window) {
  if (premiereRunning()) {
    goPage(window, "premiere");
    return;
  }
  {
    std::lock_guard lock(status.mutex);
    status.phase = kPhaseDownload;
    status.cancel = false;
    status.received = 0;
    status.total = 0;
    status.label.clear();
  }
  goPage(window, "progress");
  startTask(doInstall);
}

}  // namespace tarvik
