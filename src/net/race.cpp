#include "race.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "guarded.h"

namespace tarvik {

using Clock = std::chrono::steady_clock;

namespace {
Guarded<HedgeRule> ruleInForce;
}  // namespace

HedgeRule hedgeRule() { return ruleInForce.get(); }

void setHedgeRule(HedgeRule rule) { ruleInForce.set(rule); }

struct RaceCore {
  HedgeRule rule = hedgeRule();
  std::size_t count = 0;
  std::function<void(Lane&)> run;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Lane>> lanes;  // those started
  std::optional<std::size_t> holder;         // the lane that holds the race
  std::optional<std::size_t> winner;         // the holder whose run returned
  std::optional<std::size_t> barred;         // a slow holder, which may not claim again...
  Clock::time_point barredUntil;             // ...before this

  bool noneLeft() const { return lanes.size() >= count; }

  // Body bytes `lane` brought over the `window` before `now`; -1 while it
  // has not run that long.
  static std::int64_t bytesOver(const Lane& lane, Clock::duration window, Clock::time_point now) {
    if (now - lane.started_ < window) return -1;
    std::int64_t before = 0;
    for (const auto& [at, total] : lane.samples_) {
      if (at > now - window) break;
      before = total;
    }
    return lane.bytes_ - before;
  }

  bool slow(const Lane& lane, Clock::duration window, Clock::time_point now) const {
    const std::int64_t got = bytesOver(lane, window, now);
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
    return got >= 0 && got * 1000 < rule.floorRate * seconds;
  }

  bool quiet(const Lane& lane, Clock::time_point now) const {
    return now - lane.lastHeard_ >= rule.quiet || slow(lane, rule.window, now);
  }

  RaceOutcome outcome() const {
    RaceOutcome seen;
    seen.winner = winner;
    for (const auto& lane : lanes) {
      seen.lanes.push_back({.end = lane->end_, .finished = lane->done_, .reach = lane->reach_, .bytes = lane->bytes_});
    }
    return seen;
  }

  // Lanes stopped whose waits are still to be ended.
  std::vector<Lane*> toCancel;

