#pragma once
// A setting that tests shorten for one test, through the pair of functions
// that read and set it: the guard sets the value and puts the old one back
// at its end.

#include <chrono>

#include "archive_fetch.h"
#include "http.h"
#include "race.h"

namespace tarvik::test {

template <auto read, auto set>
class ScopedSetting {
 public:
  using Value = decltype(read());
  explicit ScopedSetting(Value value) : old_(read()) { set(value); }
  ~ScopedSetting() { set(old_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  Value old_;
};

using ScopedTimeLimit = ScopedSetting<httpTimeLimit, setHttpTimeLimit>;
using ScopedStallLimit = ScopedSetting<httpStallLimit, setHttpStallLimit>;
using ScopedClockSkew = ScopedSetting<httpClockSkew, setHttpClockSkew>;
using ScopedResumePauseUnit = ScopedSetting<resumePauseUnit, setResumePauseUnit>;
using ScopedUsefulGain = ScopedSetting<usefulGain, setUsefulGain>;
using ScopedSourceBudget = ScopedSetting<sourceBudget, setSourceBudget>;
using ScopedHedgeRule = ScopedSetting<hedgeRule, setHedgeRule>;

}  // namespace tarvik::test
