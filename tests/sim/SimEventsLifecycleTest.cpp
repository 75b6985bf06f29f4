// Event creation, closing, groups and CheckEvent in the simulated firmware.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"
#include "sim/SimEvents.h"
#include "uefi/protocol/Events.h"

namespace {

// Exercises events in the simulated firmware by creating, signalling, checking and closing them
// through the boot services table, then reading the simulator's own event state to confirm the
// result. Notify functions report back through their context pointer, which leads to a counter,
// log or struct local to the test, so the event must not run again once that object is gone.
// Raising the TPL around a signal separates queuing a notify from running it, because a notify
// runs only when its level is above the current one. Tests built on EventLifecycleTest must close
// what they open, since its teardown hook expects an empty report of open events.
VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

// The notify records nothing but the event it ran for.
VOID EFIAPI LogEventNotify(EFI_EVENT event, VOID *context) {
  static_cast<std::vector<EFI_EVENT> *>(context)->push_back(event);
}

// The close status goes out through the context, so a test can tell a successful close from a
// notify that never ran. The firmware is looked up with Current() because a notify receives
// nothing but its event and its context.
VOID EFIAPI CloseSelfNotify(EFI_EVENT event, VOID *context) {
  *static_cast<EFI_STATUS *>(context) = sim::Firmware::Current().BootServices()->CloseEvent(event);
}

// The two GUIDs differ only in their first field, 0x1b2e3a4c against 0x2b2e3a4c, so a group
// comparison that skipped that field would mix them up. The report test spells out the text form
// of kGroup, so the two must change together.
constexpr EFI_GUID kGroup = {0x1b2e3a4c, 0x5d6e, 0x4f70, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};
constexpr EFI_GUID kOtherGroup = {0x2b2e3a4c, 0x5d6e, 0x4f70, {0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};

class EventLifecycleTest : public SimFixture {
 protected:
  // A refused create is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The test then carries on with whatever the handle holds, which is null unless
  // the call wrote to it.
  EFI_EVENT Create(UINT32 type, EFI_TPL tpl = 0, EFI_EVENT_NOTIFY notify = nullptr, void *context = nullptr,
                   const EFI_GUID *group = nullptr) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs()->CreateEventEx(type, tpl, notify, context, group, &event), EFI_SUCCESS);
    return event;
  }
  // Comparing the report text rather than a count makes a failure print which events were left
  // open.
  void BeforeTeardown() override { EXPECT_EQ(Fw().Events().OpenEventReport(), "") << "events left open"; }
};

struct CreateCase {
  const char *Name;
  UINT32 Type;
  EFI_TPL Tpl;
  // When false, the test passes a null notify; the context pointer is passed either way.
  bool WithNotify;
  EFI_STATUS Expected;
};

