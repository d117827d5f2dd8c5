/*
 * Turns the configured constants into the process-wide settings, splitting the mirror text into a
 * list on the way.
 */
#include "settings.h"

#include <algorithm>
#include <string_view>

#include "config.h"

namespace tarvik {

namespace {
// Empty items are dropped and order is kept: "a;;b" gives "a", "b"; empty text gives no items.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(';', at), text.size());
    if (end > at) items.emplace_back(text.substr(at, end - at));
    // Without a further ';' `end` is the text's size, so this step ends the loop.
    at = end + 1;
  }
  return items;
}
}  // namespace

Settings builtInSettings() {
  return {
      .channel = config::kChannel,
      .releaseRepo = config::kReleaseRepo,
      .rawHost = config::kRawHost,
      .releaseSigningKey = config::kReleaseSigningKey,
      .webPage = config::kWebPage,
      .channelMirrors = splitList(config::kChannelMirrors),
  };
}

Settings settings = builtInSettings();

}  // namespace tarvik
