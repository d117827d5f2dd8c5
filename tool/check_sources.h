#pragma once
// check-sources: the release channel as each of its sources serves it,
// fetched the way an installer fetches it, so that a publisher learns of a
// stale or broken copy before a user behind a block does. Sources are asked
// one after another, each on its own: a slow one is reported, not raced.

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

struct SourcesCheck {
  std::string rawHost;    // host (and port) of the raw-file endpoint, as Settings::rawHost
  std::string repo;       // OWNER/NAME
  std::string channel;    // the channel's name
  std::string publicKey;  // the release-signing key's text, as Settings::releaseSigningKey
  // The mirrors after the raw-file endpoint, as given; a text that is no
  // source base (sourceBase) is reported as a source that fails.
  std::vector<std::string> mirrors;
};

// Fetches, from the raw-file endpoint and then from each mirror, the channel
// pointer (for the time `now`), the manifest and its signature, verifies and
// parses the manifest, and downloads each component's archive and twin to
// hold its SHA-256 and size against the manifest. Writes one block per source
// through `out`, a line (or a line and the URL it is about, below it) as soon
// as it is known, without its last line break. A source differs when it
// cannot be reached, its manifest is not signed or is not the bytes of the
// first source that serves a signed one, installers would refuse the
// manifest, or an archive is not what its manifest signs.
struct CheckedSources {
  std::size_t asked = 0;            // sources reported, a mirror given twice once
  std::vector<std::string> differ;  // those that differ, as the report names them
};
CheckedSources checkSources(const SourcesCheck& check, std::time_t now,
                            const std::function<void(std::string_view text)>& out);

}  // namespace tarvik
