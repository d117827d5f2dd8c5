#include "archive_fetch.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "files.h"
#include "log.h"
#include "sha256.h"

namespace tarvik {

namespace {

std::atomic<std::chrono::milliseconds::rep> pauseUnitMs{1000};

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
};

// Where the fetch of one archive stands between its requests.
struct AttemptState {
  // Whether bytes held came without a validator (from another URL): the
  // digest is then the only word on them.
  bool unvalidated = false;
  // The file started again from zero once: another start would not help.
  bool restartedOnce = false;
  // Of the current URL: breaks in a row without a byte gained, and whether a
  // request that got no answer at all was asked once more.
  int resumptions = 0;
  bool askedAgain = false;

  void nextUrl() {
    resumptions = 0;
    askedAgain = false;
  }
};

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

}  // namespace

std::chrono::milliseconds resumePauseUnit() { return std::chrono::milliseconds(pauseUnitMs.load()); }

void setResumePauseUnit(std::chrono::milliseconds unit) { pauseUnitMs.store(unit.count()); }

FetchOutcome fetchArchive(const std::string& name, const Comp& comp, const std::string& path, const Progress& progress,
                          const std::function<bool()>& proceed, bool takeUp,
                          const std::function<void(std::chrono::milliseconds)>& onPause) {
  Held held{.path = path};
  if (auto started = takeUp ? held.takeUp(comp.Size) : held.restart(); !started) {
    return {FetchFailure::Write, started.error()};
  }
  std::int64_t shown = 0;
  auto show = [&] {
    shown = std::max(shown, held.bytes);
    if (progress) progress(shown, comp.Size);
  };
  AttemptState state{.unvalidated = held.bytes > 0};
  auto startAgain = [&](const std::string& why) -> std::optional<FetchOutcome> {
    logLine("install: " + name + " starts again from byte 0: " + why);
    if (auto again = held.restart(); !again) return FetchOutcome{FetchFailure::Write, again.error()};
    state.restartedOnce = true;
    state.unvalidated = false;
    return std::nullopt;
  };

  if (held.bytes > 0) {
    logLine("install: " + name + " goes on from the " + std::to_string(held.bytes) + " bytes held");
    show();
  }
  if (held.bytes == comp.Size) {
    // All there already: the digest says whether it is the archive.
    if (held.digest->hexDigest() == comp.Sha256) {
      if (auto closed = held.file->close(); !closed) return {FetchFailure::Write, closed.error()};
      return {};
    }
    if (auto failed = startAgain("the bytes held are not the archive")) return *failed;
  }
  std::vector<std::string> urls = {comp.URL};
  urls.insert(urls.end(), comp.Mirrors.begin(), comp.Mirrors.end());
  std::string lastError;
  for (std::size_t u = 0; u < urls.size(); ++u) {
    const std::string& url = urls[u];
    if (u > 0) {
      logLine("install: " + name + " from the mirror " + url + ", from byte " + std::to_string(held.bytes));
      if (held.bytes > 0) state.unvalidated = true;
    }
    std::string validator;
    state.nextUrl();
    for (;;) {
      if (proceed && !proceed()) return {FetchFailure::Stopped, ""};
      const std::int64_t from = held.bytes;
      GetOptions options{
          .maxBytes = comp.Size,
          .what = "the archive",
          .httpsOnly = true,
          .onData =
              [&](const unsigned char* data, std::size_t size) {
                held.write(data, size);
                show();
              },
          .keepBody = false,
          .from = from,
          .ifRange = validator,
          .stallLimit = true,
          .proceed = [&] { return held.writeError.empty() && (!proceed || proceed()); },
          .onResponse =
              [&](const Response& r) {
                // The first answer's validator guards every later resumption
                // from this URL; bytes held before it rest on the digest.
                if (validator.empty()) validator = !r.etag.empty() ? r.etag : r.lastModified;
                if (from > 0 && r.status == 200) {
                  // No ranges here, or the file changed: the whole body follows.
                  logLine("install: " + name + " starts again from byte 0: the server sent the whole archive");
                  if (auto again = held.restart(); !again) held.writeError = again.error();
                  state.unvalidated = false;
                  validator = !r.etag.empty() ? r.etag : r.lastModified;
                }
              },
      };
      Download download = get(url, {}, options);
      if (!held.writeError.empty()) return {FetchFailure::Write, held.writeError};
      if (download.stopped) return {FetchFailure::Stopped, ""};
      if (download.body) {
        const std::string got = held.digest->hexDigest();
        if (got == comp.Sha256 && held.bytes == comp.Size) {
          if (auto closed = held.file->close(); !closed) return {FetchFailure::Write, closed.error()};
          return {};
        }
        if (state.unvalidated && !state.restartedOnce) {
          if (auto failed = startAgain("the digest does not match after a resumption on another host")) return *failed;
          continue;
        }
        logLine("install: the SHA-256 of " + name + " is " + got + ", the manifest's " + comp.Sha256);
        return {FetchFailure::Hash, ""};
      }
      lastError = download.body.error();
      if ((download.wrongRange || (download.tooLarge && from > 0)) && !state.restartedOnce) {
        if (auto failed = startAgain(lastError)) return *failed;
        continue;
      }
      if (download.tooLarge) return {FetchFailure::Hash, lastError};
      if (download.response.status != 0) state.askedAgain = false;
      if (!download.interrupted && download.response.status == 0 && !state.askedAgain) {
        // No answer at all: a connection kept from an earlier request may
        // have been closed by the server meanwhile. Asked once more, at once.
        state.askedAgain = true;
        logLine("install: asking again for " + name + " at byte " + std::to_string(held.bytes) + ": " + lastError);
        continue;
      }
      // The count is of breaks in a row without a byte gained: a long
      // archive on a link that drops now and then gets there.
      if (download.interrupted && held.bytes > from) state.resumptions = 0;
      if (download.interrupted && state.resumptions < kMaxResumptions) {
        const auto pause = resumePauseUnit() * (1 << state.resumptions);
        ++state.resumptions;
        logLine("install: resuming " + name + " at byte " + std::to_string(held.bytes) + " (" +
                std::to_string(state.resumptions) + " of " + std::to_string(kMaxResumptions) + "): " + lastError);
        if (onPause) onPause(pause);
        if (!pauseFor(pause, proceed)) return {FetchFailure::Stopped, ""};
        continue;
      }
      break;  // this URL is done with
    }
  }
  return {FetchFailure::Net, lastError};
}

}  // namespace tarvik
