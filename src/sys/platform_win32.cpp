// The Windows side of the platform seam.

#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <memory>

#include "log.h"
#include "platform.h"
#include "text.h"
#include "win32.h"

// Declared here for their types alone: both are bound at run time. ntdll
// exports RtlGetVersion on every Windows; wine_get_version only under Wine.
extern "C" LONG WINAPI RtlGetVersion(RTL_OSVERSIONINFOW* info);
extern "C" const char* CDECL wine_get_version();

namespace tarvik {

std::optional<std::string> envVar(const char* name) {
  auto wname = utf8ToUtf16(name);
  const auto* w = reinterpret_cast<const wchar_t*>(wname.c_str());
  DWORD n = GetEnvironmentVariableW(w, nullptr, 0);
  if (n == 0) return std::nullopt;  // unset (an empty value reports 1, the terminator)
  std::u16string value(n, u'\0');
  n = GetEnvironmentVariableW(w, reinterpret_cast<wchar_t*>(value.data()), n);
  value.resize(n);
  return utf16ToUtf8(value);
}

const char* homeVariable() { return "USERPROFILE"; }

namespace {

using win32::kernel32;
// Bound by name at first use, like every other user-interface function.
TARVIK_BOUND(kernel32, GetUserDefaultUILanguage)

HMODULE ntdll() { return GetModuleHandleW(L"ntdll.dll"); }  // loaded in every process
TARVIK_BOUND(ntdll, RtlGetVersion)
TARVIK_BOUND(ntdll, wine_get_version)

TARVIK_SYSTEM_LIBRARY(advapi32, L"advapi32.dll")
TARVIK_BOUND(advapi32, OpenProcessToken)
TARVIK_BOUND(advapi32, GetTokenInformation)
TARVIK_BOUND(advapi32, ConvertSidToStringSidW)
TARVIK_BOUND(advapi32, LookupAccountSidW)
TARVIK_BOUND(advapi32, LookupAccountNameW)
TARVIK_SYSTEM_LIBRARY(user32, L"user32.dll")
TARVIK_BOUND(user32, GetShellWindow)
TARVIK_BOUND(user32, GetWindowThreadProcessId)
TARVIK_SYSTEM_LIBRARY(wtsapi32, L"wtsapi32.dll")
TARVIK_BOUND(wtsapi32, WTSQuerySessionInformationW)
TARVIK_BOUND(wtsapi32, WTSFreeMemory)

// The error of `operation` that just failed, with the system's reason.
Error failed(const std::string& operation) { return Error{operation + ": " + win32::systemMessage(GetLastError())}; }

Error missing(const char* function) { return Error{std::string(function) + ": not found in the system's libraries"}; }

// Whether a test makes `function` fail (win32::accountCallHook); its code is
// then the thread's last error.
bool faulted(const char* function) {
  const DWORD code = win32::accountCallHook ? win32::accountCallHook(function) : 0;
  if (code) SetLastError(code);
  return code != 0;
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The token's information of class `kind`, in a buffer of the size it takes.
Result<std::unique_ptr<char[]>> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, const char* what) {
  auto get = boundGetTokenInformation();
  if (!get) return missing("GetTokenInformation");
  DWORD size = 0;
  get(token, kind, nullptr, 0, &size);
  if (size == 0) return failed(std::string("GetTokenInformation (") + what + ")");
  auto buffer = std::make_unique<char[]>(size);
  if (!get(token, kind, buffer.get(), size, &size)) return failed(std::string("GetTokenInformation (") + what + ")");
  return buffer;
}

Result<std::string> sidText(PSID sid) {
  auto convert = boundConvertSidToStringSidW();
  if (!convert) return missing("ConvertSidToStringSidW");
  LPWSTR text = nullptr;
  if (!convert(sid, &text)) return failed("ConvertSidToStringSidW");
  std::string result = win32::narrow(text);
  LocalFree(text);
  return result;
}

// "DOMAIN\user" of `sid`; the name of an account that is logged on comes
// from the system's own cache, without asking a domain controller.
Result<std::string> accountName(PSID sid) {
  auto lookup = boundLookupAccountSidW();
  if (!lookup) return missing("LookupAccountSidW");
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (faulted("LookupAccountSidW") || !lookup(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return failed("LookupAccountSidW");
  }
  return win32::narrow(domain) + "\\" + win32::narrow(name);
}

// One text of the session's information (WTSUserName, WTSDomainName).
Result<std::string> sessionText(DWORD session, WTS_INFO_CLASS kind, const char* what) {
  auto query = boundWTSQuerySessionInformationW();
  auto release = boundWTSFreeMemory();
  if (!query || !release) return missing("WTSQuerySessionInformationW");
  LPWSTR text = nullptr;
  DWORD bytes = 0;
  if (faulted("WTSQuerySessionInformationW") || !query(WTS_CURRENT_SERVER_HANDLE, session, kind, &text, &bytes)) {
    return failed("WTSQuerySessionInformationW (" + std::string(what) + " of session " + std::to_string(session) + ")");
  }
  std::string result = text ? win32::narrow(text) : std::string();
  release(text);
  return result;
}

// The user SID of the process `pid`'s token, as text; "" when the process
// or its token cannot be opened (another user's process, for one).
std::string processUserSid(DWORD pid) {
  auto open = boundOpenProcessToken();
  if (!open) return "";
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE raw = nullptr;
  if (!process || !open(process.get(), TOKEN_QUERY, &raw)) return "";
  const Handle token(raw);
  auto user = tokenInformation(raw, TokenUser, "user");
  if (!user) return "";
  return sidText(reinterpret_cast<TOKEN_USER*>(user->get())->User.Sid).valueOr("");
}

// The SID of the user of the session's shell (the process of the desktop's
// shell window), which is who logged on to it whatever their name is
// spelled; "" without a shell.
std::string shellUserSid(DWORD session) {
  auto shellWindow = boundGetShellWindow();
  auto windowProcess = boundGetWindowThreadProcessId();
  HWND shell = shellWindow ? shellWindow() : nullptr;
  DWORD pid = 0, shellSession = 0;
  if (!shell || !windowProcess || !windowProcess(shell, &pid) || pid == 0) return "";
  if (!ProcessIdToSessionId(pid, &shellSession) || shellSession != session) return "";
  return processUserSid(pid);
}

// The SID that the account name `name` ("DOMAIN\user") resolves to; "" when
// it does not.
std::string accountSid(const std::string& name) {
  auto lookup = boundLookupAccountNameW();
  if (!lookup || name.empty()) return "";
  const std::wstring wname = win32::wide(name);
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  lookup(nullptr, wname.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return "";
  auto sid = std::make_unique<char[]>(sidSize);
  std::wstring domain(domainSize + 1, L'\0');
  if (!lookup(nullptr, wname.c_str(), sid.get(), &sidSize, domain.data(), &domainSize, &use)) return "";
  return sidText(sid.get()).valueOr("");
}

// Whether the token holds the SERVICE group (S-1-5-6), which the system
// gives every service's logon whatever account it runs as.
Result<LogonKind> logonKind(HANDLE token) {
  auto groups = tokenInformation(token, TokenGroups, "groups");
  if (!groups) return Error{groups.error()};
  const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups->get());
  for (DWORD k = 0; k < list->GroupCount; ++k) {
    if (list->Groups[k].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) continue;
    auto text = sidText(list->Groups[k].Sid);
    if (!text) return Error{text.error()};
    if (*text == "S-1-5-6") return LogonKind::Service;
  }
  return LogonKind::Other;
}

}  // namespace

unsigned uiLanguage() {
  auto fn = boundGetUserDefaultUILanguage();
  return fn ? fn() : 0x0409;
}

char pathSeparator() { return '\\'; }

std::string systemVersion() {
  // GetVersionEx would report what the program's manifest declares it
  // supports; RtlGetVersion reports the system as it is.
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  auto getVersion = boundRtlGetVersion();
  if (!getVersion || getVersion(&info) != 0) return "unknown";
  std::string text = "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
                     "." + std::to_string(info.dwBuildNumber);
  if (info.szCSDVersion[0]) text += " " + win32::narrow(info.szCSDVersion);
  if (auto wine = boundwine_get_version()) text += ", Wine " + std::string(wine());
  return text;
}

Result<ProcessAccount> processAccount() {
  auto open = boundOpenProcessToken();
  if (!open) return missing("OpenProcessToken");
  HANDLE raw = nullptr;
  if (!open(GetCurrentProcess(), TOKEN_QUERY, &raw)) return failed("OpenProcessToken");
  const Handle token(raw);

  auto user = tokenInformation(raw, TokenUser, "user");
  if (!user) return Error{user.error()};
  PSID sid = reinterpret_cast<TOKEN_USER*>(user->get())->User.Sid;
  auto sidString = sidText(sid);
  if (!sidString) return Error{sidString.error()};
  // A name that cannot be learned (a broken domain trust, a domain
  // controller that does not answer) refuses no one: the account is its SID,
  // and the log says why.
  auto name = accountName(sid);
  if (!name)
    logLine("account: the name of " + *sidString + " is not known (" + name.error() + "); going on with the SID");

  auto sessionInfo = tokenInformation(raw, TokenSessionId, "session");
  if (!sessionInfo) return Error{sessionInfo.error()};
  const DWORD session = *reinterpret_cast<DWORD*>(sessionInfo->get());
  // Nor does a session whose user cannot be learned: its shell's token, if
  // any, still tells who is logged on to it.
  auto sessionUser = sessionText(session, WTSUserName, "user");
  auto sessionDomain = sessionUser ? sessionText(session, WTSDomainName, "domain") : Result<std::string>(std::string());
  if (!sessionUser || !sessionDomain) {
    logLine("account: the user of session " + std::to_string(session) + " is not known (" + sessionUser.error() +
            sessionDomain.error() + "); going on without it");
  }

  auto kind = logonKind(raw);
  if (!kind) return Error{kind.error()};
  auto elevation = tokenInformation(raw, TokenElevationType, "elevation type");
  if (!elevation) return Error{elevation.error()};

  ProcessAccount account{
      .sid = *sidString,
      .name = name ? *name : *sidString,
      .session = session,
      .sessionUser = "",
      .sessionUserSid = "",
      .kind = *kind,
      .elevated = *reinterpret_cast<TOKEN_ELEVATION_TYPE*>(elevation->get()) == TokenElevationTypeFull};
  // A session that no one is logged on to has an empty user.
  if (sessionUser && sessionDomain && !sessionUser->empty()) account.sessionUser = *sessionDomain + "\\" + *sessionUser;
  // The shell's token names the session's user exactly; the session's user
  // name is the fallback where no shell runs, and it may not resolve (a
  // long cloud account name that the session holds shortened).
  account.sessionUserSid = shellUserSid(session);
  if (account.sessionUserSid.empty()) account.sessionUserSid = accountSid(account.sessionUser);
  return account;
}

}  // namespace tarvik
