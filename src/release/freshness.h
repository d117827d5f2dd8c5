#pragma once
// Freshness of a verified manifest. The channel pointer is not signed, so a
// host (or a cache in front of it) could serve an older signed manifest (a
// rollback), one signed for another channel, or the same one forever. A
// manifest therefore says, under its signature, which channel it was
// published on, when ("published", rising with every manifest of a channel)
// and until when it may be used ("expires"); and the installer keeps, per
// channel, the highest "published" of a manifest it has accepted, in a small
// record in the work folder:
//
//   {"main": 1765867500}
//
// Manifests published before these keys existed carry none of them; they
// are accepted until a manifest with "published" has been accepted on the
// channel.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "manifest.h"
#include "result.h"

namespace tarvik {

// What the release check holds a verified manifest against besides its signature.
struct Freshness {
  std::string acceptedRecord;  // path of the record of accepted manifests
  std::int64_t now = 0;        // Unix seconds, compared with "expires"
};

// Channel name (compared exactly) -> the highest "published" accepted on it.
using AcceptedManifests = std::map<std::string, std::int64_t>;

// The record at `path`; empty when it is missing, unreadable, larger than any
// record of ours or not a JSON object of channel names and integers.
AcceptedManifests readAcceptedManifests(const std::string& path);
// Writes the record to `path` through a temporary file and a rename, so the
// file holds the old record or the new one, never a part; the folder is
// created when missing.
Result<void> writeAcceptedManifests(const std::string& path, const AcceptedManifests& record);

// Why `release` must not be used on `channel` at the time `now`, given the
// highest "published" accepted on that channel so far (none when nothing with
// one was); no value when it may be used. A "published" equal to the accepted
// one is the same manifest again and may be used.
std::optional<std::string> freshnessRefusal(const Release& release, std::string_view channel,
                                            std::optional<std::int64_t> accepted, std::int64_t now);

// Unix seconds as "2025-12-16 06:45:00 UTC"; outside the years 1-9999 as
// "Unix time N".
std::string utcText(std::int64_t seconds);

}  // namespace tarvik
