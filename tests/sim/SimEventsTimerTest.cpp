// Timers on the virtual clock, WaitForEvent, Stall and idle hooks in the
// simulated firmware; a few cases on the host clock (real-time mode).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SimFixture.h"
#include "sim/SimEvents.h"

namespace {

// Drives timers, waits and stalls in the simulated firmware and checks when, in what order and how
// often events fire. Tests arm a timer through the boot services and let time pass with calls such
// as Advance, Stall or WaitForEvent; tagged timers append their tag and the current time to one
// shared log, which is compared with an expected list. The fixture owns the tags and the log and
// closes leftover events before teardown, so a test may leave its timers open. On the virtual
// clock times are compared exactly, while RealTimeTest runs on the host clock and checks only
// bounds.
constexpr UINT64 kMs = 10'000;  // 100 ns units per millisecond

// Records the clock each time the notify runs, tagged with the event.
struct Clock {
  std::vector<std::pair<char, UINT64>> Fired;
};
// Context for one timer's notify. The timers of a test point at the same log, so entries from
// different timers keep the order in which they ran.
struct Tagged {
  char Tag;
  Clock *Log;
};

// Logs the time at which the notify runs and not the timer's deadline, so a notify held back by
// the TPL shows the later time.
VOID EFIAPI RecordTimeNotify(EFI_EVENT, VOID *context) {
  auto *t = static_cast<Tagged *>(context);
  t->Log->Fired.emplace_back(t->Tag, sim::Firmware::Current().Events().Now());
}

class TimerTest : public SimFixture {
 protected:
  EFI_EVENT Timer(char tag, EFI_TPL tpl = TPL_CALLBACK) {
    // The firmware keeps this pointer as the notify's context, so the object must not move.
    // Storing Tagged values directly in the vector would leave earlier timers with dangling
    // contexts once it grew.
    tags_.push_back(std::make_unique<Tagged>(Tagged{tag, &clock_}));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, RecordTimeNotify, tags_.back().get(), &event),
              EFI_SUCCESS);
    events_.push_back(event);
    return event;
  }
  // A timer without a notify, for WaitForEvent and CheckEvent.
  EFI_EVENT PlainTimer(EFI_TIMER_DELAY type = TimerCancel, UINT64 time = 0) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_SUCCESS);
    // TimerCancel, the default, leaves the event unarmed, so it stays unsignalled until a test
    // signals it by hand or arms it.
    if (type != TimerCancel) EXPECT_EQ(Bs()->SetTimer(event, type, time), EFI_SUCCESS);
    events_.push_back(event);
    return event;
  }
  std::vector<std::pair<char, UINT64>> Fired() const { return clock_.Fired; }
  // Replaces the violation handler so that expected violations are collected. The returned
  // reference is to the live member, so a test sees later violations through it without asking
  // again.
  std::vector<std::string> &CaptureViolations() {
    Fw().SetViolationHandler([this](const std::string &message) { violations_.push_back(message); });
    return violations_;
  }
  void BeforeTeardown() override {
    // Events a test or a notify has already closed are skipped. The count that follows then
    // catches any event that was never added to events_.
    for (EFI_EVENT event : events_)
      if (Fw().Events().IsEvent(event)) Bs()->CloseEvent(event);
    EXPECT_EQ(Fw().Events().OpenEventCount(), 0u);
  }
  sim::SimEvents &Events() { return Fw().Events(); }

  Clock clock_;
  std::vector<std::unique_ptr<Tagged>> tags_;
  std::vector<EFI_EVENT> events_;
  std::vector<std::string> violations_;
};

using Fires = std::vector<std::pair<char, UINT64>>;

struct TimerCase {
  const char *Name;
  EFI_TIMER_DELAY Type;
  UINT64 Time;
  // How far the clock is moved after arming, in units of 100 ns like Time.
  UINT64 Advance;
  Fires Expected;
};

