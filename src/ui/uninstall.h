#pragma once
// The uninstall flow: confirm, wait for Premiere Pro to close, remove the
// registration and the installed files, and leave the folder itself to a
// command that deletes it after this process has ended. Runs on the
// user-interface thread alone, one modal dialog per page.

#include <cstdint>

#include "dialog.h"
#include "texts.h"

namespace tarvik {

// The whole flow; returns when it is over. The one failure it reports is an
// install folder that cannot be found: the install error page, and nothing
// is changed.
void uninstallUI();

// The confirmation page's handler: the language button rebuilds the page;
// every other notification gets default processing.
long uninstallerEvent(Window window, std::uint32_t notification, std::uintptr_t wParam, std::intptr_t lParam);

// The confirmation page in the language of `t`.
Page unPage(const Texts& t);

}  // namespace tarvik