  // Under the mutex: stops `lane` for `why`. Its wait is ended by
  // cancelStopped, outside the mutex: closing a handle may wait for the call
  // it ends, which may wait for the mutex.
  void stop(Lane& lane, LaneEnd why) {
    if (lane.stopped_ || lane.done_) return;
    lane.stopped_ = true;
    lane.end_ = why;
    toCancel.push_back(&lane);
  }
  template <class Lock>
  void cancelStopped(Lock& lock) {
    std::vector<Lane*> lanes = std::exchange(toCancel, {});
    if (lanes.empty()) return;
    lock.unlock();
    for (Lane* lane : lanes) lane->interrupt_.cancel();
    lock.lock();
  }
};

Lane::Lane(RaceCore& race, std::size_t index)
    : race_(race), index_(index), started_(Clock::now()), lastHeard_(started_) {}

void Lane::heard(std::int64_t bytes) {
  std::lock_guard lock(race_.mutex);
  const auto now = Clock::now();
  lastHeard_ = now;
  if (bytes <= 0) return;
  bytes_ += bytes;
  // A sample every quarter second is fine enough for windows of seconds.
  if (!samples_.empty() && now - samples_.back().first < std::chrono::milliseconds(250)) {
    samples_.back().second = bytes_;
  } else {
    samples_.emplace_back(now, bytes_);
  }
  const auto keep = std::max(race_.rule.window, race_.rule.lastWindow) + std::chrono::seconds(1);
  while (samples_.size() > 1 && now - samples_[1].first > keep) samples_.pop_front();
}

void Lane::reached(Reach reach) {
  std::lock_guard lock(race_.mutex);
  reach_ = std::max(reach_, reach);
}

bool Lane::wanted() {
  std::lock_guard lock(race_.mutex);
  if (stopped_) return false;
  if (race_.noneLeft() && race_.slow(*this, race_.rule.lastWindow, Clock::now())) {
    race_.stop(*this, LaneEnd::TooSlow);
    race_.changed.notify_all();
    return false;
  }
  return true;
}

bool Lane::claim() {
  std::unique_lock lock(race_.mutex);
  if (stopped_) return false;
  if (race_.holder == index_) return true;
  if (race_.holder) return false;
  if (race_.barred == index_ && Clock::now() < race_.barredUntil) return false;
  race_.holder = index_;
  for (auto& other : race_.lanes) {
    if (other.get() != this) race_.stop(*other, LaneEnd::Outrun);
  }
  race_.changed.notify_all();
  race_.cancelStopped(lock);
  return true;
}

RaceOutcome race(std::size_t count, std::function<void(Lane&)> run, const RaceOptions& options) {
  if (count == 0) return {};
  // Shared with the lanes' threads, which may outlive this call.
  auto core = std::make_shared<RaceCore>();
  core->count = count;
  core->run = std::move(run);
  if (count == 1) {
    // Nothing to race against: no thread, as a plain request.
    core->lanes.push_back(std::make_unique<Lane>(*core, 0));
    core->run(*core->lanes[0]);
    std::lock_guard lock(core->mutex);
    core->lanes[0]->done_ = true;
    if (core->holder == 0) core->winner = 0;
    return core->outcome();
  }

  std::unique_lock lock(core->mutex);
  auto start = [&](std::size_t index) {
    core->lanes.push_back(std::make_unique<Lane>(*core, index));
    Lane* lane = core->lanes.back().get();
    std::thread([core, lane] {
      core->run(*lane);
      std::lock_guard done(core->mutex);
      lane->done_ = true;
      if (core->holder == lane->index() && !core->winner) core->winner = lane->index();
      core->changed.notify_all();
    }).detach();
  };
  auto askNext = [&](const std::vector<std::size_t>& passedOver) {
    const std::size_t next = core->lanes.size();
    if (options.onAskNext) {
      // Outside the lock: the caller may log, or take the status's lock.
      lock.unlock();
      options.onAskNext(next, passedOver);
      lock.lock();
    }
    start(next);
  };
  start(0);
  for (;;) {
    if (core->winner) break;
    const auto now = Clock::now();
    // Lanes stopped already are only waited for.
    std::vector<std::size_t> running;
    for (const auto& lane : core->lanes) {
      if (!lane->done_ && !lane->stopped_) running.push_back(lane->index());
    }
    if (running.empty()) {
      if (core->noneLeft() || !options.nextOnFailure || core->holder) break;
      askNext({core->lanes.back()->index()});
      continue;
    }
    if (!core->noneLeft()) {
      const bool allQuiet =
          std::all_of(running.begin(), running.end(), [&](std::size_t i) { return core->quiet(*core->lanes[i], now); });
      if (allQuiet) {
        // A holder that has gone quiet must win the race again, against
        // the source asked now. One that is only slow still sends, and
        // would win again at its next byte: it may not, until the source
        // asked now has had the quiet time to answer.
        if (core->holder && now - core->lanes[*core->holder]->lastHeard_ < core->rule.quiet) {
          core->barred = core->holder;
          core->barredUntil = now + core->rule.quiet;
        }
        core->holder.reset();
        askNext(running);
        continue;
      }
    }
    // Woken by a lane's end, a claim or a stop; else in time for the next
    // lane to be asked, and often enough to see a body fall below the floor.
    auto wake = now + std::chrono::milliseconds(200);
    for (std::size_t i : running) {
      const auto quietAt = core->lanes[i]->lastHeard_ + core->rule.quiet;
      if (quietAt > now) wake = std::min(wake, quietAt);
    }
    core->changed.wait_until(lock, wake);
  }
  for (auto& lane : core->lanes) {
    if (lane->index() != core->winner) core->stop(*lane, LaneEnd::Outrun);
  }
  core->cancelStopped(lock);
  core->changed.wait_for(lock, kLaneLinger, [&] {
    return std::all_of(core->lanes.begin(), core->lanes.end(), [](const auto& lane) { return lane->done_; });
  });
  return core->outcome();
}

}  // namespace tarvik
