/*
 * Installs a release: doInstall downloads the archives into memory and checks them, removes the
 * previous files, unpacks the new ones and records what it wrote. It leaves the install folder
 * alone until all downloads have passed their hash check. The file list in components.json drives
 * the removal on the next install: encodeComponents writes it, readInstalledFiles reads it back
 * and isSafeRecordedName filters each name. Progress and outcome go into the shared `status`,
 * under its mutex.
 */
#include "install.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "files.h"
#include "fingerprint.h"
#include "http.h"
#include "locations.h"
#include "platform.h"
#include "registration.h"
#include "status.h"
#include "texts.h"
#include "unpack.h"
#include "utf.h"

namespace tarvik {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kRecordMode = 0644;

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The loop relies on nextCodePoint moving `i` forward on bad bytes too; each such step becomes
  // one escaped replacement character.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp;
    if (!nextCodePoint(s, i, cp)) {
      out += "\\ufffd";
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
}

void appendKeyObject(std::string& out, const char* name, const std::string& key, bool last) {
  out += "  \"";
  out += name;
  out += "\": {\n    \"key\": ";
  appendJsonString(out, key);
  out += last ? "\n  }\n" : "\n  },\n";
}

// Removes every top-level entry of the install folder but "bin" and the
// uninstaller's copy; the first failure is the error.
std::optional<std::string> clearInstallFolder(const std::string& folder) {
  std::error_code ec;
  // Names are collected before anything is removed, so the folder does not change under the
  // iterator; sorting then fixes which failure is met first.
  std::vector<std::string> names;
  for (fs::directory_iterator it(fsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(utf8Path(it->path().filename()));
  }
  if (ec) return std::nullopt;  // nothing to clear, e.g. a first install
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // "bin" stays because the ffmpeg and whisper files live in it, and this install may not
    // download them again.
    if (name == "bin" || name.starts_with("Удалить") || name.starts_with("Uninstall")) continue;
    std::string path = joinPath({folder, name}, pathSeparator());
    fs::remove_all(fsPath(path), ec);
    if (ec) return "remove " + path + ": " + ec.message();
  }
  return std::nullopt;
}

}  // namespace

void withStatus(const std::function<void()>& step) {
  // Held until `step` returns or throws, so a step that called fail or onProgress would lock the
  // same mutex twice.
  std::lock_guard lock(status.mutex);
  step();
}

void fail(const std::string& kind, const std::string& detail) {
  withStatus([&] {
    // Set together, so a reader holding the mutex cannot see the error phase with the kind or
    // detail of an earlier state.
    status.phase = kPhaseError;
    status.errKind = kind;
    status.errDetail = detail;
  });
}

void onProgress(std::int64_t received, std::int64_t total) {
  withStatus([&] {
    status.received = received;
    // An unannounced length arrives as -1 and leaves the size that doInstall took from the
    // component.
    if (total > 0) status.total = total;
  });
}

std::string encodeComponents(const ComponentsRecord& record) {
  std::string out = "{\n  \"core\": {\n    \"files\": ";
  if (record.coreFiles.empty()) {
    // readInstalledFiles reads null back as an empty list, which makes the next install clear the
    // folder instead.
    out += "null";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < record.coreFiles.size(); ++i) {
      out += "      ";
      appendJsonString(out, record.coreFiles[i]);
      out += i + 1 < record.coreFiles.size() ? ",\n" : "\n";
    }
    out += "    ]";
  }
  out += ",\n    \"key\": ";
  appendJsonString(out, record.coreKey);
  bool more = record.ffmpegKey || record.whisperKey;
  out += more ? "\n  },\n" : "\n  }\n";
  // JSON allows no comma after the last member, so ffmpeg counts as last just when no whisper key
  // follows.
  if (record.ffmpegKey) appendKeyObject(out, "ffmpeg", *record.ffmpegKey, !record.whisperKey);
  if (record.whisperKey) appendKeyObject(out, "whisper", *record.whisperKey, true);
  out += "}";
  return out;
}

