// TPL and notify order of the simulated firmware: when a signalled event's
// notify runs, at which TPL, and in which order relative to others.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "SimFixture.h"
#include "sim/SimEvents.h"

namespace {

// Protocol GUID for the lint test that installs an interface. It differs from the event group GUID
// further down only in its last byte, 1 against 2.
constexpr EFI_GUID kProbeGuid = {0x51c0a1e7, 0x7e57, 0x4c0d, {0x9a, 0x1b, 0, 0, 0, 0, 0, 1}};

// Each notify appends "name@tpl" to the log, then runs its action.
struct Probe {
  std::string Name;
  // Not owned: the vector must outlive every run of the notify that gets this probe as its
  // context.
  std::vector<std::string> *Log;
  // May be empty; RecordNotify then only logs.
  std::function<void(EFI_EVENT)> Action;
};

// Expects the event's context to be a Probe that is still alive. The log entry is written before
// the action runs, so whatever the action logs or triggers comes after this notify's own entry.
// The TPL is read from the firmware at that moment, so "a@8" shows the level the notify really ran
// at, not the one it was created with.
VOID EFIAPI RecordNotify(EFI_EVENT event, VOID *context) {
  auto *probe = static_cast<Probe *>(context);
  probe->Log->push_back(probe->Name + "@" + std::to_string(sim::Firmware::Current().Events().CurrentTpl()));
  if (probe->Action) probe->Action(event);
}

// Base of the fixtures here that record notify order. Notifier builds an event and its probe
// together, the notifies append to log_, and a test compares log_ with the expected sequence.
class TplTest : public SimFixture {
 protected:
  // Creates an EVT_NOTIFY_SIGNAL event at `tpl` whose notify logs `name`.
  EFI_EVENT Notifier(const std::string &name, EFI_TPL tpl, std::function<void(EFI_EVENT)> action = {}) {
    // The firmware keeps the probe's address as the notify context. Each probe has its own heap
    // allocation, so the address stays valid when probes_ grows.
    probes_.push_back(std::make_unique<Probe>(Probe{name, &log_, std::move(action)}));
    EFI_EVENT event = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return the event.
    EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, RecordNotify, probes_.back().get(), &event), EFI_SUCCESS);
    events_.push_back(event);
    return event;
  }

  void BeforeTeardown() override {
    // The IsEvent test skips handles that no longer name an event, so a test may close one of its
    // own events early.
    for (EFI_EVENT event : events_)
      if (Fw().Events().IsEvent(event)) Bs()->CloseEvent(event);
  }

  // Collects violations instead of failing the test.
  std::vector<std::string> &CaptureViolations() {
    // The returned reference is to the live vector, so a test calls this once at the start and
    // sees later reports in it, in the order they were made.
    Fw().SetViolationHandler([this](const std::string &message) { violations_.push_back(message); });
    return violations_;
  }

  std::vector<std::string> log_;
  std::vector<std::string> violations_;
  std::vector<std::unique_ptr<Probe>> probes_;
  std::vector<EFI_EVENT> events_;
};

// Events are signalled in the order listed, at SignalTpl; then the TPL goes
// back to TPL_APPLICATION.
struct OrderCase {
  // Becomes part of the gtest name, so it may hold only letters, digits and underscores.
  const char *Name;
  EFI_TPL SignalTpl;
  std::vector<std::pair<std::string, EFI_TPL>> Events;
  std::vector<std::string> RunAtSignal;   // notifies run inside SignalEvent
  std::vector<std::string> RunAtRestore;  // notifies run by RestoreTPL
};

