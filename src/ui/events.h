#pragma once
// The installer's dialog event handler: marquee, buttons, language, Retry,
// Cancel, and the timer that follows the session's status from page to
// page. Runs on the user-interface thread inside the dialog's callback.

#include <cstdint>

#include "dialog.h"
#include "result.h"
#include "worker.h"

namespace tarvik {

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