std::vector<std::string> readInstalledFiles(const std::string& folder) {
  auto text = readFile(joinPath({folder, "components.json"}, pathSeparator()));
  if (!text) return {};
  // A record edited by hand may nest without end; such depths are dropped
  // while parsing, so they never become a deep tree.
  using Json = nlohmann::ordered_json;
  auto shallow = [](int depth, Json::parse_event_t, Json&) { return depth <= 8; };
  // Without exceptions a syntax error yields a discarded value, which is no object, so the lookups
  // below find nothing.
  Json doc = Json::parse(*text, shallow, /*allow_exceptions=*/false);
  // The last member whose name folds to `name`, as a case-blind reader takes it.
  auto member = [](const Json& object, std::string_view name) -> const Json* {
    // ordered_json keeps the order of the file, so of "core" and "Core" the later one wins.
    const Json* found = nullptr;
    if (!object.is_object()) return nullptr;
    for (const auto& [key, value] : object.items()) {
      if (foldCase(key) == name) found = &value;
    }
    return found;
  };
  const Json* core = member(doc, "core");
  const Json* files = core ? member(*core, "files") : nullptr;
  if (!files || !files->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& element : *files) {
    // An empty name keeps its place, so the list still counts as recorded; isSafeRecordedName
    // refuses the name later.
    names.push_back(element.is_string() ? element.get<std::string>() : "");
  }
  return names;
}

bool isSafeRecordedName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    // Whole elements are compared, so "a..b" passes while "lib/../x" fails at its second element.
    // Both separators split on every platform.
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

void doInstall() {
  try {
    std::vector<std::string> names = {"core"};
    if (needFFmpeg()) names.emplace_back("ffmpeg");

    std::map<std::string, Bytes> bodies;
    for (const auto& name : names) {
      const Comp& comp = comps.at(name);
      const std::string label = name == "ffmpeg" ? L().FFmpeg : L().Plugin;
      withStatus([&] {
        status.label = label;
        status.received = 0;
        status.total = comp.Size;
      });
      auto body = get(comp.URL, onProgress);
      {
        // doInstall reads the cancel flag only here, after each download and before its error is
        // looked at, so a cancelled transfer is not reported as a network failure. Once the
        // install phase begins, the flag no longer stops it.
        std::lock_guard lock(status.mutex);
        if (status.cancel) return;  // the user has gone: install nothing, report nothing
      }
      if (!body) return fail("net", body.error());
      if (sha256Hex(body->data(), body->size()) != comp.Sha256) return fail("hash", "");
      bodies.emplace(name, std::move(*body));
    }

    withStatus([] { status.phase = kPhaseInstall; });
    const std::string folder = target();
    auto recorded = readInstalledFiles(folder);
    if (!recorded.empty()) {
      for (const auto& name : recorded) {
        // A record changed by hand or by another program must never make us
        // delete anything outside the install folder.
        if (!isSafeRecordedName(name)) continue;
        std::error_code ec;
        // A file that is already gone is no failure, and other errors do not stop the install
        // either.
        fs::remove(fsPath(joinRelative(folder, name)), ec);
      }
    } else if (auto error = clearInstallFolder(folder)) {
      return fail("install", *error);
    }

    auto coreFiles = unpack(bodies.at("core"), folder);
    if (!coreFiles) return fail("install", coreFiles.error());
    ComponentsRecord record;
    record.coreFiles = std::move(*coreFiles);
    record.coreKey = comps.at("core").Key;
    if (auto ffmpeg = bodies.find("ffmpeg"); ffmpeg != bodies.end()) {
      auto written = unpack(ffmpeg->second, folder);
      if (!written) return fail("install", written.error());
    }
    bodies.clear();  // the archives are not needed any more

    // The keys are taken from the files on disk after unpacking, so ffmpeg files kept from an
    // earlier install are recorded even when none were downloaded now.
    auto ffmpegSet = ffmpegFiles();
    if (auto key = partKey(ffmpegSet); !key.empty()) record.ffmpegKey = key;
    if (auto whisperSet = whisperFiles(); !whisperSet.empty()) record.whisperKey = partKey(whisperSet);
    writeFile(joinPath({folder, "components.json"}, pathSeparator()), encodeComponents(record), kRecordMode);

    const std::string work = workDir();
    std::error_code ec;
    fs::create_directories(fsPath(work), ec);
    writeFile(joinPath({work, "channel.txt"}, pathSeparator()), channel, kRecordMode);

    debugMode();
    registerUninstall(folder, latest);
    // Comes last, so the phase turns to done only after the records and the registration have had
    // their turn.
    withStatus([] { status.phase = kPhaseDone; });
  } catch (const std::exception& e) {
    // Out of memory for an archive, most likely; the user must hear of it.
    fail("install", e.what());
  }
}

}  // namespace tarvik
