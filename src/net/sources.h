#pragma once
// The sources of a run: the copies of the release channel it may fetch from,
// in the order they are asked, and what the run has learned of them.
//
// A source is a base URL. The raw-file endpoint is the source written "":
// every URL is fetched there as the documents name it. Any other base serves
// a copy of the same tree: whatever is at URL u is also at the base followed
// by u's path and query. So one base stands for the channel pointer, the
// manifest, the signature and every archive, wherever their hosts are.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarvik {

// `text` as a source's base: an https URL with a host and no credentials,
// query or fragment, its trailing "/" removed; else why it cannot be one.
Result<std::string> sourceBase(std::string_view text);

// Where the source `base` serves what the documents name `url`: `url` itself
// for "", else the base followed by url's path and query.
std::string sourceUrl(std::string_view base, std::string_view url);

// What the log and the pages call the source `base` when it is asked for
// `url`: its host, with the port when one is given.
std::string sourceHost(std::string_view base, std::string_view url);

// A run's sources in the order asked. Built once; the release check, the
// install worker and the threads they race requests on all read and demote
// through the mutex.
struct Sources {
  std::vector<std::string> bases;  // as built: "" is the raw-file endpoint
  // Where the source that delivered the release is remembered
  // (readRememberedSource); "" for nowhere.
  std::string record;
  mutable std::mutex mutex;
  std::vector<std::string> demoted;  // left or outrun, in the order they were: asked after all others
};

// The order of a run: the one remembered from the last run that found a
// release (when it is one of the others), then the bases given with
// /source, then the raw-file endpoint and the mirrors the program was built
// with.
// Bases that are not https (sourceBase) are left out, each with a line in
// the log; a base given twice is asked once.
std::vector<std::string> runSources(const std::vector<std::string>& given, const std::optional<std::string>& remembered,
                                    const std::vector<std::string>& builtInMirrors);

// `order` as the log tells it: "https://RAW_HOST (raw-file endpoint), BASE, ...".
std::string sourcesText(const std::vector<std::string>& order, std::string_view rawHost);

// `sources` in the order to ask them now: those never left or outrun in
// their order, then the others in the order they were left.
std::vector<std::string> sourceOrder(const Sources& sources);
// Moves `base` behind every source not yet demoted, and behind those demoted
// before it, for the rest of the run.
void demoteSource(Sources& sources, const std::string& base);

// The record, in the work folder, of the source that delivered the last
// release ("" for the raw-file endpoint): none when there is no record or it
// cannot be read or holds no https base; written at once, its failure only
// logged.
std::optional<std::string> readRememberedSource(const std::string& path);
void rememberSource(const std::string& path, const std::string& base);

// The file name of that record in the work folder.
inline constexpr const char* kSourceRecord = "source.txt";

}  // namespace tarvik
