#pragma once
// The installer's pages, built fresh from a language's texts and the values
// they show. Everything here runs on the user-interface thread.

#include <cstdint>
#include <string>

#include "dialog.h"
#include "manifest.h"
#include "session.h"
#include "texts.h"

namespace tarvik {

// The installer window title: `Title`, or `Title` " — " `TestChannel` on the "test" channel.
std::string title(const Texts& t, const std::string& channel);

// The language button's caption: `Lang`, a space and a small down triangle.
std::string langCaption(const Texts& t);

// Bytes to download: the core's size, plus ffmpeg's when needFFmpeg() for
// the install folder `root`.
std::int64_t downloadSize(const Comps& comps, bool force, const std::string& root);

// What the welcome page shows besides its texts.
struct WelcomeFacts {
  std::string installed;  // "" when none
  std::string latest;
  bool force = false;
  std::string size;  // the download size as mb() writes it
};

Page pCheck(const Texts& t);
Page pWelcome(const Texts& t, const WelcomeFacts& facts);  // new install, update or same version
Page pClosePremiere(const Texts& t);
Page pProgress(const Texts& t);
// The error page: content and Retry by kind; the details area holds `detail`
// and, on a line of its own, the log file `logFile` ("" for none of either).
Page pError(const Texts& t, ErrKind kind, const std::string& detail, const std::string& logFile);
Page pDone(const Texts& t);

// Records `name` in session.curPage, then navigates the open dialog to that
// page, built from the session in its language (PageName::None navigates
// to an empty page).
void goPage(Window window, PageName name);

}  // namespace tarvik
