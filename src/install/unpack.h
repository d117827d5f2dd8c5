#pragma once
// Zip archives, held in memory or in a file, unpacked into a folder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "result.h"

namespace tarvik {

// Archives beyond these are refused before anything is written.
inline constexpr long long kMaxEntries = 100000;
inline constexpr unsigned long long kMaxTotalSize = 4ull << 30;  // declared sizes, all entries

// Which compression methods an archive's entries may use.
enum class ArchiveKind {
  Plain,  // stored and deflate: the component's zip, which every installer reads
  Twin,   // those and xz (zip method 95, one xz stream per entry): its twin
};

// The zip method of an entry whose data is one xz stream.
inline constexpr int kXzMethod = 95;
// The most memory an xz entry's decoder may take; a stream that needs more
// (a larger dictionary) is refused.
inline constexpr std::uint64_t kMaxXzMemory = 40ull << 20;

// The key (partKey) of some of the files an unpack writes, computed from their
// bytes as they are written, so that nobody has to read them back.
struct WrittenKey {
  std::vector<std::string> names;         // which files, by the name unpack returns
  std::vector<std::string> written = {};  // out: those of them written, in byte order
  // out: partKey over `written` below the folder; "" when it cannot stand for
  // the files there: a name written twice, or one of `names` written under
  // another spelling of letter case.
  std::string key = {};
};

// Extracts every file entry of `archive` (read in place: no copy, no temporary
// file) below `folder`, and returns the names of the files written in
// central-directory order (but the files of `key` last, in byte order of
// their names), relative to `folder` with "/" between elements, as
// written: "\" turned into "/", and a leading "/", drive or share dropped.
// Directory entries, empty names and names containing ".." are skipped; a
// name can never lead outside `folder`. Refused before anything is written:
// more than kMaxEntries entries, declared sizes above kMaxTotalSize in all,
// entries whose data overlap, names that checkEntryNames refuses or that hold
// a zero byte. A failure (not a zip, a method `kind` does not allow, CRC
// mismatch, data longer or shorter than declared, an xz stream that is
// damaged, has bytes after it or needs more than kMaxXzMemory, a file-system
// error naming its path) ends the unpacking; what was written before stays.
// Each file is flushed to the disk before it is closed.
// A twin's xz entries are decoded on two more threads, where the machine has
// two cores, unless the key needs them in order or another entry writes the
// same file, a file below it, or a file where it needs a folder: three
// decoders at most, each within kMaxXzMemory. Those files are written in
// no fixed order, the largest first; the failure returned is the earliest
// entry's that fails, as when every entry is written in order.
// Runs on the install worker; touches no shared state.
Result<std::vector<std::string>> unpack(const Bytes& archive, const std::string& folder, WrittenKey* key = nullptr,
                                        ArchiveKind kind = ArchiveKind::Plain);

// As unpack, the archive read from the file `path` where it lies, a block at
// a time: memory does not grow with its size. Errors opening it name `path`.
Result<std::vector<std::string>> unpackFile(const std::string& path, const std::string& folder,
                                            WrittenKey* key = nullptr, ArchiveKind kind = ArchiveKind::Plain);

// Longest name, and name element, that Windows holds, in UTF-16 units.
inline constexpr std::size_t kMaxNameLength = 32000;
inline constexpr std::size_t kMaxElementLength = 255;

// The names of files unpack writes (relative, "/" between elements) checked
// to be names Windows holds as they are, so that every build and the
// publisher's tool refuse the same archives. Error "archive entry \"NAME\":
// REASON" for the first name with a character Windows refuses (<>:"|?* and
// control characters), an element ending in "." or " ", a device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, COM or LPT with a superscript 1-3, with any
// extension, in any case), an element longer than kMaxElementLength or a
// name longer than kMaxNameLength; error "archive entries \"A\" and \"B\":
// ..." for two names that differ only in letter case (compared as Windows
// would for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters).
// A name given twice with the same spelling is no conflict.
Result<void> checkEntryNames(const std::vector<std::string>& names);

// The stored names of the file entries that unpack would skip or write under
// another name (with a leading "/", a drive, ".", "..", or doubled
// separators), in archive order; error when it is not an archive. "\" is not
// counted: unpack reads it as "/", the separator Windows' own zipper writes.
// `backslashes`, when given, is set to whether some entry's stored name
// holds a "\".
Result<std::vector<std::string>> rewrittenNames(const Bytes& archive, bool* backslashes = nullptr);

}  // namespace tarvik
