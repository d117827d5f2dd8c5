/*
 * Builds, wholly in memory, a zip archive that holds each named file as an xz stream. makeTwin
 * drives the work: encodeFile reads a file in chunks, picks a preset from the first one and pushes
 * the chunks through XzEncoder while it takes the CRC-32. The finished stream, size and CRC then
 * go into a local entry, while a matching central record gathers in a second buffer that is
 * appended after the last entry. xzStream uses the same encoder for data already in memory, and
 * twinPlace derives the twin's location from that of the zip.
 */
#include "twin_archive.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <optional>

#include "files.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace tarvik {

namespace {

constexpr std::uint16_t kXzMethod = 95;
constexpr std::uint16_t kVersionNeeded = 63;  // 6.3: LZMA and XZ entries
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kDosDate = 0x21;  // 1980-01-01: the same files make the same twin
// The limit value itself counts as too large, because in a 32-bit field it is the marker that
// sends a reader to the zip64 data.
constexpr std::uint64_t kNeeds64 = 0xFFFFFFFF;
// Must not exceed kChunk: the probe is cut from the first chunk, so a larger value would leave the
// fast preset unreachable.
constexpr std::size_t kProbe = 1 << 20;
constexpr std::size_t kChunk = 1 << 20;

void put16(Bytes& out, std::uint64_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
// Low half first, so the bytes come out little-endian: 0x04034b50 is written as 50 4b 03 04. Bits
// above 32 are dropped.
void put32(Bytes& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(Bytes& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}
void putText(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The caller checks that at + width lies within s. A width above 4 would push the high bytes out
// of the result.
std::uint32_t readLe(std::string_view s, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::string lzmaProblem(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_OPTIONS_ERROR: return "options liblzma does not take";
    default: return "liblzma error " + std::to_string(static_cast<int>(ret));
  }
}

// An xz encoder fed piece by piece, its output appended to a string.
class XzEncoder {
 public:
  XzEncoder() = default;
  // A copy would share liblzma's internal state, and both destructors would free it.
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;
  ~XzEncoder() { lzma_end(&stream_); }

  // `preset` with LZMA_PRESET_EXTREME or not; the dictionary fits `size`.
  Result<void> start(std::uint32_t preset, bool x86, std::uint64_t size) {
    lzma_options_lzma options;
    // lzma_lzma_preset returns true on failure, not on success.
    if (lzma_lzma_preset(&options, preset)) return Error{"xz: preset " + std::to_string(preset) + " unknown"};
    // A dictionary beyond the data holds nothing more, and the installer's
    // decoder allocates all of it.
    std::uint32_t dictionary = LZMA_DICT_SIZE_MIN;
    while (dictionary < size && dictionary < kTwinDictionary) dictionary *= 2;
    // Doubling from 4096, a size of 100000 stops at 131072. The minimum keeps the preset's own
    // dictionary where that is smaller.
    options.dict_size = std::min(options.dict_size, dictionary);
    lzma_filter filters[3];
    std::size_t n = 0;
    // The x86 filter has to come before LZMA2, which must be last in the chain, and the
    // LZMA_VLI_UNKNOWN entry ends the array. With the filter all three slots are used.
    if (x86) filters[n++] = {LZMA_FILTER_X86, nullptr};
    filters[n++] = {LZMA_FILTER_LZMA2, &options};
    filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
    // No check of the stream's own: the entry's CRC-32 in the zip covers the
    // same bytes, and the installer checks it as it decodes.
    if (lzma_ret ret = lzma_stream_encoder(&stream_, filters, LZMA_CHECK_NONE); ret != LZMA_OK) {
      return Error{"xz: " + lzmaProblem(ret)};
    }
    return {};
  }

  // Needs a successful start first. Calls with last false may repeat; the one with last true ends
  // the stream, and nothing may be fed after it.
  Result<void> feed(std::string_view data, bool last) {
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
    stream_.avail_in = data.size();
    const lzma_action action = last ? LZMA_FINISH : LZMA_RUN;
    for (;;) {
      std::uint8_t buffer[64 * 1024];
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      const lzma_ret ret = lzma_code(&stream_, action);
      // Appended before ret is examined, since the call that reports LZMA_STREAM_END can also
      // deliver the final bytes.
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream_.avail_out);
      if (ret == LZMA_STREAM_END) return {};
      if (ret != LZMA_OK) return Error{"xz: " + lzmaProblem(ret)};
      // A full output buffer may mean that more output is waiting, so consumed input alone does
      // not end the loop; there must be room left over too.
      if (!last && stream_.avail_in == 0 && stream_.avail_out > 0) return {};
    }
  }

  std::string out;

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Whether `probe` does not shrink at all at the fastest preset: data already
// compressed, which the strongest preset would only spend time on.
bool incompressible(std::string_view probe) {
  std::string out(lzma_stream_buffer_bound(probe.size()), '\0');
  std::size_t used = 0;
  const lzma_ret ret =
      lzma_easy_buffer_encode(0, LZMA_CHECK_NONE, nullptr, reinterpret_cast<const std::uint8_t*>(probe.data()),
                              probe.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size());
  // A failed trial counts as compressible, so the file gets the strongest preset.
  return ret == LZMA_OK && used >= probe.size();
}

struct Encoded {
  std::string data;  // the xz stream
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

Result<Encoded> encodeFile(const std::string& path) {
  auto in = File::openRead(path);
  if (!in) return Error{in.error()};
  const std::uint64_t size = in->size();
  Encoded encoded;
  encoded.size = size;
  uLong crc = crc32(0, nullptr, 0);
  std::string chunk(kChunk, '\0');
  // Repeats short reads until the chunk is full or the file ends. A chunk that is not full
  // therefore means end of file, which the loop below relies on.
  auto readChunk = [&]() -> Result<std::size_t> {
    std::size_t got = 0;
    while (got < chunk.size()) {
      auto n = in->read(chunk.data() + got, chunk.size() - got);
      if (!n) return Error{n.error()};
      if (*n == 0) break;
      got += *n;
    }
    return got;
  };
  auto first = readChunk();
  if (!first) return Error{first.error()};
  const std::string_view head(chunk.data(), *first);
  const bool fast = *first >= kProbe && incompressible(head.substr(0, kProbe));
  XzEncoder encoder;
  // The conditional binds more loosely than the bar, so this is either 0 or the whole of 9 |
  // LZMA_PRESET_EXTREME. Files shorter than kProbe are never probed and take the latter.
  if (auto started = encoder.start(fast ? 0 : 9 | LZMA_PRESET_EXTREME, !fast && isX86Program(head), size); !started) {
    return Error{path + ": " + started.error()};
  }
  std::uint64_t done = 0;
  for (std::size_t got = *first;;) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(got));
    done += got;
    // A file of exactly 2 MiB gives two full chunks and then an empty one, and that empty one
    // finishes the stream. An empty file finishes on its first pass.
    const bool last = got < chunk.size();
    if (auto fed = encoder.feed(std::string_view(chunk.data(), got), last); !fed) {
      return Error{path + ": " + fed.error()};
    }
    if (last) break;
    auto next = readChunk();
    if (!next) return Error{next.error()};
    got = *next;
  }
  // The size taken at opening chose the dictionary and goes into the zip headers, so it must equal
  // the count of bytes encoded.
  if (done != size) return Error{path + ": changed while it was read"};
  encoded.crc = static_cast<std::uint32_t>(crc);
  encoded.data = std::move(encoder.out);
  return encoded;
}

// The zip64 extra field of the values that do not fit 32 bits, in the order
// the format gives them; empty when all fit.
Bytes zip64Extra(std::uint64_t size, std::uint64_t compressed, std::optional<std::uint64_t> offset) {
  Bytes fields;
  if (size >= kNeeds64) put64(fields, size);
  if (compressed >= kNeeds64) put64(fields, compressed);
  if (offset && *offset >= kNeeds64) put64(fields, *offset);
  if (fields.empty()) return fields;
  Bytes extra;
  // Header ID 1, then the length of the fields alone. A size of 5 GiB with the other values small
  // gives 8 bytes of fields and 12 in all.
  put16(extra, 1);
  put16(extra, fields.size());
  extra.insert(extra.end(), fields.begin(), fields.end());
  return extra;
}

// Uses the same threshold as zip64Extra, so a central field holds the marker exactly when its real
// value is in the extra field.
std::uint64_t fit32(std::uint64_t v) { return std::min(v, kNeeds64); }

}  // namespace

bool isX86Program(std::string_view head) {
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return false;
  const std::uint32_t pe = readLe(head, 0x3C, 4);
  // Comparing pe with the size first keeps the subtraction from wrapping. The 6 bytes are the
  // signature and the 2-byte machine field. A header lying beyond head gives false.
  if (pe > head.size() || head.size() - pe < 6 || head.substr(pe, 4) != std::string_view("PE\0\0", 4)) return false;
  const std::uint32_t machine = readLe(head, pe + 4, 2);
  return machine == 0x8664 || machine == 0x14C;
}

// Always takes the strongest preset, without encodeFile's probe, and leaves the x86 choice to the
// caller.
Result<std::string> xzStream(std::string_view data, bool x86) {
  XzEncoder encoder;
  if (auto started = encoder.start(9 | LZMA_PRESET_EXTREME, x86, data.size()); !started) {
    return Error{started.error()};
  }
  if (auto fed = encoder.feed(data, true); !fed) return Error{fed.error()};
  return std::move(encoder.out);
}

// Entries follow the order of names, so the same list over the same files repeats the layout. The
// first file that fails ends the run with no archive. An empty list yields just the 22-byte end
// record.
Result<Bytes> makeTwin(const std::string& folder, const std::vector<std::string>& names) {
  Bytes out;
  Bytes central;
  for (const auto& name : names) {
    // Encoding finishes before the header is written, so the CRC and sizes are already known and
    // no data descriptor has to follow the entry.
    auto encoded = encodeFile(joinBelow(folder, name, pathSeparator()));
    if (!encoded) return Error{"make the twin: " + encoded.error()};
    // Must be taken before the local header is appended, as the central record points at that
    // header's first byte.
    const std::uint64_t offset = out.size();
    const std::uint64_t compressed = encoded->data.size();

    const Bytes localExtra = zip64Extra(encoded->size, compressed, std::nullopt);
    put32(out, 0x04034b50);
    put16(out, kVersionNeeded);
    put16(out, kUtf8Flag);
    put16(out, kXzMethod);
    put16(out, 0);
    put16(out, kDosDate);
    put32(out, encoded->crc);
    put32(out, localExtra.empty() ? compressed : kNeeds64);
    put32(out, localExtra.empty() ? encoded->size : kNeeds64);
    put16(out, name.size());
    put16(out, localExtra.size());
    putText(out, name);
    out.insert(out.end(), localExtra.begin(), localExtra.end());
    putText(out, encoded->data);

    // Built anew because the central record may also need the entry's offset, which the local
    // header does not carry.
    const Bytes extra = zip64Extra(encoded->size, compressed, offset);
    put32(central, 0x02014b50);
    put16(central, kVersionNeeded);  // made by MS-DOS: the attributes are DOS ones
    put16(central, kVersionNeeded);
    put16(central, kUtf8Flag);
    put16(central, kXzMethod);
    put16(central, 0);
    put16(central, kDosDate);
    put32(central, encoded->crc);
    put32(central, fit32(compressed));
    put32(central, fit32(encoded->size));
    put16(central, name.size());
    put16(central, extra.size());
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes: a plain file
    put32(central, fit32(offset));
    putText(central, name);
    central.insert(central.end(), extra.begin(), extra.end());
  }
  const std::uint64_t centralAt = out.size();
  out.insert(out.end(), central.begin(), central.end());
  const std::uint64_t count = names.size();
  // Concerns the end record only: 65535 entries already trigger it, while one huge file near the
  // start of a small archive does not.
  const bool zip64 = count >= 0xFFFF || centralAt >= kNeeds64 || central.size() >= kNeeds64;
  if (zip64) {
    // Remembered before the zip64 end record is written, because the locator after it must point
    // back here.
    const std::uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    // Counts the bytes after this field: two of 2, two of 4 and four of 8.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central.size());
    put64(out, centralAt);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : count);
  put16(out, zip64 ? 0xFFFF : count);
  put32(out, fit32(central.size()));
  put32(out, fit32(centralAt));
  put16(out, 0);
  return out;
}

std::string twinPlace(const std::string& zipPath) {
  // npos is the largest value, so the minimum is whichever mark comes first, or npos when neither
  // occurs.
  const std::size_t end = std::min(zipPath.find('?'), zipPath.find('#'));
  const std::size_t stop = end == std::string::npos ? zipPath.size() : end;
  const std::string base = zipPath.substr(0, stop);
  const bool zip = base.size() >= 4 && asciiLower(base.substr(base.size() - 4)) == ".zip";
  // "a/b.ZIP?x=1" becomes "a/b.xz.zip?x=1", and "a/b" becomes "a/b.xz.zip".
  return (zip ? base.substr(0, base.size() - 4) : base) + ".xz.zip" + zipPath.substr(stop);
}

}  // namespace tarvik
