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
  std::int64_t now = 0;        // Unix seconds, compared with "expires" and "published"
};

// How far a "published" time may lie ahead of the computer's clock: a clock
// that is a few hours wrong is common, one that is more is someone's mistake,
// and a time accepted from it would refuse every correct manifest after it.
inline constexpr std::int64_t kMaxPublishedAhead = 24 * 60 * 60;

// Whether `published` lies more than kMaxPublishedAhead after `now`, for any
// two values (no overflow).
bool aheadOfClock(std::int64_t published, std::int64_t now);

// The record as read. An entry this program would not write (a text, a
// fraction, an object, say from another version of it) is kept as its JSON
// text and written back as the same value, so that a rewrite never drops a
// channel's record; only the own channel's entry must be a time to be used.
struct AcceptedManifests {
  std::map<std::string, std::int64_t> times;  // channel (compared exactly) -> highest "published" accepted
  std::map<std::string, std::string> others;  // channel -> its entry's JSON text, when not a 64-bit integer
  bool operator==(const AcceptedManifests&) const = default;
};

// The record at `path`; empty when no file is there. Error, naming the path,
// when it cannot be read, is larger than any record of ours or is not a JSON
// object: a record that is there but unusable never counts as none.
Result<AcceptedManifests> readAcceptedManifests(const std::string& path);
// The record in `text`, the bytes read from `path`; the error of
// readAcceptedManifests when it is not one.
Result<AcceptedManifests> parseAcceptedManifests(const std::string& path, const std::string& text);
// The highest "published" accepted on `channel`; none when it has no entry.
// Error when its entry is not a time (record.others holds it).
Result<std::optional<std::int64_t>> acceptedOn(const AcceptedManifests& record, const std::string& channel);
// Writes the record to `path` through a temporary file and a rename, so the
// file holds the old record or the new one, never a part; the folder is
// created when missing. Error when an entry of `others` is not JSON.
Result<void> writeAcceptedManifests(const std::string& path, const AcceptedManifests& record);

// Why `release` must not be used on `channel` at the time `now`, given the
// highest "published" accepted on that channel so far (none when nothing with
// one was); no value when it may be used. A "published" equal to the accepted
// one is the same manifest again and may be used; one published more than
// kMaxPublishedAhead after `now` may not, whatever was accepted.
std::optional<std::string> freshnessRefusal(const Release& release, std::string_view channel,
                                            std::optional<std::int64_t> accepted, std::int64_t now);

// Unix seconds as "2025-12-16 06:45:00 UTC"; outside the years 1-9999 as
// "Unix time N".
std::string utcText(std::int64_t seconds);

}  // namespace tarvik
