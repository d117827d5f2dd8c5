#include "check.h"

#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "files.h"
#include "http.h"
#include "log.h"
#include "manifest.h"
#include "signature.h"

namespace tarvik {

namespace {

std::string_view text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// The release check's lines in the log: what it found, and why it stops.
void note(const std::string& what) { logLine("release check: " + what); }

std::string optionalTime(const std::optional<std::int64_t>& seconds) {
  return seconds ? utcText(*seconds) : std::string("none");
}

// "version 1.4.0 for channel main, published ..., expires ...; core 1234 bytes (2 mirrors), its xz twin 999
// bytes ffmpeg 5678 bytes"
std::string describe(const Release& release) {
  std::string text = "version " + (release.Version.empty() ? std::string("(none)") : release.Version) +
                     " for channel " + release.Channel.value_or("(not named)") + ", published " +
                     optionalTime(release.Published) + ", expires " + optionalTime(release.Expires) + ";";
  for (const auto& [name, comp] : release.Components) {
    text += " " + name + " " + std::to_string(comp.Size) + " bytes";
    if (!comp.Mirrors.empty()) text += " (" + std::to_string(comp.Mirrors.size()) + " mirrors)";
    if (comp.Twin) text += ", its " + comp.Twin->Method + " twin " + std::to_string(comp.Twin->Size) + " bytes";
  }
  return text;
}

// One document of the channel: https only, and no more than `limit` bytes.
// A server that stops sending fails it at the stall limit, as it does an
// archive, instead of holding the checking page for the whole time limit.
Result<Bytes> fetch(const std::string& url, std::int64_t limit, std::string_view what) {
  return get(url, {}, {.maxBytes = limit, .what = what, .httpsOnly = true, .stallLimit = true, .keepTimeLimit = true})
      .body;
}

// The record of accepted manifests at `path`: none when missing. One whose
// bytes were read but are no record is set aside as "<path>.bad-TIME" and
// counts as none: the damage is this machine's (a cut write, a disk error),
// and whoever could write that file could as well delete it. One that cannot
// be read is an error, and stays as it is.
Result<AcceptedManifests> loadRecord(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    if (auto kind = entryKind(path); kind && *kind == EntryKind::None) return AcceptedManifests{};
    return Error{text.error()};
  }
  auto record = parseAcceptedManifests(path, *text);
  if (record) return record;
  const std::string aside = path + ".bad-" + nameTime(nowMilliseconds());
  if (auto moved = renameNoReplace(path, aside); !moved) return Error{record.error() + "; " + moved.error()};
  note("the record of accepted releases is damaged and set aside as " + aside + ": " + record.error());
  return AcceptedManifests{};
}

// The step after the manifest verified and decoded: fails the check with kind
// Sig and the reason when the manifest is not fresh, or else records its
// "published" when it is the highest accepted on the channel yet. Recorded at
// once, so that a user who only looked cannot be rolled back later either.
// A record that is there but cannot be read, or whose own channel's entry
// is not a time, stops the check too: read as none, it would let any older
// signed manifest in and then be overwritten with its time. One that cannot be written stops nothing: this manifest is
// fresh against the record as it stands, which then keeps guarding as before.
// True when the check goes on.
bool acceptFresh(const Release& release, const Settings& settings, const Freshness& freshness, Status& status) {
  const std::string& path = freshness.acceptedRecord;
  auto refuse = [&](std::string_view why, const std::string& reason) {
    note("refused, " + std::string(why) + ": " + reason);
    fail(status, ErrKind::Sig, Error{reason});
    return false;
  };
  const std::string unusable = "the record of accepted releases cannot be used: ";
  const std::string reset = "deleting " + path + " resets the record of accepted releases";
  auto record = loadRecord(path);
  if (!record) return refuse("record unusable", unusable + record.error() + "; " + reset);
  auto accepted = acceptedOn(*record, settings.channel);
  if (!accepted) return refuse("record unusable", unusable + path + ": " + accepted.error() + "; " + reset);
  if (auto reason = freshnessRefusal(release, settings.channel, *accepted, freshness.now)) {
    // A time from a publisher's wrong clock, accepted before such times were
    // refused, would refuse every correct manifest after it: the way out.
    const bool recordAhead =
        *accepted && aheadOfClock(**accepted, freshness.now) && release.Published && *release.Published < **accepted;
    return refuse("not fresh", recordAhead ? *reason + "; if it is right, " + reset : *reason);
  }
  if (release.Published && (!*accepted || *release.Published > **accepted)) {
    record->times[settings.channel] = *release.Published;
    ignoreFailure(writeAcceptedManifests(path, *record));
  }
  return true;
}

void check(const Settings& settings, Session& session, const Freshness& freshness) {
  Status& status = session.status;
  note("channel " + settings.channel + " of " + settings.releaseRepo + " at " + settings.rawHost);
  auto pointer = fetch(channelPointerUrl(settings.rawHost, settings.releaseRepo, settings.channel, std::time(nullptr)),
                       kPointerLimit, "the channel pointer");
  if (!pointer) return fail(status, ErrKind::Net, Error{pointer.error()});
  auto info = decodeChannelInfo(text(*pointer));
  if (!info) {
    note("the channel pointer is not a pointer document: " + logExcerpt(text(*pointer), 200));
    return fail(status, ErrKind::Net);
  }

  auto manifest = fetch(info->Release, kManifestLimit, "the manifest");
  if (!manifest) return fail(status, ErrKind::Net, Error{manifest.error()});
  auto signature = fetch(info->Sig, kSignatureLimit, "the signature");
  if (!signature) return fail(status, ErrKind::Net, Error{signature.error()});

  if (!verify(text(*manifest), text(*signature), settings.releaseSigningKey)) {
    note("signature failed: the manifest (" + std::to_string(manifest->size()) +
         " bytes) is not signed by the release-signing key " + settings.releaseSigningKey);
    return fail(status, ErrKind::Sig);
  }
  auto release = parseRelease(text(*manifest));
  if (!release) {
    note("signature ok, but the manifest is not a release document: " + release.error());
    return fail(status, ErrKind::Sig);
  }
  auto core = release->Components.find("core");
  if (core == release->Components.end() || core->second.URL.empty()) {
    note("signature ok, but the manifest has no core component with a URL: " + describe(*release));
    return fail(status, ErrKind::Sig);
  }
  note("signature ok: " + describe(*release));
  if (!acceptFresh(*release, settings, freshness, status)) return;

  std::lock_guard lock(status.mutex);
  session.latest = std::move(release->Version);
  session.comps = std::move(release->Components);
  status.phase = Phase::Ready;
}

}  // namespace

void fetchRelease(const Settings& settings, Session& session, const Freshness& freshness) {
  try {
    check(settings, session, freshness);
  } catch (const std::exception& e) {
    // Nothing may leave a background task; a check that could not finish
    // (out of memory) is a failed check the user may retry.
    fail(session.status, ErrKind::Net, Error{std::string("release check: ") + e.what()});
  }
}

}  // namespace tarvik
