#include "archive_fetch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "files.h"
#include "log.h"
#include "sha256.h"

namespace tarvik {

namespace {

std::atomic<std::chrono::milliseconds::rep> pauseUnitMs{1000};
std::atomic<std::int64_t> usefulGainBytes{64 * 1024};
std::mutex budgetMutex;
SourceBudget budgetInForce;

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
    auto in = File::openRead(path);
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
  Held held;
  std::int64_t shown = 0;
  // Bytes held came from elsewhere (another source, an earlier run): the
  // digest is the only word on them.
  bool unvalidated = false;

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

// One GET from `source` for the bytes after those held. Takes: the fetch
// and the source. Gives: the download, with `restarted` set when the server
// sent the whole archive in place of the range (the file then holds only
// what this answer brought).
Download request(Fetch& fetch, Source& source, bool& restarted) {
  const std::int64_t from = fetch.held.bytes;
  ++source.requests;
  GetOptions options{
      .maxBytes = fetch.archive.size,
      .what = "the archive",
      .httpsOnly = true,
      .onData =
          [&](const unsigned char* data, std::size_t size) {
            fetch.held.write(data, size);
            fetch.show();
          },
      .keepBody = false,
      .from = from,
      .ifRange = source.validator,
      .stallLimit = true,
      .proceed = [&] { return fetch.held.writeError.empty() && !fetch.stopped(); },
      .onResponse =
          [&](const Response& r) {
            if (source.validator.empty()) source.validator = !r.etag.empty() ? r.etag : r.lastModified;
            if (from > 0 && r.status == 200) {
              // No ranges here, or the file changed: the whole body follows.
              restarted = true;
              if (auto again = fetch.startAgain("the server sent the whole archive"); !again) {
                fetch.held.writeError = again.error();
              }
              source.validator = !r.etag.empty() ? r.etag : r.lastModified;
            }
          },
  };
  Download download = get(source.url, {}, options);
  source.received += download.received;
  return download;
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
    if (auto why = spent(source, archive.size); !why.empty()) return {.kind = Turn::Left, .why = why};
    const std::int64_t from = held.bytes;
    bool restarted = false;
    Download download = request(fetch, source, restarted);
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
      logLine("install: the SHA-256 of " + fetch.name + " from " + source.url + " is " + got + " over " +
              std::to_string(held.bytes) + " bytes, the manifest's " + archive.sha256 + " over " +
              std::to_string(archive.size));
      return {.kind = Turn::Left, .why = "it sent other bytes than the signed archive", .mismatch = true};
    }
    const std::string error = download.body.error();
    if ((download.wrongRange || (download.tooLarge && from > 0)) && !source.restarted) {
      source.restarted = true;
      if (auto again = fetch.startAgain(error); !again) return ended(FetchFailure::Write, again.error());
      continue;
    }
    if (download.tooLarge) return {.kind = Turn::Left, .why = error, .mismatch = true, .error = error};
    if (download.response.status != 0) source.askedAgain = false;
    if (!download.interrupted && download.response.status == 0 && !source.askedAgain) {
      // No answer at all: a connection kept from an earlier request may
      // have been closed by the server meanwhile. Asked once more, at once.
      source.askedAgain = true;
      logLine("install: asking again for " + fetch.name + " at byte " + std::to_string(held.bytes) + ": " + error);
      continue;
    }
    if (!download.interrupted) return {.kind = Turn::Left, .why = error, .error = error};
    // A long archive on a link that drops now and then gets there: the count
    // is of breaks in a row that brought too little. A restart from byte 0
    // brings nothing, however many bytes it wrote.
    const std::int64_t gained = restarted ? 0 : held.bytes - from;
    if (gained >= usefulGain()) source.failedAttempts = 0;
    if (source.failedAttempts >= kMaxResumptions) {
      return {.kind = Turn::Left,
              .why = std::to_string(kMaxResumptions) + " resumptions in a row gained fewer than " +
                     std::to_string(usefulGain()) + " bytes each",
              .error = error};
    }
    const auto pause = resumePauseUnit() * (1 << source.failedAttempts);
    ++source.failedAttempts;
    logLine("install: resuming " + fetch.name + " at byte " + std::to_string(held.bytes) + " (" +
            std::to_string(source.failedAttempts) + " of " + std::to_string(kMaxResumptions) + "): " + error);
    if (!pauseFor(pause, fetch.proceed)) return ended(FetchFailure::Stopped, "");
  }
}

}  // namespace

std::chrono::milliseconds resumePauseUnit() { return std::chrono::milliseconds(pauseUnitMs.load()); }

void setResumePauseUnit(std::chrono::milliseconds unit) { pauseUnitMs.store(unit.count()); }

SourceBudget sourceBudget() {
  std::lock_guard lock(budgetMutex);
  return budgetInForce;
}

void setSourceBudget(SourceBudget budget) {
  std::lock_guard lock(budgetMutex);
  budgetInForce = budget;
}

std::int64_t usefulGain() { return usefulGainBytes.load(); }

void setUsefulGain(std::int64_t bytes) { usefulGainBytes.store(bytes); }

FetchOutcome fetchArchive(const std::string& name, const ArchiveSources& archive, const std::string& path,
                          const Progress& progress, const std::function<bool()>& proceed, bool takeUp) {
  Fetch fetch{.name = name, .archive = archive, .progress = progress, .proceed = proceed, .held = {.path = path}};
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
    Source source{.url = archive.urls[u]};
    if (u > 0) {
      logLine("install: " + name + " from the mirror " + source.url + ", from byte " + std::to_string(held.bytes));
      if (held.bytes > 0) fetch.unvalidated = true;
    }
    const Turn turn = fromSource(fetch, source);
    if (turn.kind == Turn::Ended) return {turn.ended, turn.error, std::move(outcome.sources)};
    if (turn.kind == Turn::Delivered) {
      if (auto closed = held.file->close(); !closed) return {FetchFailure::Write, closed.error()};
      outcome.failure = FetchFailure::None;
      outcome.error.clear();
      return outcome;
    }
    logLine("install: " + name + " leaves " + source.url + ": " + turn.why);
    outcome.sources.push_back({source.url, turn.why});
    outcome.error = turn.error;
    if (turn.mismatch) {
      mismatch = turn.error;
      // Nothing it sent can be trusted: the next source starts from zero.
      if (held.bytes > 0) {
        if (auto again = fetch.startAgain("the last source sent other bytes"); !again) {
          return {FetchFailure::Write, again.error(), std::move(outcome.sources)};
        }
      }
    }
  }
  if (mismatch) {
    outcome.failure = FetchFailure::Hash;
    outcome.error = *mismatch;
  }
  return outcome;
}

}  // namespace tarvik