// A timer fires when its deadline is at or before the end of the advance: a 10 ms period over 35
// ms fires at 10, 20 and 30, and the next deadline at 40 lies outside. A period of zero is taken
// as 10 ms. A relative time of zero is due at once, so even an advance of 0 fires it. TimerCancel
// ignores the time given.
const TimerCase kTimerCases[] = {
    {"RelativeFiresOnceAtItsDeadline", TimerRelative, 5 * kMs, 20 * kMs, {{'t', 5 * kMs}}},
    {"PeriodicFiresAtEveryMultiple", TimerPeriodic, 10 * kMs, 35 * kMs, {{'t', 10 * kMs}, {'t', 20 * kMs}, {'t', 30 * kMs}}},
    {"PeriodicZeroTicksEveryTenMilliseconds", TimerPeriodic, 0, 25 * kMs, {{'t', 10 * kMs}, {'t', 20 * kMs}}},
    {"RelativeZeroFiresWithoutTheClockMoving", TimerRelative, 0, 0, {{'t', 0}}},
    {"DeadlineExactlyAtTheEndOfTheAdvanceFires", TimerRelative, 7, 7, {{'t', 7}}},
    {"CancelArmsNothing", TimerCancel, 5 * kMs, 20 * kMs, {}},
};

class TimerTableTest : public TimerTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerTableTest, FiresAtExactDeadlinesOnTheVirtualClock) {
  const TimerCase &c = GetParam();
  EFI_EVENT timer = Timer('t');
  ASSERT_EQ(Bs()->SetTimer(timer, c.Type, c.Time), EFI_SUCCESS);
  Events().Advance(c.Advance);
  EXPECT_EQ(Fired(), c.Expected);
  EXPECT_EQ(Events().Now(), c.Advance);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerTableTest, ::testing::ValuesIn(kTimerCases),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(TimerTest, ARelativeTimerWaitsForItsLastHundredNanoseconds) {
  EFI_EVENT timer = Timer('t');
  Bs()->SetTimer(timer, TimerRelative, 5 * kMs);
  // Stops one unit, 100 ns, short of the deadline, so a clock or comparison rounded to
  // milliseconds would be caught.
  Events().Advance(5 * kMs - 1);
  EXPECT_TRUE(Fired().empty());
  Events().Advance(1);
  EXPECT_EQ(Fired(), (Fires{{'t', 5 * kMs}}));
  EXPECT_FALSE(Events().TimerArmed(timer));
}

TEST_F(TimerTest, APeriodicTimerStaysArmedForItsNextDeadline) {
  EFI_EVENT timer = Timer('t');
  Bs()->SetTimer(timer, TimerPeriodic, 10'000'000);
  Events().AdvanceSeconds(2);
  UINT64 deadline = 0, period = 0;
  ASSERT_TRUE(Events().TimerArmed(timer, &deadline, &period));
  // Two seconds are 20,000,000 units, so the timer has fired at 10,000,000 and 20,000,000 and the
  // next deadline is one period later.
  EXPECT_EQ(deadline, 30'000'000u);
  EXPECT_EQ(period, 10'000'000u);
}

TEST_F(TimerTest, CancelAndReArmReplaceTheEarlierSetting) {
  EFI_EVENT cancelled = Timer('c');
  EFI_EVENT rearmed = Timer('r');
  Bs()->SetTimer(cancelled, TimerPeriodic, 10 * kMs);
  Bs()->SetTimer(rearmed, TimerRelative, 10 * kMs);
  Events().Advance(15 * kMs);
  // At 15 ms both timers have fired once, at 10 ms. The cancel drops the periodic deadline that
  // was due at 20 ms.
  Bs()->SetTimer(cancelled, TimerCancel, 0);
  Bs()->SetTimer(rearmed, TimerRelative, 30 * kMs);
  // Deadlines count from the time of the call: 15 + 30 = 45 ms is replaced by 15 + 20 = 35 ms, and
  // only the latter may fire.
  Bs()->SetTimer(rearmed, TimerRelative, 20 * kMs);
  Events().Advance(100 * kMs);
  EXPECT_EQ(Fired(), (Fires{{'c', 10 * kMs}, {'r', 10 * kMs}, {'r', 35 * kMs}}));
}

TEST_F(TimerTest, TimersFireInDeadlineOrderThenInArmingOrder) {
  EFI_EVENT a = Timer('a'), b = Timer('b'), c = Timer('c'), d = Timer('d');
  Bs()->SetTimer(a, TimerRelative, 30);
  Bs()->SetTimer(b, TimerRelative, 10);
  Bs()->SetTimer(c, TimerRelative, 20);
  Bs()->SetTimer(d, TimerRelative, 20);
  // Arming order alone would give a, b, c, d. Deadlines move b to the front and a to the end, and
  // the tie at 20 between c and d goes to the one armed first.
  Events().Advance(100);
  EXPECT_EQ(Fired(), (Fires{{'b', 10}, {'c', 20}, {'d', 20}, {'a', 30}}));
}

TEST_F(TimerTest, ATimerAtTheCurrentTplRunsWhenTheTplDropsAndCoalesces) {
  EFI_EVENT held = Timer('h', TPL_CALLBACK);
  EFI_EVENT urgent = Timer('u', TPL_NOTIFY);
  Bs()->SetTimer(held, TimerPeriodic, 10 * kMs);
  Bs()->SetTimer(urgent, TimerRelative, 15 * kMs);
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  // The held timer comes due at 10 and 20 ms, but its notify cannot run until the restore. The
  // clock stands at 25 ms by then, so that is the time logged for its one run.
  Events().Advance(25 * kMs);
  EXPECT_EQ(Fired(), (Fires{{'u', 15 * kMs}})) << "a TPL_NOTIFY timer interrupts TPL_CALLBACK";
  Bs()->RestoreTPL(old);
  EXPECT_EQ(Fired(), (Fires{{'u', 15 * kMs}, {'h', 25 * kMs}})) << "two periods held back run once";
}

VOID EFIAPI CloseSelfAfterTwo(EFI_EVENT event, VOID *context) {
  // Testing for exactly 2 makes the close happen once, and the counter would keep rising if the
  // timer still fired afterwards.
  if (++*static_cast<int *>(context) == 2) sim::Firmware::Current().BootServices()->CloseEvent(event);
}

TEST_F(TimerTest, APeriodicTimerClosedByItsOwnNotifyStops) {
  int count = 0;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelfAfterTwo, &count, &timer),
            EFI_SUCCESS);
  Bs()->SetTimer(timer, TimerPeriodic, kMs);
  // Ten periods fit in this advance, so the close has to cancel the remaining eight while the
  // advance is still under way.
  Events().Advance(10 * kMs);
  EXPECT_EQ(count, 2);
  EXPECT_FALSE(Events().IsEvent(timer));
}

