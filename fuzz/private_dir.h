#pragma once
// A folder of the fuzz target's own below the system's temporary folder,
// made on first use and removed with everything in it when the process ends.

#include <filesystem>

namespace tarvik::fuzz {

const std::filesystem::path& privateDir();

// Stops the fuzzer with a message on standard error; a failed property is a
// crash, like a sanitizer's report, so libFuzzer keeps the input.
[[noreturn]] void fail(const char* what);

}  // namespace tarvik::fuzz
