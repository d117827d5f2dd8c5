#pragma once
// One document of the channel from the run's sources: asked of the first,
// and of the next beside it when the first does not answer (race.h); and
// the words that say how a source failed, for the log and for support.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http.h"
#include "race.h"
#include "sources.h"

namespace tarvik {

// How one source failed, in words a user can pass on to support.
struct SourceFault {
  std::string base;   // the source, as in Sources::bases
  std::string host;   // sourceHost
  std::string how;    // in English, for the log: "no answer to the secure connection"
  std::string howRu;  // the same in Russian, for the error page's details
};

// What a failed get says of how its source failed; `passedOver`: the race
// asked another source beside it for being quiet or slow.
SourceFault faultOf(const std::string& base, const std::string& url, const Download& download, bool passedOver);
// The same for a source whose bytes came but were wrong.
SourceFault faultOf(const std::string& base, const std::string& url, std::string how, std::string howRu);

// What a race's lane `seen` came to: its download, or, for a lane still
// blocked in its request when the race ended, a failure made of what the
// race saw of it (how far it got, the bytes it brought), taken as silence.
Download laneDownload(std::optional<Download> download, const LaneSeen& seen);
// How that lane's source failed: "too slow" for one the race stopped below
// the floor, else faultOf its laneDownload.
SourceFault laneFault(const std::string& base, const std::string& url, const std::optional<Download>& download,
                      const LaneSeen& seen, bool passedOver);
// The error of a transfer stopped below the floor with nothing else to ask.
Error tooSlowError();

// "<host>: <how>; <host>: <how>", in English for the log.
std::string faultsLine(const std::vector<SourceFault>& faults);
// The error of a step that every source failed: "ни один источник не
// ответил: <host> — <how>; ...", each source once, with its last fault.
Error faultsError(const std::vector<SourceFault>& faults);

// A document and the source it came from.
struct SourcedBody {
  Bytes body;
  std::string base;
};

// Fetches `url` under `options` (its onData, onResponse, proceed and
// interrupt are this function's own) from each source of `sources` in
// sourceOrder, but those in `skip`: the first is asked alone, the next beside
// those asked when they are quiet or slow (hedgeRule), or at once after one
// failed. The first source that delivers the whole body wins. Every source
// asked that failed, or was outrun, is demoted and its fault appended to
// `faults`. `onAskNext` hears the host of a source passed over, before the
// next is asked. On failure the error is the last source's own error when
// only one was asked, else faultsError of those this call asked. Runs on a
// worker task; every source's get is logged.
Result<SourcedBody> fetchDocument(Sources& sources, const std::string& url, const GetOptions& options,
                                  const std::vector<std::string>& skip, std::vector<SourceFault>& faults,
                                  const std::function<void(const std::string& host)>& onAskNext = {});

}  // namespace tarvik
