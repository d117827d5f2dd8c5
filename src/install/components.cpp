/*
 * Writes the install record as JSON text, by hand, and reads its list of core files back through
 * nlohmann::json. Encoding makes a string and leaves storing it to the caller, while the two
 * readers take an install folder and look for components.json in it. They share the size limit but
 * judge differently: one explains why the record cannot be relied on, the other gives an empty
 * list where no usable list is found and an error only where looking or reading fails.
 */
#include "components.h"

#include <nlohmann/json.hpp>

#include "files.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace tarvik {

namespace {

// The record lists the core archive's files, a line of about a name's length
// each: as many as an archive may hold (100,000) at names of 200 bytes take
// some 21 MB. Anything larger is no record of this program's.
constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp;
    // The loop ends only because nextCodePoint moves i past what it read, also when it returns
    // false; start keeps the old position for the raw copy below.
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

// The name goes out unescaped, so pass only plain literals.
void appendKeyObject(std::string& out, const char* name, const std::string& key, bool last) {
  out += "  \"";
  out += name;
  out += "\": {\n    \"key\": ";
  appendJsonString(out, key);
  out += last ? "\n  }\n" : "\n  },\n";
}

}  // namespace

// Members are written in sorted order by the sequence of these statements; a new one must be put
// in its sorted place.
std::string encodeComponents(const ComponentsRecord& record) {
  std::string out = "{\n  \"core\": {\n    \"files\": ";
  if (record.coreFiles.empty()) {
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
  // With both keys set, this object ends in a comma; without a whisper key it is the last.
  if (record.ffmpegKey) appendKeyObject(out, "ffmpeg", *record.ffmpegKey, !record.whisperKey);
  if (record.whisperKey) appendKeyObject(out, "whisper", *record.whisperKey, true);
  out += "}";
  return out;
}

// The text is read but not parsed, so malformed JSON is no fault here.
std::optional<std::string> recordFault(const std::string& folder) {
  const std::string path = joinPath({folder, "components.json"}, pathSeparator());
  auto kind = entryKind(path);
  if (!kind) return kind.error();
  if (*kind == EntryKind::None) return "there is no " + path;
  if (*kind != EntryKind::File) return path + " is not a file";
  if (auto text = readRecord(path, kMaxRecordBytes); !text) return text.error();
  return std::nullopt;
}

Result<std::vector<std::string>> readInstalledFiles(const std::string& folder) {
  const std::string path = joinPath({folder, "components.json"}, pathSeparator());
  auto kind = entryKind(path);
  if (!kind) return Error{kind.error()};
  if (*kind == EntryKind::None || *kind == EntryKind::Folder) return std::vector<std::string>{};
  auto text = readRecord(path, kMaxRecordBytes);
  if (!text) return Error{text.error()};
  // A record edited by hand may nest without end; such depths are dropped
  // while parsing, so they never become a deep tree.
  using Json = nlohmann::ordered_json;
  // The file names sit at depth 3 (root 0, core 1, files 2), well within the limit. Malformed text
  // yields a discarded value, which is no object and so ends as an empty list.
  auto shallow = [](int depth, Json::parse_event_t, Json&) { return depth <= 8; };
  Json doc = Json::parse(*text, shallow, /*allow_exceptions=*/false);
  // The last member whose name folds to `name`, as a case-blind reader takes it.
  auto member = [](const Json& object, std::string_view name) -> const Json* {
    const Json* found = nullptr;
    if (!object.is_object()) return nullptr;
    for (const auto& [key, value] : object.items()) {
      if (foldCase(key) == name) found = &value;
    }
    return found;
  };
  const Json* core = member(doc, "core");
  const Json* files = core ? member(*core, "files") : nullptr;
  if (!files || !files->is_array()) return std::vector<std::string>{};
  std::vector<std::string> names;
  for (const auto& element : *files) {
    // A non-text element keeps its place as "".
    names.push_back(element.is_string() ? element.get<std::string>() : "");
  }
  return names;
}

}  // namespace tarvik
