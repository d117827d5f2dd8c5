#include "fingerprint.h"

#include <algorithm>
#include <memory>

#include "files.h"
#include "paths.h"
#include "platform.h"

namespace tarvik {

namespace {

// Depth first, each folder's entries in byte order of their names; links are
// not followed. A folder that cannot be listed, or an entry that cannot be
// examined, is an error: a file left out would be a file never installed or
// never removed.
Result<void> walk(const std::string& folder, const std::string& relative, std::vector<std::string>& files) {
  auto names = listFolder(folder);
  if (!names) return Error{names.error()};
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const std::string path = joinPath({folder, name}, pathSeparator());
    std::string rel = relative.empty() ? name : relative + "/" + name;
    auto kind = entryKind(path);
    if (!kind) return Error{kind.error()};
    switch (*kind) {
      case EntryKind::None: break;  // gone since the listing
      case EntryKind::Folder:
        if (auto walked = walk(path, rel, files); !walked) return walked;
        break;
      case EntryKind::File:
      case EntryKind::Link: files.push_back(std::move(rel)); break;
    }
  }
  return {};
}

// The files below `folder` (relative names starting with `relative`); none
// when there is no folder there. A link at `folder` itself is followed only
// when `followRoot`.
Result<std::vector<std::string>> filesBelow(const std::string& folder, const std::string& relative, bool followRoot) {
  std::vector<std::string> files;
  auto kind = entryKind(folder);
  if (!kind) return Error{kind.error()};
  if (*kind == EntryKind::Folder || (followRoot && *kind == EntryKind::Link && isFolder(folder))) {
    if (auto walked = walk(folder, relative, files); !walked) return Error{walked.error()};
  }
  return files;
}

}  // namespace

void PartKeyHasher::file(std::string_view path) {
  static constexpr unsigned char kZero = 0;
  sha_.update(path);
  sha_.update(&kZero, 1);
}

Result<std::string> readPartKey(const std::string& root, std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end());
  PartKeyHasher key;
  // Contents are fed in pieces: the digest is the same as over the whole
  // file, and an installed ffmpeg never has to fit in memory at once.
  constexpr std::size_t kChunk = 256 * 1024;
  auto buffer = std::make_unique<char[]>(kChunk);
  for (const auto& path : paths) {
    auto in = File::openRead(joinRelative(root, path));
    if (!in) return Error{in.error()};
    key.file(path);
    for (;;) {
      auto n = in->read(buffer.get(), kChunk);
      if (!n) return Error{n.error()};
      if (*n == 0) break;
      key.content(buffer.get(), *n);
    }
  }
  return key.finish();
}

std::string partKey(const std::string& root, std::vector<std::string>& paths) {
  return readPartKey(root, paths).valueOr("");
}

Result<std::vector<std::string>> ffmpegFiles(const std::string& root) {
  std::vector<std::string> present;
  for (std::string_view path : kFFmpegNames) {
    auto kind = entryKind(joinRelative(root, path));
    if (!kind) return Error{kind.error()};
    if (*kind != EntryKind::None) present.emplace_back(path);
  }
  return present;
}

Result<std::vector<std::string>> whisperFiles(const std::string& root) {
  return filesBelow(joinRelative(root, "bin/whisper"), "bin/whisper", false);
}

Result<std::vector<std::string>> filesIn(const std::string& root) { return filesBelow(root, "", true); }

bool needFFmpeg(const Comps& comps, bool force, const std::string& root) {
  return ffmpegNeed(comps, force, root).fetch;
}

FFmpegNeed ffmpegNeed(const Comps& comps, bool force, const std::string& root) {
  auto it = comps.find("ffmpeg");
  if (it == comps.end()) return {false, "the release has no ffmpeg component"};
  if (force) return {true, "a reinstall fetches it again"};
  auto present = ffmpegFiles(root);
  // Files that cannot even be examined are fetched again, like unreadable ones.
  if (!present) return {true, "the installed files cannot be examined: " + present.error()};
  auto& files = *present;
  std::string key = partKey(root, files);
  if (key == it->second.Key) return {false, "its key matches the installed files (" + key + ")", files, key};
  if (files.empty()) return {true, "it is not installed", files, key};
  if (key.empty()) return {true, "the installed files cannot be read", files, key};
  return {true, "the installed files' key " + key + " differs from the release's " + it->second.Key, files, key};
}

}  // namespace tarvik
