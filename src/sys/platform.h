#pragma once
// The small platform seam of the core: environment, user-interface language,
// the system's version.
// platform_win32.cpp and platform_posix.cpp implement it.

#include <optional>
#include <string>

namespace tarvik {

// The environment variable as UTF-8; no value when it is unset.
std::optional<std::string> envVar(const char* name);
// The environment variable that holds the user's home folder: "USERPROFILE"
// on Windows, "HOME" elsewhere.
const char* homeVariable();
// The user-interface language as a Windows LANGID (GetUserDefaultUILanguage on
// Windows; derived from LC_ALL / LC_MESSAGES / LANG elsewhere).
unsigned uiLanguage();
// The path separator of the platform's folders: '\\' on Windows, '/' elsewhere.
char pathSeparator();
// The operating system and its version, in words for the log: "Windows
// 10.0.19045" (RtlGetVersion, which no compatibility shim changes; under Wine
// with Wine's version after it), "Linux 6.1.0-18-amd64 x86_64" (uname);
// "unknown" when the system does not say.
std::string systemVersion();

}  // namespace tarvik
