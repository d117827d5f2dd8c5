#pragma once
// Whole-file reads and writes by UTF-8 path. Errors name the operation, the
// path and the system's reason.

#include <string>
#include <string_view>

#include "result.h"

namespace tarvik {

// The file's whole content.
Result<std::string> readFile(const std::string& path);

// Creates or truncates the file and writes `data`; on POSIX the mode of a new
// file is `mode` (before the umask), and it is set to `mode` afterwards.
Result<bool> writeFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace tarvik
