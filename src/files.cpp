#include "files.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "locations.h"

namespace tarvik {

namespace {

std::string reason() {
  // The C runtime sets errno on both platforms when an fstream fails to open.
  return errno ? std::strerror(errno) : "unknown error";
}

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

Result<bool> writeFile(const std::string& path, std::string_view data, unsigned mode) {
  errno = 0;
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) return Error{"write " + path + ": " + reason()};
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Error{"write " + path + ": " + reason()};
  std::error_code ec;
  std::filesystem::permissions(fsPath(path), static_cast<std::filesystem::perms>(mode), ec);
  return true;
}

}  // namespace tarvik
