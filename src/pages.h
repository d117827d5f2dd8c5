#pragma once
// The installer's pages, built fresh from the current language's texts, the
// known versions and components, and (for the error page) the status.
// Everything here runs on the user-interface thread.

#include <cstdint>
#include <string>

#include "dialog.h"

namespace tarvik {

// The installer window title: `Title`, or `Title` " — " `TestChannel` on the "test" channel.
std::string title();

// The language button's caption: `Lang`, a space and a small down triangle.
std::string langCaption();

// Bytes to download: the core's size, plus ffmpeg's when needFFmpeg().
std::int64_t downloadSize();

Page pCheck();
Page pWelcome();  // new install, update or same version, by `installed`, `latest` and `force`
Page pClosePremiere();
Page pProgress();
Page pError();  // content and Retry by errKind
Page pDone();

// Records `name` in curPage, then navigates the open dialog to that page
// (an unknown name navigates to an empty page).
void goPage(Window window, const std::string& name);

}  // namespace tarvik