// A notify runs inside SignalEvent only if its TPL is strictly above the current one; otherwise it
// waits for RestoreTPL, which runs the highest TPL first and keeps signal order within one TPL. In
// the third case everything is signalled at 16: b and d (16) are not above it and a and c (8) are
// below it, so none runs. The drop to 4 then gives b, d, a, c. In the last case 17 is above 16, so
// c runs at once, and 9 goes before 8.
const OrderCase kOrderCases[] = {
    {"AtApplicationEachRunsAtOnce", TPL_APPLICATION, {{"a", TPL_CALLBACK}, {"b", TPL_NOTIFY}}, {"a@8", "b@16"}, {}},
    {"AtCallbackNotifyRunsAtOnceCallbackWaits",
     TPL_CALLBACK,
     {{"a", TPL_CALLBACK}, {"b", TPL_NOTIFY}},
     {"b@16"},
     {"a@8"}},
    {"AtNotifyAllWaitHighestFirstFifoWithin",
     TPL_NOTIFY,
     {{"a", TPL_CALLBACK}, {"b", TPL_NOTIFY}, {"c", TPL_CALLBACK}, {"d", TPL_NOTIFY}},
     {},
     {"b@16", "d@16", "a@8", "c@8"}},
    {"AtHighLevelNothingRuns", TPL_HIGH_LEVEL, {{"a", TPL_CALLBACK}, {"b", TPL_NOTIFY}}, {}, {"b@16", "a@8"}},
    {"AtCallbackSameLevelKeepsSignalOrder",
     TPL_CALLBACK,
     {{"a", TPL_CALLBACK}, {"b", TPL_CALLBACK}, {"c", TPL_CALLBACK}},
     {},
     {"a@8", "b@8", "c@8"}},
    {"LevelsBetweenTheNamedOnesOrderToo",
     TPL_NOTIFY,
     {{"a", TPL_CALLBACK}, {"b", TPL_CALLBACK + 1}, {"c", TPL_NOTIFY + 1}},
     {"c@17"},
     {"b@9", "a@8"}},
};

// Each case with the pairing lint on and off: a program's RaiseTPL and
// RestoreTPL take the full path with it and the quick one without.
class NotifyOrderTest : public TplTest, public ::testing::WithParamInterface<std::tuple<OrderCase, bool>> {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.TplPairingLint = std::get<1>(GetParam());
    return options;
  }
};

TEST_P(NotifyOrderTest, RunsWhenTheTplDropsBelowTheEvent) {
  const OrderCase &c = std::get<0>(GetParam());
  std::vector<EFI_EVENT> events;
  // The events are created before the raise because creating one at TPL_HIGH_LEVEL, which one of
  // the cases raises to, is itself a violation.
  for (const auto &[name, tpl] : c.Events) events.push_back(Notifier(name, tpl));
  EFI_TPL old = Bs()->RaiseTPL(c.SignalTpl);
  ASSERT_EQ(old, TPL_APPLICATION);
  for (EFI_EVENT event : events) ASSERT_EQ(Bs()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(log_, c.RunAtSignal);
  // Emptied so that the second comparison sees only the notifies that RestoreTPL ran.
  log_.clear();
  Bs()->RestoreTPL(old);
  EXPECT_EQ(log_, c.RunAtRestore);
  // The notifies run at their own higher levels inside RestoreTPL; afterwards the level asked for
  // must be in force.
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_APPLICATION);
}

// Combine pairs each of the six cases with false and true, which makes twelve tests.
INSTANTIATE_TEST_SUITE_P(Cases, NotifyOrderTest, ::testing::Combine(::testing::ValuesIn(kOrderCases), ::testing::Bool()),
                         [](const auto &info) {
                           // The suffix keeps the two runs of a case apart, since gtest needs
                           // unique names within a suite.
                           return std::string(std::get<0>(info.param).Name) + (std::get<1>(info.param) ? "Linted" : "");
                         });

// For what UEFI allows but the pairing lint the tests run with reports.
class UefiTplTest : public TplTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.TplPairingLint = false;
    return options;
  }
};

TEST_F(UefiTplTest, StartsAtApplicationAndRaiseReturnsThePreviousLevel) {
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Bs()->RaiseTPL(TPL_CALLBACK), TPL_APPLICATION);
  EXPECT_EQ(Bs()->RaiseTPL(TPL_CALLBACK), TPL_CALLBACK);  // raising to the same level is allowed
  EXPECT_EQ(Bs()->RaiseTPL(TPL_HIGH_LEVEL), TPL_CALLBACK);
  // Goes from 31 straight to 8, the level before the last raise. The 8 to 8 raise needs no restore
  // of its own to get back to 4.
  Bs()->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_CALLBACK);
  Bs()->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(TplTest, NestedRestoreRunsOnlyWhatIsAboveEachLevel) {
  EFI_EVENT callback = Notifier("cb", TPL_CALLBACK);
  EFI_EVENT notify = Notifier("nt", TPL_NOTIFY);
  EFI_TPL outer = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_TPL inner = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  Bs()->SignalEvent(callback);
  Bs()->SignalEvent(notify);
  // Drops from 31 to 8. Only notifies above 8 may run, so "nt" runs and "cb", which is at 8
  // itself, stays queued until the drop to 4.
  Bs()->RestoreTPL(inner);
  EXPECT_EQ(log_, std::vector<std::string>{"nt@16"});
  Bs()->RestoreTPL(outer);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(log_, (std::vector<std::string>{"nt@16", "cb@8"}));
}

