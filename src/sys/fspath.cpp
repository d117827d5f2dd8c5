/*
 * Converts by copying through char8_t strings, which std::filesystem takes as UTF-8 whatever the
 * locale.
 */
#include "fspath.h"

namespace tarvik {

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Path(const std::filesystem::path& path) {
  auto s = path.u8string();
  // A u8string does not convert to std::string, hence the bytewise copy.
  return std::string(s.begin(), s.end());
}

}  // namespace tarvik
