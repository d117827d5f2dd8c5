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

AcceptedManifests readAcceptedManifests(const std::string& path) {
  auto text = readFile(path);
  // nlohmann would take a NUL byte for the end of the input and ignore the rest.
  if (!text || text->size() > kMaxRecordSize || text->find('\0') != std::string::npos) return {};
  try {
    const auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return {};
    AcceptedManifests record;
    for (const auto& [channel, published] : json.items()) {
      if (!published.is_number_integer()) return {};
      if (published.is_number_unsigned() &&
          published.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return {};
      }
      record[channel] = published.get<std::int64_t>();
    }
    return record;
  } catch (const std::exception&) {
    // Out of memory on a record of at most a megabyte: as good as unreadable.
    return {};
  }
}

Result<void> writeAcceptedManifests(const std::string& path, const AcceptedManifests& record) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [channel, published] : record) json[channel] = published;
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
  if (accepted && *release.Published < *accepted) {
    return "the manifest is older than one already accepted (published " + std::to_string(*release.Published) + " < " +
           std::to_string(*accepted) + ")";
  }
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