// The notify TPL must lie strictly between TPL_APPLICATION (4) and TPL_HIGH_LEVEL (31), and it
// need not be a named level: TPL_NOTIFY + 3 is 19 and passes, while 4, 31 and 32 are refused.
// Without a notify type the level is not looked at, so 99 passes. The exit-boot-services type is a
// complete value and not a flag, so adding EVT_TIMER to it is refused.
const CreateCase kCreateCases[] = {
    {"Plain", 0, 0, false, EFI_SUCCESS},
    {"Timer", EVT_TIMER, 0, false, EFI_SUCCESS},
    {"TimerSignal", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
    {"TimerWait", EVT_TIMER | EVT_NOTIFY_WAIT, TPL_NOTIFY, true, EFI_SUCCESS},
    {"RuntimeSignal", EVT_RUNTIME | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
    {"ExitBootServices", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, EFI_SUCCESS},
    {"VirtualAddressChange", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, true, EFI_SUCCESS},
    {"NotifyTplBetweenNamedLevels", EVT_NOTIFY_SIGNAL, TPL_NOTIFY + 3, true, EFI_SUCCESS},
    {"NotifyArgumentsIgnoredWithoutNotifyType", 0, 99, true, EFI_SUCCESS},
    {"WaitAndSignalTogether", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
    {"UndefinedTypeBit", 0x00000400, 0, false, EFI_INVALID_PARAMETER},
    {"ExitBootServicesWithTimer", EVT_TIMER | EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true,
     EFI_INVALID_PARAMETER},
    {"SignalWithoutNotify", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
    {"WaitWithoutNotify", EVT_NOTIFY_WAIT, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
    {"NotifyAtApplication", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
    {"NotifyAtHighLevel", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
    {"NotifyAboveHighLevel", EVT_NOTIFY_WAIT, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
};

class CreateEventTest : public EventLifecycleTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateEventTest, ValidatesTypeNotifyAndTpl) {
  const CreateCase &c = GetParam();
  int count = 0;
  EFI_EVENT event = nullptr;
  EXPECT_EQ(Bs()->CreateEvent(c.Type, c.Tpl, c.WithNotify ? CountNotify : nullptr, &count, &event), c.Expected);
  if (c.Expected == EFI_SUCCESS) {
    EXPECT_TRUE(Fw().Events().IsEvent(event));
    EXPECT_EQ(Bs()->CloseEvent(event), EFI_SUCCESS);
  } else {
    // A refused create must leave no half-made event behind. The check relies on the count being
    // zero before the call.
    EXPECT_EQ(Fw().Events().OpenEventCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateEventTest, ::testing::ValuesIn(kCreateCases),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(EventLifecycleTest, CreateWithoutAnOutPointerOrWithATypeGroupAndAGuidIsRefused) {
  int count = 0;
  EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count, nullptr), EFI_INVALID_PARAMETER);
  EFI_EVENT event = nullptr;
  // The type alone already places the event in the exit-boot-services group, so naming a group as
  // well is refused, even though each of the two is accepted on its own.
  EXPECT_EQ(Bs()->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, CountNotify, &count, &kGroup, &event),
            EFI_INVALID_PARAMETER);
  // Covers the first call too, where an event made before the null out pointer was noticed could
  // never be closed by the caller.
  EXPECT_EQ(Fw().Events().OpenEventCount(), 0u);
}

TEST_F(EventLifecycleTest, ClosedAndForeignEventsAreInvalidEverywhere) {
  EFI_EVENT closed = Create(EVT_TIMER);
  ASSERT_EQ(Bs()->CloseEvent(closed), EFI_SUCCESS);
  // A later event must not take over the closed one's handle.
  EFI_EVENT live = Create(EVT_TIMER);
  EXPECT_NE(live, closed);
  // Its address is a valid host pointer that was never an event, so the firmware has to recognise
  // handles by its own records and not by whether the pointer can be read.
  int hostObject = 0;
  UINTN index = 99;
  for (EFI_EVENT bad : {closed, EFI_EVENT(nullptr), EFI_EVENT(&hostObject)}) {
    EXPECT_EQ(Bs()->SignalEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bs()->CheckEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bs()->SetTimer(bad, TimerRelative, 10), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bs()->CloseEvent(bad), EFI_INVALID_PARAMETER);
    // The live event is neither armed nor signalled, so it cannot end the wait at entry 0 before
    // the bad entry is examined. The index then has to name the entry that was refused, which is
    // 1.
    EFI_EVENT waitList[] = {live, bad};
    EXPECT_EQ(Bs()->WaitForEvent(2, waitList, &index), EFI_INVALID_PARAMETER);
    EXPECT_EQ(index, 1u);
    EXPECT_FALSE(Fw().Events().IsEvent(bad));
  }
  EXPECT_EQ(Bs()->CloseEvent(live), EFI_SUCCESS);
}

TEST_F(EventLifecycleTest, CloseDropsAPendingSignal) {
  int count = 0;
  EFI_EVENT event = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count);
  // Raising to the notify's own level keeps the signal queued. Without this the notify would run
  // inside SignalEvent and the count would already be 1 before the close.
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  Bs()->SignalEvent(event);
  EXPECT_EQ(Bs()->CloseEvent(event), EFI_SUCCESS);
  // Dropping the TPL is when a queued notify would run, so the count means something only after
  // this call.
  Bs()->RestoreTPL(old);
  EXPECT_EQ(count, 0);
}

TEST_F(EventLifecycleTest, ANotifyMayCloseItsOwnEventAndOthersStillRun) {
  // Starts as a status the close should not give, so a notify that never ran cannot pass for a
  // successful close.
  EFI_STATUS closeStatus = EFI_NOT_READY;
  int count = 0;
  EFI_EVENT self = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelfNotify, &closeStatus);
  EFI_EVENT after = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count);
  // Both notifies are queued before the TPL drops, so one restore dispatches the two of them and
  // the close happens in the middle of that dispatch.
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  Bs()->SignalEvent(self);
  Bs()->SignalEvent(after);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(closeStatus, EFI_SUCCESS);
  EXPECT_FALSE(Fw().Events().IsEvent(self));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Bs()->SignalEvent(self), EFI_INVALID_PARAMETER);
  Bs()->CloseEvent(after);
}

// Run at once inside SignalEvent, a notify may close its own event and
// create others, one taking the closed event's slot and more growing the
// table; what it queued still runs before SignalEvent returns, in both
// event flavours.
TEST(DirectNotifyTest, ANotifyRunAtOnceMayCloseItsEventAndOthersTakeItsPlace) {
  for (bool uboot : {false, true}) {
    SCOPED_TRACE(uboot ? "U-Boot events" : "UEFI events");
    // The flavour changes within the loop, so each pass builds its own firmware instead of using
    // the fixture. The handler installed below turns any reported violation into a test failure.
    sim::FirmwareOptions options;
    options.UbootEvents = uboot;
    sim::Firmware fw(options);
    fw.SetViolationHandler([](const std::string &message) { ADD_FAILURE() << message; });
    EFI_BOOT_SERVICES *bs = fw.BootServices();
    struct Work {
      EFI_STATUS Closed = EFI_NOT_READY;
      std::vector<EFI_EVENT> Created;
      int Ran = 0;
    } work;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(bs->CreateEvent(
                  EVT_NOTIFY_SIGNAL, TPL_NOTIFY,
                  [](EFI_EVENT self, VOID *context) {
                    auto *w = static_cast<Work *>(context);
                    EFI_BOOT_SERVICES *bs = sim::Firmware::Current().BootServices();
                    // The close comes before the creates so that the slot is free for reuse while
                    // the firmware is still dispatching this very event. Anything the dispatcher
                    // still holds about the old slot or the old table must survive the 64 creates
                    // that follow.
                    w->Closed = bs->CloseEvent(self);
                    for (int i = 0; i < 64; ++i) {
                      EFI_EVENT created = nullptr;
                      bs->CreateEvent(
                          EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                          [](EFI_EVENT, VOID *context) { ++static_cast<Work *>(context)->Ran; }, w, &created);
                      w->Created.push_back(created);
                    }
                    // Signals the first event made after the close and the last one made after the
                    // table has taken 64 additions. Both are at TPL_CALLBACK, below the running
                    // notify's TPL_NOTIFY, so they are queued and Ran stays 0 until this notify
                    // returns.
                    bs->SignalEvent(w->Created.front());
                    bs->SignalEvent(w->Created.back());
                    EXPECT_EQ(w->Ran, 0) << "below the notify's TPL: queued";
                  },
                  &work, &event),
              EFI_SUCCESS);
    // Called at TPL_APPLICATION, so the TPL_NOTIFY notify runs inside this call, and the two
    // events it queued run before the call returns. That is why Ran can be checked for 2 with no
    // TPL change in between.
    ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
    EXPECT_EQ(work.Closed, EFI_SUCCESS);
    EXPECT_EQ(work.Ran, 2);
    EXPECT_FALSE(fw.Events().IsEvent(event));
    EXPECT_EQ(bs->SignalEvent(event), EFI_INVALID_PARAMETER);
    // The nested dispatch must bring the TPL back to where the caller had it. Left higher, it
    // would hold back later notifies.
    EXPECT_EQ(fw.Events().CurrentTpl(), TPL_APPLICATION);
    for (EFI_EVENT created : work.Created) {
      // The two signalled events were cleared by running, and the other 62 were never signalled,
      // so none may show a signal here.
      EXPECT_FALSE(fw.Events().IsSignaled(created));
      bs->CloseEvent(created);
    }
    EXPECT_EQ(fw.Events().OpenEventCount(), 0u);
  }
}

TEST_F(EventLifecycleTest, ANotifyClosingAnotherPendingEventKeepsItFromRunning) {
  int count = 0;
  EFI_EVENT victim = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count);
  struct Closer {
    EFI_EVENT Victim;
    EFI_STATUS Status;
  } closer{victim, EFI_NOT_READY};
  EFI_EVENT killer = Create(
      EVT_NOTIFY_SIGNAL, TPL_NOTIFY,
      [](EFI_EVENT, VOID *context) {
        auto *c = static_cast<Closer *>(context);
        c->Status = sim::Firmware::Current().BootServices()->CloseEvent(c->Victim);
      },
      &closer);
  // TPL_NOTIFY holds back both events. On the restore the killer runs first because of its higher
  // level, although it was signalled second, so the victim is still pending when it is closed.
  EFI_TPL old = Bs()->RaiseTPL(TPL_NOTIFY);
  Bs()->SignalEvent(victim);
  Bs()->SignalEvent(killer);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(closer.Status, EFI_SUCCESS);
  EXPECT_EQ(count, 0);
  Bs()->CloseEvent(killer);
}

TEST_F(EventLifecycleTest, SignallingOneGroupMemberSignalsAllHighestTplFirst) {
  std::vector<EFI_EVENT> ran;
  EFI_EVENT callback = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogEventNotify, &ran, &kGroup);
  EFI_EVENT notify = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogEventNotify, &ran, &kGroup);
  EFI_EVENT plain = Create(0, 0, nullptr, nullptr, &kGroup);
  // Shares the TPL and the log with the notify member, so a signal leaking into another group
  // would show up as an extra entry.
  EFI_EVENT outsider = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogEventNotify, &ran, &kOtherGroup);
  // The signalled member was created first yet runs second, because the whole group is queued
  // before its members run by level. Both run before the call returns, as the caller is at
  // TPL_APPLICATION.
  EXPECT_EQ(Bs()->SignalEvent(callback), EFI_SUCCESS);
  EXPECT_EQ(ran, (std::vector<EFI_EVENT>{notify, callback}));
  EXPECT_EQ(Bs()->CheckEvent(plain), EFI_SUCCESS) << "a member without a notify is left signalled";

  // A closed member has left the group.
  ASSERT_EQ(Bs()->CloseEvent(notify), EFI_SUCCESS);
  ran.clear();
  // Signals the group by GUID with no member event in hand. Only the callback member can still
  // log: the notify member is closed and the plain one has no notify.
  Fw().Events().SignalGroup(kGroup);
  EXPECT_EQ(ran, std::vector<EFI_EVENT>{callback});
  for (EFI_EVENT e : {callback, plain, outsider}) Bs()->CloseEvent(e);
}

