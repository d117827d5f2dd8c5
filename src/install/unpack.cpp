#include "unpack.h"

#include <lzma.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "errors.h"
#include "files.h"
#include "fingerprint.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace tarvik {

namespace {

// One fixed buffer serves the whole archive; an entry of any size streams through it.
constexpr std::size_t kCopyChunk = 256 * 1024;
// The threads that write a twin's xz entries beside the unpacking one, on a
// machine of two cores or more: one xz decoder each, within kMaxXzMemory.
constexpr std::size_t kSideThreads = 2;
// An unpacked file's mode on POSIX, less the umask.
constexpr unsigned kFileMode = 0666;

// The MS-DOS "directory" attribute, and the Unix file type field of st_mode,
// which Unix makers keep in the high 16 bits of the external attributes.
constexpr zip_uint32_t kDosDirectory = 0x10;
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixDirectory = 0040000;

struct ArchiveCloser {
  // Reading only: nothing to write back, so discard rather than close.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

// A libzip error record, given back to libzip when it goes. Its text is made
// and kept inside it, so text() copies it out first.
class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  explicit ZipError(int code) { zip_error_init_with_code(&error_, code); }
  ~ZipError() { zip_error_fini(&error_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;

  zip_error_t* get() { return &error_; }
  std::string text() { return zip_error_strerror(&error_); }

 private:
  zip_error_t error_;
};

std::string zipErrorText(int code) { return ZipError(code).text(); }

bool isDirectoryEntry(zip_t* archive, zip_uint64_t index, const std::string& name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_OS_2:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT: return (attributes & kDosDirectory) != 0;
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_MACINTOSH:
    case ZIP_OPSYS_OS_X: return ((attributes >> 16) & kUnixTypeMask) == kUnixDirectory;
    default: return false;
  }
}

// A source's error as text: the text libzip makes is kept in the error it
// describes, which a source never releases, so it is made from a copy.
std::string sourceErrorText(zip_source_t* source) {
  zip_error_t* error = zip_source_error(source);
  ZipError copy;
  zip_error_set(copy.get(), zip_error_code_zip(error), zip_error_code_system(error));
  return copy.text();
}

// Makes a fresh source of the archive's bytes: the layout check reads one,
// and libzip owns another.
using SourceMaker = std::function<zip_source_t*(zip_error_t*)>;

struct SourceCloser {
  void operator()(zip_source_t* source) const {
    zip_source_close(source);
    zip_source_free(source);
  }
};

// The archive's bytes read at any offset, a block at a time: the central
// directory is read in order, and each local header once. A read that fails
// leaves `failure` set and reads as zeros, which no check takes for a record.
class ArchiveBytes {
 public:
  static Result<ArchiveBytes> open(const SourceMaker& make) {
    ZipError error;
    zip_source_t* made = make(error.get());
    if (!made) return Error{"open archive: " + error.text()};
    if (zip_source_open(made) != 0) {
      Error failed{std::string("open archive: ") + sourceErrorText(made)};
      zip_source_free(made);
      return failed;
    }
    ArchiveBytes bytes;
    bytes.source_.reset(made);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(made, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      return Error{std::string("open archive: ") + sourceErrorText(made)};
    }
    bytes.size_ = st.size;
    return bytes;
  }
  std::uint64_t size() const { return size_; }
  const std::string& failure() const { return failure_; }

  // The little-endian field of `width` bytes at `at`; the caller has checked
  // that it lies inside.
  std::uint64_t field(std::uint64_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | byteAt(at + static_cast<std::uint64_t>(i));
    return v;
  }
  // `length` bytes from `at`, inside.
  std::string bytes(std::uint64_t at, std::uint64_t length) {
    std::string out;
    for (std::uint64_t i = 0; i < length; ++i) out += static_cast<char>(byteAt(at + i));
    return out;
  }

 private:
  static constexpr std::uint64_t kBlock = 4096;
  unsigned char byteAt(std::uint64_t at) {
    if (at < blockAt_ || at >= blockAt_ + block_.size()) {
      // The end record is searched for backwards: a block that ends at the
      // byte serves the bytes before it too.
      const bool back = !block_.empty() && at < blockAt_;
      load(back ? at + 1 - std::min(at + 1, kBlock) : at);
    }
    return at >= blockAt_ && at < blockAt_ + block_.size() ? block_[at - blockAt_] : 0;
  }
  void load(std::uint64_t at) {
    block_.clear();
    blockAt_ = at;
    if (!failure_.empty() || at >= size_) return;
    block_.resize(std::min(kBlock, size_ - at));
    std::uint64_t got = 0;
    if (zip_source_seek(source_.get(), static_cast<zip_int64_t>(at), SEEK_SET) == 0) {
      while (got < block_.size()) {
        const zip_int64_t n = zip_source_read(source_.get(), block_.data() + got, block_.size() - got);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
    }
    if (got < block_.size()) {
      failure_ = std::string("read archive: ") + sourceErrorText(source_.get());
      block_.clear();
    }
  }
  std::unique_ptr<zip_source_t, SourceCloser> source_;
  std::uint64_t size_ = 0;
  std::vector<unsigned char> block_;
  std::uint64_t blockAt_ = 0;
  std::string failure_;
};

// The archive opened from its source, or the reason it cannot be.
Result<ArchivePtr> openArchive(const SourceMaker& make, std::uint64_t size) {
  // libzip takes a zero-length source for a new, empty archive; a download
  // that came back empty is no archive at all.
  if (size == 0) return Error{"open archive: " + zipErrorText(ZIP_ER_NOZIP)};

  ZipError openError;
  zip_source_t* source = make(openError.get());
  if (!source) return Error{"open archive: " + openError.text()};
  ArchivePtr zip(zip_open_from_source(source, ZIP_RDONLY, openError.get()));
  if (!zip) {
    // Only an archive that opened owns its source.
    zip_source_free(source);
    return Error{"open archive: " + openError.text()};
  }
  return zip;
}

SourceMaker sourceOf(const Bytes& archive) {
  return [&archive](zip_error_t* error) { return zip_source_buffer_create(archive.data(), archive.size(), 0, error); };
}

// The file is read where it lies: memory does not grow with the archive.
SourceMaker sourceOf(const std::string& path) {
  return [&path](zip_error_t* error) { return zip_source_file_create(path.c_str(), 0, 0, error); };
}

// A name as an error shows it: control bytes as \xNN, and a long name cut
// short at a character boundary.
std::string shownName(std::string_view name) {
  constexpr std::size_t kShown = 80;
  std::string shown;
  std::size_t i = 0;
  for (; i < name.size() && shown.size() < kShown; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) {
      const char digits[] = "0123456789ABCDEF";
      shown += std::string("\\x") + digits[c >> 4] + digits[c & 0xf];
    } else {
      shown += static_cast<char>(c);
    }
  }
  // Never end inside a UTF-8 sequence.
  while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) shown += name[i++];
  if (i < name.size()) shown += "...";
  return shown;
}

Error entryError(std::string_view name, const std::string& reason) {
  return Error{"archive entry \"" + shownName(name) + "\": " + reason};
}

// Windows takes these as devices whatever the extension, and ignores the
// spaces before it: "nul.txt" and "Com1 .tar.gz" are devices too.
bool isDeviceName(std::string_view element) {
  std::string base = asciiLower(element.substr(0, element.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  if (!base.starts_with("com") && !base.starts_with("lpt")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  // The superscript digits one to three, which Windows reads as 1 to 3 here.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

// Why Windows cannot hold one element of a name as it is; "" when it can.
std::string elementProblem(std::string_view element) {
  for (char ch : element) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return "Windows allows no control character (" + shownName(std::string(1, ch)) + ") in a name";
    // Written as it stands, "a:b" makes a file "a" with a hidden data stream "b".
    if (c == ':') return "\":\" names a hidden data stream on Windows";
    if (std::string_view("<>\"|?*").find(ch) != std::string_view::npos) {
      return "Windows allows no \"" + std::string(1, ch) + "\" in a name";
    }
  }
  if (element.back() == '.' || element.back() == ' ') {
    return std::string("Windows drops the ") + (element.back() == '.' ? "dot" : "space") + " at the end of \"" +
           shownName(element) + "\"";
  }
  if (isDeviceName(element)) return "\"" + std::string(element) + "\" names a device on Windows";
  if (const auto units = utf8ToUtf16(element).size(); units > kMaxElementLength) {
    return "an element of " + std::to_string(units) + " characters; Windows holds at most " +
           std::to_string(kMaxElementLength);
  }
  return "";
}

// One UTF-16 unit as Windows compares names, by its upper-case table, for
// the scripts this product's users write; other units stay as they are.
char16_t foldedUnit(char16_t c) {
  const auto pairWithNext = [c](char16_t first, char16_t last, bool evenUpper) {
    return c >= first && c <= last && (c % 2 == 0) == evenUpper;
  };
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // Latin-1
  if (c == 0x178) return 0xFF;
  // Latin Extended-A, in pairs; the Turkish dotted and dotless i stay apart.
  if (pairWithNext(0x100, 0x12F, true) || pairWithNext(0x132, 0x137, true) || pairWithNext(0x139, 0x148, false) ||
      pairWithNext(0x14A, 0x177, true) || pairWithNext(0x179, 0x17E, false)) {
    return c + 1;
  }
  // Greek.
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  // Cyrillic and its Supplement: Kazakh, Uzbek and Kyrgyz letters included.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (pairWithNext(0x460, 0x481, true) || pairWithNext(0x48A, 0x4BF, true) || pairWithNext(0x4C1, 0x4CE, false) ||
      pairWithNext(0x4D0, 0x52F, true)) {
    return c + 1;
  }
  if (c == 0x4C0) return 0x4CF;
  return c;
}

std::u16string foldedName(std::string_view name) {
  std::u16string folded = utf8ToUtf16(name);
  for (char16_t& c : folded) c = foldedUnit(c);
  return folded;
}

Result<void> checkEntryName(const std::string& name) {
  for (std::string_view rest = name; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty()) continue;
    if (auto problem = elementProblem(element); !problem.empty()) return entryError(name, problem);
  }
  if (const auto units = utf8ToUtf16(name).size(); units > kMaxNameLength) {
    return entryError(name, "a path of " + std::to_string(units) + " characters; Windows holds at most " +
                                std::to_string(kMaxNameLength));
  }
  return {};
}

// Where each entry's local header and data lie, from the central directory,
// checked to stay inside the archive and apart from each other: entries that
// share their bytes make a small archive unpack to many times its size.
Result<void> checkLayout(ArchiveBytes& b, zip_int64_t count) {
  const Error damaged{"open archive: the central directory is damaged"};
  const std::uint64_t n = b.size();
  // The end record: 22 bytes and a comment of at most 65535.
  std::uint64_t end = n;
  for (std::uint64_t at = n >= 22 ? n - 22 : n; n >= 22; --at) {
    if (b.field(at, 4) == 0x06054b50) {
      end = at;
      break;
    }
    if (at == 0 || n - at > 22 + 65535) break;
  }
  if (end == n) return damaged;
  std::uint64_t entries = b.field(end + 10, 2);
  std::uint64_t cd = b.field(end + 16, 4);
  if (end >= 20 && b.field(end - 20, 4) == 0x07064b50) {
    // Zip64: the locator points at the zip64 end record.
    const std::uint64_t at = b.field(end - 12, 8);
    if (at > n - 56 || b.field(at, 4) != 0x06064b50) return damaged;
    entries = b.field(at + 32, 8);
    cd = b.field(at + 48, 8);
  }
  if (entries != static_cast<std::uint64_t>(count)) return damaged;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  std::uint64_t at = cd;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at > n || n - at < 46 || b.field(at, 4) != 0x02014b50) return damaged;
    std::uint64_t comp = b.field(at + 20, 4), offset = b.field(at + 42, 4);
    const std::uint64_t nameLen = b.field(at + 28, 2), extraLen = b.field(at + 30, 2);
    if (at + 46 + nameLen > n) return damaged;
    // libzip hands names on as C strings: one with a zero byte would be
    // written cut short.
    if (std::string name = b.bytes(at + 46, nameLen); name.find('\0') != std::string::npos) {
      std::replace(name.begin(), name.end(), '\\', '/');
      return entryError(name, elementProblem(std::string_view("\0", 1)));
    }
    const std::uint64_t next = at + 46 + nameLen + extraLen + b.field(at + 32, 2);
    if (next > n) return damaged;
    // Zip64 sizes and offset, for the fields that say so, in this order.
    for (std::uint64_t x = at + 46 + nameLen; x + 4 <= at + 46 + nameLen + extraLen;) {
      const std::uint64_t id = b.field(x, 2), len = b.field(x + 2, 2);
      if (x + 4 + len > at + 46 + nameLen + extraLen) return damaged;
      if (id == 1) {
        std::uint64_t y = x + 4;
        auto take = [&](std::uint64_t& v) {
          if (v == 0xFFFFFFFF && y + 8 <= x + 4 + len) v = b.field(y, 8), y += 8;
        };
        std::uint64_t uncomp = b.field(at + 24, 4);
        take(uncomp);
        take(comp);
        take(offset);
      }
      x += 4 + len;
    }
    if (offset > n || n - offset < 30 || b.field(offset, 4) != 0x04034b50) return damaged;
    const std::uint64_t data = offset + 30 + b.field(offset + 26, 2) + b.field(offset + 28, 2);
    if (data > n || n - data < comp) return damaged;
    spans.emplace_back(offset, data + comp);
    at = next;
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return Error{"open archive: entries overlap"};
  }
  return {};
}

// The stored name with "\" turned into "/".
std::string storedName(zip_t* zip, zip_uint64_t index) {
  const char* stored = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
  std::string name = stored ? stored : "";
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Whether an entry writes nothing: a folder, an empty name, a name with "..".
bool skipped(zip_t* zip, zip_uint64_t index, const std::string& name) {
  return name.empty() || name.find("..") != std::string::npos || isDirectoryEntry(zip, index, name);
}

}  // namespace

Result<void> checkEntryNames(const std::vector<std::string>& names) {
  std::unordered_map<std::u16string, const std::string*> seen;
  for (const auto& name : names) {
    if (auto checked = checkEntryName(name); !checked) return checked;
    const auto [at, added] = seen.emplace(foldedName(name), &name);
    if (!added && *at->second != name) {
      return Error{"archive entries \"" + shownName(*at->second) + "\" and \"" + shownName(name) +
                   "\": one file on Windows, the names differ only in letter case"};
    }
  }
  return {};
}

namespace {

// An archive opened, its entry count within kMaxEntries and its layout checked.
struct OpenedArchive {
  ArchivePtr zip;
  zip_int64_t count = 0;
  std::uint64_t size = 0;  // of the archive's bytes
};

// Opens the archive from `make` and checks, before anything is written, that
// its entries are few enough and that their bytes lie inside and apart.
Result<OpenedArchive> openChecked(const SourceMaker& make) {
  auto bytes = ArchiveBytes::open(make);
  if (!bytes) return Error{bytes.error()};
  auto opened = openArchive(make, bytes->size());
  if (!opened) return Error{opened.error()};
  const zip_int64_t count = zip_get_num_entries(opened->get(), 0);
  if (count > kMaxEntries) {
    return Error{"open archive: " + std::to_string(count) + " entries, more than " + std::to_string(kMaxEntries)};
  }
  auto layout = checkLayout(*bytes, count);
  if (!bytes->failure().empty()) return Error{bytes->failure()};
  if (!layout) return Error{layout.error()};
  return OpenedArchive{std::move(*opened), count, bytes->size()};
}

// One file entry to write, with what its content must come to.
struct PlannedEntry {
  zip_uint64_t index;
  std::string name;   // as stored, "\" turned into "/"
  std::string below;  // as written and returned
  zip_uint64_t size;  // declared
  zip_uint32_t crc;   // declared
  bool xz;            // its data is an xz stream, decoded here
  bool keyed;
};

struct Plan {
  std::vector<PlannedEntry> entries;
  bool whole = true;  // whether the key can stand for the keyed files
};

// The file entries to write, all of them read and checked before anything
// is written: declared sizes within kMaxTotalSize, names Windows holds, and
// the methods `kind` allows. Which of them `key` names is marked.
Result<Plan> planEntries(zip_t* zip, zip_int64_t count, const WrittenKey* key, ArchiveKind kind) {
  Plan plan;
  zip_uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      return Error{std::string("read archive: ") + zip_strerror(zip)};
    }
    total += std::min<zip_uint64_t>(st.size, kMaxTotalSize + 1);
    if (total > kMaxTotalSize) return Error{"open archive: its files would take more than 4 GiB"};
    if (!zip_get_name(zip, index, ZIP_FL_ENC_GUESS)) return Error{std::string("read archive: ") + zip_strerror(zip)};
    std::string name = storedName(zip, index);
    if (skipped(zip, index, name)) continue;
    // Recorded as written: a leading "/", a drive or a share dropped. A name
    // that is nothing but those names no file.
    std::string below = belowName(name);
    if (below.empty()) continue;
    bool keyed = false;
    if (key) {
      for (const auto& wanted : key->names) {
        if (below == wanted) {
          keyed = true;
        } else if (equalsIgnoringCase(below, wanted)) {
          // On Windows this writes the same file under another spelling.
          plan.whole = false;
        }
      }
    }
    // Only a twin's entries are decoded here; in any other archive libzip
    // refuses the method as it always has, as every installer does.
    const bool xz = kind == ArchiveKind::Twin && (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == kXzMethod;
    if (xz && (!(st.valid & ZIP_STAT_CRC) || (st.valid & ZIP_STAT_ENCRYPTION_METHOD && st.encryption_method != 0))) {
      return Error{"open " + name + " in archive: " + zipErrorText(ZIP_ER_INCONS)};
    }
    plan.entries.push_back({index, std::move(name), std::move(below), st.size, st.crc, xz, keyed});
  }
  std::vector<std::string> belowNames;
  belowNames.reserve(plan.entries.size());
  for (const auto& e : plan.entries) belowNames.push_back(e.below);
  if (auto held = checkEntryNames(belowNames); !held) return Error{held.error()};
  return plan;
}