TEST_F(TimerTest, SetTimerRefusesNonTimerEventsAndUnknownTypes) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  // Handed to the fixture so that teardown closes it.
  events_.push_back(plain);
  EXPECT_EQ(Bs()->SetTimer(plain, TimerRelative, 10), EFI_INVALID_PARAMETER);
  // The valid delay types are 0 to 2, so 3 is the first value past them. The event is a real
  // timer, which leaves the type as the only reason to refuse.
  EXPECT_EQ(Bs()->SetTimer(PlainTimer(), static_cast<EFI_TIMER_DELAY>(3), 10), EFI_INVALID_PARAMETER);
}

TEST_F(TimerTest, ARelativeZeroTimerFiresAtTheNextFirmwareEntry) {
  EFI_EVENT timer = Timer('z');
  Bs()->SetTimer(timer, TimerRelative, 0);
  EXPECT_TRUE(Fired().empty());
  // Raising and restoring moves no time, so the entry is logged at 0. SetTimer alone does not run
  // the notify, as the empty log just before shows.
  Bs()->RestoreTPL(Bs()->RaiseTPL(TPL_CALLBACK));
  EXPECT_EQ(Fired(), (Fires{{'z', 0}}));
}

VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

// A program's restore to TPL_APPLICATION is a firmware entry whichever path
// it takes: the quick one (lint off), the full one (lint on), or an entry
// that is not quick (a preemption point armed); so is one that runs a
// pending notify on the way.
TEST(TimerPathTest, ARestoreToApplicationFiresADueTimerOnEveryPath) {
  // The two loops give four combinations, each on a new firmware, and the same counts must come
  // out of every one.
  for (bool lint : {false, true}) {
    for (bool armed : {false, true}) {
      SCOPED_TRACE(std::string(lint ? "lint" : "no lint") + (armed ? ", preemption armed" : ""));
      sim::FirmwareOptions options;
      options.TplPairingLint = lint;
      sim::Firmware fw(options);
      fw.SetViolationHandler([](const std::string &message) { ADD_FAILURE() << message; });
      EFI_BOOT_SERVICES *bs = fw.BootServices();
      int ticks = 0, runs = 0;
      EFI_EVENT timer = nullptr, work = nullptr;
      ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &ticks, &timer), EFI_SUCCESS);
      ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &runs, &work), EFI_SUCCESS);
      // The entry number is far beyond what this test makes, so the preemption point is armed but
      // never reached. The check of Preempted() below confirms that.
      if (armed) fw.PreemptAtEntry(1000);
      bs->SetTimer(timer, TimerRelative, 0);
      bs->RestoreTPL(bs->RaiseTPL(TPL_CALLBACK));
      EXPECT_EQ(ticks, 1);
      bs->SetTimer(timer, TimerRelative, 0);
      // At TPL_NOTIFY both the due timer and the signalled work event are held back. The single
      // restore must then run both, taking runs from 0 to 1 and ticks from 1 to 2.
      EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
      bs->SignalEvent(work);
      EXPECT_EQ(runs, 0);
      bs->RestoreTPL(old);
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(ticks, 2);
      EXPECT_EQ(fw.Events().CurrentTpl(), TPL_APPLICATION);
      EXPECT_FALSE(fw.Preempted());
      bs->CloseEvent(timer);
      bs->CloseEvent(work);
    }
  }
}

