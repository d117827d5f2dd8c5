#pragma once
// What the two platform layers of `get` (http_curl.cpp, http_winhttp.cpp)
// share. Portable, so every piece is tested natively as well as under Wine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http.h"
#include "result.h"

namespace tarvik {

// Whether a response with this status and a Location header is followed:
// 301, 302, 303, 307 and 308.
bool isRedirect(long code);

// The absolute URL that a redirect's Location names, resolved against the URL
// of the request that got it (RFC 3986, section 5.2). An absolute Location is
// returned as it is; a fragment of `base` is not inherited.
std::string resolveLocation(std::string_view base, std::string_view location);

// Reserves room for a body of the announced length, so that the buffer never
// reallocates and a large download is never held twice. Lengths that are
// unknown (-1), absurd (past kReserveLimit) or more than memory allows are
// not reserved; the buffer then grows as the bytes come.
inline constexpr std::int64_t kReserveLimit = std::int64_t{2} << 30;
void reserveBody(Bytes& body, std::int64_t announced);

// The text of a time limit running out, for the layers that count it themselves.
std::string timeLimitText(std::chrono::milliseconds limit);

// Decodes a gzip-coded body piece by piece, for a transport that does not do
// it itself. Concatenated gzip members are decoded one after another.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `n` more coded bytes and appends the decoded ones to `out`.
  // Returns the number of decoded bytes appended, or an error for data that
  // is not gzip or is corrupt (nothing appended to `out` then is certain to
  // be valid, so the caller drops the body).
  Result<std::size_t> feed(const unsigned char* data, std::size_t n, Bytes& out);
  // Whether the coded data ended at the end of a complete gzip member;
  // false for an empty or truncated stream.
  bool complete() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarvik
