/*
 * Defines the process-wide state and build settings; strings copied from config are filled during
 * static initialisation, so other files' initialisers cannot rely on them.
 */
#include "status.h"

#include "config.h"

namespace tarvik {

Status status;

std::string lang = "en";
std::string installed;
std::string latest;
Comps comps;
std::string curPage;
std::string lastText;
bool force = false;

std::string channel = config::kChannel;
std::string releaseRepo = config::kReleaseRepo;
std::string rawHost = config::kRawHost;
std::string releaseSigningKey = config::kReleaseSigningKey;
std::string webPage = config::kWebPage;

}  // namespace tarvik
