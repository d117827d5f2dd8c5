#include "gzip.h"

#include <zlib.h>

#include <algorithm>

namespace tarvik {

struct GzipDecoder::State {
  z_stream z{};
  bool ended = false;  // the last member ended and no byte came after it
  bool started = false;
};

GzipDecoder::GzipDecoder() : s_(std::make_unique<State>()) {
  // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
  inflateInit2(&s_->z, 16 + 15);
}

GzipDecoder::~GzipDecoder() { inflateEnd(&s_->z); }

Result<std::size_t> GzipDecoder::feed(const unsigned char* data, std::size_t n, Bytes& out, std::size_t room) {
  unsigned char buf[65536];
  std::size_t produced = 0;
  z_stream& z = s_->z;
  while (n > 0) {
    if (s_->ended) {
      // Another member follows the one that ended.
      inflateReset(&z);
      s_->ended = false;
    }
    s_->started = true;
    uInt take = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = take;
    int rc = Z_OK;
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Error{std::string("gzip: ") + (z.msg ? z.msg : "corrupt data")};
      }
      std::size_t got = sizeof buf - z.avail_out;
      if (got > room - produced) {
        // Past the caller's limit: one byte more than the room tells it so,
        // and the rest (a gzip bomb's gigabytes, say) is never decoded.
        out.insert(out.end(), buf, buf + (room - produced) + 1);
        return room + 1;
      }
      out.insert(out.end(), buf, buf + got);
      produced += got;
    } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
    std::size_t used = take - z.avail_in;
    data += used;
    n -= used;
    if (rc == Z_STREAM_END) {
      s_->ended = true;
    } else if (used == 0 && rc == Z_BUF_ERROR) {
      break;  // needs more input
    }
  }
  return produced;
}

bool GzipDecoder::complete() const { return s_->started && s_->ended; }

}  // namespace tarvik
