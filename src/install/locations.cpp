#include "locations.h"

#include <iterator>
#include <vector>

#include "files.h"
#include "paths.h"
#include "platform.h"

namespace tarvik {

namespace {

// The full path that the environment variable `name` holds, joined with
// `below`; `what` names the folder in the error.
Result<std::string> folderBelow(const char* name, std::vector<std::string_view> below, std::string_view what) {
  auto value = envVar(name);
  std::string failure = "find the " + std::string(what) + ": the environment variable " + name;
  if (!value || value->empty()) return Error{failure + " is not set"};
  if (!isFullPath(*value, pathSeparator())) return Error{failure + " holds \"" + *value + "\", not a full path"};
  below.insert(below.begin(), *value);
  return joinPath(below, pathSeparator());
}

}  // namespace

Result<std::string> target() {
  return folderBelow("APPDATA", {std::begin(kTargetBelowAppData), std::end(kTargetBelowAppData)}, "install folder");
}

Result<std::string> workDir() { return folderBelow(homeVariable(), {"tarvikEdit"}, "work folder"); }

Result<std::string> cepManifestPath() {
  auto folder = target();
  if (!folder) return folder;
  return joinPath({*folder, "CSXS", "manifest.xml"}, pathSeparator());
}

Result<std::string> acceptedManifestsPath() {
  auto folder = workDir();
  if (!folder) return folder;
  return joinPath({*folder, "accepted-manifests.json"}, pathSeparator());
}

std::string findBundleVersion(std::string_view manifest) {
  // The pattern ExtensionBundleVersion="([^"]+)" as a plain search: the
  // leftmost opening whose value is not empty and that has a closing quote.
  static constexpr std::string_view kOpen = "ExtensionBundleVersion=\"";
  for (std::size_t p = manifest.find(kOpen); p != std::string_view::npos; p = manifest.find(kOpen, p + 1)) {
    std::size_t start = p + kOpen.size();
    if (start >= manifest.size()) break;
    if (manifest[start] == '"') continue;
    std::size_t end = manifest.find('"', start);
    if (end == std::string_view::npos) break;  // no later opening can close either
    return std::string(manifest.substr(start, end - start));
  }
  return "";
}

std::string installedVersion() {
  auto path = cepManifestPath();
  if (!path) return "";
  // A manifest is a page of XML; a file far larger than any is none, and
  // neither is a link or a FIFO in its place.
  constexpr std::size_t kMaxManifestBytes = std::size_t{4} << 20;
  auto text = readRecord(*path, kMaxManifestBytes);
  return text ? findBundleVersion(*text) : "";
}

}  // namespace tarvik