// Creation order (or its reverse, on the flavour that queues groups in
// reverse) is kept whatever slots the members took.
TEST_F(EventLifecycleTest, GroupMembersRunInCreationOrderWhateverRoomTheyTookAfterCloses) {
  std::vector<EFI_EVENT> ran;
  EFI_EVENT gone[3];
  // These three take their places before `first` exists. Closing them later leaves room ahead of
  // it, so walking the table by slot could visit the later members before `first`.
  for (EFI_EVENT &e : gone) e = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogEventNotify, &ran);
  EFI_EVENT first = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogEventNotify, &ran, &kGroup);
  for (EFI_EVENT e : gone) ASSERT_EQ(Bs()->CloseEvent(e), EFI_SUCCESS);
  // Created after `first`, in the room the closed events left.
  EFI_EVENT second = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogEventNotify, &ran, &kGroup);
  EFI_EVENT third = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogEventNotify, &ran, &kGroup);
  // Room may be reused but handles may not: a stale handle must not match a new member or count as
  // an event again.
  for (EFI_EVENT e : gone) EXPECT_TRUE(e != second && e != third && !Fw().Events().IsEvent(e));
  Fw().Events().SignalGroup(kGroup);
  // The three members share one TPL, so only the order of queuing decides the result. The reversed
  // flavour gives third, second, first.
  if (Fw().Options().ReverseGroupOrder)
    EXPECT_EQ(ran, (std::vector<EFI_EVENT>{third, second, first}));
  else
    EXPECT_EQ(ran, (std::vector<EFI_EVENT>{first, second, third}));
  for (EFI_EVENT e : {first, second, third}) Bs()->CloseEvent(e);
}