TEST_F(TplTest, ASignalOfAPendingEventIsNotQueuedTwiceButCountsAgainOnceRun) {
  EFI_EVENT event = Notifier("a", TPL_CALLBACK);
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  Bs()->SignalEvent(event);
  Bs()->SignalEvent(event);
  // The event counts as signalled while its notify is queued; running the notify clears that,
  // which is why a later signal queues it anew.
  EXPECT_TRUE(Fw().Events().IsSignaled(event));
  Bs()->RestoreTPL(old);
  EXPECT_EQ(log_, std::vector<std::string>{"a@8"});
  EXPECT_FALSE(Fw().Events().IsSignaled(event));
  // The TPL is back at 4 here, so the notify runs before SignalEvent returns.
  Bs()->SignalEvent(event);
  EXPECT_EQ(log_, (std::vector<std::string>{"a@8", "a@8"}));
}

TEST_F(TplTest, ANotifySignallingOthersRunsHigherAtOnceAndItsOwnLevelAfterIt) {
  EFI_EVENT higher = Notifier("higher", TPL_NOTIFY);
  EFI_EVENT same = Notifier("same", TPL_CALLBACK);
  // Runs at 8. "same" is also at 8 and has to wait although it is signalled first, while "higher"
  // at 16 interrupts and finishes inside its SignalEvent call. "same" follows once this notify
  // returns, still before the outermost SignalEvent does.
  EFI_EVENT first = Notifier("first", TPL_CALLBACK, [&](EFI_EVENT) {
    Bs()->SignalEvent(same);
    Bs()->SignalEvent(higher);
    log_.push_back("first-done");
  });
  Bs()->SignalEvent(first);
  EXPECT_EQ(log_, (std::vector<std::string>{"first@8", "higher@16", "first-done", "same@8"}));
}

TEST_F(TplTest, ANotifySignallingItselfRunsAgainAfterItReturns) {
  int runs = 0;
  EFI_EVENT event = Notifier("self", TPL_CALLBACK, [&](EFI_EVENT self) {
    // Only the first run signals again; without the counter the event would requeue itself
    // forever. The second run also shows that the event is no longer pending once its notify has
    // started, or this signal would be dropped as a duplicate.
    if (++runs == 1) Bs()->SignalEvent(self);
  });
  Bs()->SignalEvent(event);
  EXPECT_EQ(log_, (std::vector<std::string>{"self@8", "self@8"}));
}

TEST_F(TplTest, ANotifyRaisingAndRestoringInsideRunsWhatItUnblocks) {
  EFI_EVENT higher = Notifier("higher", TPL_NOTIFY);
  EFI_EVENT outer = Notifier("outer", TPL_CALLBACK, [&](EFI_EVENT) {
    EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
    Bs()->SignalEvent(higher);
    log_.push_back("locked");
    // Drops from 31 to the notify's own level 8, so "higher" at 16 runs inside this call, between
    // "locked" and "unlocked".
    Bs()->RestoreTPL(old);
    log_.push_back("unlocked");
  });
  Bs()->SignalEvent(outer);
  EXPECT_EQ(log_, (std::vector<std::string>{"outer@8", "locked", "higher@16", "unlocked"}));
}

TEST_F(UefiTplTest, RaiseDownwardsRestoreUpwardsAndBeyondHighLevelAreViolations) {
  auto &violations = CaptureViolations();
  EFI_TPL old = Bs()->RaiseTPL(TPL_NOTIFY);
  // A refused raise still returns the level held, here 16.
  EXPECT_EQ(Bs()->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_NOTIFY) << "a refused raise changes nothing";
  Bs()->RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_NOTIFY);
  Bs()->RaiseTPL(TPL_HIGH_LEVEL + 1);
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_NOTIFY);
  // A proper restore from 16 to 4, which must not add a fourth report.
  Bs()->RestoreTPL(old);
  ASSERT_EQ(violations.size(), 3u);
  EXPECT_NE(violations[0].find("RaiseTPL(8) below"), std::string::npos) << violations[0];
  EXPECT_NE(violations[1].find("RestoreTPL(31) above"), std::string::npos) << violations[1];
  EXPECT_NE(violations[2].find("above TPL_HIGH_LEVEL"), std::string::npos) << violations[2];
}

