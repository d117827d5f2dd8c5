#pragma once
// Fingerprints ("keys") of installed files, and whether ffmpeg must be fetched.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "manifest.h"
#include "result.h"
#include "sha256.h"

namespace tarvik {

// SHA-256 over, for each path in ascending byte order, the path, a zero byte
// and the file's content (paths relative to `root`, "/" separated), as 64
// lowercase hex digits; "" when a file cannot be read. Sorts `paths` in place.
std::string partKey(const std::string& root, std::vector<std::string>& paths);
// partKey, with the error of the file that cannot be read.
Result<std::string> readPartKey(const std::string& root, std::vector<std::string>& paths);

// partKey computed from bytes passing by anyway, as they are written: call
// file() for each path in ascending byte order, then content() with that
// file's bytes in order, then finish().
class PartKeyHasher {
 public:
  void file(std::string_view path);
  void content(const void* data, std::size_t size) { sha_.update(data, size); }
  std::string finish() { return sha_.hexDigest(); }

 private:
  Sha256 sha_;
};

// The names ffmpegFiles looks for.
inline constexpr std::string_view kFFmpegNames[] = {"bin/FFMPEG_LICENSE.txt", "bin/ffmpeg.exe"};

// "bin/FFMPEG_LICENSE.txt" and "bin/ffmpeg.exe" as far as they exist below
// `root`; an error when one cannot be examined.
Result<std::vector<std::string>> ffmpegFiles(const std::string& root);

// Every file below bin/whisper of `root`, "/" separated, in walk order; an
// error when a folder cannot be listed or an entry examined.
Result<std::vector<std::string>> whisperFiles(const std::string& root);

// Every file below `root`, relative to it and "/" separated, in walk order:
// depth first, each folder's entries in byte order of their names; links are
// not followed (a link counts as a file), but for `root` itself. None when
// `root` is missing; an
// error when a folder cannot be listed or an entry examined.
Result<std::vector<std::string>> filesIn(const std::string& root);

// True when `comps` has an "ffmpeg" component and either `force` is set or
// the key of the ffmpeg files installed below `root` differs from its key.
bool needFFmpeg(const Comps& comps, bool force, const std::string& root);

// needFFmpeg, with the reason in words for the log.
struct FFmpegNeed {
  bool fetch = false;
  std::string reason;  // "not in the release", "a reinstall", "not installed", ...
  // What was read to decide: the ffmpeg files found and their key ("" when
  // they were not read, or could not be).
  std::vector<std::string> files = {};
  std::string key = {};
};
FFmpegNeed ffmpegNeed(const Comps& comps, bool force, const std::string& root);

}  // namespace tarvik