TEST_F(EventLifecycleTest, ExitBootServicesTypeAndGuidJoinTheSameGroup) {
  std::vector<EFI_EVENT> ran;
  EFI_EVENT byType = Create(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, LogEventNotify, &ran);
  // Joins by GUID what the event above joins by type alone. The higher TPL puts it first in the
  // log although it was created second.
  EFI_EVENT byGuid = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogEventNotify, &ran, &gEfiEventExitBootServicesGuid);
  EFI_EVENT readyToBoot = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogEventNotify, &ran, &gEfiEventReadyToBootGuid);
  Fw().Events().SignalGroup(gEfiEventExitBootServicesGuid);
  // The ready-to-boot event also sits at TPL_NOTIFY, so its absence comes from its group and not
  // from its level.
  EXPECT_EQ(ran, (std::vector<EFI_EVENT>{byGuid, byType}));
  for (EFI_EVENT e : {byType, byGuid, readyToBoot}) Bs()->CloseEvent(e);
}

TEST_F(EventLifecycleTest, CheckEventReportsAndResetsASignal) {
  EFI_EVENT event = Create(0);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_NOT_READY);
  Bs()->SignalEvent(event);
  Bs()->SignalEvent(event);
  // A successful check consumes the signal, so the same question asked again gets EFI_NOT_READY.
  // The signal is a flag and not a counter.
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_SUCCESS);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_NOT_READY) << "two signals before a check count once";
  Bs()->CloseEvent(event);
}