// Puts the keyed files last, in byte order of their names, so that their key
// can be computed from their bytes as they are written; lists them in
// key->written.
void orderForKey(Plan& plan, WrittenKey& key) {
  auto& entries = plan.entries;
  std::stable_partition(entries.begin(), entries.end(), [](const PlannedEntry& e) { return !e.keyed; });
  const auto firstKeyed = std::find_if(entries.begin(), entries.end(), [](const PlannedEntry& e) { return e.keyed; });
  std::stable_sort(firstKeyed, entries.end(),
                   [](const PlannedEntry& x, const PlannedEntry& y) { return x.below < y.below; });
  key.written.clear();
  for (auto it = firstKeyed; it != entries.end(); ++it) {
    // A name written twice keeps only its last content.
    if (!key.written.empty() && key.written.back() == it->below) plan.whole = false;
    key.written.push_back(it->below);
  }
}

// An entry's content as it is read: through libzip, which decompresses and
// checks the CRC-32 and size at the end, or, for an xz entry, its stored
// bytes through liblzma, the CRC-32 checked here. read() gives 0 at the end.
class EntryReader {
 public:
  static Result<EntryReader> open(zip_t* zip, const PlannedEntry& e) {
    EntryReader reader;
    reader.entry_.reset(zip_fopen_index(zip, e.index, e.xz ? ZIP_FL_COMPRESSED : 0));
    if (!reader.entry_) return Error{"open " + e.name + " in archive: " + zip_strerror(zip)};
    if (e.xz) {
      reader.xz_ = std::make_unique<Xz>();
      reader.xz_->crc = e.crc;
      reader.xz_->size = e.size;
      // The memory limit bounds what a hostile stream can make the decoder take.
      if (lzma_stream_decoder(&reader.xz_->stream, kMaxXzMemory, 0) != LZMA_OK) {
        return Error{"open " + e.name + " in archive: the xz decoder cannot start"};
      }
    }
    return reader;
  }

