/*
 * Builds zip archives in memory for tests, either byte by byte or through libzip. The handwritten
 * path can produce archives that an ordinary writer would not: wrong checksums, false sizes,
 * entries sharing one stretch of data, or zip64 end records for a small archive. It collects local
 * entries and central directory records in two buffers and joins them at the end, because the
 * directory needs offsets known only once the entries are written. A separate helper computes a
 * hash over a set of names and contents.
 */
#include "zip_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "fingerprint.h"
#include "twin_archive.h"

namespace tarvik::test {

namespace {

// Zip numbers are little-endian: 0x0021 becomes the bytes 21 00. Bits above the lower 16 are
// dropped.
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

// The low half goes first, so 0x04034b50 becomes 50 4b 03 04, the "PK" mark of a local header.
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

void putText(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

// Raw deflate, as zip stores it (no zlib header or trailer).
std::string deflateRaw(const std::string& in) {
  z_stream z{};
  // Negative window bits select raw deflate, here with a 32 KiB window.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives room for the worst case, so a single call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked only after deflateEnd, so that the throw does not leak zlib's state.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

constexpr std::uint32_t kVersion = 20;  // 2.0: deflate
constexpr std::uint32_t kUtf8Flag = 0x0800;
constexpr std::uint32_t kDosDate = 0x21;  // 1980-01-01, midnight

}  // namespace

Bytes buildZip(const std::vector<ZipEntry>& entries, ZipOptions options) {
  Bytes out;
  Bytes central;
  struct Written {
    std::uint32_t offset, crc, compressed, size;
  };
  std::vector<Written> written;
  for (const auto& e : entries) {
    // A sharing entry gets a central record only, which points at the earlier entry's local
    // header. The index counts from 0 and must name an earlier entry; otherwise at() throws.
    if (e.sharesDataWith >= 0) {
      // Taken by value, because push_back may move the vector's elements while w is still needed
      // below.
      const Written w = written.at(static_cast<std::size_t>(e.sharesDataWith));
      // Keeps written in step with entries, so later indexes still match.
      written.push_back(w);
      put32(central, 0x02014b50);
      // The shift binds tighter than the or: a madeBy of 3 gives 0x0300 | 0x14 = 0x0314.
      put16(central, static_cast<std::uint32_t>(e.madeBy) << 8 | kVersion);
      put16(central, kVersion);
      put16(central, kUtf8Flag);
      put16(central, entries.at(static_cast<std::size_t>(e.sharesDataWith)).method);
      put16(central, 0);
      put16(central, kDosDate);
      put32(central, w.crc);
      put32(central, w.compressed);
      put32(central, w.size);
      put16(central, static_cast<std::uint32_t>(e.name.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, e.externalAttributes);
      put32(central, w.offset);
      putText(central, e.name);
      continue;
    }
    std::string data = e.method == kDeflated ? deflateRaw(e.content) : e.content;
    // Given xzData is stored as it is, so a test can supply a stream that does not match the
    // content. If xzStream fails, the entry has no data.
    if (e.method == kXz) data = e.xzData ? *e.xzData : xzStream(e.content, false).valueOr("");
    // With a declared size of 5 and the content "hello world", checksum and size field describe
    // "hello", while the stored data still holds all 11 bytes. A reader that stops at the declared
    // size therefore sees a matching checksum.
    const std::string counted = e.declaredSize ? e.content.substr(0, *e.declaredSize) : e.content;
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(counted.data()), static_cast<uInt>(counted.size())));
    // Flipping every bit guarantees a value different from the right one.
    if (e.badCrc) crc ^= 0xFFFFFFFF;
    const std::uint32_t size = e.declaredSize ? *e.declaredSize : static_cast<std::uint32_t>(e.content.size());
    // Taken before the header is written, since the directory must point at the header's first
    // byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    written.push_back({offset, crc, static_cast<std::uint32_t>(data.size()), size});

    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, kUtf8Flag);
    put16(out, e.method);
    put16(out, 0);  // time
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);  // extra field
    putText(out, e.name);
    putText(out, data);

    put32(central, 0x02014b50);
    put16(central, static_cast<std::uint32_t>(e.madeBy) << 8 | kVersion);
    put16(central, kVersion);
    put16(central, kUtf8Flag);
    put16(central, e.method);
    put16(central, 0);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(data.size()));
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra field
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.externalAttributes);
    put32(central, offset);
    putText(central, e.name);
  }
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  if (options.zip64End) {
    const auto end64 = static_cast<std::uint32_t>(out.size());
    put32(out, 0x06064b50);
    // 44 = 2 + 2 for the versions, 4 + 4 for the disks and 4 * 8 for the two counts, size and
    // offset. Each 64-bit value is written as its low half and a zero high half.
    put32(out, 44);  // the record's size after this field, 64 bits
    put32(out, 0);
    put16(out, 45);  // made by, needed: 4.5
    put16(out, 45);
    put32(out, 0);  // this disk
    put32(out, 0);  // disk of the central directory
    // The count is stored twice: entries on this disk, then entries in total.
    for (int i = 0; i < 2; ++i) {
      put32(out, static_cast<std::uint32_t>(entries.size()));
      put32(out, 0);
    }
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, 0);
    put32(out, centralOffset);
    put32(out, 0);
    put32(out, 0x07064b50);  // the locator
    put32(out, 0);
    put32(out, end64);
    put32(out, 0);
    put32(out, 1);  // disks
  }
  const bool many = options.zip64End;
  put32(out, 0x06054b50);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk of the central directory
  // Fields filled with ones tell a reader to take the real values from the zip64 record.
  put16(out, many ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, many ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, many ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(out, many ? 0xFFFFFFFF : centralOffset);
  put16(out, 0);  // comment
  return out;
}

std::string keyOfFiles(const std::map<std::string, std::string>& files) {
  std::string stream;
  // The files {"a": "x", "b": ""} are hashed as a, NUL, x, b, NUL; nothing marks the end of a
  // content.
  for (const auto& [name, content] : files) {  // std::map orders by bytes, as the key does
    stream += name;
    stream += '\0';
    stream += content;
  }
  return sha256Hex(stream.data(), stream.size());
}

Bytes writtenByLibzip(const std::function<void(zip_t* archive)>& fill) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  EXPECT_NE(buffer, nullptr);
  zip_source_keep(buffer);  // the archive's close must leave the bytes to us
  zip_t* archive = zip_open_from_source(buffer, ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  zip_error_fini(&error);
  // The callback must leave the archive open, and buffers it lends to libzip must outlive it,
  // since libzip reads its sources during zip_close.
  fill(archive);
  EXPECT_EQ(zip_close(archive), 0);

  zip_stat_t st;
  EXPECT_EQ(zip_source_stat(buffer, &st), 0);
  Bytes bytes(st.size);
  EXPECT_EQ(zip_source_open(buffer), 0);
  EXPECT_EQ(zip_source_read(buffer, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
  zip_source_close(buffer);
  // Drops the reference taken by zip_source_keep, the last one after the close.
  zip_source_free(buffer);
  return bytes;
}

}  // namespace tarvik::test
