#pragma once
// Asking the next source beside one that does not answer.
//
// A race runs one transfer per source it asks, a "lane" each, on a thread of
// its own. The first source is asked alone; the next one is asked beside
// those already asked only when none of them has been heard from for
// HedgeRule::quiet, or all bring less than the floor. The first lane to
// claim the race wins it; the others are stopped (through their Interrupt,
// which ends a blocked wait where the system lets it) and waited for a
// moment (kLaneLinger); a lane blocked longer is left to end on its own
// limits, so that a host that holds a connection open holds up nothing. On
// an honest network a race makes exactly the one request it would have
// made alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "http.h"

namespace tarvik {

// When a source counts as not answering. Tests shrink it for one test.
struct HedgeRule {
  // Nothing heard for this long (no connection, no TLS answer, no first
  // byte, or a body that stopped): the next source is asked beside it.
  std::chrono::milliseconds quiet{10'000};
  // A body that brought fewer than floorRate bytes a second over the last
  // `window` counts as not answering too.
  std::int64_t floorRate = 2048;
  std::chrono::milliseconds window{30'000};
  // With no other source left to ask, a body below the floor over this long
  // breaks off as too slow (LaneEnd::TooSlow): every transfer ends.
  std::chrono::milliseconds lastWindow{60'000};
  bool operator==(const HedgeRule&) const = default;
};
HedgeRule hedgeRule();
void setHedgeRule(HedgeRule rule);

// How long a race waits, once it is decided, for the lanes it stopped.
inline constexpr std::chrono::milliseconds kLaneLinger{2000};

// How a lane's turn ended, as the race saw it.
enum class LaneEnd {
  Finished,  // its run returned by itself
  Outrun,    // another lane won: the race stopped it
  TooSlow,   // below the floor with nothing else to ask: the race stopped it
};

struct RaceCore;
struct RaceOptions;
struct RaceOutcome;

// One lane as its transfer sees it; every member may be called from any thread.
class Lane {
 public:
  Lane(RaceCore& race, std::size_t index);
  std::size_t index() const { return index_; }
  // The transfer heard from its source: a response, or `bytes` more body bytes.
  void heard(std::int64_t bytes = 0);
  // The transfer's request got this far (GetOptions::onReach).
  void reached(Reach reach);
  // Whether the transfer should go on (GetOptions::proceed): false once the
  // race stopped it, or, with no other source left, when it is too slow.
  bool wanted();
  // The race for this lane: true for the first lane that asks, and for it
  // again while it holds the race; false for every other, which should stop.
  // A holder that falls quiet while another source is left loses its hold
  // until a lane claims again, the first to do so winning.
  bool claim();
  // For GetOptions::interrupt.
  Interrupt& interrupt() { return interrupt_; }

 private:
  friend struct RaceCore;
  friend ::tarvik::RaceOutcome race(std::size_t, std::function<void(Lane&)>, const ::tarvik::RaceOptions&);
  struct RaceOptions;
  struct RaceOutcome;
  RaceCore& race_;
  std::size_t index_;
  Interrupt interrupt_;
  // Guarded by the race's mutex.
  std::chrono::steady_clock::time_point started_, lastHeard_;
  std::int64_t bytes_ = 0;
  Reach reach_ = Reach::None;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::int64_t>> samples_;
  bool stopped_ = false;
  bool done_ = false;
  LaneEnd end_ = LaneEnd::Finished;
};

struct RaceOptions {
  // A lane whose run returns without holding the race has failed: true asks
  // the next source at once; false leaves it to the quiet rule (a caller
  // whose lane is one request of several, which decides itself what a
  // failure means).
  bool nextOnFailure = true;
  // Called on the racing thread just before a lane after the first starts:
  // its index, and the lanes passed over, those that were quiet or slow (or
  // had failed) when it was asked.
  std::function<void(std::size_t next, const std::vector<std::size_t>& passedOver)> onAskNext = nullptr;
};

// A lane as the race last saw it.
struct LaneSeen {
  LaneEnd end = LaneEnd::Finished;
  bool finished = false;  // its run had returned when the race did
  Reach reach = Reach::None;
  std::int64_t bytes = 0;  // body bytes heard
};

struct RaceOutcome {
  // The lane that held the race when its run returned; none when no lane did.
  std::optional<std::size_t> winner;
  // Each lane started, in order: lanes 0 .. lanes.size() - 1 were started.
  std::vector<LaneSeen> lanes;
};

// Runs `run` for lanes 0 .. count - 1 as the rule above says, and returns
// once the winner's run returned and the others ended or kLaneLinger passed,
// or every lane started ended without a winner. With one lane, `run` runs on
// the calling thread. A lane not `finished` is still running, on a thread of
// its own that keeps `run` alive: `run` must own (or share) whatever it
// touches, and report through that. `run` must not throw.
RaceOutcome race(std::size_t count, std::function<void(Lane&)> run, const RaceOptions& options = {});

}  // namespace tarvik
