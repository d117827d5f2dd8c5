// `get` over WinHTTP, for the Windows build.
//
// Redirects are followed here, not by WinHTTP: its automatic policy counts
// differently across Windows versions and Wine, and we need exactly 10
// requests at most; a redirect from https to http is refused here, as the
// automatic policy would. gzip is decoded here too (http_common's GzipDecoder),
// since WinHTTP's own decompression is missing before Windows 8.1 and in
// Wine. The whole-request time limit is a deadline: every blocking WinHTTP
// call gets the time that remains as its timeout, and the read loop checks
// it before each read.

#include "http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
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
TARVIK_BOUND(winhttp, WinHttpOpen)
TARVIK_BOUND(winhttp, WinHttpOpenRequest)
TARVIK_BOUND(winhttp, WinHttpQueryDataAvailable)
TARVIK_BOUND(winhttp, WinHttpQueryHeaders)
TARVIK_BOUND(winhttp, WinHttpReadData)
TARVIK_BOUND(winhttp, WinHttpReceiveResponse)
TARVIK_BOUND(winhttp, WinHttpSendRequest)
TARVIK_BOUND(winhttp, WinHttpSetOption)
TARVIK_BOUND(winhttp, WinHttpSetTimeouts)

bool winhttpAvailable() {
  return boundWinHttpCloseHandle() && boundWinHttpConnect() && boundWinHttpCrackUrl() && boundWinHttpOpen() &&
         boundWinHttpOpenRequest() && boundWinHttpQueryDataAvailable() && boundWinHttpQueryHeaders() &&
         boundWinHttpReadData() && boundWinHttpReceiveResponse() && boundWinHttpSendRequest() &&
         boundWinHttpSetOption() && boundWinHttpSetTimeouts();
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
    case ERROR_NOT_ENOUGH_MEMORY: return "not enough memory";
    default: return nullptr;
  }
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

