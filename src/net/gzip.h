#pragma once
// gzip-coded bodies decoded piece by piece, for a transport that does not do
// it itself (WinHTTP), with a bound on what a few coded bytes may grow into.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "result.h"

namespace tarvik {

// Concatenated gzip members are decoded one after another.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `n` more coded bytes and appends the decoded ones to `out`.
  // Returns the number of decoded bytes appended, or an error for data that
  // is not gzip or is corrupt (nothing appended to `out` then is certain to
  // be valid, so the caller drops the body). At most `room` + 1 bytes are
  // appended: once the data decodes to more than `room`, decoding stops
  // there, and the caller, whose limit that is, gives the body up.
  Result<std::size_t> feed(const unsigned char* data, std::size_t n, Bytes& out, std::size_t room = SIZE_MAX);
  // Whether the coded data ended at the end of a complete gzip member;
  // false for an empty or truncated stream.
  bool complete() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace tarvik
