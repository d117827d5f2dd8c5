#pragma once
// Zip archives held in memory, unpacked into a folder.

#include <string>
#include <vector>

#include "result.h"

namespace tarvik {

// Extracts every file entry of `archive` (read in place: no copy, no temporary
// file) below `folder`, in central-directory order, and returns the stored
// names ("\" turned into "/") of the files written. Directory entries, empty
// names and names containing ".." are skipped; a name can never lead outside
// `folder`. The first failure (not a zip, unsupported method, CRC or size
// mismatch, a file-system error naming its path) ends the unpacking; what was
// written before stays. Runs on the install worker; touches no shared state.
Result<std::vector<std::string>> unpack(const Bytes& archive, const std::string& folder);

}  // namespace tarvik
