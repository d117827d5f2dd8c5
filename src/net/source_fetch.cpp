#include "source_fetch.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "log.h"

namespace tarvik {

namespace {

struct Words {
  const char* en;
  const char* ru;
};

// "16 KB" of bytes received, in whole kilobytes (at least 1 for any byte).
std::string kilobytes(std::int64_t bytes) { return std::to_string(std::max<std::int64_t>(1, (bytes + 1023) / 1024)); }

Words silenceWords(Reach reach) {
  switch (reach) {
    case Reach::None: return {"no answer to the connection", "нет ответа на соединение"};
    case Reach::Connected: return {"no answer to the secure connection", "нет ответа на защищённое соединение"};
    case Reach::Secured:
    case Reach::Answered: break;
  }
  return {"no answer to the request", "нет ответа на запрос"};
}

}  // namespace

SourceFault faultOf(const std::string& base, const std::string& url, std::string how, std::string howRu) {
  return {base, sourceHost(base, url), std::move(how), std::move(howRu)};
}

SourceFault faultOf(const std::string& base, const std::string& url, const Download& download, bool passedOver) {
  auto fault = [&](std::string en, std::string ru) { return faultOf(base, url, std::move(en), std::move(ru)); };
  const std::int64_t got = download.received;
  if (got > 0 && (passedOver || download.cause == Cause::TimedOut || download.stopped)) {
    return fault("stopped after " + kilobytes(got) + " KB", "остановился после " + kilobytes(got) + " КБ");
  }
  if (passedOver || download.cause == Cause::TimedOut) {
    const Words w = silenceWords(download.reach);
    return fault(w.en, w.ru);
  }
  if (download.tooLarge) return fault("sent more than the file can hold", "прислал больше, чем может быть в файле");
  if (download.response.status != 0 && download.response.status != 200 && download.response.status != 206) {
    const std::string code = std::to_string(download.response.status);
    return fault("answered " + code, "ответил " + code);
  }
  switch (download.cause) {
    case Cause::Refused: return fault("refused", "соединение отклонено");
    case Cause::Reset:
      if (got > 0) return fault("reset after " + kilobytes(got) + " KB", "сброс после " + kilobytes(got) + " КБ");
      return fault("reset", "соединение сброшено");
    case Cause::Certificate:
      return fault("a certificate this computer does not trust", "сертификат, которому этот компьютер не доверяет");
    case Cause::NoName: return fault("the name is not known", "имя не найдено");
    case Cause::TimedOut:
    case Cause::Other: break;
  }
  // The layer's own words: they say what happened where nothing above does.
  return fault(download.body.error(), download.body.error());
}

std::string faultsLine(const std::vector<SourceFault>& faults) {
  std::string line;
  for (const auto& f : faults) line += (line.empty() ? "" : "; ") + f.host + ": " + f.how;
  return line;
}

Error faultsError(const std::vector<SourceFault>& faults) {
  // Each host once, with how it failed last.
  std::vector<const SourceFault*> last;
  for (const auto& f : faults) {
    auto same = std::find_if(last.begin(), last.end(), [&](const SourceFault* g) { return g->host == f.host; });
    if (same != last.end()) {
      last.erase(same);
    }
    last.push_back(&f);
  }
  std::string text = "ни один источник не ответил: ";
  for (std::size_t i = 0; i < last.size(); ++i) text += (i ? "; " : "") + last[i]->host + " — " + last[i]->howRu;
  return Error{text};
}

Result<SourcedBody> fetchDocument(Sources& sources, const std::string& url, const GetOptions& options,
                                  const std::vector<std::string>& skip, std::vector<SourceFault>& faults,
                                  const std::function<void(const std::string& host)>& onAskNext) {
  std::vector<std::string> bases;
  for (const auto& base : sourceOrder(sources)) {
    if (std::find(skip.begin(), skip.end(), base) == skip.end()) bases.push_back(base);
  }
  if (bases.empty()) return Error{"no source is left to ask for " + maskCredentials(url)};
  std::vector<std::optional<Download>> results(bases.size());
  std::vector<bool> passedOver(bases.size(), false);
  std::mutex resultsMutex;
  const RaceOutcome raced = race(
      bases.size(),
      [&](Lane& lane) {
        GetOptions mine = options;
        mine.onData = [&lane](const unsigned char*, std::size_t size) { lane.heard(static_cast<std::int64_t>(size)); };
        mine.onResponse = [&lane](const Response&) { lane.heard(); };
        mine.proceed = [&lane] { return lane.wanted(); };
        mine.interrupt = &lane.interrupt();
        Download got = get(sourceUrl(bases[lane.index()], url), {}, mine);
        // Only the first whole body is taken: the others are dropped.
        if (got.body && !lane.claim()) got.body = Error{"outrun by another source"};
        std::lock_guard lock(resultsMutex);
        results[lane.index()] = std::move(got);
      },
      {.onAskNext = [&](std::size_t, const std::vector<std::size_t>& over) {
        std::lock_guard lock(resultsMutex);
        for (std::size_t i : over) {
          if (results[i]) continue;  // it failed: said below
          passedOver[i] = true;
        }
        if (!over.empty()) {
          const std::string host = sourceHost(bases[over.front()], url);
          logLine("sources: " + host + " does not answer for " + maskCredentials(url) + "; asking the next source");
          if (onAskNext) onAskNext(host);
        }
      }});
  std::optional<std::string> lastError;
  const std::size_t before = faults.size();
  for (std::size_t i = 0; i < raced.ends.size(); ++i) {
    if (raced.winner == i) continue;
    const Download& got = *results[i];
    const bool outrun = raced.ends[i] == LaneEnd::Outrun;
    // A source outrun while it answered is no fault of its own, but it
    // comes after the winner from now on all the same.
    demoteSource(sources, bases[i]);
    if (outrun && !passedOver[i]) continue;
    const bool tooSlow = raced.ends[i] == LaneEnd::TooSlow;
    SourceFault fault = tooSlow ? faultOf(bases[i], url, "too slow", "слишком медленно")
                                : faultOf(bases[i], url, got, passedOver[i] && outrun);
    logLine("sources: " + fault.host + " left for " + maskCredentials(url) + ": " + fault.how);
    faults.push_back(std::move(fault));
    lastError =
        tooSlow ? errInterrupted("too slow: under " + std::to_string(hedgeRule().floorRate) + " bytes a second").text
                : got.body.error();
  }
  if (raced.winner) {
    return SourcedBody{.body = std::move(*results[*raced.winner]->body), .base = bases[*raced.winner]};
  }
  if (raced.ends.size() == 1 && lastError) return Error{*lastError};
  return faultsError({faults.begin() + static_cast<std::ptrdiff_t>(before), faults.end()});
}

}  // namespace tarvik
