/*
 * Wraps one call of transfer() with byte counting, credential masking and a log line, and supplies
 * the rules around it: which URL, redirect or response to refuse, which range headers to send and
 * how many bytes to accept. get() passes transfer() a TransferInfo to fill, then builds both the
 * Download and the log line from that record. Failures travel as Error values, while an exception
 * is logged and passed on. The limits and the clock skew are process-wide atomics; an Interrupt
 * has a mutex of its own, so that another thread can end a get.
 */
#include "http.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "log.h"
#include "proxy.h"
#include "text.h"
#include "url.h"

namespace tarvik {

// ---- the three error texts -------------------------------------------------

Error errNoConnection(std::string_view cause) { return Error{"нет связи с интернетом (" + std::string(cause) + ")"}; }

Error errStatus(long code, std::string_view url) {
  return Error{"сервер ответил " + std::to_string(code) + " (" + maskCredentials(url) + ")"};
}

Error errInterrupted(std::string_view cause) { return Error{"загрузка прервалась: " + std::string(cause)}; }

// Built on errInterrupted(), so a body over its limit reads as a download that broke off, not as a
// refusal by the server.
Error errTooLarge(std::string_view what, std::int64_t limit) {
  return errInterrupted(std::string(what) + " is larger than its limit of " + std::to_string(limit) + " bytes");
}

// Credentials that exist but were not sent yet are no failure: nullopt leaves room for an attempt
// with them. Without credentials, or once they were sent in vain, the result is an error.
std::optional<Error> proxyAuthFailure(bool haveCredentials, bool credentialsSent) {
  if (!haveCredentials) return errNoConnection(kProxyAsksForCredentials);
  if (credentialsSent) return errNoConnection(kProxyRefusedCredentials);
  return std::nullopt;
}

// ---- another thread's way to end a get -----------------------------------------

void Interrupt::cancel() {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // closed_ lets the close call run once per arm(), however often cancel() comes. With nothing
    // armed, only the flag is set, and the next arm() refuses.
    if (close_ && !closed_) {
      closed_ = true;
      close = close_;
    }
  }
  // Outside the lock: the call it ends takes it in disarm() as it returns.
  if (close) close();
}

bool Interrupt::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

// False after a cancel(), with nothing registered. Checking the flag and storing the call under
// one lock leaves no gap in which a cancel could go unnoticed.
bool Interrupt::arm(std::function<void()> close) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  close_ = std::move(close);
  closed_ = false;
  return true;
}

// True means that a cancel() has taken the close call, which runs outside the lock and so may not
// have returned yet. A cancel() that comes later finds nothing to close.
bool Interrupt::disarm() {
  std::lock_guard lock(mutex_);
  close_ = nullptr;
  return closed_;
}

// ---- bounds of a get -------------------------------------------------------------

Result<Bytes> get(const std::string& url, const Progress& progress) { return get(url, progress, GetOptions{}).body; }

// ---- the log's line of a get ---------------------------------------------------

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return text;
  // The search goes on behind the inserted text, so a `to` that contains `from` cannot make it
  // loop forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string finalUrlOf(const std::string& url, const TransferInfo& info) {
  return info.finalUrl.empty() ? url : info.finalUrl;
}

// `error` without the credentials of the URLs and the proxy it may quote:
// the layers' own texts name them as given (curl's "Unsupported proxy
// syntax in '<proxy>'"), and the error goes on to the log, the page and
// standard error.
std::string maskedError(const std::string& error, const std::string& url, const TransferInfo& info) {
  const std::string finalUrl = finalUrlOf(url, info);
  std::string masked = error;
  // An empty proxy string, meaning a direct connection, passes through replaced() unchanged. The
  // proxy is looked up for the final URL, as in getLine(), since a redirect may lead to a host
  // with another proxy.
  for (const std::string& u : {url, finalUrl, proxyFor(finalUrl)}) masked = replaced(masked, u, maskCredentials(u));
  return masked;
}

