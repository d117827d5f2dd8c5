#pragma once
// The build settings: fixed when the program is configured (CMake cache
// variables, see config.h.in), read by the release check, the install and
// the pages.

#include <string>
#include <vector>

namespace tarvik {

struct Settings {
  std::string channel;            // release channel name, "main" by default
  std::string releaseRepo;        // release repository, OWNER/NAME
  std::string rawHost;            // host (and port) of the raw-file endpoint
  std::string releaseSigningKey;  // Base64 of the DER SubjectPublicKeyInfo
  std::string webPage;            // the product web page
  // Copies of the channel tree on other hosts (sources.h), asked after the
  // raw-file endpoint in this order.
  std::vector<std::string> channelMirrors;
};

// The settings the program was built with.
Settings builtInSettings();

// The settings in force: builtInSettings(), unless a test, or the test host
// of the end-to-end runs, replaced them before start-up. Nothing writes them
// while the program runs.
extern Settings settings;

}  // namespace tarvik
