#pragma once
// The Windows binding's one call into the shell, as a seam: a test puts a
// recording function in place of ShellExecuteExW to see how a page is opened
// (the shell's own call returns before a browser shows anything).

#include <windows.h>
#include <shellapi.h>

namespace tarvik {

// What the binding's openURL calls; null (the default) for shell32's own
// ShellExecuteExW. Called on the user-interface thread.
extern decltype(&ShellExecuteExW) shellExecuteOverride;

}  // namespace tarvik
