#include "fingerprint.h"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "paths.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

// Depth first, each folder's entries in byte order of their names; links are
// not followed, and whatever cannot be examined is skipped.
void walk(const fs::path& folder, const std::string& relative, std::vector<std::string>& files) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.emplace_back(utf8Path(it->path().filename()), it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, path] : entries) {
    auto st = fs::symlink_status(path, ec);
    if (ec) continue;
    std::string rel = relative.empty() ? name : relative + "/" + name;
    if (fs::is_directory(st)) {
      walk(path, rel, files);
    } else {
      files.push_back(std::move(rel));
    }
  }
}

std::string hex(const unsigned char* digest) {
  char text[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(text, sizeof text, digest, crypto_hash_sha256_BYTES);
  return text;
}

}  // namespace

std::string sha256Hex(const void* data, std::size_t size) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, static_cast<const unsigned char*>(data), size);
  return hex(digest);
}

std::string partKey(const std::string& root, std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // Contents are fed in pieces: the digest is the same as over the whole
  // file, and an installed ffmpeg never has to fit in memory at once.
  std::vector<char> buffer(256 * 1024);
  for (const auto& path : paths) {
    std::ifstream in(fsPath(joinRelative(root, path)), std::ios::binary);
    if (!in) return "";
    static constexpr unsigned char kZero = 0;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(path.data()), path.size());
    crypto_hash_sha256_update(&state, &kZero, 1);
    try {
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                  static_cast<unsigned long long>(in.gcount()));
      }
      if (in.bad()) return "";
    } catch (const std::exception&) {
      return "";  // libstdc++ throws when the read itself fails, e.g. on a folder
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex(digest);
}

std::vector<std::string> ffmpegFiles(const std::string& root) {
  std::vector<std::string> present;
  for (const char* path : {"bin/FFMPEG_LICENSE.txt", "bin/ffmpeg.exe"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fsPath(joinRelative(root, path)), ec))) present.emplace_back(path);
  }
  return present;
}

std::vector<std::string> whisperFiles(const std::string& root) {
  std::vector<std::string> files;
  auto folder = fsPath(joinRelative(root, "bin/whisper"));
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(folder, ec))) walk(folder, "bin/whisper", files);
  return files;
}

std::vector<std::string> filesIn(const std::string& root) {
  std::vector<std::string> files;
  auto folder = fsPath(root);
  std::error_code ec;
  if (fs::is_directory(fs::status(folder, ec))) walk(folder, "", files);
  return files;
}

bool needFFmpeg(const Comps& comps, bool force, const std::string& root) {
  auto it = comps.find("ffmpeg");
  if (it == comps.end()) return false;
  if (force) return true;
  auto files = ffmpegFiles(root);
  return partKey(root, files) != it->second.Key;
}

}  // namespace tarvik
