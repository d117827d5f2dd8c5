#include "worker.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "archive_fetch.h"
#include "components.h"
#include "files.h"
#include "fingerprint.h"
#include "http.h"
#include "locations.h"
#include "log.h"
#include "paths.h"
#include "platform.h"
#include "registration.h"
#include "sha256.h"
#include "source_fetch.h"
#include "text.h"
#include "transaction.h"
#include "unpack.h"

namespace tarvik {

InstallProbe installProbe = nullptr;

namespace {

constexpr unsigned kRecordMode = 0644;
constexpr unsigned kProgramMode = 0755;

// The top-level entries an update without a record removes: all but "bin"
// (where a kept ffmpeg lives), the uninstaller's copy and the update's own
// folder. A folder that cannot be listed is an error: read as empty, it
// would leave the old release in place under the new one.
Result<std::vector<std::string>> clearableEntries(const std::string& folder) {
  auto listed = listFolder(folder);
  if (!listed) return Error{listed.error()};
  std::vector<std::string> names;
  for (auto& name : *listed) {
    if (name == "bin" || name.starts_with("Удалить") || name.starts_with("Uninstall") || name == kUpdateFolder) {
      continue;
    }
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void probe(std::string_view step) {
  if (installProbe) installProbe(step);
}

// Puts the downloaded archives in place of the previous release, as one
// transaction: on any failure, and on an exception, the folder is back as it
// was before the call returns or the exception leaves it.
// A downloaded archive: where it lies, and whether it is a twin.
struct Fetched {
  std::string path;
  ArchiveKind kind = ArchiveKind::Plain;
};

Result<void> installFiles(const InstallJob& job, const FFmpegNeed& need,
                          const std::map<std::string, Fetched>& archives) {
  const std::string& folder = job.folder;
  // The uninstall entry points at the copy: an install without it is not whole.
  if (job.uninstaller.empty()) return Error{"copy the uninstaller: the setup program's own file cannot be found"};
  auto uninstaller = readFile(job.uninstaller);
  if (!uninstaller) return Error{"copy the uninstaller: " + uninstaller.error()};

  auto tx = Transaction::begin(folder, job.workDir);
  if (!tx) return Error{tx.error()};
  // Read before anything changes: the names of the release installed now.
  auto recorded = readInstalledFiles(folder);
  if (!recorded) return Error{recorded.error()};
  auto cleared = recorded->empty() ? clearableEntries(folder) : std::move(recorded);
  if (!cleared) return Error{cleared.error()};
  const auto old = std::move(*cleared);

  // The ffmpeg files' key comes from their bytes as they are written, when
  // nothing else can have changed those files.
  const std::vector<std::string> ffmpegNames(std::begin(kFFmpegNames), std::end(kFFmpegNames));
  WrittenKey coreKey{.names = ffmpegNames};
  std::optional<WrittenKey> ffmpegKey;
  const Fetched& core = archives.at("core");
  auto coreFiles = unpackFile(core.path, tx->staging(), &coreKey, core.kind);
  if (!coreFiles) return Error{coreFiles.error()};
  if (auto ffmpeg = archives.find("ffmpeg"); ffmpeg != archives.end()) {
    ffmpegKey = WrittenKey{.names = ffmpegNames};
    auto written = unpackFile(ffmpeg->second.path, tx->staging(), &*ffmpegKey, ffmpeg->second.kind);
    if (!written) return Error{written.error()};
  }
  probe("unpacked");

  if (auto removed = tx->removeOld(old); !removed) return removed;
  probe("removed");
  if (auto placed = tx->placeStaged(); !placed) return placed;
  probe("placed");

  ComponentsRecord record;
  record.coreFiles = std::move(*coreFiles);
  record.coreKey = job.comps.at("core").Key;
  // The key is known without reading the files again when they are the
  // ffmpeg archive's, as written, or when they were kept: the core archive
  // wrote none of them and the old release's removal touched none.
  auto present = ffmpegFiles(folder);
  if (!present) return Error{present.error()};
  auto& ffmpegSet = *present;
  const bool coreKept = coreKey.written.empty() && !coreKey.key.empty();
  const bool oldKept = std::none_of(old.begin(), old.end(), [&](const std::string& name) {
    return equalsIgnoringCase(name, "bin") || std::any_of(ffmpegNames.begin(), ffmpegNames.end(),
                                                          [&](const auto& f) { return equalsIgnoringCase(name, f); });
  });
  std::string key;
  if (ffmpegKey) {
    if (coreKept && ffmpegKey->written == ffmpegSet) key = ffmpegKey->key;
  } else if (coreKept && oldKept && need.files == ffmpegSet) {
    key = need.key;
  }
  // A file that cannot be read is an error here: a record without its key
  // would have the next run take ffmpeg (or whisper) for missing.
  if (key.empty()) {
    auto read = readPartKey(folder, ffmpegSet);
    if (!read) return Error{read.error()};
    key = std::move(*read);
  }
  record.ffmpegKey = key;
  auto whisperSet = whisperFiles(folder);
  if (!whisperSet) return Error{whisperSet.error()};
  if (!whisperSet->empty()) {
    auto read = readPartKey(folder, *whisperSet);
    if (!read) return Error{read.error()};
    record.whisperKey = std::move(*read);
  }
  // The record is part of the update: the next one removes what it lists,
  // so a release installed without it would leave files behind.
  if (auto put = tx->putFile("components.json", encodeComponents(record), kRecordMode); !put) return put;
  if (auto put = tx->putFile(kUninstallerName, *uninstaller, kProgramMode); !put) return put;
  probe("recorded");
  // The panel loads only with the debug flag, and the entry is the user's
  // way to remove the plug-in: an install without either is not done. Both
  // are written while the old release can still come back, so a failure
  // leaves the folder as it was and a retry meets the same state as this
  // run did; the values written so far are only overwritten by that retry.
  if (auto flagged = debugMode(); !flagged) return flagged;
  if (auto registered = registerUninstall(folder, job.version, job.webPage); !registered) return registered;
  probe("registered");
  return tx->commit();
}

// Removes from the downloads folder what no component of this release is
// named after: archives of another release wait there for nothing.
void pruneStore(const std::string& store, const Comps& comps) {
  auto names = listFolder(store);
  if (!names) return;  // none there yet, or none to be read: the fetch says which
  for (const auto& name : *names) {
    const bool wanted = std::any_of(comps.begin(), comps.end(), [&](const auto& comp) {
      const auto named = [&name](const std::string& sha256) {
        const std::string digest = digestText(sha256);
        return !digest.empty() && (name == digest + ".part" || name == digest + ".zip");
      };
      const auto& twin = comp.second.Twin;
      return named(comp.second.Sha256) || (twin && named(twin->Sha256));
    });
    if (!wanted) ignoreFailure(removeTree(joinPath({store, name}, pathSeparator())));
  }
}

// The folders from `folder` up that are not there yet, the deepest first:
// the ones a first install makes.
Result<std::vector<std::string>> missingFolders(const std::string& folder) {
  std::vector<std::string> missing;
  for (std::string path = folder; !path.empty();) {
    auto kind = entryKind(path);
    if (!kind) return Error{kind.error()};
    if (*kind != EntryKind::None) break;
    missing.push_back(path);
    std::string parent(parentOf(path));
    if (parent.size() >= path.size()) break;  // a root
    path = std::move(parent);
  }
  return missing;
}

// `path` without its last `count` elements.
std::string ancestorOf(std::string path, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) path = std::string(parentOf(path));
  return path;
}

// The name of the check's trial folders, before a suffix of its own.
constexpr const char* kTrialPrefix = ".tarvik-write-check-";

// Removes the trial folders that runs killed during a check left: in
// `folder` and each folder above it up to `top` (a check makes its trial in
// the deepest folder that exists on the way to the one it checks, which an
// earlier run found higher up). Only empty folders whose names start with
// kTrialPrefix go, which nothing but this check makes; a link of that name
// stays, and is never followed. A folder that cannot be listed keeps its
// leftovers: they harm nothing, and the check's own trial says whether the
// folder can be written.
void removeStaleTrials(const std::string& folder, const std::string& top) {
  for (std::string at = folder;; at = std::string(parentOf(at))) {
    if (auto names = listFolder(at)) {
      for (const auto& name : *names) {
        if (!name.starts_with(kTrialPrefix)) continue;
        const std::string trial = joinPath({at, name}, pathSeparator());
        auto kind = entryKind(trial);
        auto empty = kind && *kind == EntryKind::Folder ? isEmptyFolder(trial) : Result<bool>(false);
        if (empty && *empty) {
          logLine("install: removing " + trial + ", left by a run that ended during its check");
          ignoreFailure(removeEntry(trial));
        }
      }
    }
    if (at.size() <= top.size() || parentOf(at).size() >= at.size()) break;
  }
}

// Whether folders can be made in `folder`, or in its nearest parent that
// exists when it is missing: one of a name no run uses is made there and
// removed again, so a check that passes leaves nothing and one that fails
// has made nothing, not even `folder`. Asking the system is the only sure
// test: rights, read-only disks and policies all end in the same refusal.
// Trial folders that killed runs left between `folder` and `top` go first.
Result<void> checkWritable(const std::string& folder, const std::string& top) {
  auto missing = missingFolders(folder);
  if (!missing) return Error{missing.error()};
  const std::string existing = missing->empty() ? folder : std::string(parentOf(missing->back()));
  removeStaleTrials(existing, top);
  const std::string trial = joinPath({existing, kTrialPrefix + uniqueSuffix()}, pathSeparator());
  if (auto made = makeFolder(trial); !made) {
    // Said as the install would have said it: naming the first folder it
    // makes there, not the trial's name, which means nothing to the user.
    if (missing->empty()) return made;
    std::string text = made.error();
    if (auto at = text.find(trial); at != std::string::npos) text.replace(at, trial.size(), missing->back());
    return Error{text};
  }
  // A removal that fails once (a scanner holding the new folder) is asked
  // again, so that the trial is not left in the user's folder.
  if (auto removed = removeEntry(trial); removed) return removed;
  return removeEntry(trial);
}

// What a failed attempt leaves: the folders it made go again once nothing
// is in them, the install folder and those above it too when this attempt
// made them.
void tidyStore(const std::string& folder, const std::vector<std::string>& made) {
  std::vector<std::string> candidates = {downloadsFolderOf(folder), joinPath({folder, kUpdateFolder}, pathSeparator())};
  candidates.insert(candidates.end(), made.begin(), made.end());
  for (const auto& path : candidates) {
    // One that was never made (its making failed) is passed over; one that
    // holds anything keeps those above it.
    auto kind = entryKind(path);
    if (kind && *kind == EntryKind::None) continue;
    auto empty = isEmptyFolder(path);
    if (!empty || !*empty) break;
    ignoreFailure(removeEntry(path));
  }
}

// Where `comp`'s archive may come from, in the order asked: for each of the
// run's sources in its order, the archive's place there; at the raw-file
// endpoint's turn its URL and then the manifest's own mirrors of it.
ArchiveSources archiveSources(const Comp& comp, Sources* run,
                              const std::function<void(const std::string&)>& onAskNext) {
  ArchiveSources sources{.size = comp.Size, .run = run, .onAskNext = onAskNext};
  const std::vector<std::string> order = run ? sourceOrder(*run) : std::vector<std::string>{""};
  for (const auto& base : order) {
    sources.urls.push_back(sourceUrl(base, comp.URL));
    sources.bases.emplace_back(base);
    if (!base.empty()) continue;
    for (const auto& mirror : comp.Mirrors) {
      sources.urls.push_back(mirror);
      sources.bases.emplace_back(std::nullopt);
    }
  }
  return sources;
}

// The error of an archive that no source delivered: each host and how it failed.
Error everySourceFailed(const FetchOutcome& got) {
  std::vector<SourceFault> faults;
  for (const auto& left : got.sources) {
    faults.push_back(faultOf("", left.url, left.why, left.whyRu.empty() ? left.why : left.whyRu));
  }
  return faultsError(faults);
}

// Fetches `comp` into the downloads folder as "<sha256>.zip": an archive
// there from an earlier attempt is hashed again, a ".part" goes on from its
// last byte. `fetched` holds the archive's path on success; a failure
// leaves the bytes of a broken transfer, and nothing after a digest mismatch.
FetchOutcome fetchToStore(const std::string& name, const Comp& comp, const std::string& store, const Progress& progress,
                          const std::function<bool()>& proceed,
                          const std::function<void(std::chrono::milliseconds)>& onPause, Sources* run,
                          const std::function<void(const std::string&)>& onAskNext, std::string& fetched) {
  // The files are named after the digest in lowercase, whichever case the
  // manifest wrote it in: one that is no digest names no archive.
  const std::string digest = digestText(comp.Sha256);
  if (digest.empty()) {
    logLine("install: the SHA-256 of " + name + " in the manifest, " + comp.Sha256 + ", is no digest");
    return {FetchFailure::Hash, ""};
  }
  if (auto made = makeFolders(store); !made) return {FetchFailure::Write, made.error()};
  const std::string zip = joinPath({store, digest + ".zip"}, pathSeparator());
  const std::string part = joinPath({store, digest + ".part"}, pathSeparator());
  auto zipKind = entryKind(zip);
  if (!zipKind) return {FetchFailure::Write, zipKind.error()};
  if (*zipKind != EntryKind::None) {
    // Verified once, but it has lain on the disk since: it is hashed again
    // as a part that may already be whole.
    logLine("install: " + name + " was downloaded before; its SHA-256 is checked again");
    if (auto moved = renameReplacing(zip, part); !moved) return {FetchFailure::Write, moved.error()};
  }
  ArchiveSources sources = archiveSources(comp, run, onAskNext);
  sources.sha256 = digest;
  FetchOutcome got = fetchArchive(name, sources, part, progress, proceed, true, onPause);
  // Built with one source, an installer tells the last failure as it always
  // did; with several, each host and how it failed.
  if (got.failure == FetchFailure::Net && run && run->bases.size() > 1 && got.sources.size() > 1) {
    got.error = everySourceFailed(got).text;
  }
  if (got.failure == FetchFailure::Hash) {
    ignoreFailure(removeEntry(part));
  } else if (got.failure != FetchFailure::None) {
    // A part without a byte is worth nothing to the next attempt.
    if (auto held = File::openRead(part); held && held->size() == 0) {
      ignoreFailure(held->close());
      ignoreFailure(removeEntry(part));
    }
  } else if (auto kept = renameReplacing(part, zip); !kept) {
    return {FetchFailure::Write, kept.error()};
  } else {
    fetched = zip;
  }
  return got;
}

// The twin of `comp` as an archive of its own to fetch.
Comp twinAsArchive(const Comp& comp) {
  Comp twin;
  twin.URL = comp.Twin->URL;
  twin.Sha256 = comp.Twin->Sha256;
  twin.Size = comp.Twin->Size;
  twin.Mirrors = comp.Twin->Mirrors;
  return twin;
}

}  // namespace

void doInstall(const InstallJob& job, Status& status) {
  auto step = [&status](auto&& assign) {
    std::lock_guard lock(status.mutex);
    assign();
  };
  // The bytes of the current archive counted so far, -1 before its first
  // report: that one may be bytes an earlier attempt left on the disk, which
  // did not come over the network now.
  std::int64_t counted = -1;
  auto onProgress = [&](std::int64_t received, std::int64_t total) {
    const std::int64_t now = statusClock();
    step([&] {
      if (counted >= 0 && received > counted) {
        status.arrived += received - counted;
        status.quietSince = now;
        status.notAnswering.clear();
      }
      counted = received;
      status.received = received;
      if (total > 0) status.total = total;
    });
  };
  // The wait for data starts again when the next request goes out.
  auto onPause = [&](std::chrono::milliseconds pause) {
    const std::int64_t resumeAt = statusClock() + pause.count();
    step([&] {
      status.resumeAt = resumeAt;
      status.quietSince = resumeAt;
    });
  };
  // The download page names a source that does not answer while the next
  // one is asked, until bytes come again.
  auto onAskNext = [&](const std::string& host) { step([&] { status.notAnswering = host; }); };
  // Read at every block, so that Cancel ends a transfer at once.
  auto proceed = [&] {
    bool cancelled = false;
    step([&] { cancelled = status.cancel; });
    return !cancelled;
  };
  try {
    const std::string& folder = job.folder;
    logLine("install: version " + job.version + " into " + folder + (job.force ? ", a reinstall" : ""));
    // An update left unfinished is undone before its folder takes downloads.
    if (auto recovered = recoverInstallFolder(folder, job.workDir); !recovered) {
      return fail(status, ErrKind::Install, Error{recovered.error()});
    }
    const auto made = missingFolders(folder);
    if (!made) return fail(status, ErrKind::Install, Error{made.error()});
    // Before the first byte is fetched: a folder that cannot be written
    // would otherwise fail the install only after the whole download.
    // Above the install folder, the check may have made trials as high as
    // %APPDATA%; above the work folder, in the home folder.
    const std::pair<std::string, std::string> checks[] = {{folder, ancestorOf(folder, std::size(kTargetBelowAppData))},
                                                          {job.workDir, ancestorOf(job.workDir, 1)}};
    for (const auto& [needed, top] : checks) {
      if (auto writable = checkWritable(needed, top); !writable) {
        return fail(status, ErrKind::Install, Error{writable.error()});
      }
    }
    std::vector<std::string> names = {"core"};
    const FFmpegNeed ffmpeg = ffmpegNeed(job.comps, job.force, folder);
    if (ffmpeg.fetch) names.emplace_back("ffmpeg");
    logLine(std::string("install: ffmpeg ") + (ffmpeg.fetch ? "is downloaded: " : "is not downloaded: ") +
            ffmpeg.reason);

    const std::string store = downloadsFolderOf(folder);
    pruneStore(store, job.comps);
    // One archive of a component into the store, its progress shown from zero;
    // `later` is what the components after it will download.
    auto fetchOne = [&](const std::string& what, const Comp& archive, const std::string& label, std::int64_t later,
                        std::string& path) {
      logLine("install: downloading " + what + ", " + std::to_string(archive.Size) + " bytes");
      counted = -1;
      const std::int64_t now = statusClock();
      step([&] {
        status.label = label;
        status.received = 0;
        status.total = archive.Size;
        status.later = later;
        status.quietSince = now;
        status.resumeAt = 0;
        status.notAnswering.clear();
      });
      return fetchToStore(what, archive, store, onProgress, proceed, onPause, job.sources, onAskNext, path);
    };
    // The twin first: smaller, the same files. When none of its sources
    // delivers it, or what they deliver is not the signed twin, the zip is
    // fetched instead; the reason is logged, the user sees only the download.
    auto fetchTwin = [&](const std::string& name, const Comp& comp, const std::string& label, std::int64_t later,
                         std::string& path) {
      FetchOutcome got = fetchOne(name + "'s twin", twinAsArchive(comp), label, later, path);
      if (got.failure == FetchFailure::Net || got.failure == FetchFailure::Hash) {
        logLine("install: " + name + "'s twin failed (" +
                (got.failure == FetchFailure::Hash ? std::string("not the signed twin") : got.error) +
                "); its zip is downloaded instead");
      }
      return got;
    };
    std::map<std::string, Fetched> archives;
    for (const auto& name : names) {
      const Comp& comp = job.comps.at(name);
      const std::string& label = name == "ffmpeg" ? job.ffmpegLabel : job.coreLabel;
      std::int64_t later = 0;
      for (auto next = std::find(names.begin(), names.end(), name) + 1; next != names.end(); ++next) {
        later += downloadSize(job.comps.at(*next));
      }
      Fetched fetched;
      FetchOutcome got;
      if (takesTwin(comp)) {
        got = fetchTwin(name, comp, label, later, fetched.path);
        fetched.kind = ArchiveKind::Twin;
      }
      if (fetched.path.empty() && got.failure != FetchFailure::Stopped && got.failure != FetchFailure::Write) {
        fetched.kind = ArchiveKind::Plain;
        got = fetchOne(name, comp, label, later, fetched.path);
      }
      if (got.failure == FetchFailure::Stopped || (got.failure == FetchFailure::None && !proceed())) {
        // The user has gone: install nothing, report nothing but to the log.
        logLine("install: cancelled during the download of " + name);
        return;
      }
      if (got.failure != FetchFailure::None) tidyStore(folder, *made);
      switch (got.failure) {
        case FetchFailure::None: break;
        case FetchFailure::Net: return fail(status, ErrKind::Net, Error{got.error});
        case FetchFailure::Hash: return fail(status, ErrKind::Hash, Error{got.error});
        case FetchFailure::Write:
        case FetchFailure::Stopped: return fail(status, ErrKind::Install, Error{got.error});
      }
      archives.emplace(name, std::move(fetched));
    }

    // Cancel is taken up to here and refused from here on, so the test and
    // the change of phase are one locked step.
    bool cancelled = false;
    step([&] {
      cancelled = status.cancel;
      if (!cancelled) status.phase = Phase::Install;
    });
    if (cancelled) {
      logLine("install: cancelled after the downloads");
      return;
    }
    if (auto installed = installFiles(job, ffmpeg, archives); !installed) {
      return fail(status, ErrKind::Install, Error{installed.error()});
    }

    // channel.txt is best effort too: the plug-in assumes the main channel
    // without it.
    ignoreFailure(makeFolders(job.workDir));
    ignoreFailure(writeFile(joinPath({job.workDir, "channel.txt"}, pathSeparator()), job.channel, kRecordMode));

    logLine("install: version " + job.version + " installed into " + folder);
    step([&] { status.phase = Phase::Done; });
  } catch (const std::exception& e) {
    // Out of memory, most likely; the user must hear of it.
    fail(status, ErrKind::Install, Error{e.what()});
  }
}

}  // namespace tarvik
