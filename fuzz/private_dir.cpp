#include "private_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tarvik::fuzz {

namespace {

std::filesystem::path makeDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("cannot make a private temporary folder");
  // Absolute and without links, so joins below it compare as text.
  return std::filesystem::canonical(pattern);
}

}  // namespace

const std::filesystem::path& privateDir() {
  static const std::filesystem::path dir = makeDir();
  // Registered once the folder's path is complete, so it runs before the path goes.
  static const bool removedAtExit = std::atexit([] {
                                      std::error_code ec;
                                      std::filesystem::remove_all(dir, ec);
                                    }) == 0;
  (void)removedAtExit;
  return dir;
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace tarvik::fuzz
