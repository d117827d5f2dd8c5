#include "archive_fetch.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "files.h"
#include "guarded.h"
#include "log.h"
#include "race.h"
#include "sha256.h"
#include "source_fetch.h"

namespace tarvik {

namespace {

std::atomic<std::chrono::milliseconds::rep> pauseUnitMs{1000};
std::atomic<std::int64_t> usefulGainBytes{64 * 1024};
Guarded<SourceBudget> budgetInForce;

// The file and its digest, as one: whatever is written is hashed, and a
// restart empties both.
struct Held {
  std::string path;
  std::optional<File> file = {};
  std::optional<Sha256> digest = {};
  std::int64_t bytes = 0;
  std::string writeError = {};

  Result<void> restart() {
    file.reset();
    auto made = File::create(path, 0644);
    if (!made) return Error{made.error()};
    file.emplace(std::move(*made));
    digest.emplace();
    bytes = 0;
    return {};
  }
  // Takes up the bytes an earlier attempt left at `path`, read through the
  // digest, and writes on after them; starts afresh when there are none, or
  // more than `size` (they cannot all be the archive's).
  Result<void> takeUp(std::int64_t size) {
    auto kind = entryKind(path);
    if (!kind) return Error{kind.error()};
    if (*kind != EntryKind::File) return restart();
    auto in = File::openRecord(path);
    if (!in) return Error{in.error()};
    digest.emplace();
    bytes = 0;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
      auto got = in->read(buffer.data(), buffer.size());
      if (!got) return Error{got.error()};
      if (*got == 0) break;
      digest->update(buffer.data(), *got);
      bytes += static_cast<std::int64_t>(*got);
      if (bytes > size) return restart();
    }
    auto out = File::append(path);
    if (!out) return Error{out.error()};
    file.emplace(std::move(*out));
    return {};
  }
  void write(const unsigned char* data, std::size_t size) {
    if (!writeError.empty()) return;
    if (auto written = file->write({reinterpret_cast<const char*>(data), size}); !written) {
      writeError = written.error();
      return;
    }
    digest->update(data, size);
    bytes += static_cast<std::int64_t>(size);
  }
  // Whether the bytes held are the archive, which ends the digest.
  bool isArchive(const ArchiveSources& archive) {
    return bytes == archive.size && digest->hexDigest() == archive.sha256;
  }
};

// One source and what it has cost so far.
struct Source {
  std::string url;
  // The run's source it belongs to; none for one of the manifest's mirrors.
  std::optional<std::string> base = std::nullopt;
  // Its first answer's validator guards every later resumption from it.
  std::string validator = {};
  // Attempts in a row that broke off without useful progress.
  int failedAttempts = 0;
  // A request that got no answer at all was asked once more.
  bool askedAgain = false;
  // The file started again from zero once for this source.
  bool restarted = false;
  std::int64_t requests = 0;
  std::int64_t received = 0;
};

// The whole fetch between its requests.
struct Fetch {
  const std::string& name;
  const ArchiveSources& archive;
  const Progress& progress;
  const std::function<bool()>& proceed;
  const std::function<void(std::chrono::milliseconds)>& onPause;
  Held held;
  std::int64_t shown = 0;
  // Bytes held came from elsewhere (another source, an earlier run): the
  // digest is the only word on them.
  bool unvalidated = false;
  // The sources not asked yet, in order.
  std::deque<Source> waiting = {};
  // The sources left, as the outcome tells them.
  std::vector<SourceFailure> left = {};

  bool stopped() const { return proceed && !proceed(); }
  void show() {
    shown = std::max(shown, held.bytes);
    if (progress) progress(shown, archive.size);
  }
  Result<void> startAgain(const std::string& why) {
    logLine("install: " + name + " starts again from byte 0: " + why);
    unvalidated = false;
    return held.restart();
  }
};

// How a source's turn ended.
struct Turn {
  enum Kind { Delivered, Left, Ended } kind;
  std::string why = {};    // Left: for the log and the outcome
  std::string whyRu = {};  // Left: the same in Russian, for the error page's details
  bool mismatch = false;   // Left: it sent bytes that cannot be the archive
  std::string error = {};  // Left: the error to report should it be the last; Ended: the outcome's
  FetchFailure ended = FetchFailure::None;
};

Turn ended(FetchFailure failure, std::string error) {
  return {.kind = Turn::Ended, .error = std::move(error), .ended = failure};
}

// Waits `pause`, or less when `proceed` turns false meanwhile.
bool pauseFor(std::chrono::milliseconds pause, const std::function<bool()>& proceed) {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
    if (proceed && !proceed()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                              end - std::chrono::steady_clock::now()));
  }
  return !proceed || proceed();
}

