// Steps a preemption point through a scenario, as the allocation-failure
// sweeps step the failing allocation: the scenario runs once with its 1st
// boot-service entry a preemption point (a timer interrupt: the clock jumps
// to the next timer deadline and the notifies due there whose TPL is above
// the caller's run before the service works, sim::Firmware::PreemptAtEntry),
// then with its 2nd, and so on until a run makes fewer entries than the
// point. The scenario checks its own invariants and leaves things as it
// found them, so that the next run starts alike; the sweep stops at the
// first run with a failure.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim/SimFirmware.h"

namespace simtest {

struct SweepResult {
  unsigned Points = 0;  // runs that were preempted
  bool Finished = false;  // a run reached its end before the point
};

// atLeast: how far the clock jumps at least at the point (0: to the next
// deadline only; a second makes a one-second tick come at every point).
template <typename Scenario>
SweepResult SweepPreemption(sim::Firmware &fw, Scenario &&scenario, UINT64 atLeast = 0, unsigned maxPoints = 20000) {
  SweepResult result;
  for (unsigned n = 1; n <= maxPoints; ++n) {
    SCOPED_TRACE("preempted at boot-service entry " + std::to_string(n) + " of the scenario, the clock jumping " +
                 (atLeast == 0 ? std::string("to the next deadline") : std::to_string(atLeast) + " at least"));
    fw.PreemptAtEntry(n, atLeast);
    scenario();
    const bool preempted = fw.Preempted();
    fw.PreemptAtEntry(0);
    if (::testing::Test::HasFailure()) break;
    if (!preempted) {
      result.Finished = true;
      break;
    }
    ++result.Points;
  }
  return result;
}

// The two sweeps a scenario gets: the clock jumping to the next deadline,
// then at least a second (a one-second tick at every point). Each must reach
// the scenario's end after more than minPoints preempted runs; the points
// are recorded as test properties.
template <typename Scenario>
void SweepPreemptionBothWays(sim::Firmware &fw, Scenario &&scenario, unsigned minPoints) {
  for (UINT64 atLeast : {UINT64(0), UINT64(10'000'000)}) {
    SweepResult result = SweepPreemption(fw, scenario, atLeast);
    EXPECT_TRUE(result.Finished);
    EXPECT_GT(result.Points, minPoints);
    ::testing::Test::RecordProperty(atLeast == 0 ? "PreemptionPoints" : "PreemptionPointsOfASecond",
                                    (int)result.Points);
  }
}

}  // namespace simtest