  Result<std::size_t> read(char* buffer, std::size_t size, const std::string& name) {
    if (!xz_) {
      const zip_int64_t n = zip_fread(entry_.get(), buffer, size);
      if (n < 0) return Error{"read " + name + " from archive: " + zip_file_strerror(entry_.get())};
      return static_cast<std::size_t>(n);
    }
    return readXz(buffer, size, name);
  }

 private:
  struct Xz {
    lzma_stream stream = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(64 * 1024);
    bool inEnded = false;
    bool ended = false;
    uLong sum = crc32(0, nullptr, 0);
    zip_uint32_t crc = 0;
    zip_uint64_t size = 0;  // declared
    zip_uint64_t decoded = 0;
    ~Xz() { lzma_end(&stream); }
  };

  static std::string xzProblem(lzma_ret ret) {
    switch (ret) {
      case LZMA_MEMLIMIT_ERROR:
        return "its xz data needs more than " + std::to_string(kMaxXzMemory >> 20) + " MiB to decode";
      case LZMA_FORMAT_ERROR: return "its data is no xz stream";
      case LZMA_OPTIONS_ERROR: return "its xz stream uses options this program does not decode";
      case LZMA_MEM_ERROR: return "out of memory";
      default: return zipErrorText(ZIP_ER_COMPRESSED_DATA);
    }
  }