TEST_F(EventLifecycleTest, CheckEventRefusesNotifySignalEvents) {
  int count = 0;
  EFI_EVENT event = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count);
  // The event was never signalled, so an allowed type would answer EFI_NOT_READY here. The refusal
  // therefore comes from the type.
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_INVALID_PARAMETER);
  Bs()->CloseEvent(event);
}

// A wait event's notify runs on every check that finds it unsignalled, and
// may signal it on the spot (how a console's WaitForKey works).
struct Poller {
  int Calls = 0;
  // The call, counted from 1, on which the notify signals its event. With 0 it never signals,
  // since Calls is already 1 at the first comparison.
  int SignalOnCall = 0;
};

VOID EFIAPI PollerNotify(EFI_EVENT event, VOID *context) {
  auto *poller = static_cast<Poller *>(context);
  if (++poller->Calls == poller->SignalOnCall) sim::Firmware::Current().BootServices()->SignalEvent(event);
}

TEST_F(EventLifecycleTest, CheckEventRunsAWaitEventsNotifyUntilItSignals) {
  // With {0, 3} the first two checks each run the notify and still find no signal. The third
  // check's notify signals the event, and that same check must look again afterwards to return
  // success.
  Poller poller{0, 3};
  EFI_EVENT event = Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, PollerNotify, &poller);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_NOT_READY);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_NOT_READY);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_SUCCESS);
  EXPECT_EQ(poller.Calls, 3);
  Bs()->SignalEvent(event);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_SUCCESS);
  EXPECT_EQ(poller.Calls, 3) << "a signalled wait event is reported without its notify";
  Bs()->CloseEvent(event);
}

TEST_F(EventLifecycleTest, AWaitNotifyAtOrBelowTheCurrentTplWaitsForTheTplToDrop) {
  Poller poller{0, 1};
  EFI_EVENT event = Create(EVT_NOTIFY_WAIT, TPL_CALLBACK, PollerNotify, &poller);
  // At the notify's own level the check can only queue it, so it reports EFI_NOT_READY with no
  // call made. The restore then runs the notify, which signals on its first call, and the next
  // check collects that signal.
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_NOT_READY);
  EXPECT_EQ(poller.Calls, 0);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(poller.Calls, 1);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_SUCCESS);
  Bs()->CloseEvent(event);
}

TEST_F(EventLifecycleTest, OpenEventReportNamesWhatIsStillOpen) {
  int count = 0;
  EFI_EVENT timer = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count);
  Bs()->SetTimer(timer, TimerPeriodic, 10'000'000);
  EFI_EVENT member = Create(0, 0, nullptr, nullptr, &kGroup);
  EXPECT_EQ(Fw().Events().OpenEventCount(), 2u);
  std::string report = Fw().Events().OpenEventReport();
  // On a 64-bit host the text takes at most 7 characters for the word and space plus 18 for the
  // pointer, so 32 bytes are enough with the terminator.
  char notify[32];
  std::snprintf(notify, sizeof notify, "notify %p", reinterpret_cast<void *>(CountNotify));
  EXPECT_NE(report.find(notify), std::string::npos) << report;
  // The period is 10,000,000 units of 100 ns, or one second, and the clock still stands at 0, so
  // the due time equals the period.
  EXPECT_NE(report.find("timer periodic 10000000 due at 10000000"), std::string::npos) << report;
  EXPECT_NE(report.find("group 1b2e3a4c-5d6e-4f70-8192-a3b4c5d6e7f8"), std::string::npos) << report;
  // Two open events give two newlines, so each event must take one line and end it.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2);
  Bs()->CloseEvent(timer);
  Bs()->CloseEvent(member);
  EXPECT_EQ(Fw().Events().OpenEventCount(), 0u);
}

