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

// How the process's token came about, as its groups say.
enum class LogonKind {
  Other,    // an interactive logon, a "run as", a scheduled task, or a system without such tokens
  Service,  // a service's logon: the token holds the SERVICE group (S-1-5-6)
};

// Who runs this process and in which logon session, as the system says.
struct ProcessAccount {
  std::string sid;   // the token user's SID as text ("S-1-5-18"); "" where the system has no SIDs
  std::string name;  // that user as "DOMAIN\user" (the user's login name natively), for messages
  // The process's session (0 is where services run); none where the system
  // has no such sessions.
  std::optional<std::uint32_t> session;
  // The session's interactive user as "DOMAIN\user", for messages; "" when
  // unknown.
  std::string sessionUser;
  // That user's SID, the one to compare with `sid`: the user of the
  // session's shell, or else of the name Windows gives the session's user;
  // "" when neither can be learned (no shell, no one logged on, a name that
  // does not resolve).
  std::string sessionUserSid;
  LogonKind kind = LogonKind::Other;
  // The token is the elevated half of a split (UAC) token: the user's own
  // programs, a browser among them, run without it.
  bool elevated = false;
};

// The account of this process: on Windows from its access token, its
// session (WTSQuerySessionInformation) and the token of the session's shell
// (the user of its desktop window's process); natively the process's user,
// with no session. An error names the query and the system's reason; the
// session's user alone may stay unknown without an error.
Result<ProcessAccount> processAccount();

}  // namespace tarvik