  Result<std::size_t> readXz(char* buffer, std::size_t size, const std::string& name) {
    Xz& x = *xz_;
    const auto fail = [&name](const std::string& why) { return Error{"read " + name + " from archive: " + why}; };
    if (x.ended) return std::size_t{0};
    x.stream.next_out = reinterpret_cast<std::uint8_t*>(buffer);
    x.stream.avail_out = size;
    while (x.stream.avail_out > 0) {
      if (x.stream.avail_in == 0 && !x.inEnded) {
        const zip_int64_t n = zip_fread(entry_.get(), x.in.data(), x.in.size());
        if (n < 0) return fail(zip_file_strerror(entry_.get()));
        x.inEnded = n == 0;
        x.stream.next_in = x.in.data();
        x.stream.avail_in = static_cast<std::size_t>(n);
      }
      const lzma_ret ret = lzma_code(&x.stream, x.inEnded ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        x.ended = true;
        break;
      }
      if (ret == LZMA_BUF_ERROR && x.inEnded) return fail(zipErrorText(ZIP_ER_EOF));
      if (ret != LZMA_OK) return fail(xzProblem(ret));
    }
    const std::size_t got = size - x.stream.avail_out;
    x.sum = crc32(x.sum, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got));
    x.decoded += got;
    if (x.ended) {
      // One stream is the whole entry: bytes after it belong to nothing. A
      // length other than declared is told before the checksum, as libzip does.
      char extra;
      if (x.stream.avail_in > 0 || (!x.inEnded && zip_fread(entry_.get(), &extra, 1) != 0) || x.decoded != x.size) {
        return fail(zipErrorText(ZIP_ER_INCONS));
      }
      if (x.sum != x.crc) return fail(zipErrorText(ZIP_ER_CRC));
    }
    return got;
  }

  EntryPtr entry_;
  std::unique_ptr<Xz> xz_;
};

// Writes one planned entry below `folder`, its bytes through `hasher` when
// it is keyed. The data is held to the declared size however the reader ends.
Result<void> writeEntry(zip_t* zip, const PlannedEntry& e, const std::string& folder, PartKeyHasher* hasher,
                        char* buffer) {
  const std::string dest = joinBelow(folder, e.below, pathSeparator());
  if (auto made = makeFolders(std::string(parentOf(dest))); !made) return Error{made.error()};
  auto reader = EntryReader::open(zip, e);
  if (!reader) return Error{reader.error()};

  if (isReadOnlyFile(dest)) return Error{"create " + dest + ": " + errnoText(EACCES)};
  auto file = File::create(dest, kFileMode);
  if (!file) return Error{file.error()};
  if (e.keyed) hasher->file(e.below);

  Result<void> copied;
  zip_uint64_t done = 0;
  // Reading on to the end (a zero return) is what makes the CRC-32 and size
  // be checked.
  for (;;) {
    auto n = reader->read(buffer, kCopyChunk, e.name);
    if (!n) {
      copied = Error{n.error()};
      break;
    }
    done += *n;
    if (done > e.size || (*n == 0 && done != e.size)) {
      copied = Error{"read " + e.name + " from archive: " + zipErrorText(ZIP_ER_INCONS)};
      break;
    }
    if (*n == 0) break;
    const std::string_view piece(buffer, *n);
    if (copied = file->write(piece); !copied) break;
    if (e.keyed) hasher->content(piece.data(), piece.size());
  }
  // Flushed while it is still open: the update's commit then needs no
  // second open of each new file, which a scanner holding it would refuse.
  if (copied) copied = file->flush();
  if (auto closed = file->close(); copied && !closed) copied = closed;
  return copied;
}

