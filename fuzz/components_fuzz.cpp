// components.json read back: the input is written as the record of a private
// folder and read with readInstalledFiles.
//
// Property: a list read back, written again with encodeComponents and read
// once more, comes back the same (the names nlohmann hands over are valid
// UTF-8, which the encoder keeps as it is).

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "components.h"
#include "private_dir.h"

namespace {

void writeRecord(const std::string& folder, const char* data, std::size_t size) {
  std::ofstream out(folder + "/components.json", std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  if (!out.flush()) tarvik::fuzz::fail("cannot write components.json");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string folder = tarvik::fuzz::privateDir().string();
  writeRecord(folder, reinterpret_cast<const char*>(data), size);
  // The record is a regular file of this process's own folder: a read that
  // fails is the fault here, not the input.
  const auto names = tarvik::readInstalledFiles(folder);
  if (!names) tarvik::fuzz::fail("the record could not be read");
  if (names->empty()) return 0;

  const std::string again = tarvik::encodeComponents({.coreFiles = *names, .coreKey = "k"});
  writeRecord(folder, again.data(), again.size());
  const auto back = tarvik::readInstalledFiles(folder);
  if (!back || *back != *names) tarvik::fuzz::fail("the record does not read back as written");
  return 0;
}