HINTERNET openSession(const std::wstring& proxy) {
  std::wstring agent = wide(kUserAgent);
  HINTERNET s = proxy.empty() ? boundWinHttpOpen()(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                   WINHTTP_NO_PROXY_BYPASS, 0)
                              : boundWinHttpOpen()(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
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

// httpClient: the sessions of the process, one per proxy ("" = direct), each
// opened at first use and kept for the life of the process. WinHTTP keeps its
// connection pool in the session and lets any thread use it; the mutex guards
// only the table, never a transfer. A proxy is a session's setting rather
// than a request's because Wine ignores the per-request proxy option. The
// system's own proxy configuration is never consulted.
struct Client {
  std::mutex m;
  std::map<std::wstring, HINTERNET> sessions;
};

HINTERNET httpClient(const std::wstring& proxy) {
  static Client client;
  std::lock_guard lock(client.m);
  HINTERNET& s = client.sessions[proxy];
  if (!s) s = openSession(proxy);
  return s;
}

// Milliseconds left until the deadline, as WinHTTP's timeouts want them.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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

}  // namespace

Result<Bytes> transfer(const std::string& url, const Progress& progress, const GetOptions& options,
                       TransferInfo& info) {
  const auto limit = httpTimeLimit();
  const auto deadline = Clock::now() + limit;
  if (auto refused = refuseUrl(url, options)) return *refused;
  if (!winhttpAvailable()) return errNoConnection("winhttp.dll cannot be loaded from the system folder");
  const std::int64_t maxBytes = byteLimit(options);
  auto overLimit = [&] {
    info.tooLarge = true;
    return errTooLarge(options.what, maxBytes);
  };

  std::string current = url;
  for (int request = 1;; ++request) {
    if (remainingMs(deadline) == 0) return errNoConnection(timeLimitText(limit));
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

    Proxy proxy;
    if (std::string p = proxyFor(current); !p.empty() && !parseProxy(p, proxy)) {
      return errNoConnection("unsupported proxy " + maskCredentials(p));
    }
    HINTERNET session = httpClient(proxy.server);
    if (!session) return errNoConnection(lastFailure("WinHttpOpen"));

    Handle connect(boundWinHttpConnect()(session, host.c_str(), uc.nPort, 0));
    if (!connect) return errNoConnection(lastFailure("WinHttpConnect"));
    Handle req(boundWinHttpOpenRequest()(connect.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!req) return errNoConnection(lastFailure("WinHttpOpenRequest"));

    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (!proxy.user.empty()) {
      boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_PROXY_USERNAME, proxy.user.data(),
                              static_cast<DWORD>(proxy.user.size()));
      boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_PROXY_PASSWORD, proxy.password.data(),
                              static_cast<DWORD>(proxy.password.size()));
    }
    int left = remainingMs(deadline);
    boundWinHttpSetTimeouts()(req.get(), left, left, left, left);
    DWORD responseTimeout = static_cast<DWORD>(left);
    boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseTimeout,
                            sizeof responseTimeout);

    static const wchar_t kHeaders[] = L"Accept-Encoding: gzip\r\n";
    if (!boundWinHttpSendRequest()(req.get(), kHeaders, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return errNoConnection(lastFailure("WinHttpSendRequest"));
    }
    if (!boundWinHttpReceiveResponse()(req.get(), nullptr))
      return errNoConnection(lastFailure("WinHttpReceiveResponse"));

    DWORD code = 0;
    DWORD size = sizeof code;
    if (!boundWinHttpQueryHeaders()(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      return errNoConnection(lastFailure("WinHttpQueryHeaders"));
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
    if (code != 200) return errStatus(static_cast<long>(code), url);

    // The final response: its body is the result.
    const std::int64_t announced = contentLength(req.get());
    std::string encoding = trimLower(queryText(req.get(), WINHTTP_QUERY_CONTENT_ENCODING));
    const bool gzip = encoding == "gzip" || encoding == "x-gzip";
    const std::int64_t total = gzip ? -1 : announced;
    // A body announced too long is never read.
    if (maxBytes >= 0 && total > maxBytes) return overLimit();

    Bytes body;
    reserveBody(body, total);
    std::unique_ptr<GzipDecoder> decoder;
    if (gzip) decoder = std::make_unique<GzipDecoder>();
    Bytes chunk(kReadChunk);
    std::int64_t raw = 0;       // bytes off the wire, which Content-Length counts
    std::int64_t received = 0;  // bytes in the body

    for (;;) {
      int left = remainingMs(deadline);
      if (left == 0) return errInterrupted(timeLimitText(limit));
      DWORD receiveTimeout = static_cast<DWORD>(left);
      boundWinHttpSetOption()(req.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receiveTimeout, sizeof receiveTimeout);

      DWORD available = 0;
      if (!boundWinHttpQueryDataAvailable()(req.get(), &available)) {
        return errInterrupted(lastFailure("WinHttpQueryDataAvailable"));
      }
      DWORD n = 0;
      if (available > 0) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, kReadChunk));
        if (!boundWinHttpReadData()(req.get(), chunk.data(), want, &n))
          return errInterrupted(lastFailure("WinHttpReadData"));
      }
      if (n == 0) {
        // The end of the body, as far as WinHTTP tells. A connection closed
        // early looks the same, so hold the count against what was announced.
        if (announced >= 0 && raw < announced) {
          return errInterrupted("the connection closed after " + std::to_string(raw) + " of " +
                                std::to_string(announced) + " bytes");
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
        } else {
          body.insert(body.end(), chunk.begin(), chunk.begin() + n);
        }
      } catch (const std::bad_alloc&) {
        return errInterrupted("out of memory after " + std::to_string(received) + " bytes");
      }
      if (added > 0) {
        received += static_cast<std::int64_t>(added);
        if (options.onData) options.onData(body.data() + body.size() - added, added);
        if (progress) progress(received, total);
      }
    }
  }
}

}  // namespace tarvik