TEST_F(TimerTest, WaitForEventMovesTheClockToTheNextDeadlineAndReturnsItsIndex) {
  EFI_EVENT later = PlainTimer(TimerRelative, 5 * kMs);
  EFI_EVENT sooner = PlainTimer(TimerRelative, 3 * kMs);
  EFI_EVENT both[] = {later, sooner};
  UINTN index = 99;
  // The timer due at 3 ms ends the first wait and has its signal consumed. Being one-shot, it
  // cannot end the second wait, which goes on to the other timer at 5 ms.
  ASSERT_EQ(Bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Events().Now(), 3 * kMs);
  ASSERT_EQ(Bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(Events().Now(), 5 * kMs);
}

TEST_F(TimerTest, WaitForEventTakesASignalledEventAtOnceAndResetsIt) {
  EFI_EVENT signalled = PlainTimer();
  EFI_EVENT timer = PlainTimer(TimerRelative, kMs);
  Bs()->SignalEvent(signalled);
  EFI_EVENT list[] = {timer, signalled};
  UINTN index = 99;
  ASSERT_EQ(Bs()->WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // The list also holds a timer due at 1 ms, so a clock still at 0 shows that the existing signal
  // was found before any time was passed.
  EXPECT_EQ(Events().Now(), 0u);
  EXPECT_FALSE(Events().IsSignaled(signalled));
}

TEST_F(TimerTest, WaitForEventRefusesBadArgumentsAndNotifySignalEvents) {
  EFI_EVENT timer = PlainTimer(TimerRelative, kMs);
  EFI_EVENT notifier = Timer('n');
  EFI_EVENT list[] = {timer, notifier};
  UINTN index = 99;
  EXPECT_EQ(Bs()->WaitForEvent(0, list, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->WaitForEvent(2, nullptr, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->WaitForEvent(2, list, nullptr), EFI_INVALID_PARAMETER);
  // The first entry is a valid timer that is not yet due, so the scan has to go on to the second,
  // and the index names that entry as the one refused.
  EXPECT_EQ(Bs()->WaitForEvent(2, list, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);
}

TEST_F(TimerTest, WaitForEventRunsIdleHooksBeforeMovingTheClock) {
  EFI_EVENT awaited = PlainTimer();
  // Gives the wait a deadline one second away to jump to. If the clock moved before the hooks ran,
  // Now() would no longer be 0 at the end.
  PlainTimer(TimerRelative, 10'000'000);
  int calls = 0;
  int hook = Events().AddIdleHook([&] {
    if (++calls == 1) Bs()->SignalEvent(awaited);
  });
  UINTN index = 99;
  ASSERT_EQ(Bs()->WaitForEvent(1, &awaited, &index), EFI_SUCCESS);
  EXPECT_EQ(Events().Now(), 0u);
  Events().RemoveIdleHook(hook);
}

TEST_F(TimerTest, WaitForEventWithOnlyIdleHooksStepsTheClockInIdleSteps) {
  EFI_EVENT awaited = PlainTimer();
  int hook = Events().AddIdleHook([&] {
    // No timer is armed, so time moves only in idle steps of 1 ms, and the hook signals once it
    // sees 5 ms. The exact match depends on 5 ms being a multiple of the step: steps of 2 ms would
    // end the wait at 6 ms, hence the static_assert below.
    if (Events().Now() >= 5 * kMs) Bs()->SignalEvent(awaited);
  });
  UINTN index = 99;
  ASSERT_EQ(Bs()->WaitForEvent(1, &awaited, &index), EFI_SUCCESS);
  EXPECT_EQ(Events().Now(), 5 * kMs);
  static_assert(sim::SimEvents::kIdleStep == kMs);
  Events().RemoveIdleHook(hook);
}

TEST_F(TimerTest, WaitForEventThatNothingCanEndIsAViolationNotAHang) {
  auto &violations = CaptureViolations();
  EFI_EVENT never = PlainTimer();
  UINTN index = 99;
  // No timer is armed and no hook is installed by this test, so the wait must report a violation
  // and return instead of spinning for ever.
  EXPECT_EQ(Bs()->WaitForEvent(1, &never, &index), EFI_NOT_READY);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("nothing can signal"), std::string::npos) << violations[0];

  // An unrelated periodic timer keeps time moving, but not for ever.
  PlainTimer(TimerPeriodic, 600'000'000);  // 1 min
  // The periodic timer is not in the wait list, so its deadlines give the clock somewhere to go
  // but never satisfy the wait. The firmware has to give up by a limit of its own, with a
  // different message.
  EXPECT_EQ(Bs()->WaitForEvent(1, &never, &index), EFI_NOT_READY);
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_NE(violations[1].find("still waiting"), std::string::npos) << violations[1];
}

TEST_F(TimerTest, WaitForEventAboveApplicationIsAViolationAndUnsupported) {
  auto &violations = CaptureViolations();
  EFI_EVENT timer = PlainTimer(TimerRelative, kMs);
  UINTN index = 99;
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Bs()->WaitForEvent(1, &timer, &index), EFI_UNSUPPORTED);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(violations.size(), 1u);
  // The wait is refused before any time passes, although its timer would have come due after 1 ms.
  EXPECT_EQ(Events().Now(), 0u);
}

TEST_F(TimerTest, StallMovesTheClockAndFiresTimersTheTplAllows) {
  EFI_EVENT timer = Timer('t', TPL_CALLBACK);
  Bs()->SetTimer(timer, TimerRelative, kMs);
  // Stall counts in microseconds, so 1500 becomes 15,000 clock units. The timer due at 10,000
  // fires during the stall and logs its own deadline, not the end of the stall.
  ASSERT_EQ(Bs()->Stall(1500), EFI_SUCCESS);
  EXPECT_EQ(Fired(), (Fires{{'t', kMs}}));
  EXPECT_EQ(Events().Now(), 15'000u);

  Bs()->SetTimer(timer, TimerRelative, kMs);
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  // The timer was armed at 15,000 and is due at 25,000, but the stall carries on to 35,000 with
  // the notify held. The restore runs it then, so 35,000 is logged.
  Bs()->Stall(2000);
  EXPECT_EQ(Fired().size(), 1u) << "held while the TPL is at the timer's level";
  Bs()->RestoreTPL(old);
  EXPECT_EQ(Fired(), (Fires{{'t', kMs}, {'t', 35'000}}));
}

TEST_F(TimerTest, ABusyCheckEventLoopLetsTimeReachTheDeadline) {
  EFI_EVENT timer = PlainTimer(TimerRelative, 20 * kMs);
  // The loop's cap of ten times kBusyPollLimit ends the test even if polling never moves the
  // clock.
  unsigned spins = 0;
  while (Bs()->CheckEvent(timer) == EFI_NOT_READY && spins < 10 * sim::SimEvents::kBusyPollLimit) ++spins;
  // The clock must land exactly on the deadline and not run past it, and the next check holds the
  // loop to fewer than twice kBusyPollLimit polls.
  EXPECT_EQ(Events().Now(), 20 * kMs);
  EXPECT_LT(spins, 2 * sim::SimEvents::kBusyPollLimit);
}

TEST_F(TimerTest, IdleHooksRunOnAdvanceAndMayRemoveThemselves) {
  int calls = 0;
  // Declared before the hook is added because the lambda reads it by reference, and it gets its
  // value only when AddIdleHook returns.
  int id = 0;
  id = Events().AddIdleHook([&] {
    ++calls;
    Events().RemoveIdleHook(id);
  });
  int other = 0;
  // Added after the hook that removes itself, so it shows that a removal in the middle of a pass
  // does not make the next hook miss its turn: two advances give two calls.
  int otherId = Events().AddIdleHook([&] { ++other; });
  Events().Advance(kMs);
  Events().Advance(kMs);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other, 2);
  Events().RemoveIdleHook(otherId);
  Events().Advance(kMs);
  EXPECT_EQ(other, 2);
}

// On the host clock: no assertion on how long anything took, only that
// timers fire and waits end.
class RealTimeTest : public TimerTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.RealTime = true;
    return options;
  }
};

// The deadline is far enough off that a loaded machine still enters the
// wait before it (a timer already due ends the wait before any idle hook).
TEST_F(RealTimeTest, WaitForEventSleepsUntilTheDeadlineRunningIdleHooks) {
  EFI_EVENT timer = PlainTimer(TimerRelative, 50 * kMs);
  UINT64 deadline = 0;
  // The absolute deadline is read back from the firmware because the host clock keeps running, so
  // the test cannot work it out from the delay alone.
  ASSERT_TRUE(Events().TimerArmed(timer, &deadline));
  int calls = 0;
  int hook = Events().AddIdleHook([&] { ++calls; });
  UINTN index = 99;
  ASSERT_EQ(Bs()->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // A lower bound only, since a sleep on the host clock may end later than asked.
  EXPECT_GE(Events().Now(), deadline);
  EXPECT_GT(calls, 0);
  Events().RemoveIdleHook(hook);
}

TEST_F(RealTimeTest, DueTimersFireOnPollAndOnStall) {
  EFI_EVENT timer = Timer('t');
  // One unit is 100 ns, so the 1 ms sleep below is sure to pass the deadline. The notify still
  // waits for Poll, which is a call into the firmware.
  Bs()->SetTimer(timer, TimerRelative, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(Fired().empty()) << "nothing fires outside the firmware";
  Events().Poll();
  ASSERT_EQ(Fired().size(), 1u);
  Bs()->SetTimer(timer, TimerRelative, kMs);
  // Three milliseconds of stall cover the 1 ms timer, so it comes due while the firmware is in
  // control and no separate poll is needed.
  Bs()->Stall(3000);
  EXPECT_EQ(Fired().size(), 2u);
}

}  // namespace
