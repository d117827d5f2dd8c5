#include "events.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "check.h"
#include "locations.h"
#include "pages.h"
#include "process.h"
#include "registration.h"
#include "session.h"
#include "settings.h"
#include "texts.h"
#include "worker.h"

namespace tarvik {

namespace {

// The bar's position: received × 100 ÷ total, truncated, 0 without a total.
// Worked out in 128 bits (gcc's and clang's, on the 64-bit targets we build),
// so no pair of counts overflows it; a position beyond 64 bits (a total of a
// few bytes against exabytes) saturates.
std::int64_t percent(std::int64_t received, std::int64_t total) {
  __extension__ using Wide = __int128;
  if (total <= 0) return 0;
  using Limits = std::numeric_limits<std::int64_t>;
  const Wide position = static_cast<Wide>(received) * 100 / total;
  return static_cast<std::int64_t>(std::clamp<Wide>(position, Limits::min(), Limits::max()));
}

long onClick(Window window, int id) {
  switch (id) {
    case kIdCancel: {
      Status& status = session.status;
      std::lock_guard lock(status.mutex);
      // While files are being written, the run must not be cut short.
      if (status.phase == Phase::Install) return kSFalse;
      status.cancel = true;
      return kSOk;
    }
    case btnAction:
      if (session.installed == session.latest) session.force = true;
      startInstall(window);
      return kSFalse;
    case btnLang: {
      std::string code = pickLang(window);
      if (!code.empty() && code != session.lang) {
        session.lang = code;
        goPage(window, session.curPage);
      }
      return kSFalse;
    }
    case btnRetry:
      if (session.curPage == PageName::Premiere || !session.latest.empty()) {
        startInstall(window);
      } else {
        {
          std::lock_guard lock(session.status.mutex);
          session.status.phase = Phase::Check;
          // A failure that names no cause must not show the last one's.
          session.status.errDetail.clear();
        }
        goPage(window, PageName::Check);
        startCheck();
      }
      return kSFalse;
    default: return kSOk;
  }
}

void onTimer(Window window) {
  Phase phase;
  std::string label;
  std::int64_t received = 0, total = 0;
  {
    Status& status = session.status;
    std::lock_guard lock(status.mutex);
    phase = status.phase;
    label = status.label;
    received = status.received;
    total = status.total;
  }
  if (session.curPage == PageName::Check) {
    if (phase == Phase::Ready) {
      goPage(window, PageName::Welcome);
    } else if (phase == Phase::Error) {
      goPage(window, PageName::Error);
    }
    return;
  }
  if (session.curPage != PageName::Progress) return;
  const Texts& t = L();
  if (phase == Phase::Done) {
    goPage(window, PageName::Done);
  } else if (phase == Phase::Error) {
    goPage(window, PageName::Error);
  } else if (phase == Phase::Install) {
    enableButton(window, kIdCancel, false);
    setProgress(window, 100);
    if (session.lastText != t.Installing) {
      setText(window, kTdeContent, t.Installing);
      session.lastText = t.Installing;
    }
  } else if (phase == Phase::Download && !label.empty()) {
    setProgress(window, percent(received, total));
    const std::string& lang = session.lang;
    std::string text =
        fill(t.Downloading, label) + "\n" + mb(received, lang) + " " + t.Of + " " + mb(total, lang) + " " + t.MB;
    if (text != session.lastText) {
      setText(window, kTdeContent, text);
      session.lastText = text;
    }
  }
}

}  // namespace

Result<InstallJob> installJob() {
  auto folder = target();
  if (!folder) return Error{folder.error()};
  auto work = workDir();
  if (!work) return Error{work.error()};
  const Texts& t = L();
  return InstallJob{
      .comps = session.comps,
      .version = session.latest,
      .force = session.force,
      .folder = *folder,
      .workDir = *work,
      .channel = settings.channel,
      .webPage = settings.webPage,
      .coreLabel = t.Plugin,
      .ffmpegLabel = t.FFmpeg,
      .uninstaller = ownExecutablePath().value_or(""),
  };
}

void startCheck() {
  startTask(Task::Check, [] {
    fetchRelease(settings, session, {.acceptedRecord = acceptedManifestsPath().valueOr(""), .now = std::time(nullptr)});
    wake();
  });
}

long installerEvent(Window window, std::uint32_t notification, std::uintptr_t wParam, std::intptr_t) {
  switch (notification) {
    case kTdnCreated:
    case kTdnNavigated:
      if (session.curPage == PageName::Check) marquee(window);
      return kSOk;
    case kTdnButtonClicked: return onClick(window, static_cast<int>(wParam));
    case kTdnTimer: onTimer(window); return kSOk;
    default: return kSOk;
  }
}

void startInstall(Window window) {
  // Without its folders the install could only write to wherever the current
  // folder happens to be: it stops before anything, on the error page.
  auto job = installJob();
  if (!job) {
    fail(session.status, ErrKind::Install, Error{job.error()});
    goPage(window, PageName::Error);
    return;
  }
  if (premiereRunning()) {
    goPage(window, PageName::Premiere);
    return;
  }
  {
    Status& status = session.status;
    std::lock_guard lock(status.mutex);
    status.phase = Phase::Download;
    status.errDetail.clear();
    status.cancel = false;
    status.received = 0;
    status.total = 0;
    status.label.clear();
  }
  goPage(window, PageName::Progress);
  startTask(Task::Install, [job = std::move(*job)] {
    doInstall(job, session.status);
    wake();
  });
}

}  // namespace tarvik