// Why `source` may not be asked again, or "" while its budget lasts.
std::string spent(const Source& source, std::int64_t size) {
  const SourceBudget budget = sourceBudget();
  const std::int64_t requests = budget.baseRequests + size / std::max<std::int64_t>(1, budget.bytesPerRequest);
  const std::int64_t bytes = 2 * size + budget.spareBytes;
  if (source.requests >= requests) return "it took " + std::to_string(source.requests) + " requests, its budget";
  if (source.received >= bytes) {
    return "it sent " + std::to_string(source.received) + " bytes, past its budget of " + std::to_string(bytes);
  }
  return {};
}

// Leaves `source` for `why`: logged, told in the outcome, and asked last
// by the rest of the run.
void leave(Fetch& fetch, const Source& source, const std::string& why, const std::string& whyRu) {
  logLine("install: " + fetch.name + " leaves " + source.url + ": " + why);
  fetch.left.push_back({source.url, why, whyRu});
  if (fetch.archive.run && source.base) demoteSource(*fetch.archive.run, *source.base);
}

// What one request came to.
struct Asked {
  Download download;
  // The server sent the whole archive in place of the range: the file then
  // holds only what this answer brought.
  bool restarted = false;
  // A waiting source won the file from `source`: the turn goes on with it.
  std::optional<Source> switchedTo = std::nullopt;
  // With switchedTo: how `source` failed.
  SourceFault firstFault = {};
  // With switchedTo: the byte it took over from, after bytes of the one left.
  std::int64_t takenFrom = 0;
};

// One lane's request, as its thread keeps it.
struct LaneRequest {
  std::int64_t from = 0;   // the byte it asked from
  std::int64_t wrote = 0;  // bytes it wrote after those
  bool whole = false;      // a 200 to a range: the whole archive follows
  bool restarted = false;  // and it started the file again for it
  bool outOfStep = false;  // the file moved on without it: it may write nothing
  bool passedOver = false;
  std::optional<Download> download = std::nullopt;
};

// What the lanes of one request share with the race, which may outlive the
// request for a lane still blocked in its wait (race.h): the sources they
// ask and what each brought, and the fetch behind a gate that the request
// closes when it ends, after which a lane touches nothing of the fetch.
struct ArchiveRace {
  std::mutex mutex;             // guards everything here, and the fetch's file
  Fetch* fetch = nullptr;       // null once the request is over
  std::vector<Source> sources;  // lane i's source; lane 0's is the turn's own
  std::vector<LaneRequest> lanes;
};

// The bytes `data` of lane `lane` into the file, when it holds the race and
// writes where the file ends.
void laneWrite(ArchiveRace& race, Lane& lane, const unsigned char* data, std::size_t size) {
  lane.heard(static_cast<std::int64_t>(size));
  std::lock_guard lock(race.mutex);
  LaneRequest& mine = race.lanes[lane.index()];
  if (!race.fetch || mine.outOfStep || !race.fetch->held.writeError.empty()) return;
  Fetch& fetch = *race.fetch;
  const bool restart = mine.whole && !mine.restarted;
  if (!restart && fetch.held.bytes != mine.from + mine.wrote) {
    // The file moved on without it (another lane wrote, or it sent bytes
    // while it could not write): its bytes belong nowhere.
    mine.outOfStep = true;
    return;
  }
  if (!lane.claim()) {
    // What it sent is lost, so nothing after it fits: a lane that may not
    // write (another holds the race, or it was too slow to hold it) ends.
    mine.outOfStep = true;
    return;
  }
  if (restart) {
    // No ranges there, or the file changed: the whole body follows.
    mine.restarted = true;
    if (auto again = fetch.startAgain("the server sent the whole archive"); !again) {
      fetch.held.writeError = again.error();
      return;
    }
    mine.from = 0;
  }
  fetch.held.write(data, size);
  mine.wrote += static_cast<std::int64_t>(size);
  fetch.show();
}

