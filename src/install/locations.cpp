#include "locations.h"

#include "files.h"
#include "paths.h"
#include "platform.h"

namespace tarvik {

std::string target() {
  std::string appData = envVar("APPDATA").value_or("");
  return joinPath({appData, "Adobe", "CEP", "extensions", "tarvik-edit"}, pathSeparator());
}

std::string workDir() { return joinPath({homeDir(), "tarvikEdit"}, pathSeparator()); }

std::string acceptedManifestsPath() { return joinPath({workDir(), "accepted-manifests.json"}, pathSeparator()); }

std::string cepManifestPath() { return joinPath({target(), "CSXS", "manifest.xml"}, pathSeparator()); }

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
  auto text = readFile(cepManifestPath());
  return text ? findBundleVersion(*text) : "";
}

}  // namespace tarvik