// "GET <url> -> 200, 1234 bytes, 56 ms" and what else there is to say;
// `error` masked already.
std::string getLine(const std::string& url, const GetOptions& options, const TransferInfo& info, std::int64_t received,
                    std::chrono::steady_clock::duration took, const std::string& error) {
  const std::string finalUrl = finalUrlOf(url, info);
  const std::string proxy = proxyFor(finalUrl);
  std::string line = "GET " + maskCredentials(url);
  if (options.from > 0) line += " from byte " + std::to_string(options.from);
  line += " -> ";
  // Status 0 stands for a transfer that got no answer.
  line += info.status ? std::to_string(info.status) : "no response";
  line += ", " + std::to_string(received) + " bytes, " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
  if (finalUrl != url) line += ", redirected to " + maskCredentials(finalUrl);
  if (!proxy.empty()) line += ", through the proxy " + maskCredentials(proxy);
  if (!error.empty()) line += ": " + error;
  return line;
}

}  // namespace

Download get(const std::string& url, const Progress& progress, const GetOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  // Declared outside the try, as is `received`, so that the catch block can still log what was
  // known when the exception came.
  TransferInfo info;
  std::int64_t received = 0;
  // Keeps the latest count even when the transfer fails and leaves no body to measure.
  const Progress counting = [&](std::int64_t soFar, std::int64_t total) {
    received = soFar;
    if (progress) progress(soFar, total);
  };
  try {
    Download download{.body = transfer(url, counting, options, info)};
    download.tooLarge = info.tooLarge;
    download.interrupted = info.interrupted;
    download.wrongRange = info.wrongRange;
    download.stopped = info.stopped;
    download.response = info.response;
    // A status proves that the server answered, so it overrides whatever info.reach says.
    download.reach = info.status != 0 ? Reach::Answered : info.reach;
    download.cause = info.cause;
    if (download.body) {
      // A kept body gives the exact count; otherwise the one from the last progress call stands.
      if (options.keepBody) received = static_cast<std::int64_t>(download.body->size());
    } else {
      download.body = Error{maskedError(download.body.error(), url, info)};
    }
    download.received = received;
    logLine(getLine(url, options, info, received, std::chrono::steady_clock::now() - start, download.body.error()));
    return download;
  } catch (const std::exception& e) {
    logLine(getLine(url, options, info, received, std::chrono::steady_clock::now() - start,
                    maskedError(std::string("stopped by an exception: ") + e.what(), url, info)));
    throw;
  }
}

namespace {
// A URL without a scheme counts as not https; the scheme's case does not matter.
bool isHttps(const std::string& url) {
  auto scheme = splitUri(url).scheme;
  return scheme && asciiLower(*scheme) == "https";
}
}  // namespace

std::optional<Error> refuseUrl(const std::string& url, const GetOptions& options) {
  if (options.httpsOnly && !isHttps(url))
    return errNoConnection("refused " + maskCredentials(url) + ": not an https URL");
  return std::nullopt;
}

// Only the step down from https is refused: http to http and http to https both pass.
std::optional<Error> refuseRedirect(const std::string& from, const std::string& to) {
  // What arrived over https must not be swapped for something that did not.
  // The error goes on to the log, the page and standard error: what the
  // server named goes there without its credentials and control characters.
  if (isHttps(from) && !isHttps(to)) {
    return errNoConnection("refused a redirect from https to " + safeLogText(maskCredentials(to)));
  }
  return std::nullopt;
}

// -1 means no limit. A negative maxBytes becomes 0, so that -1 given as a limit cannot turn into
// "unlimited".
std::int64_t byteLimit(const GetOptions& options) {
  if (!options.maxBytes) return -1;
  return std::max<std::int64_t>(*options.maxBytes, 0);
}

// ---- ranges ------------------------------------------------------------------

bool offersGzip(const GetOptions& options) { return options.keepBody && options.from <= 0; }

// A `from` of 500 gives "Range: bytes=500-", everything from byte 500 on. With If-Range, a server
// whose copy has changed sends the whole file with status 200 instead, which refuseResponse()
// accepts.
std::string rangeHeaders(const GetOptions& options) {
  if (options.from <= 0) return "";
  std::string headers = "Range: bytes=" + std::to_string(options.from) + "-\r\n";
  // A validator with a line break in it would add a header of its own.
  if (!options.ifRange.empty() && options.ifRange.find_first_of("\r\n") == std::string::npos) {
    headers += "If-Range: " + options.ifRange + "\r\n";
  }
  return headers;
}