TEST_F(TplTest, ANotifyReturningAtAnotherTplIsAViolation) {
  auto &violations = CaptureViolations();
  // Entered at 8 and left at 16. The firmware reports the mismatch once and puts the TPL back
  // itself, so the test ends at 4 without a RestoreTPL.
  EFI_EVENT event = Notifier("leaky", TPL_CALLBACK, [&](EFI_EVENT) { Bs()->RaiseTPL(TPL_NOTIFY); });
  Bs()->SignalEvent(event);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("returned at TPL 16, entered at TPL 8"), std::string::npos) << violations[0];
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(TplTest, CreatingOrClosingEventsAboveNotifyIsAViolation) {
  auto &violations = CaptureViolations();
  EFI_EVENT event = nullptr;
  EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  // Type 0 has no notify function and needs no notify TPL, so the level of the call is the only
  // thing to report: once here and once for CloseEvent.
  Bs()->CreateEvent(0, 0, nullptr, nullptr, &event);
  Bs()->CloseEvent(event);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(violations.size(), 2u);
}

// The pairing lint: each RestoreTPL undoes the most recent RaiseTPL still
// unmatched in the same notify function (or outside every notify).
class TplLintTest : public TplTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    // Set explicitly, so these tests do not depend on the default.
    options.TplPairingLint = true;
    return options;
  }
};

TEST_F(TplLintTest, NestedPairsAndTheFirmwaresOwnTransitionsPass) {
  auto &violations = CaptureViolations();
  // Queued at 16, this notify runs inside RestoreTPL(inner). Its own pair is matched separately
  // and must not use up the raises still open outside it.
  EFI_EVENT higher = Notifier("higher", TPL_NOTIFY, [&](EFI_EVENT) {
    EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
    Bs()->RestoreTPL(old);
  });
  // The three raises go 4 to 8, 8 to 8 and 8 to 16, so the restores below, in reverse order, are
  // to 8, 8 and 4.
  EFI_TPL outer = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_TPL same = Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_TPL inner = Bs()->RaiseTPL(TPL_NOTIFY);
  Bs()->SignalEvent(higher);
  int value = 0;
  EFI_HANDLE handle = nullptr;  // the database raises and restores on its own
  ASSERT_EQ(Bs()->InstallProtocolInterface(&handle, &kProbeGuid, EFI_NATIVE_INTERFACE, &value), EFI_SUCCESS);
  Bs()->RestoreTPL(inner);
  Bs()->RestoreTPL(same);
  Bs()->RestoreTPL(outer);
  EXPECT_EQ(log_, std::vector<std::string>{"higher@16"});
  EXPECT_EQ(Bs()->UninstallProtocolInterface(handle, &kProbeGuid, &value), EFI_SUCCESS);
  EXPECT_EQ(violations, std::vector<std::string>{});
}

TEST_F(TplLintTest, ANotifyThatRestoresToApplicationAndRaisesAgainIsReported) {
  auto &violations = CaptureViolations();
  EFI_EVENT event = Notifier("drops", TPL_CALLBACK, [&](EFI_EVENT) {
    // The raise from 4 to 8 was made by the firmware when it entered the notify, so the notify has
    // none of its own to undo.
    Bs()->RestoreTPL(TPL_APPLICATION);
    // Back to the entry level, so that the notify returns at 8 and no second violation for a
    // changed TPL is added.
    Bs()->RaiseTPL(TPL_CALLBACK);
  });
  Bs()->SignalEvent(event);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0], "RestoreTPL(4) at TPL 8 undoes no RaiseTPL of this notify function");
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(TplLintTest, ARestoreThatSkipsTheInnerRaiseIsReportedOnce) {
  auto &violations = CaptureViolations();
  EFI_TPL outer = Bs()->RaiseTPL(TPL_CALLBACK);
  Bs()->RaiseTPL(TPL_NOTIFY);
  // The most recent raise came from 8, but this restores to 4. The report also clears both open
  // raises, so the correct pair that follows passes without another one.
  Bs()->RestoreTPL(outer);  // legal UEFI, but the inner raise is never undone
  EFI_TPL again = Bs()->RaiseTPL(TPL_CALLBACK);
  Bs()->RestoreTPL(again);
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_EQ(violations[0],
            "RestoreTPL(4) at TPL 16 does not undo the most recent unmatched RaiseTPL, which raised from TPL 8");
  Bs()->RestoreTPL(TPL_APPLICATION);  // a restore with nothing raised
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_EQ(violations[1], "RestoreTPL(4) at TPL 4 undoes no RaiseTPL of this program");
}

