#pragma once
// The install worker and the records it writes: components.json in the
// install folder and channel.txt in the work folder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvik {

// One install attempt from the first download to "done". Runs as a background
// task; its whole outcome goes into `status` ("install" then "done", or
// "error" with "net", "hash" or "install"; nothing at all after a cancel).
void doInstall();

// Runs `step` under the status mutex. Steps only assign fields.
void withStatus(const std::function<void()>& step);
// phase "error" with `kind` and `detail`, in one locked step.
void fail(const std::string& kind, const std::string& detail);
// The progress callback of the downloads: received, and total when announced.
void onProgress(std::int64_t received, std::int64_t total);

// What components.json records.
struct ComponentsRecord {
  std::vector<std::string> coreFiles;  // written as null when empty
  std::string coreKey;
  std::optional<std::string> ffmpegKey;
  std::optional<std::string> whisperKey;
};

// components.json as written: sorted keys, two-space indentation, <, >, &,
// U+2028, U+2029 and invalid UTF-8 escaped, no line end after the last brace.
std::string encodeComponents(const ComponentsRecord& record);

// The "core" "files" list of the components.json in `folder` (member names
// matched without regard to letter case; a non-text element reads as "").
// A missing, unreadable or malformed record reads as an empty list.
std::vector<std::string> readInstalledFiles(const std::string& folder);

// Whether a recorded name stays inside the install folder: not empty, not
// rooted, no drive letter or UNC prefix, no ".." element.
bool isSafeRecordedName(const std::string& name);

}  // namespace tarvik