// The entries other threads may write while this one writes others: xz
// entries, whose decoding costs several times what inflating does, that no
// key needs in order and whose file no other entry touches: none writes the
// same file or one below it, or a file where it needs a folder (names
// compared as Windows compares them). Their positions in the plan, the
// largest first: the threads then end close together, as the last entries
// taken are the smallest.
std::vector<std::size_t> sideEntries(const Plan& plan) {
  // Folding keeps every "/" where it is, so a name's folders are the
  // prefixes of its folded name.
  const auto eachFolder = [](std::u16string_view name, const auto& visit) {
    for (auto slash = name.find(u'/'); slash != std::u16string_view::npos; slash = name.find(u'/', slash + 1)) {
      visit(name.substr(0, slash));
    }
  };
  std::vector<std::u16string> names;
  names.reserve(plan.entries.size());
  for (const auto& e : plan.entries) names.push_back(foldedName(e.below));
  std::unordered_map<std::u16string_view, int> uses;
  std::unordered_set<std::u16string_view> folders;
  for (const auto& name : names) {
    ++uses[name];
    eachFolder(name, [&](std::u16string_view folder) { folders.insert(folder); });
  }
  const auto alone = [&](std::u16string_view name) {
    bool clear = uses.at(name) == 1 && !folders.contains(name);
    eachFolder(name, [&](std::u16string_view folder) { clear = clear && !uses.contains(folder); });
    return clear;
  };
  std::vector<std::size_t> side;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const auto& e = plan.entries[i];
    if (e.xz && !e.keyed && alone(names[i])) side.push_back(i);
  }
  std::stable_sort(side.begin(), side.end(),
                   [&](std::size_t a, std::size_t b) { return plan.entries[a].size > plan.entries[b].size; });
  return side;
}

// The side entries of a plan, taken from one count by the threads that
// write them, each through its own view of the archive; and the failure of
// the earliest entry in the plan that failed. Once an entry has failed, the
// entries after it in the plan are left: only an earlier one could change
// the failure told, so each is still written. That failure is then the same
// whatever order the threads took the entries in.
class SharedWork {
 public:
  SharedWork(const Plan& plan, std::vector<std::size_t> side, const std::string& folder)
      : plan_(plan), side_(std::move(side)), folder_(folder) {}

  std::size_t size() const { return side_.size(); }
  // Whether the entry at `position` in the plan is still to be written.
  bool wanted(std::size_t position) const { return position < bound_; }
  void stop() {
    std::lock_guard lock(failureMutex_);
    bound_ = 0;
  }

  void fail(std::size_t position, Error error) {
    std::lock_guard lock(failureMutex_);
    if (failure_ && failure_->first <= position) return;
    failure_.emplace(position, std::move(error));
    if (position < bound_) bound_ = position;
  }

  // Writes side entries through `zip` and the thread's `buffer` of
  // kCopyChunk bytes until none is left, passing over those after a failed
  // entry.
  void take(zip_t* zip, char* buffer) {
    for (std::size_t k = next_++; k < side_.size(); k = next_++) {
      const std::size_t at = side_[k];
      if (!wanted(at)) continue;
      if (auto put = writeEntry(zip, plan_.entries[at], folder_, nullptr, buffer); !put) fail(at, Error{put.error()});
    }
  }

  // The part of a thread beside the unpacking one: the same bytes opened
  // again, since libzip's reading is not shared across threads. When they
  // cannot be opened this thread leaves its share to the others; an entry
  // that is not the one planned is a failure.
  void takeOpening(const SourceMaker& make, std::uint64_t size) {
    try {
      auto own = openArchive(make, size);
      if (!own) return;
      bool planned = true;
      for (const std::size_t at : side_) {
        const PlannedEntry& e = plan_.entries[at];
        zip_stat_t st;
        if (zip_stat_index(own->get(), e.index, 0, &st) != 0 || st.size != e.size || st.crc != e.crc ||
            st.comp_method != kXzMethod) {
          fail(at, Error{"open " + e.name + " in archive: " + zipErrorText(ZIP_ER_INCONS)});
          planned = false;
        }
      }
      if (!planned) return;
      auto buffer = std::make_unique<char[]>(kCopyChunk);
      take(own->get(), buffer.get());
    } catch (const std::exception& e) {
      fail(0, Error{std::string("unpack: ") + e.what()});
    }
  }

  std::optional<Error> failure() {
    if (!failure_) return std::nullopt;
    return std::move(failure_->second);
  }

