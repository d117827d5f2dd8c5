#pragma once
// `get`: the one road to the network. A whole-body HTTP GET into memory with
// optional progress. Called only from worker tasks, never on the UI thread.
// Implemented by the platform layer (http_curl.cpp or http_winhttp.cpp) over
// the shared helpers of http_common.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "result.h"

namespace tarvik {

// Called after every read that delivered at least one byte, after those bytes
// were appended: (bytes received so far, announced Content-Length or -1).
using Progress = std::function<void(std::int64_t received, std::int64_t total)>;

// Fetches `url` whole. On failure the error is one of the three Russian texts
// below, and nothing received is kept.
Result<Bytes> get(const std::string& url, const Progress& progress = {});

inline constexpr std::size_t kReadChunk = 262144;
inline constexpr int kMaxRequests = 10;  // the first and up to 9 redirected ones
inline constexpr const char* kUserAgent = "tarvik-edit-setup";

// "нет связи с интернетом (%v)": no response arrived.
Error errNoConnection(std::string_view cause);
// "сервер ответил %d (%s)": final status other than 200; url as the caller passed it.
Error errStatus(long code, std::string_view url);
// "загрузка прервалась: %v": reading the body failed.
Error errInterrupted(std::string_view cause);

// The whole-request time limit, 600 s. Tests shorten it for one test and
// restore it afterwards.
std::chrono::milliseconds httpTimeLimit();
void setHttpTimeLimit(std::chrono::milliseconds limit);

// The proxy for `url` from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper case
// first, then lower case); "" for a direct connection. Loopback hosts and
// localhost are always direct.
std::string proxyFor(std::string_view url);

}  // namespace tarvik
