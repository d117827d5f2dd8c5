// `get` over WinHTTP, for the Windows build.
//
// Redirects are followed here, not by WinHTTP: its automatic policy counts
// differently across Windows versions and Wine, and we need exactly 10
// requests at most; a redirect from https to http is refused here, as the
// automatic policy would. gzip is decoded here too (http_common's GzipDecoder),
// since WinHTTP's own decompression is missing before Windows 8.1 and in
// Wine. The whole-request time limit is a deadline: every blocking WinHTTP
// call gets the time that remains as its timeout, and the read loop checks
// it before each read. Under the stall limit each blocking call gets that
// limit instead, so that a read that waits longer fails.
//
// The proxy: the environment's variables first; else the system's automatic
// proxy type where the system has it (Windows 8.1 and later), else the
// per-user settings, resolved here (proxy.h picks from them). A system proxy
// that cannot be reached gets one direct attempt in its place; a proxy's 407
// is answered once: with the credentials of HTTPS_PROXY / HTTP_PROXY, or,
// where no proxy variable gives any and the proxy offers Negotiate or NTLM
// (a domain proxy), with the logged-on user's own.

#include "http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "gzip.h"
#include "log.h"
#include "proxy.h"
#include "text.h"
#include "url.h"
#include "win32.h"

namespace tarvik {
namespace {

using win32::narrow;
using win32::wide;

using Clock = std::chrono::steady_clock;

// WinHTTP is bound at run time like every library beyond kernel32's kin, so
// that it comes from the system folder and never from the download folder.
TARVIK_SYSTEM_LIBRARY(winhttp, L"winhttp.dll")
TARVIK_BOUND(winhttp, WinHttpCloseHandle)
TARVIK_BOUND(winhttp, WinHttpConnect)
TARVIK_BOUND(winhttp, WinHttpCrackUrl)
TARVIK_BOUND(winhttp, WinHttpGetIEProxyConfigForCurrentUser)
TARVIK_BOUND(winhttp, WinHttpGetProxyForUrl)
TARVIK_BOUND(winhttp, WinHttpOpen)
TARVIK_BOUND(winhttp, WinHttpOpenRequest)
TARVIK_BOUND(winhttp, WinHttpQueryAuthSchemes)
TARVIK_BOUND(winhttp, WinHttpQueryDataAvailable)
TARVIK_BOUND(winhttp, WinHttpQueryHeaders)
TARVIK_BOUND(winhttp, WinHttpReadData)
TARVIK_BOUND(winhttp, WinHttpReceiveResponse)
TARVIK_BOUND(winhttp, WinHttpSendRequest)
TARVIK_BOUND(winhttp, WinHttpSetCredentials)
TARVIK_BOUND(winhttp, WinHttpSetOption)
TARVIK_BOUND(winhttp, WinHttpSetTimeouts)
TARVIK_BOUND(winhttp, WinHttpSetStatusCallback)

bool winhttpAvailable() {
  return boundWinHttpCloseHandle() && boundWinHttpConnect() && boundWinHttpCrackUrl() && boundWinHttpOpen() &&
         boundWinHttpOpenRequest() && boundWinHttpQueryDataAvailable() && boundWinHttpQueryHeaders() &&
         boundWinHttpReadData() && boundWinHttpReceiveResponse() && boundWinHttpSendRequest() &&
         boundWinHttpSetOption() && boundWinHttpSetTimeouts() && boundWinHttpGetIEProxyConfigForCurrentUser() &&
         boundWinHttpGetProxyForUrl() && boundWinHttpQueryAuthSchemes() && boundWinHttpSetCredentials();
}

struct HandleCloser {
  void operator()(void* h) const { boundWinHttpCloseHandle()(static_cast<HINTERNET>(h)); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Names for the WinHTTP errors that get can meet, for systems whose
// winhttp.dll carries no message table (Wine's does not).
const char* winhttpErrorName(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "internal error";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL scheme is not supported";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server response is invalid";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the server certificate is not trusted or the TLS handshake failed";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "the server certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "the server certificate is for another name";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "the server certificate's issuer is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "the server certificate's revocation could not be checked";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "the server certificate was revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "the server certificate is invalid";
    // Wine reports an untrusted certificate this way too.
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure connection failed (TLS handshake or server certificate)";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "header not found";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "the redirect failed";
    case ERROR_WINHTTP_AUTODETECTION_FAILED: return "no proxy configuration script was found on the network";
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT: return "the proxy configuration script cannot be downloaded";
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: return "the proxy configuration script failed";
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    default: return nullptr;
  }
}

// What a failed call's code says of how the request failed.
Cause causeOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return Cause::Refused;
    case ERROR_WINHTTP_CONNECTION_ERROR: return Cause::Reset;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: return Cause::TimedOut;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return Cause::NoName;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return Cause::Certificate;
    default: return Cause::Other;
  }
}

// How far a request got, from WinHTTP's notifications, which a synchronous
// request gets on its own thread: the connection, then the request sent
// over it (over https, once the secure connection stands).
struct StatusContext {
  TransferInfo* info;
  const GetOptions* options;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* c = reinterpret_cast<StatusContext*>(context);
  if (!c) return;
  Reach reach = Reach::None;
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) reach = Reach::Connected;
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) reach = Reach::Secured;
  if (reach <= c->info->reach) return;
  c->info->reach = reach;
  if (c->options->onReach) c->options->onReach(reach);
}

