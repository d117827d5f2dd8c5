#pragma once
// The twin of a component's zip: the same files, each entry an xz stream
// (zip method 95), so that an installer that reads it downloads less. Used
// by the publisher's tool; the installer only reads twins (unpack.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarvik {

// The largest dictionary a twin's entry is encoded with. The installer
// decodes within kMaxXzMemory; this keeps each decoder well below it.
inline constexpr std::uint32_t kTwinDictionary = 16u << 20;

// Whether `head`, the first bytes of a file, begins a 32- or 64-bit x86
// Windows program (an MZ header whose PE header names that machine).
bool isX86Program(std::string_view head);

// One xz stream of `data`: LZMA2 at preset 9 extreme, behind the x86 filter
// when `x86`, with a dictionary no larger than the data needs nor than
// kTwinDictionary; no check of its own (the zip entry's CRC-32 covers the
// data). Error when liblzma fails.
Result<std::string> xzStream(std::string_view data, bool x86);

// A twin holding the files below `folder` named by `names` ("/" between
// elements), in that order and under those names, each an xz stream encoded
// as xzStream does (x86 for the files isX86Program says so of); a file whose
// first MiB does not shrink at all at the fastest preset is encoded at that
// preset, whose stored chunks cost no more. Zip64 records where sizes or
// offsets need them. Error naming the file that cannot be read or encoded.
Result<Bytes> makeTwin(const std::string& folder, const std::vector<std::string>& names);

// Where a twin lies beside its zip at `zipPath` (a file path or a URL): the
// ".zip" at its end (in any letter case) becomes ".xz.zip"; a name without
// it gets ".xz.zip" appended.
std::string twinPlace(const std::string& zipPath);

}  // namespace tarvik
