#include "events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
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

std::atomic<std::chrono::milliseconds::rep> slowCheckMs{10'000};
std::atomic<std::chrono::milliseconds::rep> quietLineMs{5'000};

// The download's bytes as the timer saw them, oldest first, over the last
// kSpeedWindowMs: the speed is what arrived across them. UI thread only;
// emptied when an install attempt starts.
struct Sample {
  std::int64_t at, arrived;
};
std::deque<Sample> samples;

std::int64_t speedOf(std::int64_t now, std::int64_t arrived) {
  samples.push_back({now, arrived});
  while (samples.size() > 2 && now - samples[1].at >= kSpeedWindowMs) samples.pop_front();
  const Sample& first = samples.front();
  if (now - first.at < kSpeedAfterMs || arrived <= first.arrived) return -1;
  return (arrived - first.arrived) * 1000 / (now - first.at);
}

// "3:05", "1:02:05": a span of seconds in a form every language reads.
std::string clockText(std::int64_t seconds) {
  auto two = [](std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, sec = seconds % 60;
  return h > 0 ? std::to_string(h) + ":" + two(m) + ":" + two(sec) : std::to_string(m) + ":" + two(sec);
}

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

// After a while on the checking page, its second line says how long the
// server has kept the program waiting.
// A source that does not answer while the next one is asked is named instead.
void showCheckWait(Window window, const std::string& notAnswering) {
  if (session.checkStarted == 0) return;  // no check was started here
  const std::int64_t waited = statusClock() - session.checkStarted;
  if (waited < slowCheckAfter().count() && notAnswering.empty()) return;
  const std::string text = notAnswering.empty() ? fill(L().CheckingSlow, std::to_string(waited / 1000))
                                                : fill(L().TryingOther, notAnswering);
  if (text == session.checkText) return;
  setText(window, kTdeContent, text);
  session.checkText = text;
}

void onTimer(Window window) {
  Phase phase;
  std::string label;
  std::int64_t received = 0, total = 0;
  Status seen;
  {
    Status& status = session.status;
    std::lock_guard lock(status.mutex);
    phase = status.phase;
    label = status.label;
    received = status.received;
    total = status.total;
    seen.received = received;
    seen.total = total;
    seen.later = status.later;
    seen.arrived = status.arrived;
    seen.quietSince = status.quietSince;
    seen.resumeAt = status.resumeAt;
    seen.notAnswering = status.notAnswering;
  }
  if (session.curPage == PageName::Check) {
    if (phase == Phase::Ready) {
      goPage(window, PageName::Welcome);
    } else if (phase == Phase::Error) {
      goPage(window, PageName::Error);
    } else if (phase == Phase::Check) {
      showCheckWait(window, seen.notAnswering);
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
    const std::int64_t now = statusClock();
    if (const std::string more = downloadLine(t, lang, seen, now, speedOf(now, seen.arrived)); !more.empty()) {
      text += "\n" + more;
    }
    if (text != session.lastText) {
      setText(window, kTdeContent, text);
      session.lastText = text;
    }
  }
}

}  // namespace

std::chrono::milliseconds slowCheckAfter() { return std::chrono::milliseconds(slowCheckMs.load()); }
void setSlowCheckAfter(std::chrono::milliseconds after) { slowCheckMs.store(after.count()); }
std::chrono::milliseconds quietLineAfter() { return std::chrono::milliseconds(quietLineMs.load()); }
void setQuietLineAfter(std::chrono::milliseconds after) { quietLineMs.store(after.count()); }

std::string downloadLine(const Texts& t, const std::string& lang, const Status& status, std::int64_t now,
                         std::int64_t bytesPerSecond) {
  if (!status.notAnswering.empty()) return fill(t.TryingOther, status.notAnswering);
  if (status.resumeAt > now) return fill(t.Retrying, std::to_string((status.resumeAt - now + 999) / 1000));
  if (status.quietSince > 0 && now - status.quietSince >= quietLineAfter().count()) {
    return fill(t.Stalled, std::to_string((now - status.quietSince) / 1000));
  }
  if (bytesPerSecond <= 0) return "";
  // One decimal of a megabyte would read 0.0 on a slow link.
  constexpr std::int64_t kTenth = 104858;
  const std::string speed = bytesPerSecond < kTenth ? "< " + mb(kTenth, lang) : mb(bytesPerSecond, lang);
  const std::int64_t left = std::max<std::int64_t>(status.total - status.received, 0) + status.later;
  return fill(t.Speed, speed) + ", " + fill(t.TimeLeft, clockText((left + bytesPerSecond - 1) / bytesPerSecond));
}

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
      .sources = &session.sources,
  };
}

void startCheck() {
  session.checkStarted = statusClock();
  session.checkText.clear();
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
    status.later = 0;
    status.arrived = 0;
    status.quietSince = 0;
    status.resumeAt = 0;
  }
  samples.clear();
  goPage(window, PageName::Progress);
  startTask(Task::Install, [job = std::move(*job)] {
    doInstall(job, session.status);
    wake();
  });
}

}  // namespace tarvik
