// GzipDecoder on arbitrary bytes, fed in pieces.
//
// Input: the first byte chooses how the rest is cut into pieces (their sizes
// come from a small generator it seeds, empty pieces included); the rest is
// the coded body.
//
// Property: however the body is cut, the outcome is that of feeding it whole:
// an error for both, or the same decoded bytes, the same counts and the same
// complete().

#include <cstddef>
#include <cstdint>

#include "gzip.h"
#include "private_dir.h"

namespace {

struct Outcome {
  bool failed = false;
  tarvik::Bytes decoded;
  bool complete = false;
};

// xorshift32: a fixed sequence of piece sizes for each choice byte.
class Cuts {
 public:
  explicit Cuts(std::uint8_t choice) : state_(0x9E3779B9u ^ choice), largest_(kLargest[choice & 3]) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % (largest_ + 1);  // 0 included: an empty piece
  }

 private:
  static constexpr std::size_t kLargest[4] = {1, 3, 64, 4096};
  std::uint32_t state_;
  std::size_t largest_;
};

Outcome decodeWhole(const unsigned char* body, std::size_t size) {
  Outcome o;
  tarvik::GzipDecoder decoder;
  auto n = decoder.feed(body, size, o.decoded);
  o.failed = !n;
  if (n && *n != o.decoded.size()) tarvik::fuzz::fail("the count differs from the bytes appended");
  o.complete = decoder.complete();
  return o;
}

Outcome decodeInPieces(const unsigned char* body, std::size_t size, std::uint8_t choice) {
  Outcome o;
  tarvik::GzipDecoder decoder;
  Cuts cuts(choice);
  for (std::size_t at = 0; at < size;) {
    std::size_t piece = cuts.next();
    if (piece > size - at) piece = size - at;
    const std::size_t before = o.decoded.size();
    auto n = decoder.feed(body + at, piece, o.decoded);
    if (!n) {
      o.failed = true;
      break;
    }
    if (*n != o.decoded.size() - before) tarvik::fuzz::fail("the count differs from the bytes appended");
    at += piece;
  }
  o.complete = decoder.complete();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const Outcome whole = decodeWhole(data + 1, size - 1);
  const Outcome pieces = decodeInPieces(data + 1, size - 1, choice);
  if (whole.failed != pieces.failed) tarvik::fuzz::fail("cutting the body changed whether it decodes");
  if (whole.failed) return 0;
  if (whole.decoded != pieces.decoded) tarvik::fuzz::fail("cutting the body changed the decoded bytes");
  if (whole.complete != pieces.complete) tarvik::fuzz::fail("cutting the body changed complete()");
  return 0;
}