// A raise to the level held changes nothing, so its restore may be left
// out (TplGuard does); paired, it still matches.
TEST_F(TplLintTest, ARaiseToTheLevelHeldNeedsNoRestore) {
  auto &violations = CaptureViolations();
  EFI_TPL outer = Bs()->RaiseTPL(TPL_CALLBACK);
  // Never restored. It must not hide the outer raise from RestoreTPL(outer), which goes to 4 while
  // this one came from 8.
  Bs()->RaiseTPL(TPL_CALLBACK);
  EFI_TPL paired = Bs()->RaiseTPL(TPL_CALLBACK);
  Bs()->RestoreTPL(paired);
  Bs()->RestoreTPL(outer);
  EXPECT_EQ(violations, std::vector<std::string>{});
  Bs()->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(violations.size(), 1u) << "the skipped raise must not count as one to undo";
}

TEST_F(UefiTplTest, WithoutTheLintUnpairedRestoresPass) {
  auto &violations = CaptureViolations();
  // The same notify that the lint reports. It returns at the level it was entered at, so with the
  // lint off nothing is left to report.
  EFI_EVENT event = Notifier("drops", TPL_CALLBACK, [&](EFI_EVENT) {
    Bs()->RestoreTPL(TPL_APPLICATION);
    Bs()->RaiseTPL(TPL_CALLBACK);
  });
  Bs()->SignalEvent(event);
  EXPECT_EQ(violations, std::vector<std::string>{});
}

// Group members queue in creation order or, as some cores do, in reverse;
// a higher notify TPL runs first either way.
TEST(GroupOrderTest, MembersQueueInCreationOrderOrInReverseWithinOneTpl) {
  constexpr EFI_GUID kGroup = {0x51c0a1e7, 0x7e57, 0x4c0d, {0x9a, 0x1b, 0, 0, 0, 0, 0, 2}};
  struct Case {
    bool Reverse;
    std::vector<std::string> Expected;
  };
  // The events are created in the order a, b, c, d, with c at 16 and the others at 8. Creation
  // order gives c, a, b, d and reverse order gives c, d, b, a.
  for (const Case &c : {Case{false, {"c@16", "a@8", "b@8", "d@8"}}, Case{true, {"c@16", "d@8", "b@8", "a@8"}}}) {
    SCOPED_TRACE(c.Reverse ? "reverse" : "creation order");
    sim::FirmwareOptions options;
    options.ReverseGroupOrder = c.Reverse;
    // The order is fixed when the firmware is built, so each pass makes its own.
    sim::Firmware fw(options);
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<EFI_EVENT> events;
    // Only the first element names std::pair; it fixes the type the other braces are converted to.
    for (auto [name, tpl] : {std::pair{"a", TPL_CALLBACK}, {"b", TPL_CALLBACK}, {"c", TPL_NOTIFY}, {"d", TPL_CALLBACK}}) {
      probes.push_back(std::make_unique<Probe>(Probe{name, &log, {}}));
      EFI_EVENT event = nullptr;
      ASSERT_EQ(fw.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, RecordNotify, probes.back().get(), &kGroup,
                                                 &event),
                EFI_SUCCESS);
      events.push_back(event);
    }
    // Signalling b signals the whole group. Although a is queued before c in creation order, c
    // runs first, so the members are all queued before any of them runs.
    fw.BootServices()->SignalEvent(events[1]);
    EXPECT_EQ(log, c.Expected);
    // log and probes are destroyed before fw, so the events pointing at them are closed first.
    for (EFI_EVENT event : events) fw.BootServices()->CloseEvent(event);
  }
}

}  // namespace
