// `get` over libcurl, for the POSIX build.
//
// Redirects are followed here rather than by curl, so that both platform
// layers count requests, resolve Location and refuse a step down from https
// the same way, and so that the status of every response is seen when its
// headers end: a final status other than 200, or a length past the caller's
// limit, aborts the transfer before any of its body is read.

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "http.h"
#include "platform.h"
#include "proxy.h"
#include "text.h"
#include "url.h"

namespace tarvik {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// httpClient: curl's connection cache lives in the easy handle, so the client
// keeps one idle handle between calls. A call takes it out for the length of
// its transfer (the mutex guards only the hand-over, never a transfer); a
// second call meanwhile gets a fresh handle, which is kept afterwards only if
// the slot is empty.
struct Client {
  Client() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::mutex m;
  Easy idle;
};

Client& httpClient() {
  static Client client;
  return client;
}

class Lease {
 public:
  Lease() {
    Client& c = httpClient();
    {
      std::lock_guard lock(c.m);
      h_ = std::move(c.idle);
    }
    if (!h_) h_.reset(curl_easy_init());
  }
  ~Lease() {
    if (!h_) return;
    Client& c = httpClient();
    std::lock_guard lock(c.m);
    if (!c.idle) c.idle = std::move(h_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return h_.get(); }

 private:
  Easy h_;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

enum class Outcome {
  None,      // no complete response headers yet
  Redirect,  // a redirect to follow: its body is read and dropped
  Status,    // a response that is not the body asked for: aborted at the end of its headers
  Body,      // a 200 (or the 206 asked for): its body goes to the caller
};

using Clock = std::chrono::steady_clock;

// One request of a get: the state its callbacks share.
struct Hop {
  const Progress* progress = nullptr;
  const GetOptions* options = nullptr;
  TransferInfo* info = nullptr;
  const std::string* url = nullptr;  // as the caller gave it, for errStatus
  Bytes* body = nullptr;
  std::int64_t limit = -1;  // the most body bytes accepted, -1 for any number
  Response response;        // of the response whose headers are being read
  std::optional<Error> refused;

  bool inHeaders = false;
  long code = 0;
  std::string location;
  bool haveLocation = false;
  std::int64_t contentLength = -1;
  bool encoded = false;

  Outcome outcome = Outcome::None;
  std::int64_t total = -1;
  std::int64_t received = 0;
  std::string failure;        // our own reason for aborting a body
  bool tooLarge = false;      // aborted for passing `limit`
  std::exception_ptr thrown;  // what the progress callback threw

  // Under the stall limit: when the request started and when the last body
  // byte arrived.
  Clock::time_point started = Clock::now();
  Clock::time_point lastByte = started;
  bool stalled = false;
  bool stopped = false;  // GetOptions::proceed said false
  // The request's socket, and whether TCP was seen connected on it.
  curl_socket_t socket = CURL_SOCKET_BAD;
  bool tcpUp = false;
  bool secured = false;
  CURL* handle = nullptr;
};

curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(user);
  hop.socket = ::socket(address->family, address->socktype, address->protocol);
  return hop.socket;
}

std::string_view headerValue(std::string_view line, std::size_t nameLength) {
  return trimAscii(line.substr(nameLength));
}

// Called once per header line, the status line and the blank line included.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (!hop.inHeaders) {
    // Lines after a block's end and before the next status line are trailers.
    if (!startsWithIgnoringCase(line, "HTTP/")) return size * n;
    hop.inHeaders = true;
    hop.code = 0;
    hop.haveLocation = false;
    hop.location.clear();
    hop.contentLength = -1;
    hop.encoded = false;
    hop.response = Response{};
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        hop.code = hop.code * 10 + (line[i] - '0');
      }
    }
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    hop.inHeaders = false;
    if (hop.code >= 100 && hop.code < 200) return size * n;  // an interim response; the real one follows
    if (isRedirect(hop.code) && hop.haveLocation) {
      hop.outcome = Outcome::Redirect;
    } else {
      hop.response.status = hop.code;
      hop.response.contentLength = hop.contentLength;
      hop.info->response = hop.response;
      if ((hop.refused = refuseResponse(*hop.url, *hop.options, *hop.info))) {
        hop.outcome = Outcome::Status;
        return 0;  // abort: the body of a response not asked for is never read
      }
      hop.outcome = Outcome::Body;
      hop.limit = responseLimit(*hop.options, hop.response);
      // A decoded body's length is unknown until its end.
      hop.total = hop.encoded ? -1 : hop.contentLength;
      if (hop.limit >= 0 && hop.total > hop.limit) {
        hop.tooLarge = true;
        return 0;  // abort: a body announced too long is never read
      }
      hop.lastByte = Clock::now();
      if (hop.options->keepBody) reserveBody(*hop.body, hop.total);
      if (hop.options->onResponse) {
        try {
          hop.options->onResponse(hop.response);
        } catch (...) {
          hop.thrown = std::current_exception();
          return 0;
        }
      }
    }
    return size * n;
  }
  if (startsWithIgnoringCase(line, "location:")) {
    hop.location = std::string(headerValue(line, 9));
    hop.haveLocation = !hop.location.empty();
  } else if (startsWithIgnoringCase(line, "content-length:")) {
    auto v = headerValue(line, 15);
    std::int64_t len = 0;
    bool ok = !v.empty() && v.size() <= 18;
    for (char c : v) {
      if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
      else len = len * 10 + (c - '0');
    }
    hop.contentLength = ok ? len : -1;
  } else if (startsWithIgnoringCase(line, "content-encoding:")) {
    auto v = headerValue(line, 17);
    hop.encoded = !v.empty() && !startsWithIgnoringCase(v, "identity");
  } else if (startsWithIgnoringCase(line, "etag:")) {
    hop.response.etag = std::string(headerValue(line, 5));
  } else if (startsWithIgnoringCase(line, "last-modified:")) {
    hop.response.lastModified = std::string(headerValue(line, 14));
  } else if (startsWithIgnoringCase(line, "content-range:")) {
    parseContentRange(headerValue(line, 14), hop.response);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  size_t len = size * n;
  if (hop.outcome != Outcome::Body || len == 0) return len;
  // curl hands over decoded bytes, a piece at a time: the limit counts what
  // the body would hold, and stops a gzip bomb at its first piece too many.
  if (hop.limit >= 0 && static_cast<std::int64_t>(len) > hop.limit - hop.received) {
    hop.tooLarge = true;
    return 0;
  }
  try {
    if (hop.options->keepBody) hop.body->insert(hop.body->end(), data, data + len);
  } catch (const std::bad_alloc&) {
    hop.failure = "out of memory after " + std::to_string(hop.received) + " bytes";
    return 0;
  }
  hop.received += static_cast<std::int64_t>(len);
  hop.lastByte = Clock::now();
  try {
    if (hop.options->onData) hop.options->onData(reinterpret_cast<const unsigned char*>(data), len);
    if (*hop.progress) (*hop.progress)(hop.received, hop.total);
    if ((hop.options->proceed && !hop.options->proceed()) ||
        (hop.options->interrupt && hop.options->interrupt->cancelled())) {
      hop.stopped = true;
      return 0;
    }
  } catch (...) {
    // Unwinding through curl is not allowed: stop the transfer and rethrow
    // once curl has returned.
    hop.thrown = std::current_exception();
    return 0;
  }
  return len;
}

