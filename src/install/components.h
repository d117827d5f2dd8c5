#pragma once
// components.json, the record of what the install folder holds: written by
// the install worker, read back by the next install to remove the files of
// the previous one.

#include <optional>
#include <string>
#include <vector>

#include "result.h"

namespace tarvik {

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
// A missing or malformed record reads as an empty list; one that is there
// but cannot be read is an error (read as empty, it would leave the files of
// the release it lists behind). Names are as recorded: check them with
// staysBelow before acting on them.
Result<std::vector<std::string>> readInstalledFiles(const std::string& folder);

// Why the components.json in `folder` cannot vouch for what is installed
// there: it is missing, not a file, or cannot be read (the system's reason);
// none when it was read whole.
std::optional<std::string> recordFault(const std::string& folder);

}  // namespace tarvik