namespace {
// A decimal number of at most 18 digits, the whole of `text`.
std::optional<std::int64_t> number(std::string_view text) {
  // Any 18 digits fit into 64 bits, so the sum below cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}
}  // namespace

bool parseContentRange(std::string_view value, Response& response) {
  value = trimAscii(value);
  if (!startsWithIgnoringCase(value, "bytes ")) return false;
  value = trimAscii(value.substr(6));
  const auto dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto first = number(value.substr(0, dash)), last = number(value.substr(dash + 1, slash - dash - 1));
  auto totalText = value.substr(slash + 1);
  auto total = totalText == "*" ? std::optional<std::int64_t>(-1) : number(totalText);
  // The last position is inclusive and must lie below the total: "0-99/100" passes, "0-99/99" does
  // not.
  if (!first || !last || !total || *last < *first || (*total >= 0 && *last >= *total)) return false;
  response.rangeStart = *first;
  response.rangeTotal = *total;
  return true;
}

// A 200 passes even when a range was asked for, so the caller has to tell from the status whether
// the body starts at byte 0 or at `from`. A 206 that nobody asked for is an error like any other
// status.
std::optional<Error> refuseResponse(const std::string& url, const GetOptions& options, TransferInfo& info) {
  const Response& r = info.response;
  if (r.status == 200) return std::nullopt;
  if (r.status != 206 || options.from <= 0) return errStatus(r.status, url);
  // Bytes from another position would corrupt a file they are appended to.
  if (r.rangeStart == options.from) return std::nullopt;
  info.wrongRange = true;
  return errInterrupted(
      "asked for the bytes from " + std::to_string(options.from) + ", the server sent " +
      (r.rangeStart < 0 ? std::string("no valid Content-Range") : "those from " + std::to_string(r.rangeStart)));
}

// The limit covers the whole file, so a partial body gets what is left of it: with a limit of
// 1000, a range from 400 may bring 600 bytes, and one from 1200 none. A 200 starts at byte 0 and
// gets the full limit.
std::int64_t responseLimit(const GetOptions& options, const Response& response) {
  const std::int64_t limit = byteLimit(options);
  if (limit < 0 || response.status != 206 || response.rangeStart < 0) return limit;
  return std::max<std::int64_t>(limit - response.rangeStart, 0);
}

// ---- time limit --------------------------------------------------------------

namespace {
// Read by every get on a worker task; written by tests between transfers.
std::atomic<std::chrono::milliseconds::rep> timeLimitMs{600'000};
std::atomic<std::chrono::milliseconds::rep> stallLimitMs{60'000};
std::atomic<std::chrono::milliseconds::rep> clockSkewMs{0};

// Whole seconds are shown as such: 60000 gives "60 s", 1500 gives "1500 ms".
std::string duration(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
}  // namespace

std::chrono::milliseconds httpClockSkew() { return std::chrono::milliseconds(clockSkewMs.load()); }

void setHttpClockSkew(std::chrono::milliseconds skew) { clockSkewMs.store(skew.count()); }

std::chrono::milliseconds httpStallLimit() { return std::chrono::milliseconds(stallLimitMs.load()); }

void setHttpStallLimit(std::chrono::milliseconds limit) { stallLimitMs.store(limit.count()); }

std::string stallText(std::chrono::milliseconds limit) { return "no data arrived for " + duration(limit); }

std::chrono::milliseconds httpTimeLimit() { return std::chrono::milliseconds(timeLimitMs.load()); }

void setHttpTimeLimit(std::chrono::milliseconds limit) { timeLimitMs.store(limit.count()); }

std::string timeLimitText(std::chrono::milliseconds limit) {
  return "the time limit of " + duration(limit) + " ran out";
}

// ---- body buffer -------------------------------------------------------------

void reserveBody(Bytes& body, std::int64_t announced) {
  // The length is only the server's claim, so a huge one must not allocate memory up front; zero
  // or less gives nothing to reserve.
  if (announced <= 0 || announced > kReserveLimit) return;
  try {
    // Sets aside capacity only; the body's size and content stay as they are.
    body.reserve(static_cast<std::size_t>(announced));
  } catch (const std::exception&) {
    // Not enough memory in one piece: the buffer grows as the bytes come.
  }
}

}  // namespace tarvik
