#pragma once
// The uninstall flow: confirm, wait for Premiere Pro to close, remove the
// registration and the install folder (removal.h), show that it is done;
// then this program's own file, when it had to be moved out of the folder,
// is deleted once this process has ended. Runs on the user-interface thread
// alone, one modal dialog per page.

#include <cstdint>
#include <string>

#include "dialog.h"
#include "texts.h"

namespace tarvik {

// The whole flow; returns when it is over. Failures show the install error
// page, whose Retry tries again: an install folder that cannot be found
// (nothing is changed), and one that could not be removed (its detail names
// what stayed and why; the done page shows only once the folder is gone).
void uninstallUI();

// The confirmation page's handler: the language button rebuilds the page;
// every other notification gets default processing.
long uninstallerEvent(Window window, std::uint32_t notification, std::uintptr_t wParam, std::intptr_t lParam);

// The confirmation page in the language of `t`.
Page unPage(const Texts& t);

}  // namespace tarvik