// "operation: reason" for a failed WinHTTP call: the system's text when
// it has one (localised on Windows), else our name for the code.
std::string failure(const char* operation, DWORD code) {
  std::string reason = win32::messageText(code, GetModuleHandleW(L"winhttp.dll"));
  if (reason.empty()) {
    const char* name = winhttpErrorName(code);
    reason = name ? name : "error " + std::to_string(code);
  }
  return std::string(operation) + ": " + reason;
}

std::string lastFailure(const char* operation) { return failure(operation, GetLastError()); }

// How a session reaches the network: its WinHTTP access type.
enum class Access { Direct, Automatic, Named };

HINTERNET openSession(Access access, const std::wstring& proxy) {
  std::wstring agent = wide(kUserAgent);
  const DWORD type = access == Access::Named       ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                     : access == Access::Automatic ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
                                                   : WINHTTP_ACCESS_TYPE_NO_PROXY;
  HINTERNET s = boundWinHttpOpen()(agent.c_str(), type, access == Access::Named ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
  if (s) {
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    boundWinHttpSetOption()(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // HTTP/2 where the system has it (Windows 10 1607 and later); elsewhere
    // the option fails and HTTP/1.1 is used.
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    boundWinHttpSetOption()(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
  }
  return s;
}

// httpClient: the sessions of the process, one per way to the network
// (direct, automatic, each named proxy), each opened at first use and kept
// for the life of the process. WinHTTP keeps its connection pool in the
// session and lets any thread use it; the mutex guards only the table, never
// a transfer. A proxy is a session's setting rather than a request's because
// Wine ignores the per-request proxy option.
struct Client {
  std::mutex m;
  std::map<std::pair<Access, std::wstring>, HINTERNET> sessions;
  // WinHttpOpen refused the automatic type: a system before Windows 8.1.
  bool automaticMissing = false;
};

Client& client() {
  static Client c;
  return c;
}

HINTERNET httpClient(Access access, const std::wstring& proxy) {
  Client& c = client();
  std::lock_guard lock(c.m);
  HINTERNET& s = c.sessions[{access, proxy}];
  if (!s) s = openSession(access, proxy);
  return s;
}

// Whether the system has the automatic proxy type. Opening its session is
// the test: systems without it refuse the type with ERROR_INVALID_PARAMETER.
bool automaticAvailable() {
  if (automaticProxyRefused()) return false;
  Client& c = client();
  std::lock_guard lock(c.m);
  if (c.automaticMissing) return false;
  HINTERNET& s = c.sessions[{Access::Automatic, L""}];
  if (s) return true;
  s = openSession(Access::Automatic, L"");
  // Another failure is the session's own, and the request reports it.
  if (!s && GetLastError() == ERROR_INVALID_PARAMETER) c.automaticMissing = true;
  return !c.automaticMissing;
}

// A string WinHTTP allocated for the caller, freed with GlobalFree.
std::string takeGlobal(wchar_t* text) {
  if (!text) return "";
  std::string value = narrow(text);
  GlobalFree(text);
  return value;
}

// The per-user settings. A system that has none reports automatic detection,
// as Windows does; settings that cannot be read leave the connection direct,
// and the log says so.
UserProxyConfig userProxyConfig() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  if (!boundWinHttpGetIEProxyConfigForCurrentUser()(&c)) {
    logLine("proxy: " + lastFailure("WinHttpGetIEProxyConfigForCurrentUser") + "; connecting directly");
    return {};
  }
  UserProxyConfig config;
  config.autoDetect = c.fAutoDetect != FALSE;
  config.autoConfigUrl = takeGlobal(c.lpszAutoConfigUrl);
  config.proxy = takeGlobal(c.lpszProxy);
  config.bypass = takeGlobal(c.lpszProxyBypass);
  return config;
}

// Automatic detection that found nothing is not tried again in this process:
// each try can take seconds on a network without a configuration script.
std::atomic<bool> autoDetectFound{true};

// The plan a configuration script gives for `url`; when it gives none, the
// per-user named proxy's plan, as browsers fall back to it.
ProxyPlan scriptPlan(const std::string& url, const UserProxyConfig& user) {
  WINHTTP_AUTOPROXY_OPTIONS options{};
  std::wstring script = wide(std::string(trimAscii(user.autoConfigUrl)));
  if (user.autoDetect && autoDetectFound.load()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  options.fAutoLogonIfChallenged = TRUE;
  HINTERNET direct = httpClient(Access::Direct, L"");
  WINHTTP_PROXY_INFO info{};
  if (options.dwFlags != 0 && direct && boundWinHttpGetProxyForUrl()(direct, wide(url).c_str(), &options, &info)) {
    std::string list = takeGlobal(info.lpszProxy);
    std::string bypass = takeGlobal(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return {};
    return namedProxyPlan(url, list, bypass);
  }
  if (options.dwFlags != 0) {
    const DWORD code = direct ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    if (code == ERROR_WINHTTP_AUTODETECTION_FAILED && script.empty()) autoDetectFound.store(false);
    logLine("proxy: " + failure("WinHttpGetProxyForUrl", code) + "; using the proxy settings without a script");
  }
  return namedProxyPlan(url, user.proxy, user.bypass);
}

// A proxyFor URL as WinHTTP takes it: "host:port" and the credentials.
// Only http:// proxies exist for WinHTTP.
struct Proxy {
  std::wstring server;
  std::wstring user;
  std::wstring password;
};

bool parseProxy(const std::string& proxy, Proxy& out) {
  std::wstring url = wide(proxy);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = static_cast<DWORD>(-1);
  if (!boundWinHttpCrackUrl()(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc) ||
      uc.nScheme != INTERNET_SCHEME_HTTP || uc.dwHostNameLength == 0) {
    return false;
  }
  out.server = std::wstring(uc.lpszHostName, uc.dwHostNameLength) + L":" + std::to_wstring(uc.nPort);
  out.user.assign(uc.lpszUserName ? uc.lpszUserName : L"", uc.dwUserNameLength);
  out.password.assign(uc.lpszPassword ? uc.lpszPassword : L"", uc.dwPasswordLength);
  return true;
}

// The way one request goes.
struct Route {
  Access access = Access::Direct;
  Proxy proxy;          // Named: the server, and for the environment's proxy its credentials
  bool system = false;  // the system's settings chose it: a proxy that fails gets one direct attempt
  std::string shown;    // for the log
};

Result<Route> routeFor(const std::string& url, bool directOnly) {
  if (directOnly) return Route{};
  const bool automatic = automaticAvailable();
  // The per-user settings only matter where the system's automatic type does not.
  const bool needUser = !automatic && !proxyVariableSet(url);
  const UserProxyConfig user = needUser ? userProxyConfig() : UserProxyConfig{};
  ProxyPlan plan = planProxy(url, automatic, user);
  if (plan.kind == ProxyPlan::Kind::AutoConfig) plan = scriptPlan(url, user);
  Route route;
  switch (plan.kind) {
    case ProxyPlan::Kind::Direct:
    case ProxyPlan::Kind::AutoConfig: return route;
    case ProxyPlan::Kind::Environment:
      if (!parseProxy(plan.proxy, route.proxy))
        return errNoConnection("unsupported proxy " + maskCredentials(plan.proxy));
      route.access = Access::Named;
      return route;
    case ProxyPlan::Kind::Automatic:
      route.access = Access::Automatic;
      route.system = true;
      route.shown = "(automatic)";
      return route;
    case ProxyPlan::Kind::Named:
      route.access = Access::Named;
      route.proxy.server = wide(plan.proxy);
      route.system = true;
      route.shown = maskCredentials(plan.proxy);
      return route;
  }
  return route;
}

// Failures that say the proxy could not be used at all, rather than that
// the server said no: the ones a direct attempt may get past.
bool proxyUnusable(DWORD code) {
  return code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
         code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

// Whether the proxy asked for credentials on a request that failed before
// any response: Wine fails a tunnel that its proxy answered with 407 this way
// (Windows hands the 407 over as the response).
bool proxyAskedForCredentials(HINTERNET request) {
  DWORD supported = 0, first = 0, target = 0;
  return boundWinHttpQueryAuthSchemes()(request, &supported, &first, &target) && target == WINHTTP_AUTH_TARGET_PROXY &&
         supported != 0;
}

// Sets the proxy's credentials for the next send, in the strongest scheme
// the proxy offers.
bool setProxyCredentials(HINTERNET request, const Proxy& proxy) {
  DWORD supported = 0, first = 0, target = 0;
  if (!boundWinHttpQueryAuthSchemes()(request, &supported, &first, &target)) return false;
  for (DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                       WINHTTP_AUTH_SCHEME_BASIC}) {
    if (supported & scheme) {
      return boundWinHttpSetCredentials()(request, WINHTTP_AUTH_TARGET_PROXY, scheme, proxy.user.c_str(),
                                          proxy.password.c_str(), nullptr);
    }
  }
  SetLastError(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
  return false;
}

// The scheme of the Windows login that the proxy's 407 offers, Negotiate
// before NTLM; 0 when it offers neither.
DWORD logonScheme(HINTERNET request) {
  DWORD supported = 0, first = 0, target = 0;
  if (!boundWinHttpQueryAuthSchemes()(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) {
    return 0;
  }
  if (supported & WINHTTP_AUTH_SCHEME_NEGOTIATE) return WINHTTP_AUTH_SCHEME_NEGOTIATE;
  if (supported & WINHTTP_AUTH_SCHEME_NTLM) return WINHTTP_AUTH_SCHEME_NTLM;
  return 0;
}

// Has the next send answer the proxy with the logged-on user's own
// credentials: no name and no password for the proxy target. WinHTTP's
// default policy gives them to intranet hosts alone, and a proxy found by
// a script or the system is not taken for one, so the policy is lowered on
// this request alone, once its proxy has asked: every redirect is a new
// request with the default policy.
bool answerWithLogon(HINTERNET request, DWORD scheme) {
  if (proxyLogonHook) return proxyLogonHook(request, scheme);
  DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  if (!boundWinHttpSetOption()(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low)) return false;
  return boundWinHttpSetCredentials()(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr);
}

// Milliseconds left until the deadline, as WinHTTP's timeouts want them.
int remainingMs(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - (Clock::now() + httpClockSkew())).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 0x7fffffff));
}

std::string queryText(HINTERNET request, DWORD info) {
  DWORD size = 0;
  boundWinHttpQueryHeaders()(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                             WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return "";
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!boundWinHttpQueryHeaders()(request, info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                                  WINHTTP_NO_HEADER_INDEX)) {
    return "";
  }
  value.resize(size / sizeof(wchar_t));
  return narrow(value);
}

std::string trimLower(const std::string& s) { return asciiLower(trimAscii(s)); }

// Content-Length, or -1 when absent or not a plain number.
std::int64_t contentLength(HINTERNET request) {
  std::string v = trimLower(queryText(request, WINHTTP_QUERY_CONTENT_LENGTH));
  if (v.empty() || v.size() > 18) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Milliseconds each blocking call may take: the stall limit, or what remains
// of the whole-request limit.
int callTimeoutMs(const GetOptions& options, Clock::time_point deadline) {
  if (!options.stallLimit) return remainingMs(deadline);
  const int stall = static_cast<int>(std::clamp<long long>(httpStallLimit().count(), 1, 0x7fffffff));
  return options.keepTimeLimit ? std::min(stall, remainingMs(deadline)) : stall;
}

// What the final response says of itself.
Response responseOf(HINTERNET request, DWORD code) {
  Response r;
  r.status = static_cast<long>(code);
  r.contentLength = contentLength(request);
  r.etag = std::string(trimAscii(queryText(request, WINHTTP_QUERY_ETAG)));
  r.lastModified = std::string(trimAscii(queryText(request, WINHTTP_QUERY_LAST_MODIFIED)));
  if (code == 206) parseContentRange(queryText(request, WINHTTP_QUERY_CONTENT_RANGE), r);
  return r;
}

}  // namespace

Result<Bytes> transfer(const std::string& url, const Progress& progress, const GetOptions& options,
                       TransferInfo& info) {
  const bool whole = !options.stallLimit || options.keepTimeLimit;
  const auto limit = whole ? httpTimeLimit() : httpStallLimit();
  const auto deadline = whole ? Clock::now() + limit : Clock::time_point::max();
  // Under both limits, a call that timed out ran into the one that ends first.
  auto timedOut = [&] {
    return options.stallLimit && !(whole && Clock::now() >= deadline) ? stallText(httpStallLimit())
                                                                      : timeLimitText(limit);
  };
  if (auto refused = refuseUrl(url, options)) return *refused;
  if (!winhttpAvailable()) return errNoConnection("winhttp.dll cannot be loaded from the system folder");
  auto overLimit = [&] {
    info.tooLarge = true;
    return errTooLarge(options.what, byteLimit(options));
  };
  // A body that broke off, not on our own account: what was delivered stands.
  auto brokeOff = [&](const std::string& why) {
    info.interrupted = true;
    return errInterrupted(why);
  };
  const std::wstring requestHeaders =
      wide((offersGzip(options) ? std::string("Accept-Encoding: gzip\r\n") : std::string()) + rangeHeaders(options));

  std::string current = url;
  // Set once a system proxy failed: the rest of this get goes direct.
  bool directOnly = false;
  for (int request = 1;; ++request) {
    if (callTimeoutMs(options, deadline) == 0) return errNoConnection(timeLimitText(limit));
    info.finalUrl = current;

    std::wstring wurl = wide(current);
    // WinHttpCrackUrl rejects an empty URL with a misleading code.
    if (wurl.empty()) return errNoConnection(failure("WinHttpCrackUrl", ERROR_WINHTTP_INVALID_URL));
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!boundWinHttpCrackUrl()(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc)) {
      return errNoConnection(lastFailure("WinHttpCrackUrl"));
    }
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
      return errNoConnection(failure("WinHttpCrackUrl", ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    }
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring target =
        std::wstring(uc.lpszUrlPath, uc.dwUrlPathLength) + std::wstring(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    // The fragment names a part of the document; it is never sent.
    target = target.substr(0, target.find(L'#'));
    if (target.empty() || target[0] != L'/') target.insert(0, L"/");
    if (host.empty()) return errNoConnection(failure("WinHttpCrackUrl", ERROR_WINHTTP_INVALID_URL));

    auto route = routeFor(current, directOnly);
    if (!route) return Error{route.error()};
    const Proxy& proxy = route->proxy;
    if (route->system) logLine("proxy: system proxy " + route->shown + " for " + narrow(host));
    HINTERNET session = httpClient(route->access, proxy.server);
    if (!session) return errNoConnection(lastFailure("WinHttpOpen"));

    Handle connect(boundWinHttpConnect()(session, host.c_str(), uc.nPort, 0));
    if (!connect) return errNoConnection(lastFailure("WinHttpConnect"));
    Handle req(boundWinHttpOpenRequest()(connect.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return errNoConnection(lastFailure("WinHttpOpenRequest"));
    // A blocking call that GetOptions::interrupt may end from another
    // thread: it closes the request's handle, which ends a synchronous call
    // under way. The handle is then gone and is not closed again here.
    bool handleGone = false;
    auto blocking = [&](auto&& call) -> bool {
      if (!options.interrupt) return call();
      HINTERNET h = req.get();
      if (!options.interrupt->arm([h] { boundWinHttpCloseHandle()(h); })) return false;
      const bool ok = call();
      if (options.interrupt->disarm()) {
        static_cast<void>(req.release());
        handleGone = true;
      }
      return ok;
    };
    auto interrupted = [&] { return handleGone || (options.interrupt && options.interrupt->cancelled()); };
    auto stoppedHere = [&]() -> Result<Bytes> {
      info.stopped = true;
      return errInterrupted("stopped");
    };

    StatusContext statusContext{&info, &options};
    if (boundWinHttpSetStatusCallback()) {
      DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&statusContext);
      boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
      boundWinHttpSetStatusCallback()(req.get(), onStatus,
                                      WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
    }
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (!proxy.user.empty()) {
      boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(proxy.user.data()),
                              static_cast<DWORD>(proxy.user.size()));
      boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(proxy.password.data()),
                              static_cast<DWORD>(proxy.password.size()));
    }

    // Sent once, and once more with the proxy's credentials when it asks.
    DWORD code = 0;
    bool credentialsSent = false;
    bool retryDirect = false;
    for (;;) {
      int left = callTimeoutMs(options, deadline);
      // WinHTTP takes a timeout of 0 as none at all: a deadline that passed
      // meanwhile (a slow proxy lookup, a first send that met a 407) ends
      // the request here instead.
      if (left == 0) return errNoConnection(timeLimitText(limit));
      boundWinHttpSetTimeouts()(req.get(), left, left, left, left);
      DWORD responseTimeout = static_cast<DWORD>(left);
      boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout,
                              sizeof responseTimeout);

      const char* step = "WinHttpSendRequest";
      const auto sendStarted = Clock::now();
      bool sent = blocking([&] {
        return boundWinHttpSendRequest()(
            req.get(), requestHeaders.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : requestHeaders.c_str(),
            requestHeaders.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
      });
      if (sent) {
        step = "WinHttpReceiveResponse";
        sent = blocking([&] { return boundWinHttpReceiveResponse()(req.get(), nullptr); });
      }
      if (interrupted()) return stoppedHere();
      if (!sent) {
        const DWORD error = GetLastError();
        if (route->access != Access::Direct && !credentialsSent && proxyAskedForCredentials(req.get())) {
          code = 407;
        } else if (route->system && proxyUnusable(error)) {
          logLine("proxy: system proxy failed (" + failure(step, error) + "); trying a direct connection");
          retryDirect = true;
          break;
        } else if ((error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT ||
                    (error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR &&
                     Clock::now() - sendStarted >= std::chrono::milliseconds(left) - std::chrono::milliseconds(50))) &&
                   options.stallLimit) {
          // Wine reports the wait for the response as the socket's
          // WSAETIMEDOUT, and a handshake that never ended, when its time
          // ran out, as a failed secure channel.
          info.cause = Cause::TimedOut;
          return errNoConnection(step + std::string(": ") + timedOut());
        } else {
          info.cause = causeOf(error);
          return errNoConnection(failure(step, error));
        }
      } else {
        DWORD size = sizeof code;
        if (!boundWinHttpQueryHeaders()(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                        WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
          return errNoConnection(lastFailure("WinHttpQueryHeaders"));
        }
      }
      if (code != 407 || route->access == Access::Direct) break;
      info.status = 407;
      if (proxy.user.empty()) {
        // No name and password to give: a proxy that takes the Windows
        // login gets the user's own, once; any other asks in vain.
        const DWORD scheme = credentialsSent ? 0 : logonScheme(req.get());
        if (scheme == 0) return *proxyAuthFailure(false, false);
        logLine("proxy: " + (route->shown.empty() ? narrow(proxy.server) : route->shown) +
                " asks for the Windows login (" + (scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE ? "Negotiate" : "NTLM") +
                "); answering with the logged-on user's own credentials");
        if (!answerWithLogon(req.get(), scheme)) return errNoConnection(lastFailure("WinHttpSetCredentials"));
        credentialsSent = true;
        continue;
      }
      if (auto refused = proxyAuthFailure(true, credentialsSent)) return *refused;
      if (!setProxyCredentials(req.get(), proxy)) return errNoConnection(lastFailure("WinHttpSetCredentials"));
      credentialsSent = true;
    }
    if (retryDirect) {
      // The same request again, directly: it does not count as a redirect.
      directOnly = true;
      --request;
      continue;
    }
    info.status = static_cast<long>(code);
    if (isRedirect(code)) {
      if (std::string location = queryText(req.get(), WINHTTP_QUERY_LOCATION); !location.empty()) {
        if (request == kMaxRequests) {
          return errNoConnection("stopped after " + std::to_string(kMaxRequests) + " requests: still redirected");
        }
        std::string next = resolveLocation(current, location);
        if (auto refused = refuseRedirect(current, next)) return *refused;
        current = std::move(next);
        // Closing the handles without reading the redirect's body gives up
        // its connection, which costs less than draining a body of unknown size.
        continue;
      }
    }
    info.response = responseOf(req.get(), code);
    if (auto refused = refuseResponse(url, options, info)) return *refused;

    // The final response: its body is the result.
    const std::int64_t maxBytes = responseLimit(options, info.response);
    const std::int64_t announced = info.response.contentLength;
    std::string encoding = trimLower(queryText(req.get(), WINHTTP_QUERY_CONTENT_ENCODING));
    const bool gzip = encoding == "gzip" || encoding == "x-gzip";
    const std::int64_t total = gzip ? -1 : announced;
    // A body announced too long is never read.
    if (maxBytes >= 0 && total > maxBytes) return overLimit();

    Bytes body;
    if (options.keepBody) reserveBody(body, total);
    if (options.onResponse) options.onResponse(info.response);
    std::unique_ptr<GzipDecoder> decoder;
    if (gzip) decoder = std::make_unique<GzipDecoder>();
    Bytes chunk(kReadChunk);
    std::int64_t raw = 0;       // bytes off the wire, which Content-Length counts
    std::int64_t received = 0;  // bytes in the body

    for (;;) {
      int left = callTimeoutMs(options, deadline);
      if (left == 0) return errInterrupted(timeLimitText(limit));
      DWORD receiveTimeout = static_cast<DWORD>(left);
      boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receiveTimeout, sizeof receiveTimeout);

      DWORD available = 0;
      const bool queried = blocking([&] { return boundWinHttpQueryDataAvailable()(req.get(), &available); });
      if (interrupted()) return stoppedHere();
      if (!queried) {
        const DWORD error = GetLastError();
        // Wine reports a receive timeout as the socket's WSAETIMEDOUT.
        if ((error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT) && options.stallLimit) {
          info.cause = Cause::TimedOut;
          return brokeOff(timedOut());
        }
        info.cause = causeOf(error);
        return brokeOff(failure("WinHttpQueryDataAvailable", error));
      }
      DWORD n = 0;
      if (available > 0) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, kReadChunk));
        const bool read = blocking([&] { return boundWinHttpReadData()(req.get(), chunk.data(), want, &n); });
        if (interrupted()) return stoppedHere();
        if (!read) return brokeOff(lastFailure("WinHttpReadData"));
      }
      if (n == 0) {
        // The end of the body, as far as WinHTTP tells. A connection closed
        // early looks the same, so hold the count against what was announced.
        if (announced >= 0 && raw < announced) {
          return brokeOff("the connection closed after " + std::to_string(raw) + " of " + std::to_string(announced) +
                          " bytes");
        }
        // An empty body is empty whatever its coding claims.
        if (decoder && raw > 0 && !decoder->complete()) return errInterrupted("gzip: the coded body ends early");
        return body;
      }
      raw += n;
      std::size_t added = n;
      // What the body may still take, in decoded bytes; -1 for anything.
      const std::int64_t room = maxBytes < 0 ? -1 : maxBytes - received;
      if (!decoder && room >= 0 && n > room) return overLimit();
      try {
        if (decoder) {
          auto decoded = decoder->feed(chunk.data(), n, body, room < 0 ? SIZE_MAX : static_cast<std::size_t>(room));
          if (!decoded) return errInterrupted(decoded.error());
          added = *decoded;
          if (room >= 0 && added > static_cast<std::size_t>(room)) return overLimit();
        } else if (options.keepBody) {
          body.insert(body.end(), chunk.begin(), chunk.begin() + n);
        } else {
          body.assign(chunk.begin(), chunk.begin() + n);
        }
      } catch (const std::bad_alloc&) {
        return errInterrupted("out of memory after " + std::to_string(received) + " bytes");
      }
      if (added > 0) {
        received += static_cast<std::int64_t>(added);
        if (options.onData) options.onData(body.data() + body.size() - added, added);
        // A body not kept passed through the buffer for onData only.
        if (!options.keepBody) body.clear();
        if (progress) progress(received, total);
        if ((options.proceed && !options.proceed()) || interrupted()) {
          info.stopped = true;
          return errInterrupted("stopped");
        }
      }
    }
  }
}

}  // namespace tarvik
