#pragma once
// Install folder, work folder and the installed plug-in's version.

#include <string>
#include <string_view>

#include "result.h"

namespace tarvik {

// The locations are computed afresh on every call, from the environment. An
// unset, empty or relative variable is an error naming it: a relative folder
// would land wherever the current folder happens to be.

// %APPDATA%\Adobe\CEP\extensions\tarvik-edit: kTargetBelowAppData below it.
inline constexpr std::string_view kTargetBelowAppData[] = {"Adobe", "CEP", "extensions", "tarvik-edit"};
Result<std::string> target();
// The home folder (homeVariable()) joined with "tarvikEdit".
Result<std::string> workDir();
// workDir() joined with accepted-manifests.json: per channel, the highest
// "published" of a manifest the release check accepted (freshness.h).
Result<std::string> acceptedManifestsPath();
// target() joined with CSXS and manifest.xml.
Result<std::string> cepManifestPath();

// The first capture of ExtensionBundleVersion="([^"]+)" in `manifest`,
// leftmost match first; "" when none. Linear in the input.
std::string findBundleVersion(std::string_view manifest);
// findBundleVersion of the CEP manifest file; "" when it cannot be read or
// there is no install folder.
std::string installedVersion();

}  // namespace tarvik
