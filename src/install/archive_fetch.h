#pragma once
// One archive fetched into a file, as it arrives: hashed as it is written,
// resumed where a transfer broke off, and from the next source when one
// fails. The expected size and SHA-256 decide what is taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http.h"
#include "sources.h"

namespace tarvik {

enum class FetchFailure {
  None,
  Net,      // no source delivered the archive, and none sent other bytes
  Hash,     // a source sent bytes that cannot be the archive, and none sent it
  Write,    // the file could not be written: the error is the system's
  Stopped,  // `proceed` said false
};

// One archive as it is signed, and where it may come from.
struct ArchiveSources {
  std::vector<std::string> urls = {};  // in the order tried: the main URL, then the mirrors
  std::string sha256 = {};             // 64 lowercase hex digits
  std::int64_t size = 0;
  // With `run`: the source (sources.h) of each URL, none for one of the
  // manifest's own mirrors. A source left or outrun is demoted in `run`,
  // and asked last by every later fetch of this run.
  std::vector<std::optional<std::string>> bases = {};
  Sources* run = nullptr;
  // Hears the host of a source that does not answer, as the next is asked.
  std::function<void(const std::string& host)> onAskNext = nullptr;
};

// Why a source was left: its URL as given, and the reason as the log says it.
struct SourceFailure {
  std::string url;
  std::string why;
  std::string whyRu = {};  // the same in Russian, for the error page's details
};

struct FetchOutcome {
  FetchFailure failure = FetchFailure::None;
  std::string error;  // the last failure's text; "" on success and for a digest mismatch
  // Every source that was tried and left, in order; on success, those tried
  // before the one that delivered.
  std::vector<SourceFailure> sources = {};
};

// Fetches the archive into the file `path` (created, or truncated; with
// `takeUp`, the bytes already there are taken as the first ones, as if they
// had come from another host, and a file that holds the whole archive is
// only hashed). Tries each URL in turn until one delivers the signed bytes.
//
// On one source: a body that breaks off is resumed with a Range request from
// the bytes held, guarded by If-Range with the validator of that source's
// first response, after pauses of 1, 2, 4, 8 and 16 units (resumePauseUnit).
// Only a break that gained at least usefulGain() bytes starts that count
// again (a restart from byte 0, a 200 to a Range request, gains nothing):
// a break after kMaxResumptions resumptions in a row that gained less leaves
// the source. A 206 from the
// wrong byte, or longer than the size allows, starts the file again once.
// A source that sends bytes that are not the archive (another digest, or
// more than the size) is left. Each source has a budget (sourceBudget) of
// requests and of body bytes received; once it is spent, the source is left.
//
// While a request is quiet or slow (race.h hedgeRule) and another source
// waits, the next one is asked beside it for the same bytes; the first to
// send a byte writes on, and the turn goes on with it, the other being left
// (or, when it was not at fault, asked again after the rest).
//
// A source left means the next one starts from byte 0, except after a break:
// the next source then takes over from the bytes held, without If-Range,
// and should the digest not match, starts again from zero once. `progress`
// gets (bytes held, size), never less than it was given before. Logs each
// resumption with its offset and reason, and each source left and why. Runs
// on the install worker. `onPause`, when given, hears of each pause before a
// resumption as it begins, with its length.
FetchOutcome fetchArchive(const std::string& name, const ArchiveSources& archive, const std::string& path,
                          const Progress& progress, const std::function<bool()>& proceed, bool takeUp = false,
                          const std::function<void(std::chrono::milliseconds)>& onPause = {});

inline constexpr int kMaxResumptions = 5;

// The unit of the pauses between resumptions, 1 s; tests shorten it.
std::chrono::milliseconds resumePauseUnit();
void setResumePauseUnit(std::chrono::milliseconds unit);

// What one source may cost before the next one is tried: at most
// baseRequests + size / bytesPerRequest requests, and at most
// 2 × size + spareBytes body bytes received. Tests shrink it.
struct SourceBudget {
  std::int64_t baseRequests = 20;
  std::int64_t bytesPerRequest = std::int64_t{1} << 20;
  std::int64_t spareBytes = std::int64_t{1} << 20;
  bool operator==(const SourceBudget&) const = default;
};
SourceBudget sourceBudget();
void setSourceBudget(SourceBudget budget);

// The fewest bytes a break must have gained to count as progress, 64 KiB;
// tests change it.
std::int64_t usefulGain();
void setUsefulGain(std::int64_t bytes);

}  // namespace tarvik
