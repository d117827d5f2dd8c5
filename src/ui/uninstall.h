#pragma once
// The uninstall flow: confirm, wait for Premiere Pro to close, remove the
// registration and the installed files, and leave the folder itself to a
// command that deletes it after this process has ended. Runs on the
// user-interface thread alone, one modal dialog per page.

#include <cstdint>
#include <string>

#include "dialog.h"
#include "texts.h"

namespace tarvik {

// The whole flow; returns when it is over. The one failure it reports is an
// install folder that cannot be found: the install error page, and nothing
// is changed.
void uninstallUI();

// What the flow removes once it may: the uninstall key, and every entry of
// `folder` but the program files at its top (the running uninstaller copy
// among them), links as themselves. The folder itself stays, for
// removeFolderLater. Reports nothing; what cannot be removed stays.
void removeInstallation(const std::string& folder);

// The confirmation page's handler: the language button rebuilds the page;
// every other notification gets default processing.
long uninstallerEvent(Window window, std::uint32_t notification, std::uintptr_t wParam, std::intptr_t lParam);

// The confirmation page in the language of `t`.
Page unPage(const Texts& t);

}  // namespace tarvik