// One lane's request, on its own thread: `race` is shared with it.
void laneRequest(const std::shared_ptr<ArchiveRace>& race, Lane& lane) {
  GetOptions options;
  std::string url;
  {
    std::lock_guard lock(race->mutex);
    if (!race->fetch) return;
    Source& from = race->sources[lane.index()];
    LaneRequest& mine = race->lanes[lane.index()];
    mine.from = race->fetch->held.bytes;
    ++from.requests;
    url = from.url;
    options = GetOptions{
        .maxBytes = race->fetch->archive.size,
        .what = "the archive",
        .httpsOnly = true,
        .onData = [race, &lane](const unsigned char* data, std::size_t size) { laneWrite(*race, lane, data, size); },
        .keepBody = false,
        .from = mine.from,
        .ifRange = from.validator,
        .stallLimit = true,
        .proceed =
            [race, &lane] {
              {
                std::lock_guard lock(race->mutex);
                const LaneRequest& mine = race->lanes[lane.index()];
                if (!race->fetch || mine.outOfStep || !race->fetch->held.writeError.empty()) return false;
                if (race->fetch->stopped()) return false;
              }
              return lane.wanted();
            },
        .onResponse =
            [race, &lane](const Response& r) {
              lane.heard();
              std::lock_guard lock(race->mutex);
              Source& from = race->sources[lane.index()];
              LaneRequest& mine = race->lanes[lane.index()];
              const std::string validator = !r.etag.empty() ? r.etag : r.lastModified;
              if (from.validator.empty()) from.validator = validator;
              if (mine.from > 0 && r.status == 200) {
                mine.whole = true;
                from.validator = validator;
              }
            },
        .interrupt = &lane.interrupt(),
        .onReach = [&lane](Reach reach) { lane.reached(reach); },
    };
  }
  Download download = get(url, {}, options);
  std::lock_guard lock(race->mutex);
  race->sources[lane.index()].received += download.received;
  race->lanes[lane.index()].download = std::move(download);
}

// One GET from `source` for the bytes after those held, with the waiting
// sources asked beside it, one more each time the ones asked fall quiet or
// slow (race.h). Takes: the fetch and the source. Gives: the request of the
// lane that held the file when it ended (a waiting source's, in
// `switchedTo`), or `source`'s own when none did. The waiting sources that
// were asked and failed are left; one outrun while it answered waits again,
// after the others.
Asked request(Fetch& fetch, Source& source) {
  auto shared = std::make_shared<ArchiveRace>();
  shared->fetch = &fetch;
  shared->sources.push_back(source);
  shared->sources.insert(shared->sources.end(), fetch.waiting.begin(), fetch.waiting.end());
  const std::size_t count = shared->sources.size();
  shared->lanes.resize(count);
  const RaceOutcome raced =
      race(count, [shared](Lane& lane) { laneRequest(shared, lane); },
           {.nextOnFailure = false, .onAskNext = [&](std::size_t next, const std::vector<std::size_t>& over) {
              std::string quiet, host;
              std::int64_t held = 0;
              {
                std::lock_guard lock(shared->mutex);
                for (std::size_t i : over) shared->lanes[i].passedOver = true;
                quiet = sourceHost("", shared->sources[over.front()].url);
                host = sourceHost("", shared->sources[next].url);
                held = fetch.held.bytes;
              }
              logLine("install: " + fetch.name + ": " + quiet + " does not answer; asking " + host +
                      " beside it from byte " + std::to_string(held));
              if (fetch.archive.onAskNext) fetch.archive.onAskNext(quiet);
            }});
  std::lock_guard lock(shared->mutex);
  // From here on a lane still blocked in its request writes nothing.
  shared->fetch = nullptr;
  const std::size_t winner = raced.winner.value_or(0);
  source = shared->sources[0];
  Asked asked{.download = laneDownload(std::move(shared->lanes[winner].download), raced.lanes[winner]),
              .restarted = shared->lanes[winner].restarted};
  // A request of the turn's own source that the race ended, not the user:
  // a break like any other, which the count of breaks that gained too
  // little ends.
  auto asBreak = [&](Error why) {
    asked.download.stopped = false;
    asked.download.interrupted = true;
    asked.download.body = std::move(why);
  };
  if (winner == 0 && shared->lanes[0].outOfStep && asked.download.stopped) {
    asBreak(errInterrupted("bytes lost to a race with another source"));
  }
  if (winner == 0 && raced.lanes[0].end == LaneEnd::TooSlow) asBreak(tooSlowError());
  // The waiting sources: those asked and at fault are left, those outrun
  // while they answered wait after the ones not asked yet.
  const std::size_t started = raced.lanes.size();
  std::deque<Source> waiting(fetch.waiting.begin() + static_cast<std::ptrdiff_t>(started - 1), fetch.waiting.end());
  for (std::size_t i = 1; i < started; ++i) {
    if (i == winner) continue;
    const LaneRequest& lane = shared->lanes[i];
    if (raced.lanes[i].end == LaneEnd::Outrun && !lane.passedOver) {
      waiting.push_back(shared->sources[i]);
      continue;
    }
    const SourceFault fault = laneFault("", shared->sources[i].url, lane.download, raced.lanes[i], lane.passedOver);
    leave(fetch, shared->sources[i], fault.how, fault.howRu);
  }
  if (winner > 0) {
    asked.switchedTo = shared->sources[winner];
    asked.takenFrom = shared->lanes[winner].from;
    asked.firstFault = faultOf("", source.url, laneDownload(shared->lanes[0].download, raced.lanes[0]), true);
  }
  fetch.waiting = std::move(waiting);
  return asked;
}

