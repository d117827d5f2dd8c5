/*
 * Decides which base URLs a document may be fetched from and in what order. runSources merges the
 * given, built-in and remembered bases into one list without duplicates, and sourceOrder and
 * demoteSource then reorder it during the run, sharing `demoted` under the mutex of Sources. Bases
 * are compared as plain text, so they must have passed through sourceBase first. An empty base
 * stands for the document URL's own host throughout.
 */
#include "sources.h"

#include <algorithm>

#include "files.h"
#include "log.h"
#include "text.h"
#include "url.h"

namespace tarvik {

Result<std::string> sourceBase(std::string_view text) {
  const std::string given(trimAscii(text));
  const UriParts parts = splitUri(given);
  // The errors below end up in the log, so they quote this masked form and never `given` itself.
  const std::string shown = safeLogText(maskCredentials(given));
  if (!parts.scheme || asciiLower(*parts.scheme) != "https") return Error{"not an https URL: " + shown};
  if (!parts.authority || parts.authority->empty()) return Error{"no host in " + shown};
  if (parts.authority->find('@') != std::string::npos) return Error{"a source URL holds no user name: " + shown};
  if (parts.query || parts.fragment) return Error{"a source URL has no query or fragment: " + shown};
  // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and be refused
  // as control characters.
  for (unsigned char c : given) {
    if (c <= 0x20 || c == 0x7f) return Error{"a source URL has no spaces or control characters: " + shown};
  }
  // Trailing slashes go because sourceUrl appends a path that begins with one, and because two
  // spellings of a base would not compare equal. The host required above stops the loop before it
  // reaches the scheme's slashes.
  std::string base = given;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Keeps the path and query of `url` and puts them after the base, whose own path stays in front: a
// base ending in /m and a path /a?x=1 give /m/a?x=1. A fragment is dropped, except with an empty
// base, where `url` comes back whole.
std::string sourceUrl(std::string_view base, std::string_view url) {
  if (base.empty()) return std::string(url);
  const UriParts parts = splitUri(url);
  std::string path = parts.path.empty() || parts.path[0] != '/' ? "/" + parts.path : parts.path;
  std::string result = std::string(base) + path;
  if (parts.query) result += "?" + *parts.query;
  return result;
}

std::string sourceHost(std::string_view base, std::string_view url) {
  const UriParts parts = splitUri(base.empty() ? url : base);
  if (!parts.authority || parts.authority->empty()) return safeLogText(maskCredentials(base.empty() ? url : base));
  std::string host = *parts.authority;
  // Cuts at the last '@', so a user name that holds one itself does not leave a part behind.
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return safeLogText(host);
}

std::vector<std::string> runSources(const std::vector<std::string>& given, const std::optional<std::string>& remembered,
                                    const std::vector<std::string>& builtInMirrors) {
  std::vector<std::string> order;
  auto add = [&order](const std::string& base) {
    if (std::find(order.begin(), order.end(), base) == order.end()) order.push_back(base);
  };
  auto checked = [](const std::string& text, const char* what) -> std::optional<std::string> {
    auto base = sourceBase(text);
    if (!base) {
      logLine(std::string("sources: ") + what + " left out: " + base.error());
      return std::nullopt;
    }
    return *base;
  };
  std::vector<std::string> builtIn = {""};
  for (const auto& mirror : builtInMirrors) {
    if (auto base = checked(mirror, "a built-in mirror")) builtIn.push_back(*base);
  }
  std::vector<std::string> asked;
  for (const auto& text : given) {
    if (auto base = checked(text, "a /source")) asked.push_back(*base);
  }
  // Given sources come before the built-in ones. With A given, mirror B and B remembered, the
  // result is B, A, then the empty base.
  asked.insert(asked.end(), builtIn.begin(), builtIn.end());
  // Only a source this run would ask anyway moves up: the record reorders,
  // it never adds a host.
  if (remembered && std::find(asked.begin(), asked.end(), *remembered) != asked.end()) add(*remembered);
  for (const auto& base : asked) add(base);
  return order;
}

std::string sourcesText(const std::vector<std::string>& order, std::string_view rawHost) {
  std::string text;
  for (const auto& base : order) {
    text +=
        (text.empty() ? "" : ", ") + (base.empty() ? "https://" + std::string(rawHost) + " (raw-file endpoint)" : base);
  }
  return text;
}

// Returns a copy, so callers walk it without the lock while other threads demote.
std::vector<std::string> sourceOrder(const Sources& sources) {
  std::lock_guard lock(sources.mutex);
  std::vector<std::string> order;
  for (const auto& base : sources.bases) {
    if (std::find(sources.demoted.begin(), sources.demoted.end(), base) == sources.demoted.end()) {
      order.push_back(base);
    }
  }
  order.insert(order.end(), sources.demoted.begin(), sources.demoted.end());
  return order;
}

void demoteSource(Sources& sources, const std::string& base) {
  std::lock_guard lock(sources.mutex);
  // An unknown base is ignored, so `demoted` gains no source that the run does not have.
  if (std::find(sources.bases.begin(), sources.bases.end(), base) == sources.bases.end()) return;
  // Erasing first keeps one entry per base and moves it to the end: from A, B, C, demoting A, B
  // and A again leaves C, B, A.
  std::erase(sources.demoted, base);
  sources.demoted.push_back(base);
}

namespace {
// The raw-file endpoint in the record: a line that is no URL.
constexpr std::string_view kOriginWord = "raw-file endpoint";
}  // namespace

std::optional<std::string> readRememberedSource(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // One line of a URL; a record far larger is none, as is a FIFO or a link.
  auto text = readRecord(path, 64 * 1024);
  if (!text) return std::nullopt;
  const std::string line(trimAscii(*text));
  // The word is no URL and sourceBase would refuse it. The empty string returned here is a real
  // answer, unlike nullopt, which means no usable record.
  if (line == kOriginWord) return "";
  auto base = sourceBase(line);
  if (!base) return std::nullopt;
  return *base;
}

void rememberSource(const std::string& path, const std::string& base) {
  if (path.empty()) return;
  // Skips the write when the record already says the same.
  if (readRememberedSource(path) == base) return;
  const std::string line = (base.empty() ? std::string(kOriginWord) : base) + "\n";
  // A failed write is logged and goes no further; the caller is not told.
  if (auto written = writeFileAtomic(path, line, 0644); !written) {
    logLine("sources: the source of this release is not remembered: " + written.error());
  }
}

}  // namespace tarvik
