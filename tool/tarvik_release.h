#pragma once
// tarvik-release, the publisher's tool: keys, manifests, signatures and whole
// release channels that the installer accepts. A thin front end over the
// core's signing_key, publish, release and fingerprint code.

#include <string>
#include <vector>

namespace tarvik {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation failed, or verify found the signature invalid
inline constexpr int kExitUsage = 2;   // bad usage, an unreadable input file, a malformed key

// The whole run; args[0] is the program name. Writes results to standard
// output and every error as one line "tarvik-release: COMMAND: ..." to
// standard error. Returns the exit status.
int releaseToolMain(const std::vector<std::string>& args);

}  // namespace tarvik
