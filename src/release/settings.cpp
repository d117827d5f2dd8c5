/*
 * Copies the configured constants into one record at start-up; other files' static initialisers
 * may run before `settings` is filled.
 */
#include "settings.h"

#include "config.h"

namespace tarvik {

Settings builtInSettings() {
  return {
      .channel = config::kChannel,
      .releaseRepo = config::kReleaseRepo,
      .rawHost = config::kRawHost,
      .releaseSigningKey = config::kReleaseSigningKey,
      .webPage = config::kWebPage,
  };
}

Settings settings = builtInSettings();

}  // namespace tarvik
