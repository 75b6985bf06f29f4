// The preemption mode: at the chosen boot-service entry the clock jumps to
// the next timer deadline and the notifies due there whose TPL is above the
// caller's run before the service does its work; the sweep helper steps the
// point through a scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PreemptionSweep.h"
#include "SimFixture.h"

namespace {

struct Tick {
  std::string Name;
  std::vector<std::string> *Log;
};

VOID EFIAPI LogTick(EFI_EVENT, VOID *context) {
  auto *tick = static_cast<Tick *>(context);
  tick->Log->push_back(tick->Name + "@" + std::to_string(sim::Firmware::Current().Events().CurrentTpl()));
}

class PreemptionTest : public SimFixture {
 protected:
  EFI_EVENT Timer(const std::string &name, EFI_TPL tpl, UINT64 period) {
    ticks_.push_back(std::make_unique<Tick>(Tick{name, &log_}));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, LogTick, ticks_.back().get(), &event),
              EFI_SUCCESS);
    EXPECT_EQ(Bs()->SetTimer(event, TimerPeriodic, period), EFI_SUCCESS);
    events_.push_back(event);
    return event;
  }
  void BeforeTeardown() override {
    for (EFI_EVENT event : events_) Bs()->CloseEvent(event);
  }

  std::vector<std::string> log_;
  std::vector<std::unique_ptr<Tick>> ticks_;
  std::vector<EFI_EVENT> events_;
};

TEST_F(PreemptionTest, AtTheChosenEntryTheDueNotifyRunsBeforeTheServiceWorks) {
  Timer("tick", TPL_CALLBACK, 10'000'000);
  const UINT64 start = Fw().Events().Now();
  Fw().PreemptAtEntry(2);
  UINT64 first = 0, second = 0;
  ASSERT_EQ(Bs()->GetNextMonotonicCount(&first), EFI_SUCCESS);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(Fw().Preempted());
  ASSERT_EQ(Bs()->GetNextMonotonicCount(&second), EFI_SUCCESS);
  EXPECT_EQ(log_, std::vector<std::string>{"tick@8"});
  EXPECT_TRUE(Fw().Preempted());
  EXPECT_EQ(Fw().Events().Now(), start + 10'000'000);
  // One shot: later entries run nothing more.
  ASSERT_EQ(Bs()->GetNextMonotonicCount(&second), EFI_SUCCESS);
  EXPECT_EQ(log_.size(), 1u);
}

// A caller at TPL_CALLBACK is interrupted by what is above it only; the
// rest runs when it restores its TPL, as after a real interrupt.
TEST_F(PreemptionTest, OnlyNotifiesAboveTheCallersTplRunAtThePoint) {
  Timer("callback", TPL_CALLBACK, 10'000'000);
  Timer("notify", TPL_NOTIFY, 10'000'000);
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  Fw().PreemptAtEntry(1);
  EFI_EVENT unused = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(0, 0, nullptr, nullptr, &unused), EFI_SUCCESS);
  EXPECT_EQ(log_, std::vector<std::string>{"notify@16"});
  Bs()->RestoreTPL(old);
  EXPECT_EQ(log_, (std::vector<std::string>{"notify@16", "callback@8"}));
  Bs()->CloseEvent(unused);
}

// A longer interruption: everything due within the span fires in deadline
// order, the slow tick included, however often the fast one comes.
TEST_F(PreemptionTest, AJumpOfAtLeastASpanFiresEveryTimerOnTheWay) {
  Timer("fast", TPL_CALLBACK, 100'000);
  Timer("second", TPL_CALLBACK, 10'000'000);
  const UINT64 start = Fw().Events().Now();
  Fw().PreemptAtEntry(1, 10'000'000);
  UINT64 count = 0;
  ASSERT_EQ(Bs()->GetNextMonotonicCount(&count), EFI_SUCCESS);
  EXPECT_EQ(Fw().Events().Now(), start + 10'000'000);
  ASSERT_EQ(log_.size(), 101u);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "second@8"), 1);
}

// With the lint on and off: without it, these services serve their common
// case without the full entry, and an armed point must still stop them.
class PreemptionEntryTest : public PreemptionTest, public ::testing::WithParamInterface<bool> {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.TplPairingLint = GetParam();
    return options;
  }
};

TEST_P(PreemptionEntryTest, RaiseRestoreAndSignalAreEntriesToo) {
  Timer("tick", TPL_CALLBACK, 10'000'000);
  Fw().PreemptAtEntry(1);
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);  // interrupted just before it raises
  EXPECT_EQ(log_, std::vector<std::string>{"tick@8"});
  Fw().PreemptAtEntry(1);
  Bs()->RestoreTPL(old);  // interrupted at TPL_CALLBACK: the tick waits for the restore
  EXPECT_EQ(log_, (std::vector<std::string>{"tick@8", "tick@8"}));
  EFI_EVENT work = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogTick, ticks_.back().get(), &work), EFI_SUCCESS);
  events_.push_back(work);
  Fw().PreemptAtEntry(1);
  ASSERT_EQ(Bs()->SignalEvent(work), EFI_SUCCESS);  // the tick first, then the signal's own notify
  EXPECT_TRUE(Fw().Preempted());
  EXPECT_EQ(log_, (std::vector<std::string>{"tick@8", "tick@8", "tick@8", "tick@16"}));
}

INSTANTIATE_TEST_SUITE_P(Lint, PreemptionEntryTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "On" : "Off"); });

TEST_F(PreemptionTest, WithNoTimerArmedThePointPassesQuietly) {
  const UINT64 start = Fw().Events().Now();
  Fw().PreemptAtEntry(1);
  UINT64 count = 0;
  ASSERT_EQ(Bs()->GetNextMonotonicCount(&count), EFI_SUCCESS);
  EXPECT_TRUE(Fw().Preempted());
  EXPECT_EQ(Fw().Events().Now(), start);
}

TEST_F(PreemptionTest, TheSweepVisitsEveryEntryOfTheScenarioOnce) {
  Timer("tick", TPL_CALLBACK, 10'000'000);
  std::vector<size_t> seenAt;  // for each run, how many entries passed before the tick
  simtest::SweepResult result = simtest::SweepPreemption(Fw(), [&] {
    log_.clear();
    size_t before = 0;
    for (int i = 0; i < 3; ++i) {
      UINT64 count = 0;
      Bs()->GetNextMonotonicCount(&count);
      if (log_.empty()) ++before;
    }
    seenAt.push_back(before);
  });
  EXPECT_TRUE(result.Finished);
  EXPECT_EQ(result.Points, 3u);
  EXPECT_EQ(seenAt, (std::vector<size_t>{0, 1, 2, 3}));
}

}  // namespace