 private:
  const Plan& plan_;
  const std::vector<std::size_t> side_;
  const std::string& folder_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> bound_{SIZE_MAX};
  std::mutex failureMutex_;
  std::optional<std::pair<std::size_t, Error>> failure_;
};

Result<std::vector<std::string>> unpackFrom(const SourceMaker& make, const std::string& folder, WrittenKey* key,
                                            ArchiveKind kind) {
  auto opened = openChecked(make);
  if (!opened) return Error{opened.error()};
  zip_t* zip = opened->zip.get();
  auto plan = planEntries(zip, opened->count, key, kind);
  if (!plan) return Error{plan.error()};
  std::unique_ptr<PartKeyHasher> hasher;
  if (key) {
    orderForKey(*plan, *key);
    hasher = std::make_unique<PartKeyHasher>();
  }

  // Two more threads (one for a single side entry) start on the side
  // entries while this one writes the others in order (the keyed ones
  // through the hasher), then this one joins in. Three threads on two cores:
  // each waits for the disk as it flushes a file, and the other two keep
  // decoding meanwhile. Without a second core, or for a single entry, every
  // entry is written here in order.
  std::vector<std::size_t> side;
  if (plan->entries.size() >= 2 && std::thread::hardware_concurrency() >= 2) side = sideEntries(*plan);
  std::vector<bool> onSide(plan->entries.size());
  for (const std::size_t at : side) onSide[at] = true;
  SharedWork work(*plan, std::move(side), folder);
  std::vector<std::thread> helpers;
  helpers.reserve(kSideThreads);
  // Left by an exception, even one while a later thread starts: the threads
  // running are stopped and waited for.
  struct Joined {
    std::vector<std::thread>& threads;
    SharedWork& work;
    ~Joined() {
      work.stop();
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joined{helpers, work};
  for (std::size_t n = 0; n < kSideThreads && n < work.size(); ++n) {
    try {
      helpers.emplace_back([&] { work.takeOpening(make, opened->size); });
    } catch (const std::system_error&) {
      // No more threads to be had: those there are take the entries.
      break;
    }
  }

  const auto buffer = std::make_unique<char[]>(kCopyChunk);
  for (std::size_t i = 0; i < plan->entries.size() && work.wanted(i); ++i) {
    if (onSide[i]) continue;
    if (auto put = writeEntry(zip, plan->entries[i], folder, hasher.get(), buffer.get()); !put) {
      work.fail(i, Error{put.error()});
    }
  }
  work.take(zip, buffer.get());
  for (auto& thread : helpers) thread.join();
  if (auto failed = work.failure()) return std::move(*failed);

  std::vector<std::string> written;
  for (auto& e : plan->entries) written.push_back(std::move(e.below));
  if (key) key->key = plan->whole ? hasher->finish() : "";
  return written;
}

}  // namespace

Result<std::vector<std::string>> unpack(const Bytes& archive, const std::string& folder, WrittenKey* key,
                                        ArchiveKind kind) {
  return unpackFrom(sourceOf(archive), folder, key, kind);
}

Result<std::vector<std::string>> unpackFile(const std::string& path, const std::string& folder, WrittenKey* key,
                                            ArchiveKind kind) {
  auto unpacked = unpackFrom(sourceOf(path), folder, key, kind);
  // libzip's reasons name no file.
  if (!unpacked && unpacked.error().starts_with("open archive: ")) {
    return Error{"open archive " + path + unpacked.error().substr(12)};
  }
  return unpacked;
}

Result<std::vector<std::string>> rewrittenNames(const Bytes& archive, bool* backslashes) {
  auto opened = openArchive(sourceOf(archive), archive.size());
  if (!opened) return Error{opened.error()};
  zip_t* zip = opened->get();
  std::vector<std::string> names;
  if (backslashes) *backslashes = false;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(zip, index, ZIP_FL_ENC_GUESS);
    if (!stored) return Error{std::string("read archive: ") + zip_strerror(zip)};
    if (backslashes && std::string_view(stored).find('\\') != std::string_view::npos) *backslashes = true;
    const std::string name = storedName(zip, index);
    if (isDirectoryEntry(zip, index, name)) continue;
    if (skipped(zip, index, name) || belowName(name) != name) names.emplace_back(stored);
  }
  return names;
}

}  // namespace tarvik
