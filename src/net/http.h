#pragma once
// `get`: the one road to the network. A whole-body HTTP GET into memory with
// optional progress. Called only from worker tasks, never on the UI thread.
// Implemented by the platform layer (http_curl.cpp or http_winhttp.cpp);
// http.cpp holds what both share, and url.h, proxy.h and gzip.h the rest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace tarvik {

// Called after every read that delivered at least one byte, after those bytes
// were appended: (bytes received so far, announced Content-Length or -1).
using Progress = std::function<void(std::int64_t received, std::int64_t total)>;

// Fetches `url` whole. On failure the error is one of the three Russian texts
// below, and nothing received is kept. Never follows a redirect from https to
// anything but https.
Result<Bytes> get(const std::string& url, const Progress& progress = {});

// What the final response said of itself, known once its headers ended.
struct Response {
  long status = 0;                  // 200 or 206; 0 when no final response arrived
  std::int64_t rangeStart = -1;     // a 206's Content-Range: its first byte...
  std::int64_t rangeTotal = -1;     // ...and the whole resource's length, -1 for "*"
  std::int64_t contentLength = -1;  // this body's length as announced, -1 for none
  std::string etag;                 // as sent, quotes included; "" for none
  std::string lastModified;         // as sent; "" for none
};

// How far a request got before it ended, as far as the layer can tell.
enum class Reach {
  None,       // no TCP connection
  Connected,  // TCP connected; no TLS answer
  Secured,    // the secure connection stands; no response yet
  Answered,   // a response's headers arrived
};

// Lets another thread end a get at once, even while it waits for the
// network: the get then ends as if `proceed` had said false
// (Download::stopped). Lives as long as the get it is given to.
class Interrupt {
 public:
  // Any thread, any number of times.
  void cancel();
  bool cancelled() const;
  // For the layers: `close` ends the blocking call about to be made (it
  // closes that call's handle); cancel() runs it at most once, and only
  // between arm() and disarm(). arm() is false when cancelled already.
  bool arm(std::function<void()> close);
  // True when cancel() ran `close` since arm(): the handle is gone.
  bool disarm();

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  bool closed_ = false;
  std::function<void()> close_;
};

// What a caller that fetches from the release channel bounds a get by.
struct GetOptions {
  // The most body bytes accepted, counted after gzip decoding; none for no
  // limit, and a negative limit accepts no byte. An announced Content-Length
  // above it fails before the body is read; a body that grows past it stops
  // at once, and no byte past it is kept or reported.
  std::optional<std::int64_t> maxBytes;
  // What the error text calls the body when it passes maxBytes.
  std::string_view what = "the body";
  // Fetch https URLs only: any other fails before a request is made.
  bool httpsOnly = false;
  // Called with each piece of the body as it is appended, in order, before
  // the progress call for it: all the pieces together are the body. A
  // caller hashes the body here, while it arrives.
  std::function<void(const unsigned char* data, std::size_t size)> onData = nullptr;
  // False: the body is not kept (the returned Bytes stay empty); the caller
  // takes it through onData. Such a body is asked for without gzip, so that
  // the bytes counted are the resource's own, the offsets `from` names.
  bool keepBody = true;
  // Above 0: a Range request for the body from this byte on, without gzip.
  // A 206 is then taken as well as a 200 (the whole body), but only when its
  // Content-Range starts at `from` (else wrongRange); maxBytes then counts
  // from the Content-Range start, as if the whole body were fetched.
  std::int64_t from = 0;
  // With `from`: sent as If-Range, the validator (an ETag or a Last-Modified
  // date as the server gave it) of the bytes held; empty sends none.
  std::string ifRange = {};
  // Bound by the stall limit (httpStallLimit) instead of the whole-request
  // limit: connecting and the response headers get that long, and the body
  // fails once no byte of it has arrived for that long.
  bool stallLimit = false;
  // With stallLimit: the whole-request limit bounds the get as well, for a
  // small document that must neither stall nor trickle for hours.
  bool keepTimeLimit = false;
  // Asked after each piece of the body, and on the POSIX build also about
  // every second while waiting for one: false ends the transfer at once
  // (Download::stopped). The install worker stops here on cancel.
  std::function<bool()> proceed = nullptr;
  // Called once with the final response when its body is taken, before the
  // first onData: a caller that asked for a range learns here whether the
  // bytes that follow are a 206's or the whole body's (a 200).
  std::function<void(const Response&)> onResponse = nullptr;
  // Another thread's way to end this get (a race that another source won).
  Interrupt* interrupt = nullptr;
  // Told as the request gets further (Reach, below): TCP connected, then
  // the secure connection standing, while the get still waits.
  std::function<void(Reach)> onReach = nullptr;
};

// Why a request that failed failed, as far as the layer can tell: the words
// a user passes on to support are made from it (source_fetch.h).
enum class Cause {
  Other,        // anything else: the error text says what
  Refused,      // the connection was refused
  Reset,        // the connection was reset (or closed in the middle of a body)
  TimedOut,     // the connection, the secure connection or the response did not come in time
  Certificate,  // the server's certificate is not trusted here (or for another name)
  NoName,       // the host's name is not known
};

// The outcome of a bounded get: the body, or the error and whether that error
// is the body passing GetOptions::maxBytes (errTooLarge).
struct Download {
  Result<Bytes> body;
  bool tooLarge = false;
  // The body broke off (a reset connection, a stall, a body shorter than its
  // Content-Length): `received` bytes of it were delivered, and a Range
  // request from there can resume it.
  bool interrupted = false;
  bool wrongRange = false;    // a 206 that starts elsewhere than `from`: no byte of it was delivered
  bool stopped = false;       // GetOptions::proceed said false
  std::int64_t received = 0;  // body bytes delivered through onData and progress
  Response response = {};
  Reach reach = Reach::None;
  Cause cause = Cause::Other;  // of a failure
};