// Called by curl while it waits, about once a second at least: the stall
// limit and GetOptions::proceed are checked here when no byte comes.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  if (!hop.tcpUp && hop.socket != CURL_SOCKET_BAD) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    hop.tcpUp = getpeername(hop.socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
    if (hop.tcpUp && hop.options->onReach) hop.options->onReach(Reach::Connected);
  }
  if (hop.tcpUp && !hop.secured && hop.handle) {
    curl_off_t secured = 0;
    curl_easy_getinfo(hop.handle, CURLINFO_APPCONNECT_TIME_T, &secured);
    hop.secured = secured > 0;
    if (hop.secured && hop.options->onReach) hop.options->onReach(Reach::Secured);
  }
  if (hop.options->stallLimit) {
    // Until the headers end, the limit counts from the request's start.
    const auto since = hop.outcome == Outcome::Body ? hop.lastByte : hop.started;
    if (Clock::now() - since > httpStallLimit()) {
      hop.stalled = true;
      return 1;
    }
  }
  try {
    if ((hop.options->proceed && !hop.options->proceed()) ||
        (hop.options->interrupt && hop.options->interrupt->cancelled())) {
      hop.stopped = true;
      return 1;
    }
  } catch (...) {
    hop.thrown = std::current_exception();
    return 1;
  }
  return 0;
}

// How far the request got and why it failed, for the words that tell a user
// how a host failed.
void noteReach(CURL* h, const std::string& url, CURLcode rc, const Hop& hop, std::string_view why, TransferInfo& info) {
  curl_off_t connected = 0, secured = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &secured);
  // curl counts a connection as made only once TLS stands on it: the
  // socket itself says whether TCP got through.
  if (hop.tcpUp) connected = std::max<curl_off_t>(connected, 1);
  const bool https = startsWithIgnoringCase(url, "https:");
  const bool stalled = hop.stalled;
  info.reach = secured > 0 || (connected > 0 && !https) ? Reach::Secured
               : connected > 0                          ? Reach::Connected
                                                        : Reach::None;
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  switch (rc) {
    case CURLE_OK: info.cause = stalled ? Cause::TimedOut : Cause::Other; break;
    case CURLE_COULDNT_RESOLVE_HOST: info.cause = Cause::NoName; break;
    case CURLE_COULDNT_CONNECT:
      info.cause = osErrno == ECONNREFUSED ? Cause::Refused : osErrno == ECONNRESET ? Cause::Reset : Cause::Other;
      break;
    case CURLE_OPERATION_TIMEDOUT: info.cause = Cause::TimedOut; break;
    case CURLE_PEER_FAILED_VERIFICATION: info.cause = Cause::Certificate; break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: info.cause = Cause::Reset; break;
    case CURLE_SSL_CONNECT_ERROR:
      info.cause = why.find("reset") != std::string_view::npos || osErrno == ECONNRESET ? Cause::Reset : Cause::Other;
      break;
    default: info.cause = stalled ? Cause::TimedOut : osErrno == ECONNRESET ? Cause::Reset : Cause::Other;
  }
}

