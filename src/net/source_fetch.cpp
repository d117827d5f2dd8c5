/*
 * Fetches one document by racing the run's sources and turns the losers' results into faults
 * worded in English and Russian. fetchDocument puts what the lanes touch into a shared
 * DocumentRace; a lane's get reports to its Lane through hooks and leaves its Download in the slot
 * of its index. After the race the lanes that did not win go through laneFault and on to faultOf,
 * and their sources are demoted. The state's mutex guards the results, since a lane still blocked
 * may store its own after the race has returned.
 */
#include "source_fetch.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "log.h"

namespace tarvik {

namespace {

struct Words {
  const char* en;
  const char* ru;
};

// "16 KB" of bytes received, in whole kilobytes (at least 1 for any byte).
std::string kilobytes(std::int64_t bytes) { return std::to_string(std::max<std::int64_t>(1, (bytes + 1023) / 1024)); }

// Names the step that was being waited for, which is the one after the last step reached: with
// Connected the connection stands, so it is the TLS answer that is missing.
Words silenceWords(Reach reach) {
  switch (reach) {
    case Reach::None: return {"no answer to the connection", "нет ответа на соединение"};
    case Reach::Connected: return {"no answer to the secure connection", "нет ответа на защищённое соединение"};
    case Reach::Secured:
    case Reach::Answered: break;
  }
  return {"no answer to the request", "нет ответа на запрос"};
}

}  // namespace

SourceFault faultOf(const std::string& base, const std::string& url, std::string how, std::string howRu) {
  return {base, sourceHost(base, url), std::move(how), std::move(howRu)};
}

SourceFault faultOf(const std::string& base, const std::string& url, const Download& download, bool passedOver) {
  auto fault = [&](std::string en, std::string ru) { return faultOf(base, url, std::move(en), std::move(ru)); };
  const std::int64_t got = download.received;
  // The order of these tests picks the wording. Bytes that came before the silence say more than
  // the silence itself, so this goes before silenceWords, which therefore serves transfers that
  // brought nothing.
  if (got > 0 && (passedOver || download.cause == Cause::TimedOut || download.stopped)) {
    // Small counts are told in bytes because kilobytes rounds up: 10 bytes would read as 1 KB,
    // just as 1500 give (1500 + 1023) / 1024 = 2.
    if (got < 1024) {
      return fault("stopped after " + std::to_string(got) + " bytes",
                   "остановился после " + std::to_string(got) + " байт");
    }
    return fault("stopped after " + kilobytes(got) + " KB", "остановился после " + kilobytes(got) + " КБ");
  }
  if (passedOver || download.cause == Cause::TimedOut) {
    const Words w = silenceWords(download.reach);
    return fault(w.en, w.ru);
  }
  if (download.tooLarge) return fault("sent more than the file can hold", "прислал больше, чем может быть в файле");
  // Status 0, 200 or 206 does not explain a failure, so those fall through to the cause below.
  if (download.response.status != 0 && download.response.status != 200 && download.response.status != 206) {
    const std::string code = std::to_string(download.response.status);
    return fault("answered " + code, "ответил " + code);
  }
  switch (download.cause) {
    case Cause::Refused: return fault("refused", "соединение отклонено");
    case Cause::Reset:
      if (got > 0) return fault("reset after " + kilobytes(got) + " KB", "сброс после " + kilobytes(got) + " КБ");
      return fault("reset", "соединение сброшено");
    case Cause::Certificate:
      return fault("a certificate this computer does not trust", "сертификат, которому этот компьютер не доверяет");
    case Cause::NoName: return fault("the name is not known", "имя не найдено");
    case Cause::TimedOut:
    case Cause::Other: break;
  }
  // The layer's own words: they say what happened where nothing above does.
  return fault(download.body.error(), download.body.error());
}

Download laneDownload(std::optional<Download> download, const LaneSeen& seen) {
  if (download) return std::move(*download);
  return Download{
      .body = errNoConnection("no answer"), .received = seen.bytes, .reach = seen.reach, .cause = Cause::TimedOut};
}

SourceFault laneFault(const std::string& base, const std::string& url, const std::optional<Download>& download,
                      const LaneSeen& seen, bool passedOver) {
  // The race's verdict goes first; the download of a lane stopped this way would tell of the stop
  // and not of the slowness behind it.
  if (seen.end == LaneEnd::TooSlow) return faultOf(base, url, "too slow", "слишком медленно");
  return faultOf(base, url, laneDownload(download, seen), passedOver);
}

// Reads the rule in force at this call, while a race keeps the copy it took when it began. With
// the defaults the text says under 2048 bytes a second over 60000 ms.
Error tooSlowError() {
  const HedgeRule rule = hedgeRule();
  return errInterrupted("too slow: under " + std::to_string(rule.floorRate) + " bytes a second over " +
                        std::to_string(rule.lastWindow.count()) + " ms");
}

std::string faultsLine(const std::vector<SourceFault>& faults) {
  std::string line;
  for (const auto& f : faults) line += (line.empty() ? "" : "; ") + f.host + ": " + f.how;
  return line;
}

Error faultsError(const std::vector<SourceFault>& faults) {
  // Each source once, with how it failed last.
  std::vector<const SourceFault*> last;
  for (const auto& f : faults) {
    // An earlier entry is erased and the new one appended, so the list is ordered by latest
    // failure: faults of A, B, A give B, then A. The pointers refer into `faults`, which must stay
    // unchanged until the text is built.
    auto same = std::find_if(last.begin(), last.end(),
                             [&](const SourceFault* g) { return g->host == f.host && g->base == f.base; });
    if (same != last.end()) {
      last.erase(same);
    }
    last.push_back(&f);
  }
  std::string text = "ни один источник не ответил: ";
  for (std::size_t i = 0; i < last.size(); ++i) text += (i ? "; " : "") + last[i]->host + " — " + last[i]->howRu;
  return Error{text};
}

namespace {
// What a document's lanes share with the race, which may outlive the call
// for a lane still blocked (race.h): everything they touch.
struct DocumentRace {
  std::vector<std::string> bases;
  std::string url;
  GetOptions options;
  std::mutex mutex;
  // By lane index, as `bases` is; empty until that lane's get has returned.
  std::vector<std::optional<Download>> results;
  std::vector<bool> passedOver;
};
}  // namespace

Result<SourcedBody> fetchDocument(Sources& sources, const std::string& url, const GetOptions& options,
                                  const std::vector<std::string>& skip, std::vector<SourceFault>& faults,
                                  const std::function<void(const std::string& host)>& onAskNext) {
  // The lanes' closure holds its own reference, so a detached lane that ends after this function
  // returned still finds its state.
  auto state = std::make_shared<DocumentRace>();
  for (const auto& base : sourceOrder(sources)) {
    if (std::find(skip.begin(), skip.end(), base) == skip.end()) state->bases.push_back(base);
  }
  // Caught here because a race of no lanes returns an empty outcome, and the error below would
  // then name no source.
  if (state->bases.empty()) return Error{"no source is left to ask for " + maskCredentials(url)};
  state->url = url;
  state->options = options;
  state->results.resize(state->bases.size());
  state->passedOver.resize(state->bases.size(), false);
  const std::vector<std::string>& bases = state->bases;
  const RaceOutcome raced = race(
      bases.size(),
      [state](Lane& lane) {
        // A copy per lane, as the hooks set next are bound to this lane and replace whatever the
        // caller had put there.
        GetOptions mine = state->options;
        mine.onData = [&lane](const unsigned char*, std::size_t size) { lane.heard(static_cast<std::int64_t>(size)); };
        // Headers count as a sign of life without adding body bytes, so they put off the quiet
        // limit but not the floor on the rate.
        mine.onResponse = [&lane](const Response&) { lane.heard(); };
        mine.proceed = [&lane] { return lane.wanted(); };
        mine.interrupt = &lane.interrupt();
        mine.onReach = [&lane](Reach reach) { lane.reached(reach); };
        Download got = get(sourceUrl(state->bases[lane.index()], state->url), {}, mine);
        // Only the first whole body is taken: the others are dropped.
        if (got.body && !lane.claim()) got.body = Error{"outrun by another source"};
        // Stored before the run returns. The race names a winner after its run has returned, so
        // the winner's slot is filled by the time its body is taken below.
        std::lock_guard lock(state->mutex);
        state->results[lane.index()] = std::move(got);
      },
      {.onAskNext = [&](std::size_t, const std::vector<std::size_t>& over) {
        {
          std::lock_guard lock(state->mutex);
          for (std::size_t i : over) {
            if (!state->results[i]) state->passedOver[i] = true;  // one that failed is told below
          }
        }
        // Just the first lane passed over is announced, even when several were quiet. The state's
        // mutex is free again here, so lanes can store results while the caller's hook runs.
        if (!over.empty()) {
          const std::string host = sourceHost(bases[over.front()], url);
          logLine("sources: " + host + " does not answer for " + maskCredentials(url) + "; asking the next source");
          if (onAskNext) onAskNext(host);
        }
      }});
  std::lock_guard lock(state->mutex);
  std::optional<std::string> lastError;
  // The caller's list may already hold faults of earlier calls; the error built at the end starts
  // from this position.
  const std::size_t before = faults.size();
  for (std::size_t i = 0; i < raced.lanes.size(); ++i) {
    if (raced.winner == i) continue;
    const LaneSeen& seen = raced.lanes[i];
    const bool outrun = seen.end == LaneEnd::Outrun;
    // A source outrun while it answered is no fault of its own, but it
    // comes after the winner from now on all the same.
    demoteSource(sources, bases[i]);
    if (outrun && !state->passedOver[i]) continue;
    // Silence is blamed only on a lane that was passed over and then stopped by the race. One that
    // was passed over but later ended by itself, say with a 404, is told by its own answer.
    SourceFault fault = laneFault(bases[i], url, state->results[i], seen, state->passedOver[i] && outrun);
    logLine("sources: " + fault.host + " left for " + maskCredentials(url) + ": " + fault.how);
    faults.push_back(std::move(fault));
    lastError = seen.end == LaneEnd::TooSlow ? tooSlowError().text : laneDownload(state->results[i], seen).body.error();
  }
  if (raced.winner) {
    return SourcedBody{.body = std::move(*state->results[*raced.winner]->body), .base = bases[*raced.winner]};
  }
  // With a single source asked, its own error is passed on unchanged rather than wrapped in the
  // list of sources.
  if (raced.lanes.size() == 1 && lastError) return Error{*lastError};
  return faultsError({faults.begin() + static_cast<std::ptrdiff_t>(before), faults.end()});
}

}  // namespace tarvik
