#include "worker.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "components.h"
#include "files.h"
#include "fingerprint.h"
#include "http.h"
#include "paths.h"
#include "platform.h"
#include "registration.h"
#include "unpack.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kRecordMode = 0644;

// Removes every top-level entry of the install folder but "bin" and the
// uninstaller's copy; the first failure is the error.
Result<void> clearInstallFolder(const std::string& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(fsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(utf8Path(it->path().filename()));
  }
  if (ec) return {};  // nothing to clear, e.g. a first install
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name == "bin" || name.starts_with("Удалить") || name.starts_with("Uninstall")) continue;
    std::string path = joinPath({folder, name}, pathSeparator());
    fs::remove_all(fsPath(path), ec);
    if (ec) return Error{"remove " + path + ": " + ec.message()};
  }
  return {};
}

}  // namespace

void doInstall(const InstallJob& job, Status& status) {
  auto step = [&status](auto&& assign) {
    std::lock_guard lock(status.mutex);
    assign();
  };
  auto onProgress = [&](std::int64_t received, std::int64_t total) {
    step([&] {
      status.received = received;
      if (total > 0) status.total = total;
    });
  };
  try {
    const std::string& folder = job.folder;
    std::vector<std::string> names = {"core"};
    if (needFFmpeg(job.comps, job.force, folder)) names.emplace_back("ffmpeg");

    std::map<std::string, Bytes> bodies;
    for (const auto& name : names) {
      const Comp& comp = job.comps.at(name);
      const std::string& label = name == "ffmpeg" ? job.ffmpegLabel : job.coreLabel;
      step([&] {
        status.label = label;
        status.received = 0;
        status.total = comp.Size;
      });
      // More bytes than the signed size cannot be the signed archive.
      auto download = get(comp.URL, onProgress, {.maxBytes = comp.Size, .what = "the archive", .httpsOnly = true});
      auto& body = download.body;
      {
        std::lock_guard lock(status.mutex);
        if (status.cancel) return;  // the user has gone: install nothing, report nothing
      }
      if (!body) return fail(status, download.tooLarge ? ErrKind::Hash : ErrKind::Net, Error{body.error()});
      if (sha256Hex(body->data(), body->size()) != comp.Sha256) return fail(status, ErrKind::Hash, Error{});
      bodies.emplace(name, std::move(*body));
    }

    step([&] { status.phase = Phase::Install; });
    auto recorded = readInstalledFiles(folder);
    if (!recorded.empty()) {
      for (const auto& name : recorded) {
        // A record changed by hand or by another program must never make us
        // delete anything outside the install folder.
        if (!staysBelow(name)) continue;
        std::error_code ec;
        fs::remove(fsPath(joinRelative(folder, name)), ec);
      }
    } else if (auto cleared = clearInstallFolder(folder); !cleared) {
      return fail(status, ErrKind::Install, Error{cleared.error()});
    }

    auto coreFiles = unpack(bodies.at("core"), folder);
    if (!coreFiles) return fail(status, ErrKind::Install, Error{coreFiles.error()});
    ComponentsRecord record;
    record.coreFiles = std::move(*coreFiles);
    record.coreKey = job.comps.at("core").Key;
    if (auto ffmpeg = bodies.find("ffmpeg"); ffmpeg != bodies.end()) {
      auto written = unpack(ffmpeg->second, folder);
      if (!written) return fail(status, ErrKind::Install, Error{written.error()});
    }
    bodies.clear();  // the archives are not needed any more

    auto ffmpegSet = ffmpegFiles(folder);
    if (auto key = partKey(folder, ffmpegSet); !key.empty()) record.ffmpegKey = key;
    if (auto whisperSet = whisperFiles(folder); !whisperSet.empty()) record.whisperKey = partKey(folder, whisperSet);
    // The records are best effort: without them the next update clears the
    // folder instead, and the plug-in assumes the main channel.
    ignoreFailure(
        writeFile(joinPath({folder, "components.json"}, pathSeparator()), encodeComponents(record), kRecordMode));
    std::error_code ec;
    fs::create_directories(fsPath(job.workDir), ec);
    ignoreFailure(writeFile(joinPath({job.workDir, "channel.txt"}, pathSeparator()), job.channel, kRecordMode));

    debugMode();
    registerUninstall(folder, job.version, job.webPage);
    step([&] { status.phase = Phase::Done; });
  } catch (const std::exception& e) {
    // Out of memory for an archive, most likely; the user must hear of it.
    fail(status, ErrKind::Install, Error{e.what()});
  }
}

}  // namespace tarvik