// Requests from `source` until it delivers the archive, is left, or the
// fetch ends. Takes: the fetch, its file holding what earlier sources
// brought. Gives: how the turn ended; the file then holds the archive
// (Delivered), or whatever the source left in it.
Turn fromSource(Fetch& fetch, Source& source) {
  Held& held = fetch.held;
  const ArchiveSources& archive = fetch.archive;
  for (;;) {
    if (fetch.stopped()) return ended(FetchFailure::Stopped, "");
    if (auto why = spent(source, archive.size); !why.empty())
      return {.kind = Turn::Left, .why = why, .whyRu = "исчерпал свой лимит запросов"};
    const std::int64_t from = held.bytes;
    Asked asked = request(fetch, source);
    if (asked.switchedTo) {
      // The turn goes on with the source that took over; what it writes
      // follows bytes that came from the one left.
      leave(fetch, source, asked.firstFault.how, asked.firstFault.howRu);
      source = std::move(*asked.switchedTo);
      if (asked.takenFrom > 0) fetch.unvalidated = true;
    }
    Download& download = asked.download;
    const bool restarted = asked.restarted;
    if (!held.writeError.empty()) return ended(FetchFailure::Write, held.writeError);
    if (download.stopped) return ended(FetchFailure::Stopped, "");
    if (download.body) {
      const std::string got = held.digest->hexDigest();
      if (got == archive.sha256 && held.bytes == archive.size) return {.kind = Turn::Delivered};
      if (fetch.unvalidated && !source.restarted) {
        // The bytes taken over may be the ones at fault, not this source's.
        source.restarted = true;
        if (auto again = fetch.startAgain("the digest does not match after a resumption on another host"); !again) {
          return ended(FetchFailure::Write, again.error());
        }
        continue;
      }
      // The source is named on the line that says it is left.
      logLine("install: the SHA-256 of " + fetch.name + " is " + got + ", the manifest's " + archive.sha256);
      return {.kind = Turn::Left,
              .why = "it sent other bytes than the signed archive",
              .whyRu = "прислал не тот файл, что подписан",
              .mismatch = true};
    }
    const std::string error = download.body.error();
    if ((download.wrongRange || (download.tooLarge && from > 0)) && !source.restarted) {
      source.restarted = true;
      if (auto again = fetch.startAgain(error); !again) return ended(FetchFailure::Write, again.error());
      continue;
    }
    if (download.tooLarge) {
      return {
          .kind = Turn::Left, .why = error, .whyRu = "прислал больше, чем в архиве", .mismatch = true, .error = error};
    }
    if (download.response.status != 0) source.askedAgain = false;
    if (!download.interrupted && download.response.status == 0 && !source.askedAgain) {
      // No answer at all: a connection kept from an earlier request may
      // have been closed by the server meanwhile. Asked once more, at once.
      source.askedAgain = true;
      logLine("install: asking again for " + fetch.name + " at byte " + std::to_string(held.bytes) + ": " + error);
      continue;
    }
    if (!download.interrupted) {
      return {
          .kind = Turn::Left, .why = error, .whyRu = faultOf("", source.url, download, false).howRu, .error = error};
    }
    // A long archive on a link that drops now and then gets there: the count
    // is of breaks in a row that brought too little. A restart from byte 0
    // brings nothing, however many bytes it wrote.
    const std::int64_t gained = restarted ? 0 : held.bytes - from;
    if (gained >= usefulGain()) source.failedAttempts = 0;
    if (source.failedAttempts >= kMaxResumptions) {
      return {.kind = Turn::Left,
              .why = std::to_string(kMaxResumptions) + " resumptions in a row gained fewer than " +
                     std::to_string(usefulGain()) + " bytes each",
              .whyRu = "обрывается раз за разом",
              .error = error};
    }
    const auto pause = resumePauseUnit() * (1 << source.failedAttempts);
    ++source.failedAttempts;
    logLine("install: resuming " + fetch.name + " at byte " + std::to_string(held.bytes) + " (" +
            std::to_string(source.failedAttempts) + " of " + std::to_string(kMaxResumptions) + "): " + error);
    if (fetch.onPause) fetch.onPause(pause);
    if (!pauseFor(pause, fetch.proceed)) return ended(FetchFailure::Stopped, "");
  }
}

}  // namespace

