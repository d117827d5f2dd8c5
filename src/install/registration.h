#pragma once
// The installer's dealings with Windows outside its own files, all through
// console tools: tasklist for the process list, reg for the registry.

#include <string>

namespace tarvik {

inline constexpr const char* kUninstallKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tarvikEdit)";
inline constexpr const char* kUninstallerName = "Удалить Tarvik Edit.exe";

// True while a process of the image "Adobe Premiere Pro.exe" runs. Never fails.
bool premiereRunning();

// Sets PlayerDebugMode to "1" under HKCU\Software\Adobe\CSXS.9 to CSXS.14.
// Reports nothing.
void debugMode();

// Writes the values of the Uninstall key for the uninstaller copy
// kUninstallerName in `folder` (the install puts it there with its files):
// the eight of every entry (`webPage` as its "about" link), then the copy as
// its icon, the folder's size in KiB as "EstimatedSize" and the copy with
// "/uninstall /silent" as the command that removes the plug-in without
// questions. Reports nothing.
void registerUninstall(const std::string& folder, const std::string& version, const std::string& webPage);

}  // namespace tarvik
