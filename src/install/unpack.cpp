#include "unpack.h"

#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "errors.h"
#include "paths.h"
#include "platform.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// One fixed buffer serves the whole archive; an entry of any size streams through it.
constexpr std::size_t kCopyChunk = 256 * 1024;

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

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

Error fsError(const std::string& operation, const std::string& path, const std::error_code& ec) {
  return Error{operation + " " + path + ": " + ec.message()};
}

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

// Creates `dir` with every missing parent. The folders get 0755 less the
// umask: created with 0777 less the umask, then write access for group and
// others taken away (a no-op on Windows, where only the owner bit exists).
Result<void> makeFolders(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty() && fs::is_directory(dir, ec)) return {};
  // A file standing where a folder belongs is left to create_directories,
  // whose error carries the system's reason.
  fs::create_directories(dir, ec);
  if (ec) return fsError("create folder", utf8Path(dir), ec);
  for (const auto& p : missing) {
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
  }
  return {};
}

// Root on POSIX, and so Wine run by root, writes through a read-only file where
// Windows refuses even an administrator; refusing it everywhere makes an
// install behave the same on all of them.
bool isReadOnlyFile(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  constexpr auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  return !ec && fs::is_regular_file(st) && (st.permissions() & writable) == fs::perms::none;
}

}  // namespace

Result<std::vector<std::string>> unpack(const Bytes& archive, const std::string& folder) {
  // libzip takes a zero-length source for a new, empty archive; a download
  // that came back empty is no archive at all.
  if (archive.empty()) return Error{"open archive: " + zipErrorText(ZIP_ER_NOZIP)};

  zip_error_t openError;
  zip_error_init(&openError);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &openError);
  if (!source) {
    Error error{std::string("open archive: ") + zip_error_strerror(&openError)};
    zip_error_fini(&openError);
    return error;
  }
  ArchivePtr zip(zip_open_from_source(source, ZIP_RDONLY, &openError));
  if (!zip) {
    // Only an archive that opened owns its source.
    zip_source_free(source);
    Error error{std::string("open archive: ") + zip_error_strerror(&openError)};
    zip_error_fini(&openError);
    return error;
  }
  zip_error_fini(&openError);

  const char sep = pathSeparator();
  std::vector<std::string> written;
  std::unique_ptr<char[]> buffer;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
    if (!stored) return Error{std::string("read archive: ") + zip_strerror(zip.get())};
    std::string name = stored;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (name.empty() || name.find("..") != std::string::npos || isDirectoryEntry(zip.get(), index, name)) continue;
    // A name that is nothing but a drive, share or "." names no file.
    const std::string dest = joinBelow(folder, name, sep);
    if (dest.empty()) continue;
    const fs::path destPath = fsPath(dest);

    if (auto made = makeFolders(destPath.parent_path()); !made) return Error{made.error()};

    EntryPtr entry(zip_fopen_index(zip.get(), index, 0));
    if (!entry) return Error{"open " + name + " in archive: " + zip_strerror(zip.get())};

    if (isReadOnlyFile(destPath)) return Error{"create " + dest + ": " + errnoText(EACCES)};
    std::fstream file;
    // Unbuffered: every chunk goes straight to the system, so a failing write
    // is seen at the write and not at a close whose errors count for nothing.
    file.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    file.open(destPath, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) return Error{"create " + dest + ": " + errnoText(errno ? errno : EIO)};

    if (!buffer) buffer = std::make_unique<char[]>(kCopyChunk);
    Result<void> copied;
    // Reading on to the end (a zero return) is what makes libzip check the
    // entry's CRC-32 and size.
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buffer.get(), kCopyChunk);
      if (n < 0) {
        copied = Error{"read " + name + " from archive: " + zip_file_strerror(entry.get())};
        break;
      }
      if (n == 0) break;
      errno = 0;
      if (!file.write(buffer.get(), static_cast<std::streamsize>(n))) {
        copied = Error{"write " + dest + ": " + errnoText(errno ? errno : EIO)};
        break;
      }
    }
    entry.reset();
    file.close();
    if (!copied) return Error{copied.error()};
    written.push_back(std::move(name));
  }
  return written;
}

}  // namespace tarvik
