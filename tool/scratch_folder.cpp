#include "scratch_folder.h"

#include <system_error>
#include <utility>

#include "files.h"
#include "fspath.h"
#include "paths.h"

namespace tarvik {

namespace fs = std::filesystem;

Result<ScratchFolder> ScratchFolder::create(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / fsPath(prefix + uniqueSuffix());
    if (fs::create_directory(candidate, ec)) return ScratchFolder(candidate);
    if (ec) return Error{"create folder " + utf8Path(candidate) + ": " + ec.message()};
  }
  return Error{"create folder in " + utf8Path(parent) + ": no free name"};
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string ScratchFolder::str() const { return utf8Path(path_); }

}  // namespace tarvik
