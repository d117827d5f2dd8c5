#include "files.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "paths.h"
#include "platform.h"

namespace tarvik {

FileFaultHook fileFaultHook = nullptr;
FileErrorHook fileErrorHook = nullptr;

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    ignoreFailure(close());
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { ignoreFailure(close()); }

namespace {

// The content of the file at `path`, refused once it would pass `limit` bytes.
Result<std::string> readAtMost(const std::string& path, std::size_t limit, bool record) {
  auto file = record ? File::openRecord(path) : File::openRead(path);
  if (!file) return Error{file.error()};
  auto over = [&] { return "larger than its limit of " + std::to_string(limit) + " bytes"; };
  const std::int64_t size = file->size();
  if (size > 0 && static_cast<std::uint64_t>(size) > limit) {
    return Error{path + ": " + std::to_string(size) + " bytes, " + over()};
  }
  std::string data;
  // Sized up front, so a large file is read into one buffer of its size.
  if (size > 0) data.reserve(static_cast<std::size_t>(size));
  constexpr std::size_t kChunk = 65536;
  for (;;) {
    const std::size_t at = data.size();
    // One byte past the limit tells a file that grew since it was measured
    // (or one whose size the system does not know) from one that ends there.
    const std::size_t room = limit - at;
    const std::size_t want = room >= kChunk ? kChunk : room + 1;
    data.resize(at + want);
    auto n = file->read(data.data() + at, want);
    if (!n) return Error{n.error()};
    data.resize(at + *n);
    if (data.size() > limit) return Error{path + ": " + over()};
    if (*n == 0) return data;
  }
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  return readAtMost(path, std::numeric_limits<std::size_t>::max(), false);
}

Result<std::string> readRecord(const std::string& path, std::size_t maxBytes) {
  return readAtMost(path, maxBytes, true);
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  auto file = File::create(path, mode);
  if (!file) return Error{file.error()};
  file->setMode(mode);
  if (auto written = file->write(data); !written) return written;
  return file->close();
}

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(stamp) + "-" + std::to_string(counter++);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, Existing existing) {
  // Beside the destination, so that the rename stays on one volume and is
  // atomic; hidden, so that a listing of the folder never offers it.
  const std::size_t cut = lastElementAt(path);
  std::string temp;
  Result<void> created = Error{"write " + path + ": no temporary name was free"};
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = path.substr(0, cut) + "." + path.substr(cut) + ".tmp-" + uniqueSuffix();
    created = createNewFile(temp, data, mode);
    // Another name is tried only when this one was taken.
    if (created) break;
    if (auto kind = entryKind(temp); !kind || *kind == EntryKind::None) break;
  }
  if (!created) {
    // The temporary name means nothing to the caller; the destination does.
    const std::string prefix = "create " + temp + ": ";
    const std::string& text = created.error();
    return Error{text.starts_with(prefix) ? "write " + path + ": " + text.substr(prefix.size()) : text};
  }

  Result<void> moved = existing == Existing::Replace ? renameReplacing(temp, path) : renameNoReplace(temp, path);
  if (!moved) ignoreFailure(removeEntry(temp));
  return moved;
}

Result<void> removeTree(const std::string& path) {
  auto kind = entryKind(path);
  if (!kind) return Error{kind.error()};
  switch (*kind) {
    case EntryKind::None: return {};
    case EntryKind::File:
    case EntryKind::Link: return removeEntry(path);
    case EntryKind::Folder: break;
  }
  if (auto emptied = removeContents(path); !emptied) return emptied;
  return removeEntry(path);
}

Result<void> removeContents(const std::string& folder, std::string_view keep) {
  // A folder without write or search permission for its owner keeps its
  // entries; the caller has checked that it is a real folder, so this
  // touches nothing that a link points at.
  grantOwnerAccess(folder);
  auto names = listFolder(folder);
  if (!names) return Error{names.error()};
  // One entry that stays (a file a scanner will not let go of) keeps the
  // folder, not the entries after it.
  Result<void> outcome;
  for (const auto& name : *names) {
    if (!keep.empty() && name == keep) continue;
    if (auto removed = removeTree(joinPath({folder, name}, pathSeparator())); !removed && outcome) outcome = removed;
  }
  return outcome;
}

Result<bool> isEmptyFolder(const std::string& path) {
  auto kind = entryKind(path);
  if (!kind) return Error{kind.error()};
  if (*kind != EntryKind::Folder) return false;
  auto names = listFolder(path);
  if (!names) return Error{names.error()};
  return names->empty();
}

Result<void> makeFolders(const std::string& path) {
  // The missing folders, deepest first, up to the first that exists.
  std::vector<std::string_view> missing;
  std::string_view at = path;
  while (!at.empty()) {
    auto kind = entryKind(std::string(at));
    if (!kind) return Error{kind.error()};
    if (*kind != EntryKind::None) break;
    missing.push_back(at);
    const std::string_view parent = parentOf(at);
    if (parent.size() == at.size()) break;
    at = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string folder(*it);
    if (auto made = makeFolder(folder); !made) {
      // Made meanwhile by someone else: as good.
      if (auto kind = entryKind(folder); !kind || *kind != EntryKind::Folder) return made;
    }
  }
  // A file where the folder belongs: the system's refusal says so.
  auto kind = entryKind(path);
  if (!kind) return Error{kind.error()};
  if (*kind == EntryKind::File) return makeFolder(path);
  return {};
}

}  // namespace tarvik
