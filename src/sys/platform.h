#pragma once
// The small platform seam of the core: environment, user-interface language,
// the system's version, the account that runs the process.
// platform_win32.cpp and platform_posix.cpp implement it.

#include <cstdint>
#include <optional>
#include <string>

#include "result.h"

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

// Who runs this process and in which logon session, as the system says.
struct ProcessAccount {
  std::string sid;   // the token user's SID as text ("S-1-5-18"); "" where the system has no SIDs
  std::string name;  // that user as "DOMAIN\user" (the user's login name natively)
  // The process's session (0 is where services run); none where the system
  // has no such sessions.
  std::optional<std::uint32_t> session;
  // "DOMAIN\user" logged on to that session; "" when no one is.
  std::string sessionUser;
};

// The account of this process: on Windows from its access token and its
// session (WTSQuerySessionInformation); natively the process's user, with no
// session. An error names the query and the system's reason.
Result<ProcessAccount> processAccount();

}  // namespace tarvik
