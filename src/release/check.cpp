#include "check.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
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
#include "source_fetch.h"

namespace tarvik {

namespace {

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

// The record of accepted manifests at `path`: none when missing. One whose
// bytes were read but are no record is set aside as "<path>.bad-TIME" and
// counts as none: the damage is this machine's (a cut write, a disk error),
// and whoever could write that file could as well delete it. One that cannot
// be read is an error, and stays as it is: a FIFO, a link or anything but a
// regular file too, never waited on or followed. Its bound is far past any
// record, so that a damaged one still reads, and is set aside.
Result<AcceptedManifests> loadRecord(const std::string& path) {
  auto text = readRecord(path, std::size_t{64} << 20);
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

// Whether a verified manifest may be taken. Accepted: it is fresh, and a
// "published" higher than any accepted on the channel yet is recorded at
// once, so that a user who only looked cannot be rolled back later either.
// Stale: it is older than, or not as fresh as, what this machine accepted,
// or expired; another source may offer a fresher one. Unusable: the record
// is there but cannot be read, or its own channel's entry is not a time:
// read as none, it would let any older signed manifest in and then be
// overwritten with its time; the check stops there, whatever the sources.
// A record that cannot be written stops nothing: this manifest is fresh
// against the record as it stands, which then keeps guarding as before.
struct FreshVerdict {
  enum Kind { Accepted, Stale, Unusable } kind;
  std::string reason = {};
};

FreshVerdict judgeFresh(const Release& release, const Settings& settings, const Freshness& freshness) {
  const std::string& path = freshness.acceptedRecord;
  const std::string unusable = "the record of accepted releases cannot be used: ";
  const std::string reset = "deleting " + path + " resets the record of accepted releases";
  auto record = loadRecord(path);
  if (!record) return {FreshVerdict::Unusable, unusable + record.error() + "; " + reset};
  auto accepted = acceptedOn(*record, settings.channel);
  if (!accepted) return {FreshVerdict::Unusable, unusable + path + ": " + accepted.error() + "; " + reset};
  if (auto reason = freshnessRefusal(release, settings.channel, *accepted, freshness.now)) {
    // A time from a publisher's wrong clock, accepted before such times were
    // refused, would refuse every correct manifest after it: the way out.
    const bool recordAhead =
        *accepted && aheadOfClock(**accepted, freshness.now) && release.Published && *release.Published < **accepted;
    return {FreshVerdict::Stale, recordAhead ? *reason + "; if it is right, " + reset : *reason};
  }
  if (release.Published && (!*accepted || *release.Published > **accepted)) {
    record->times[settings.channel] = *release.Published;
    ignoreFailure(writeAcceptedManifests(path, *record));
  }
  return {FreshVerdict::Accepted};
}

// What the check learned across its rounds: the sources whose documents
// proved wrong, each fault, and how the check must end when no round finds
// a release.
struct Rounds {
  std::vector<std::string> wrong;
  std::vector<SourceFault> faults;
  bool offeredRefused = false;  // a source offered a release that is not signed, not whole or not fresh
  std::optional<Error> netError;
  std::optional<std::string> refusal;  // why the last refused release was refused, for the details
};

// The documents of one round, each with the source it came from.
struct Documents {
  ChannelInfo info;
  std::string pointerBase;
  SourcedBody manifest = {}, signature = {};
};

// Marks `bases` wrong for the rest of the check (and demoted for the run).
void wrongSources(Sources& sources, Rounds& rounds, const std::vector<std::string>& bases, const std::string& url,
                  const std::string& how, const std::string& howRu) {
  for (const auto& base : bases) {
    if (std::find(rounds.wrong.begin(), rounds.wrong.end(), base) != rounds.wrong.end()) continue;
    rounds.wrong.push_back(base);
    demoteSource(sources, base);
    rounds.faults.push_back(faultOf(base, url, how, howRu));
    note("source " + sourceHost(base, url) + " passed over: " + how);
  }
}

// One round's three documents, from the sources not found wrong yet. None
// when a round cannot be made: a document that no source delivered (the
// error is in rounds.netError), or a pointer that is no pointer (its source
// is wrong now; the next round asks the others).
std::optional<Documents> fetchDocuments(const Settings& settings, Sources& sources, Rounds& rounds,
                                        const std::function<void(const std::string&)>& onAskNext, bool& again) {
  again = false;
  const std::string pointerUrl =
      channelPointerUrl(settings.rawHost, settings.releaseRepo, settings.channel, std::time(nullptr));
  auto pointer = fetchDocument(sources, pointerUrl, documentOptions(kPointerLimit, "the channel pointer"), rounds.wrong,
                               rounds.faults, onAskNext);
  if (!pointer) {
    rounds.netError = Error{pointer.error()};
    return std::nullopt;
  }
  auto info = decodeChannelInfo(asText(pointer->body));
  if (!info) {
    note("the channel pointer is not a pointer document: " + logExcerpt(asText(pointer->body), 200));
    wrongSources(sources, rounds, {pointer->base}, pointerUrl, "sent no channel pointer",
                 "прислал не указатель канала");
    again = true;
    return std::nullopt;
  }
  Documents documents{.info = *info, .pointerBase = pointer->base};
  auto fetchInto = [&](const std::string& url, std::int64_t limit, std::string_view what, SourcedBody& into) {
    auto got = fetchDocument(sources, url, documentOptions(limit, what), rounds.wrong, rounds.faults, onAskNext);
    if (!got) rounds.netError = Error{got.error()};
    if (got) into = std::move(*got);
    return got.ok();
  };
  if (!fetchInto(info->Release, kManifestLimit, "the manifest", documents.manifest) ||
      !fetchInto(info->Sig, kSignatureLimit, "the signature", documents.signature)) {
    return std::nullopt;
  }
  return documents;
}

// The release of a round's documents, when they hold one this machine
// takes; else none, the sources at fault marked wrong. `stop` is set when
// the check must end at once (the record of accepted releases is unusable).
std::optional<Release> judge(const Documents& d, const Settings& settings, const Freshness& freshness, Sources& sources,
                             Rounds& rounds, std::optional<std::string>& stop) {
  const std::string& url = d.info.Release;
  const Bytes& manifest = d.manifest.body;
  // Bytes that are not what the key signed: the manifest's source, or the
  // signature's, sent other bytes than the publisher's.
  const std::vector<std::string> senders = d.manifest.base == d.signature.base
                                               ? std::vector{d.manifest.base}
                                               : std::vector{d.manifest.base, d.signature.base};
  // A release refused for what its senders sent: no reason of freshness to tell.
  auto refuse = [&](const std::string& how, const std::string& howRu) -> std::optional<Release> {
    rounds.offeredRefused = true;
    rounds.refusal.reset();
    wrongSources(sources, rounds, senders, url, how, howRu);
    return std::nullopt;
  };
  if (!verify(asText(manifest), asText(d.signature.body), settings.releaseSigningKey)) {
    note("signature failed: the manifest (" + std::to_string(manifest.size()) +
         " bytes) is not signed by the release-signing key " + settings.releaseSigningKey);
    return refuse("not signed", "не подписан");
  }
  auto release = parseRelease(asText(manifest));
  if (!release) {
    note("signature ok, but the manifest is not a release document: " + release.error());
    return refuse("a signed manifest that is no release", "подписанный манифест без выпуска");
  }
  auto core = release->Components.find("core");
  if (core == release->Components.end() || core->second.URL.empty()) {
    note("signature ok, but the manifest has no core component with a URL: " + describe(*release));
    return refuse("a signed manifest without the plug-in", "подписанный манифест без плагина");
  }
  note("signature ok: " + describe(*release));
  const FreshVerdict fresh = judgeFresh(*release, settings, freshness);
  if (fresh.kind == FreshVerdict::Unusable) {
    note("refused, record unusable: " + fresh.reason);
    stop = fresh.reason;
    return std::nullopt;
  }
  if (fresh.kind == FreshVerdict::Stale) {
    note("refused, not fresh: " + fresh.reason);
    rounds.offeredRefused = true;
    rounds.refusal = fresh.reason;
    // The pointer named that release: its source is behind the channel.
    wrongSources(sources, rounds, {d.pointerBase}, url, "an older release", "более старый выпуск");
    return std::nullopt;
  }
  return std::move(*release);
}

void check(const Settings& settings, Session& session, const Freshness& freshness) {
  Status& status = session.status;
  Sources& sources = session.sources;
  // A check started without the run's list (a test) asks the raw-file endpoint alone.
  if (sources.bases.empty()) sources.bases = {""};
  note("channel " + settings.channel + " of " + settings.releaseRepo + " at " + settings.rawHost + "; sources " +
       sourcesText(sourceOrder(sources), settings.rawHost));
  auto onAskNext = [&status](const std::string& host) {
    std::lock_guard lock(status.mutex);
    status.notAnswering = host;
  };
  Rounds rounds;
  for (std::size_t round = 0; round < sources.bases.size() && rounds.wrong.size() < sources.bases.size(); ++round) {
    bool again = false;
    auto documents = fetchDocuments(settings, sources, rounds, onAskNext, again);
    if (!documents && again) continue;
    if (!documents) break;
    std::optional<std::string> stop;
    auto release = judge(*documents, settings, freshness, sources, rounds, stop);
    if (stop) return fail(status, ErrKind::Sig, Error{*stop});
    if (!release) continue;
    // With one source there is no order to remember.
    if (sources.bases.size() > 1) rememberSource(sources.record, documents->manifest.base);
    std::lock_guard lock(status.mutex);
    session.latest = std::move(release->Version);
    session.comps = std::move(release->Components);
    status.notAnswering.clear();
    status.phase = Phase::Ready;
    return;
  }
  {
    std::lock_guard lock(status.mutex);
    status.notAnswering.clear();
  }
  if (!rounds.faults.empty()) note("every source failed: " + faultsLine(rounds.faults));
  // Nothing unsigned is trusted: "sig" only when every source that answered
  // offered a release this machine refuses; a source that could not be
  // reached may have the right one, and Retry may reach it.
  const bool single = sources.bases.size() == 1;
  if (rounds.netError && (!rounds.offeredRefused || !single)) {
    return fail(status, ErrKind::Net, single ? *rounds.netError : faultsError(rounds.faults));
  }
  if (!rounds.offeredRefused)
    return fail(status, ErrKind::Net, single ? std::nullopt : std::optional(faultsError(rounds.faults)));
  if (single) return fail(status, ErrKind::Sig, rounds.refusal ? std::optional(Error{*rounds.refusal}) : std::nullopt);
  fail(status, ErrKind::Sig, faultsError(rounds.faults));
}

}  // namespace

GetOptions documentOptions(std::int64_t limit, std::string_view what) {
  return {.maxBytes = limit, .what = what, .httpsOnly = true, .stallLimit = true, .keepTimeLimit = true};
}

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
