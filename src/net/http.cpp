#include "http.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "text.h"
#include "url.h"

namespace tarvik {

// ---- the three error texts -------------------------------------------------

Error errNoConnection(std::string_view cause) { return Error{"нет связи с интернетом (" + std::string(cause) + ")"}; }

Error errStatus(long code, std::string_view url) {
  return Error{"сервер ответил " + std::to_string(code) + " (" + std::string(url) + ")"};
}

Error errInterrupted(std::string_view cause) { return Error{"загрузка прервалась: " + std::string(cause)}; }

Error errTooLarge(std::string_view what, std::int64_t limit) {
  return errInterrupted(std::string(what) + " is larger than its limit of " + std::to_string(limit) + " bytes");
}

// ---- bounds of a get -------------------------------------------------------------

Result<Bytes> get(const std::string& url, const Progress& progress) { return get(url, progress, GetOptions{}).body; }

namespace {
bool isHttps(const std::string& url) {
  auto scheme = splitUri(url).scheme;
  return scheme && asciiLower(*scheme) == "https";
}
}  // namespace

std::optional<Error> refuseUrl(const std::string& url, const GetOptions& options) {
  if (options.httpsOnly && !isHttps(url)) return errNoConnection("refused " + url + ": not an https URL");
  return std::nullopt;
}

std::optional<Error> refuseRedirect(const std::string& from, const std::string& to) {
  // What arrived over https must not be swapped for something that did not.
  if (isHttps(from) && !isHttps(to)) return errNoConnection("refused a redirect from https to " + to);
  return std::nullopt;
}

std::int64_t byteLimit(const GetOptions& options) {
  if (!options.maxBytes) return -1;
  return std::max<std::int64_t>(*options.maxBytes, 0);
}

// ---- time limit --------------------------------------------------------------

namespace {
// Read by every get on a worker task; written by tests between transfers.
std::atomic<std::chrono::milliseconds::rep> timeLimitMs{600'000};
}  // namespace

std::chrono::milliseconds httpTimeLimit() { return std::chrono::milliseconds(timeLimitMs.load()); }

void setHttpTimeLimit(std::chrono::milliseconds limit) { timeLimitMs.store(limit.count()); }

std::string timeLimitText(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return "the time limit of " + std::to_string(ms / 1000) + " s ran out";
  return "the time limit of " + std::to_string(ms) + " ms ran out";
}

// ---- body buffer -------------------------------------------------------------

void reserveBody(Bytes& body, std::int64_t announced) {
  if (announced <= 0 || announced > kReserveLimit) return;
  try {
    body.reserve(static_cast<std::size_t>(announced));
  } catch (const std::exception&) {
    // Not enough memory in one piece: the buffer grows as the bytes come.
  }
}

}  // namespace tarvik
