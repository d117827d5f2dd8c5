#pragma once
// Zip archives built byte by byte in memory, including the odd ones that no
// zip writer makes: backslash or absolute names, directory entries marked only
// by their attributes, wrong checksums, unknown compression methods.

#include <zip.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace tarvik::test {

// Compression methods.
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;
inline constexpr std::uint16_t kXz = 95;  // one xz stream, as a twin's entries

// The maker's system, the high byte of "version made by"; it says how the
// external attributes are to be read.
inline constexpr std::uint8_t kMadeByDos = 0;
inline constexpr std::uint8_t kMadeByUnix = 3;
inline constexpr std::uint8_t kMadeByNtfs = 10;
inline constexpr std::uint8_t kMadeByVfat = 14;

// External attributes of a Unix maker: the st_mode (type and permissions) in
// the high 16 bits.
constexpr std::uint32_t unixMode(std::uint32_t mode) { return mode << 16; }
inline constexpr std::uint32_t kUnixFile = 0100644;
inline constexpr std::uint32_t kUnixDir = 0040755;
inline constexpr std::uint32_t kUnixSymlink = 0120777;
// The MS-DOS directory attribute.
inline constexpr std::uint32_t kDosDir = 0x10;

struct ZipEntry {
  std::string name;  // stored exactly, flagged as UTF-8
  std::string content;
  // kDeflated compresses `content`, kXz makes it an xz stream (the
  // publisher's xzStream); any other method stores `content` unchanged under
  // that method's number.
  std::uint16_t method = kStored;
  // For kXz: the data stored in place of the stream of `content`, whose size
  // and CRC-32 are still the ones recorded.
  std::optional<std::string> xzData = {};
  std::uint8_t madeBy = kMadeByDos;
  std::uint32_t externalAttributes = 0;
  bool badCrc = false;  // records a CRC-32 that does not match the content
  // Records this uncompressed size, and the CRC-32 of that much of the
  // content, instead of the content's own.
  std::optional<std::uint32_t> declaredSize;
  // Writes no data of its own: the central directory points this name at the
  // local header and data of the earlier entry with this index.
  int sharesDataWith = -1;
};

struct ZipOptions {
  bool zip64End = false;  // ends with the zip64 end records, as archives of over 65535 entries must
};

// The whole archive: each entry's local header and data, then the central
// directory in the same order and its end record. Throws std::runtime_error
// when compressing fails.
Bytes buildZip(const std::vector<ZipEntry>& entries, ZipOptions options = {});

// The archive libzip writes once `fill` has added its entries: what an
// ordinary zip writer makes, for the tests that need one.
Bytes writtenByLibzip(const std::function<void(zip_t* archive)>& fill);

// The key the installer computes for files of these "/"-separated names and
// contents, built here straight from the key stream (each name in byte
// order, a zero byte, the content) rather than through fingerprint.cpp.
std::string keyOfFiles(const std::map<std::string, std::string>& files);

}  // namespace tarvik::test
