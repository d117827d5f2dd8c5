#pragma once
// The installer's dialog event handler: marquee, buttons, language, Retry,
// Cancel, and the timer that follows the session's status from page to
// page. Runs on the user-interface thread inside the dialog's callback.

#include <chrono>
#include <cstdint>
#include <string>

#include "dialog.h"
#include "result.h"
#include "session.h"
#include "texts.h"
#include "worker.h"

namespace tarvik {

// How long the checking page waits before it says that the server is slow,
// 10 s; and how long no byte of a download arrives before the progress page
// says so, 5 s. Tests shorten them.
std::chrono::milliseconds slowCheckAfter();
void setSlowCheckAfter(std::chrono::milliseconds after);
std::chrono::milliseconds quietLineAfter();
void setQuietLineAfter(std::chrono::milliseconds after);
// The progress page shows the speed once this much of the download's time
// has been watched, averaged over at most kSpeedWindow.
inline constexpr std::int64_t kSpeedAfterMs = 3000;
inline constexpr std::int64_t kSpeedWindowMs = 10000;

// The progress page's third line while downloading, from the status copied at
// `now` (statusClock()) and the speed in bytes per second (-1 while unknown):
// the host of a source that does not answer while the next one is asked,
// else the countdown to a resumption, else how long no byte has come (after
// quietLineAfter), else the speed and the time the whole release still takes;
// "" for none.
std::string downloadLine(const Texts& t, const std::string& lang, const Status& status, std::int64_t now,
                         std::int64_t bytesPerSecond);

// The installer's handler; kSFalse keeps the dialog open after a click.
long installerEvent(Window window, std::uint32_t notification, std::uintptr_t wParam, std::intptr_t lParam);

// What the install worker needs of the session, copied on the user-interface
// thread, so that the worker reads nothing else while the user may go on
// clicking: the verified release, `force`, the install and work folders, the
// channel, the web page and the texts of the current language. An error when
// the install or work folder cannot be found.
Result<InstallJob> installJob();

// Starts the release check of the built-in settings into the session.
void startCheck();

// One install attempt: the error page of kind Install when the install or work
// folder cannot be found (nothing is written); else the close-Premiere page
// while Premiere Pro runs; else a fresh "download" status, the progress page
// and a new install worker, which gets the session's release, the install and
// work folders and the texts of the current language.
void startInstall(Window window);

}  // namespace tarvik