std::chrono::milliseconds resumePauseUnit() { return std::chrono::milliseconds(pauseUnitMs.load()); }

void setResumePauseUnit(std::chrono::milliseconds unit) { pauseUnitMs.store(unit.count()); }

SourceBudget sourceBudget() { return budgetInForce.get(); }

void setSourceBudget(SourceBudget budget) { budgetInForce.set(budget); }

std::int64_t usefulGain() { return usefulGainBytes.load(); }

void setUsefulGain(std::int64_t bytes) { usefulGainBytes.store(bytes); }

FetchOutcome fetchArchive(const std::string& name, const ArchiveSources& archive, const std::string& path,
                          const Progress& progress, const std::function<bool()>& proceed, bool takeUp,
                          const std::function<void(std::chrono::milliseconds)>& onPause) {
  Fetch fetch{.name = name,
              .archive = archive,
              .progress = progress,
              .proceed = proceed,
              .onPause = onPause,
              .held = {.path = path}};
  Held& held = fetch.held;
  if (auto started = takeUp ? held.takeUp(archive.size) : held.restart(); !started) {
    return {FetchFailure::Write, started.error()};
  }
  fetch.unvalidated = held.bytes > 0;
  if (held.bytes > 0) {
    logLine("install: " + name + " goes on from the " + std::to_string(held.bytes) + " bytes held");
    fetch.show();
  }
  if (held.bytes == archive.size) {
    // All there already: the digest says whether it is the archive.
    if (held.isArchive(archive)) {
      if (auto closed = held.file->close(); !closed) return {FetchFailure::Write, closed.error()};
      return {};
    }
    if (auto again = fetch.startAgain("the bytes held are not the archive"); !again) {
      return {FetchFailure::Write, again.error()};
    }
  }

  FetchOutcome outcome;
  outcome.failure = FetchFailure::Net;
  std::optional<std::string> mismatch;  // the error of the last source that sent other bytes
  for (std::size_t u = 0; u < archive.urls.size(); ++u) {
    fetch.waiting.push_back(
        {.url = archive.urls[u], .base = u < archive.bases.size() ? archive.bases[u] : std::optional<std::string>()});
  }
  for (bool first = true; !fetch.waiting.empty(); first = false) {
    Source source = std::move(fetch.waiting.front());
    fetch.waiting.pop_front();
    if (!first) {
      logLine("install: " + name + " from the mirror " + source.url + ", from byte " + std::to_string(held.bytes));
      if (held.bytes > 0) fetch.unvalidated = true;
    }
    const Turn turn = fromSource(fetch, source);
    if (turn.kind == Turn::Ended) return {turn.ended, turn.error, std::move(fetch.left)};
    if (turn.kind == Turn::Delivered) {
      if (auto closed = held.file->close(); !closed) return {FetchFailure::Write, closed.error()};
      outcome.failure = FetchFailure::None;
      outcome.error.clear();
      outcome.sources = std::move(fetch.left);
      return outcome;
    }
    leave(fetch, source, turn.why, turn.whyRu);
    if (!fetch.waiting.empty() && archive.onAskNext) archive.onAskNext(sourceHost("", source.url));
    outcome.error = turn.error;
    if (turn.mismatch) {
      mismatch = turn.error;
      // Nothing it sent can be trusted: the next source starts from zero.
      if (held.bytes > 0) {
        if (auto again = fetch.startAgain("the last source sent other bytes"); !again) {
          return {FetchFailure::Write, again.error(), std::move(fetch.left)};
        }
      }
    }
  }
  outcome.sources = std::move(fetch.left);
  if (mismatch) {
    outcome.failure = FetchFailure::Hash;
    outcome.error = *mismatch;
  }
  return outcome;
}

}  // namespace tarvik
