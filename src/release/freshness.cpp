/*
 * Turns the record of accepted publish times into a value and back, and judges a release against
 * one channel's entry. Reading splits the JSON object into two maps, entries that fit a signed
 * 64-bit integer and the JSON text of the rest; writing merges both into one object again. The
 * judgment takes the accepted time and the current time as arguments and touches neither disk nor
 * clock, so the entry has to be looked up in the record first. Nothing here raises an accepted
 * time: that is done in the record's map before it is written.
 */
#include "freshness.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "files.h"
#include "paths.h"

namespace tarvik {

namespace {

// A record holds one short line per channel; anything this large is not ours.
constexpr std::size_t kMaxRecordSize = 1 << 20;

}  // namespace

// Exactly 24 hours ahead still passes: with now 1000, a published time of 87400 gives false and
// 87401 gives true.
bool aheadOfClock(std::int64_t published, std::int64_t now) {
  // The difference of two 64-bit values fits 64 unsigned bits when it is positive.
  return published > now && static_cast<std::uint64_t>(published) - static_cast<std::uint64_t>(now) >
                                static_cast<std::uint64_t>(kMaxPublishedAhead);
}

Result<AcceptedManifests> readAcceptedManifests(const std::string& path) {
  auto text = readRecord(path, kMaxRecordSize);
  if (!text) {
    // The file is examined only after the read has failed, to tell a missing record from an
    // unreadable one. If examining fails too, the read's error is returned.
    if (auto kind = entryKind(path); kind && *kind == EntryKind::None) return AcceptedManifests{};
    return Error{text.error()};
  }
  return parseAcceptedManifests(path, *text);
}

Result<AcceptedManifests> parseAcceptedManifests(const std::string& path, const std::string& text) {
  if (text.size() > kMaxRecordSize) {
    return Error{path + ": " + std::to_string(text.size()) + " bytes, more than a record of accepted releases holds"};
  }
  const std::string notOne = path + ": not a record of accepted releases";
  // nlohmann would take a NUL byte for the end of the input and ignore the rest.
  if (text.find('\0') != std::string::npos) return Error{notOne + " (a NUL byte)"};
  try {
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return Error{notOne + " (malformed JSON)"};
    if (!json.is_object()) return Error{notOne + " (not a JSON object)"};
    AcceptedManifests record;
    for (const auto& [channel, entry] : json.items()) {
      // nlohmann counts unsigned numbers as integers too, so the upper bound is checked before the
      // conversion to a signed value: 9223372036854775808 goes to `others` as text instead of
      // turning negative in `times`.
      const bool time =
          entry.is_number_integer() &&
          (!entry.is_number_unsigned() ||
           entry.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      if (time) {
        record.times[channel] = entry.get<std::int64_t>();
      } else {
        // Every text in a parsed document is UTF-8, so this dump cannot throw.
        record.others[channel] = entry.dump();
      }
    }
    return record;
  } catch (const std::exception& e) {
    // Out of memory on a record of at most a megabyte.
    return Error{path + ": " + e.what()};
  }
}

Result<std::optional<std::int64_t>> acceptedOn(const AcceptedManifests& record, const std::string& channel) {
  if (auto it = record.times.find(channel); it != record.times.end()) return std::optional<std::int64_t>(it->second);
  // An unusable entry must not pass for a missing one, since without an accepted time the rollback
  // comparison is skipped.
  if (record.others.count(channel)) {
    return Error{"the entry of channel \"" + channel + "\" is not a time in whole Unix seconds"};
  }
  return std::optional<std::int64_t>();
}

Result<void> writeAcceptedManifests(const std::string& path, const AcceptedManifests& record) {
  // Starting from an object makes an empty record come out as {}, which can be read back; a
  // default json value would be written as null and refused.
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [channel, published] : record.times) json[channel] = published;
  // A channel belongs in one map only: here an entry of `others` would overwrite its time, while
  // acceptedOn looks in `times` first.
  for (const auto& [channel, entry] : record.others) {
    auto value = nlohmann::json::parse(entry, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Error{"write " + path + ": the entry of channel \"" + channel + "\" is not JSON"};
    json[channel] = std::move(value);
  }
  if (const std::string_view folder = parentOf(path); !folder.empty()) {
    if (auto made = makeFolders(std::string(folder)); !made) return made;
  }
  // Channel names are the build's own ASCII names; replacing keeps this from throwing.
  return writeFileAtomic(path, json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0644);
}

std::optional<std::string> freshnessRefusal(const Release& release, std::string_view channel,
                                            std::optional<std::int64_t> accepted, std::int64_t now) {
  if (release.Channel && *release.Channel != channel) {
    return "the manifest was published for channel \"" + *release.Channel + "\", not \"" + std::string(channel) + "\"";
  }
  if (accepted && !release.Published) {
    return "the manifest has no \"published\" time, but one published " + std::to_string(*accepted) +
           " was already accepted";
  }
  const std::string ahead =
      "more than " + std::to_string(kMaxPublishedAhead / 3600) + " hours ahead of this computer's clock";
  const std::string checkDate = ": check this computer's date";
  // The check above has already returned if `release` lacks a published time, so it can be
  // dereferenced here.
  if (accepted && *release.Published < *accepted) {
    std::string reason = "the manifest is older than one already accepted (published " +
                         std::to_string(*release.Published) + " < " + std::to_string(*accepted) + ")";
    // Either that one came from a publisher's wrong clock or this clock is
    // far behind; only the user can tell which.
    if (aheadOfClock(*accepted, now)) {
      reason += "; the one accepted lies " + ahead + " (published " + utcText(*accepted) + ", now " + utcText(now) +
                ")" + checkDate;
    }
    return reason;
  }
  if (release.Published && aheadOfClock(*release.Published, now)) {
    return "the manifest is published " + ahead + " (published " + utcText(*release.Published) + ", now " +
           utcText(now) + ")" + checkDate;
  }
  // The second named by "expires" is still valid, and a manifest without that key is not limited
  // in age here.
  if (release.Expires && *release.Expires < now) {
    return "the manifest has expired (expires " + utcText(*release.Expires) + ", now " + utcText(now) + ")";
  }
  return std::nullopt;
}

std::string utcText(std::int64_t seconds) {
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00 UTC
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59 UTC
  if (seconds < kFirst || seconds > kLast) return "Unix time " + std::to_string(seconds);
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds{seconds}};
  // Rounding down keeps the time of day from going negative before 1970: -1 becomes day -1 and
  // 23:59:59. For 1765867500 the day is 20438 and the remaining 24300 seconds are 06:45:00.
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace tarvik
