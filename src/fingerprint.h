#pragma once
// Fingerprints ("keys") of installed files, and whether ffmpeg must be fetched.

#include <cstddef>
#include <string>
#include <vector>

namespace tarvik {

// SHA-256 of `size` bytes as 64 lowercase hex digits.
std::string sha256Hex(const void* data, std::size_t size);

// SHA-256 over, for each path in ascending byte order, the path, a zero byte
// and the file's content (paths relative to target(), "/" separated), as 64
// lowercase hex digits; "" when a file cannot be read. Sorts `paths` in place.
std::string partKey(std::vector<std::string>& paths);

// "bin/FFMPEG_LICENSE.txt" and "bin/ffmpeg.exe", as far as they exist.
std::vector<std::string> ffmpegFiles();

// Every file below bin/whisper of the install folder, "/" separated, in walk order.
std::vector<std::string> whisperFiles();

// True when the release has an "ffmpeg" component and either `force` is set
// or the installed ffmpeg files' key differs from the component's.
bool needFFmpeg();

}  // namespace tarvik