void setCertificateLocations(CURL* h) {
  // Tests point these at a throwaway CA; the machine's trust is never touched.
  if (auto file = envVar("SSL_CERT_FILE"); file && !file->empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file->c_str());
  }
  if (auto dir = envVar("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir->c_str());
  }
}

}  // namespace

Result<Bytes> transfer(const std::string& url, const Progress& progress, const GetOptions& options,
                       TransferInfo& info) {
  // Whether the whole-request limit holds: always, but for a get under the
  // stall limit alone.
  const bool whole = !options.stallLimit || options.keepTimeLimit;
  const auto limit = whole ? httpTimeLimit() : std::chrono::milliseconds::max();
  const auto deadline = whole ? Clock::now() + limit : Clock::time_point::max();
  if (auto refused = refuseUrl(url, options)) return *refused;

  Lease lease;
  CURL* h = lease.get();
  if (!h) return errNoConnection("curl_easy_init failed");

  Slist headers;
  const std::string extra = rangeHeaders(options);
  for (std::string_view rest = extra; !rest.empty();) {
    const auto end = rest.find("\r\n");
    curl_slist* added = curl_slist_append(headers.get(), std::string(rest.substr(0, end)).c_str());
    if (!added) return errNoConnection("curl_slist_append failed");
    headers.release();
    headers.reset(added);
    rest.remove_prefix(end + 2);
  }

  Bytes body;
  std::string current = url;
  for (int request = 1;; ++request) {
    auto remaining = whole ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                           : std::chrono::milliseconds(0);
    if (whole && remaining.count() <= 0) return errNoConnection(timeLimitText(limit));

    info.finalUrl = current;
    Hop hop;
    hop.progress = &progress;
    hop.options = &options;
    hop.info = &info;
    hop.url = &url;
    hop.body = &body;
    hop.limit = byteLimit(options);
    hop.handle = h;
    char errbuf[CURL_ERROR_SIZE] = "";

    // A reset keeps the handle's live connections and drops every option.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    if (offersGzip(options)) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kReadChunk));
    if (options.stallLimit) {
      // Without keepTimeLimit no limit on the whole: a slow link may take
      // hours. onTick bounds the wait for headers and for each byte of the body.
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(httpStallLimit().count()));
    }
    if (whole) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &hop);
    // "" means direct, and curl then ignores the proxy variables itself:
    // proxyFor has applied them, NO_PROXY included.
    const std::string proxy = proxyFor(current);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    setCertificateLocations(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);

    CURLcode rc = curl_easy_perform(h);
    // The buffer is the caller's stack; the handle outlives this call.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    info.status = hop.code;
    noteReach(h, current, rc, hop, errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc), info);

    if (hop.thrown) std::rethrow_exception(hop.thrown);
    // curl sends a proxy's credentials with the first request, so a 407 (or
    // a tunnel refused with 401, as some proxies answer wrong credentials)
    // is the proxy's last word.
    long connectCode = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    const bool proxyAsked = !proxy.empty() && ((hop.outcome == Outcome::Status && hop.code == 407) ||
                                               (rc != CURLE_OK && (connectCode == 407 || connectCode == 401)));
    if (proxyAsked) {
      if (connectCode != 0) info.status = connectCode;
      const bool credentials = proxyHasCredentials(proxy);
      return *proxyAuthFailure(credentials, credentials);
    }
    if (hop.outcome == Outcome::Status) return hop.refused ? *hop.refused : errStatus(hop.code, url);
    if (hop.stopped) {
      info.stopped = true;
      return errInterrupted("stopped");
    }
    const std::string why = hop.stalled ? stallText(httpStallLimit()) : errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (hop.outcome == Outcome::Body) {
      if (hop.tooLarge) {
        info.tooLarge = true;
        return errTooLarge(options.what, byteLimit(options));
      }
      if (rc != CURLE_OK) {
        // A body that broke off, and not on our own account: the bytes
        // delivered stand, and the rest can be asked for.
        info.interrupted = hop.failure.empty();
        return errInterrupted(hop.failure.empty() ? why : hop.failure);
      }
      return body;
    }
    if (rc != CURLE_OK) return errNoConnection(why);
    if (hop.outcome != Outcome::Redirect) return errNoConnection("no response");
    if (request == kMaxRequests) {
      return errNoConnection("stopped after " + std::to_string(kMaxRequests) + " requests: still redirected");
    }
    std::string next = resolveLocation(current, hop.location);
    if (auto refused = refuseRedirect(current, next)) return *refused;
    current = std::move(next);
  }
}

}  // namespace tarvik
