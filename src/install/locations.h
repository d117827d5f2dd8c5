#pragma once
// Install folder, work folder and the installed plug-in's version.

#include <string>
#include <string_view>

namespace tarvik {

// %APPDATA%\Adobe\CEP\extensions\tarvik-edit, computed afresh on every call.
std::string target();
// The home folder joined with "tarvikEdit", computed afresh on every call.
std::string workDir();
// workDir() joined with accepted-manifests.json: per channel, the highest
// "published" of a manifest the release check accepted (freshness.h).
std::string acceptedManifestsPath();
// target() joined with CSXS and manifest.xml.
std::string cepManifestPath();

// The first capture of ExtensionBundleVersion="([^"]+)" in `manifest`,
// leftmost match first; "" when none. Linear in the input.
std::string findBundleVersion(std::string_view manifest);
// findBundleVersion of the CEP manifest file; "" when it cannot be read.
std::string installedVersion();

}  // namespace tarvik