// `get` under `options`. The plain get above is this with no options.
// Every get writes one line to the run's log (log.h): the URL, the final
// status, the bytes received, the time taken, the proxy and the error, with
// any credentials in a URL masked; the error it returns has them masked too.
Download get(const std::string& url, const Progress& progress, const GetOptions& options);

inline constexpr std::size_t kReadChunk = 262144;
inline constexpr int kMaxRequests = 10;  // the first and up to 9 redirected ones
inline constexpr const char* kUserAgent = "tarvik-edit-setup";

// "нет связи с интернетом (%v)": no response arrived.
Error errNoConnection(std::string_view cause);
// "сервер ответил %d (%s)": final status other than 200; url as the caller
// passed it, its credentials masked (maskCredentials).
Error errStatus(long code, std::string_view url);
// The causes of errNoConnection for a proxy that answers 407: it asked and
// there are no credentials to give, or it asked again after they were given.
inline constexpr const char* kProxyAsksForCredentials = "the proxy asks for a user name and password";
inline constexpr const char* kProxyRefusedCredentials = "the proxy refused the user name or password";
// For the two layers: the error of a proxy's 407, none when the credentials
// are still to be sent (once). `credentialsSent`: they went with the request
// that got this 407.
std::optional<Error> proxyAuthFailure(bool haveCredentials, bool credentialsSent);
// "загрузка прервалась: %v": reading the body failed.
Error errInterrupted(std::string_view cause);
// errInterrupted with "<what> is larger than its limit of <limit> bytes".
Error errTooLarge(std::string_view what, std::int64_t limit);

// The whole-request time limit, 600 s. Tests shorten it for one test and
// restore it afterwards.
std::chrono::milliseconds httpTimeLimit();
void setHttpTimeLimit(std::chrono::milliseconds limit);
// The stall limit of a get under GetOptions::stallLimit, 60 s; tests shorten it.
std::chrono::milliseconds httpStallLimit();
void setHttpStallLimit(std::chrono::milliseconds limit);
// For tests of the Windows layer: an amount by which the clock that the
// whole-request limit is counted on runs ahead, so that a test can let the
// limit run out at an exact step. Zero in the program; natively never read.
std::chrono::milliseconds httpClockSkew();
void setHttpClockSkew(std::chrono::milliseconds skew);
// For the two layers: the text of a body that stalled that long.
std::string stallText(std::chrono::milliseconds limit);

// For the two layers: the text of a time limit running out, for the layers
// that count it themselves.
std::string timeLimitText(std::chrono::milliseconds limit);

// For the two layers: the error of a request that must not be made, if any.
// refuseUrl: a first URL that is not https under httpsOnly. refuseRedirect: a
// redirect from an https URL to one that is not https, under any options.
// The URL in the error has its credentials masked, and a redirect's target
// its control characters escaped (safeLogText).
std::optional<Error> refuseUrl(const std::string& url, const GetOptions& options);
std::optional<Error> refuseRedirect(const std::string& from, const std::string& to);

// For the two layers: what a transfer saw besides its outcome, for the log.
struct TransferInfo {
  long status = 0;        // the status of the last response; 0 when none arrived
  std::string finalUrl;   // the last URL requested, after the redirects
  bool tooLarge = false;  // the error is the body passing GetOptions::maxBytes
  bool interrupted = false, wrongRange = false, stopped = false;  // as in Download
  Response response = {};                                         // the final response, once its headers ended
  Reach reach = Reach::None;                                      // as in Download
  Cause cause = Cause::Other;
};

// For the two layers: the request headers of a get under `options` (Range,
// If-Range), each ending in CRLF; gzip is offered apart.
std::string rangeHeaders(const GetOptions& options);
// For the two layers: whether the request offers gzip.
bool offersGzip(const GetOptions& options);
// For the two layers: "bytes FIRST-LAST/TOTAL" read into `response`; false
// for anything else.
bool parseContentRange(std::string_view value, Response& response);
// For the two layers: the error of a response with `status`, none when its
// body is what the caller asked for (200, or a 206 from `from` under
// `options.from`). Sets info.wrongRange for a 206 from elsewhere.
std::optional<Error> refuseResponse(const std::string& url, const GetOptions& options, TransferInfo& info);
// For the two layers: the most body bytes this response may bring, -1 for
// any number: byteLimit less a 206's start.
std::int64_t responseLimit(const GetOptions& options, const Response& response);

// For the two layers: get's transfer, which each layer implements; get() is
// this with its line in the log. Fills `info` as far as the transfer got.
Result<Bytes> transfer(const std::string& url, const Progress& progress, const GetOptions& options, TransferInfo& info);

// For the two layers: a body limit as a byte count, -1 for none.
std::int64_t byteLimit(const GetOptions& options);

// Reserves room for a body of the announced length, so that the buffer never
// reallocates and a large download is never held twice. Lengths that are
// unknown (-1), absurd (past kReserveLimit) or more than memory allows are
// not reserved; the buffer then grows as the bytes come.
inline constexpr std::int64_t kReserveLimit = std::int64_t{2} << 30;
void reserveBody(Bytes& body, std::int64_t announced);

}  // namespace tarvik
