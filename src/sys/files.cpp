#include "files.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

#include "errors.h"
#include "paths.h"
#include "platform.h"

namespace tarvik {

namespace {

// The C runtime sets errno on both platforms when an fstream fails to open.
std::string reason() { return errno ? errnoText(errno) : "unknown error"; }

}  // namespace

Result<std::string> readFile(const std::string& path) {
  errno = 0;
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return Error{"read " + path + ": " + reason()};
  try {
    // Sized up front, so a large file is read into one buffer of its size.
    std::string data;
    std::error_code ec;
    if (auto size = std::filesystem::file_size(fsPath(path), ec); !ec) data.reserve(size);
    std::array<char, 65536> chunk;
    while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) data.append(chunk.data(), in.gcount());
    if (in.bad()) return Error{"read " + path + ": " + reason()};
    return data;
  } catch (const std::exception&) {
    // libstdc++ throws from the stream buffer when the read itself fails,
    // for example on a folder.
    return Error{"read " + path + ": " + reason()};
  }
}

Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  errno = 0;
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return Error{"write " + path + ": " + reason()};
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Error{"write " + path + ": " + reason()};
  std::error_code ec;
  std::filesystem::permissions(fsPath(path), static_cast<std::filesystem::perms>(mode), ec);
  return {};
}

std::string uniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return std::to_string(stamp) + "-" + std::to_string(counter++);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode, Existing existing) {
  namespace fs = std::filesystem;
  const fs::path destination = fsPath(path);
  // Beside the destination, so that the rename stays on one volume and is
  // atomic; hidden, so that a listing of the folder never offers it.
  std::string temp;
  Result<void> created = Error{"write " + path + ": no temporary name was free"};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".";
    name += utf8Path(destination.filename());
    name += ".tmp-" + uniqueSuffix();
    temp = utf8Path(destination.parent_path() / fsPath(name));
    created = createNewFile(temp, data, mode);
    std::error_code ec;
    // Another name is tried only when this one was taken.
    if (created || !fs::exists(fs::symlink_status(fsPath(temp), ec))) break;
  }
  if (!created) {
    // The temporary name means nothing to the caller; the destination does.
    const std::string prefix = "create " + temp + ": ";
    const std::string& text = created.error();
    return Error{text.starts_with(prefix) ? "write " + path + ": " + text.substr(prefix.size()) : text};
  }

  Result<void> moved;
  if (existing == Existing::Replace) {
    std::error_code ec;
    fs::rename(fsPath(temp), destination, ec);
    if (ec) moved = Error{"rename " + temp + " to " + path + ": " + ec.message()};
  } else {
    moved = renameNoReplace(temp, path);
  }
  if (!moved) {
    std::error_code ec;
    fs::remove(fsPath(temp), ec);
  }
  return moved;
}

Result<void> removeTree(const std::string& path) {
  namespace fs = std::filesystem;
  switch (entryKind(path)) {
    case EntryKind::None: return {};
    case EntryKind::File:
    case EntryKind::Link: return removeEntry(path);
    case EntryKind::Folder: break;
  }
  std::error_code ec;
  // A folder without write or search permission for its owner keeps its
  // entries; it is a real folder (checked above), so this touches nothing
  // that a link points at.
  fs::permissions(fsPath(path), fs::perms::owner_all, fs::perm_options::add, ec);
  std::vector<std::string> names;
  for (fs::directory_iterator it(fsPath(path), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(utf8Path(it->path().filename()));
  }
  if (ec) return Error{"list " + path + ": " + ec.message()};
  for (const auto& name : names) {
    if (auto removed = removeTree(joinPath({path, name}, pathSeparator())); !removed) return removed;
  }
  return removeEntry(path);
}

bool isReadOnlyFile(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(fsPath(path), ec);
  constexpr auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  return !ec && fs::is_regular_file(st) && (st.permissions() & writable) == fs::perms::none;
}

bool removeEmptyFolder(const std::string& path) {
  if (entryKind(path) != EntryKind::Folder) return false;
  std::error_code ec;
  if (!std::filesystem::is_empty(fsPath(path), ec) || ec) return false;
  return removeEntry(path).ok();
}

}  // namespace tarvik