TEST_F(EventLifecycleTest, ClosingAnEventDropsItsProtocolNotifyRegistration) {
  static constexpr EFI_GUID kMarker = {0x3c4d5e6f, 0x7081, 0x4293, {0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9, 0x0a, 0x1b}};
  int count = 0;
  EFI_EVENT event = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count);
  void *registration = nullptr;
  ASSERT_EQ(Bs()->RegisterProtocolNotify(&kMarker, event, &registration), EFI_SUCCESS);
  static int interface = 0;
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&first, &kMarker, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  // The install signals the registered event, and its notify runs at once because the caller is
  // below TPL_CALLBACK. This shows the registration worked, without which the unchanged count
  // later would prove nothing.
  EXPECT_EQ(count, 1);
  ASSERT_EQ(Bs()->CloseEvent(event), EFI_SUCCESS);
  // A null handle asks for a new one, so the same protocol can be installed a second time and
  // would signal a registration that was still in place.
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&second, &kMarker, EFI_NATIVE_INTERFACE, &interface), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  Bs()->UninstallProtocolInterface(first, &kMarker, &interface);
  Bs()->UninstallProtocolInterface(second, &kMarker, &interface);
}

TEST_F(EventLifecycleTest, MonotonicCountOnlyGoesUp) {
  UINT64 first = 0, second = 0;
  ASSERT_EQ(Bs()->GetNextMonotonicCount(&first), EFI_SUCCESS);
  ASSERT_EQ(Bs()->GetNextMonotonicCount(&second), EFI_SUCCESS);
  // Only growth is required and not a step of one, so the firmware is free to skip values.
  EXPECT_GT(second, first);
  EXPECT_EQ(Bs()->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

// What a notify-signal event's notify sees of its own event: whether it is
// still signalled, and what a signal given meanwhile does. UEFI clears the
// signal as the notify starts, so a new signal runs it again; U-Boot clears
// it once the notify returns, so a signal given meanwhile is lost.
struct ResignalCase {
  const char *Name;
  bool UbootEvents;
  bool SignalledInside;
  // Total runs after one signal from the test and one from inside the notify: 2 where the inner
  // signal counts, 1 where it is lost.
  int Runs;
};

const ResignalCase kResignalCases[] = {
    {"Uefi", false, false, 2},
    {"Uboot", true, true, 1},
};

struct ResignalProbe {
  int Runs = 0;
  bool SignalledInside = false;
};

VOID EFIAPI ResignalOnceNotify(EFI_EVENT event, VOID *context) {
  auto *probe = static_cast<ResignalProbe *>(context);
  // Only the first run signals again. Without this guard the UEFI flavour would run the notify
  // without end, as each run would queue the next. It also keeps SignalledInside as the first run
  // saw it.
  if (++probe->Runs > 1) return;
  probe->SignalledInside = sim::Firmware::Current().Events().IsSignaled(event);
  sim::Firmware::Current().BootServices()->SignalEvent(event);
}

class ResignalTest : public SimFixture, public ::testing::WithParamInterface<ResignalCase> {
 protected:
  // The flavour is picked when the firmware is set up, so it arrives as a test parameter and not
  // as a setting changed inside the test.
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.UbootEvents = GetParam().UbootEvents;
    return options;
  }
};

TEST_P(ResignalTest, ASignalGivenWhileTheNotifyRunsFollowsTheFirmwaresRule) {
  // Once signalled above the current TPL (run inside SignalEvent), once
  // queued and run when the TPL drops.
  for (bool deferred : {false, true}) {
    ResignalProbe probe;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ResignalOnceNotify, &probe, &event), EFI_SUCCESS);
    // Raising to TPL_APPLICATION changes nothing for a caller already there, so the same raise and
    // restore pair serves both passes. Raising to TPL_NOTIFY equals the event's level and holds
    // the notify back.
    const EFI_TPL old = Bs()->RaiseTPL(deferred ? TPL_NOTIFY : TPL_APPLICATION);
    ASSERT_EQ(Bs()->SignalEvent(event), EFI_SUCCESS);
    EXPECT_EQ(probe.Runs, deferred ? 0 : GetParam().Runs) << "deferred " << deferred;
    Bs()->RestoreTPL(old);
    EXPECT_EQ(probe.Runs, GetParam().Runs) << "deferred " << deferred;
    EXPECT_EQ(probe.SignalledInside, GetParam().SignalledInside) << "deferred " << deferred;
    // Both rules end with the signal cleared: UEFI as the last run starts, U-Boot after its single
    // run returns.
    EXPECT_FALSE(Fw().Events().IsSignaled(event)) << "deferred " << deferred;
    EXPECT_EQ(Bs()->CloseEvent(event), EFI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, ResignalTest, ::testing::ValuesIn(kResignalCases),
                         [](const ::testing::TestParamInfo<ResignalCase> &info) { return info.param.Name; });

}  // namespace
