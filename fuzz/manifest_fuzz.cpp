// The channel pointer and release manifest decoders on arbitrary bytes.
// Property: a document either decoder accepts is one JSON value that nlohmann
// accepts on its own as well (the decoders add rules, never relax them).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "manifest.h"
#include "private_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto info = tarvik::decodeChannelInfo(json);
  const auto release = tarvik::decodeRelease(json);
  if ((info || release) && !nlohmann::json::accept(json)) {
    tarvik::fuzz::fail("a decoder accepted a document that is not JSON");
  }
  return 0;
}
