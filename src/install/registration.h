#pragma once
// The installer's dealings with Windows outside its own files: the process
// list and the registry, through the seams of the system layer (process.h,
// registry.h).

#include <string>

#include "result.h"

namespace tarvik {

inline constexpr const char* kUninstallKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tarvikEdit)";
inline constexpr const char* kUninstallerName = "Удалить Tarvik Edit.exe";
inline constexpr const char* kPremiereImage = "Adobe Premiere Pro.exe";

// True while a process of the image kPremiereImage runs. A process list that
// cannot be read counts as Premiere Pro running (and goes to the log): files
// it may hold are never replaced under it.
bool premiereRunning();

// Sets PlayerDebugMode to "1" under HKCU\Software\Adobe\CSXS.9 to CSXS.14,
// in that order. Without it the panel does not load: the first key or value
// that cannot be written is the error, with the system's reason.
Result<void> debugMode();

// Writes the values of the Uninstall key for the uninstaller copy
// kUninstallerName in `folder` (the install puts it there with its files):
// the eight of every entry (`webPage` as its "about" link), then the copy as
// its icon, the size in KiB of the files below the folder (an update under
// way, kUpdateFolder, left out) as "EstimatedSize" and the copy with
// "/uninstall /silent" as the command that removes the plug-in without
// questions. The first value that cannot be written is the error.
Result<void> registerUninstall(const std::string& folder, const std::string& version, const std::string& webPage);

// Deletes the Uninstall key; one that is not there is no error.
Result<void> unregisterUninstall();

}  // namespace tarvik
