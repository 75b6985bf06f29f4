// DHCP under timers that interrupt: a Start with an event, the exchange with
// the scripted server and a Release, then a synchronous Start and Stop, each
// with every boot-service entry in turn a preemption point (the clock
// jumping to the next deadline, then a second on). The child binds once per
// Start, its event is signalled once, and the pool and the events come back.
#include "Dhcp4Fixture.h"
#include "PreemptionSweep.h"
#include "sim/SimEvents.h"
#include "sim/SimMemory.h"

namespace dhcp4test {
namespace {

VOID EFIAPI Count(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

class Dhcp4PreemptionTest : public Dhcp4Test {
 protected:
  bool ServiceFromPool() override { return true; }

  template <typename Scenario>
  void Sweep(Scenario &&run) {
    run();
    const size_t blocks = Fw().Memory().PoolBlocksOutstanding();
    const size_t events = Fw().Events().OpenEventCount();
    for (UINT64 atLeast : {UINT64(0), UINT64(kSecond)}) {
      simtest::SweepResult result = simtest::SweepPreemption(
          Fw(),
          [&] {
            run();
            EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), blocks);
            EXPECT_EQ(Fw().Events().OpenEventCount(), events) << Fw().Events().OpenEventReport();
          },
          atLeast);
      EXPECT_TRUE(result.Finished);
      EXPECT_GT(result.Points, 10u);
      RecordProperty(atLeast == 0 ? "PreemptionPoints" : "PreemptionPointsOfASecond", (int)result.Points);
    }
  }
};

TEST_F(Dhcp4PreemptionTest, StartBindReleaseThenASynchronousStartAndStop) {
  ServeNormally();
  EFI_HANDLE handle = nullptr;
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild(&handle);
  Sweep([&] {
    ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
    int signals = 0;
    EFI_EVENT done = nullptr;
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &signals, &done), EFI_SUCCESS);
    ASSERT_EQ(dhcp4->Start(dhcp4, done), EFI_SUCCESS);
    for (int second = 0; second < 30 && signals == 0; ++second) Fw().Events().AdvanceSeconds(1);
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
    EXPECT_EQ(Host(Mode(dhcp4).ClientAddress), kOfferedIp);
    EXPECT_EQ(dhcp4->Release(dhcp4), EFI_SUCCESS);
    EXPECT_EQ(Mode(dhcp4).State, Dhcp4Init);
    Fw().Events().AdvanceSeconds(1);
    EXPECT_EQ(signals, 1);
    Bs()->CloseEvent(done);

    EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
    EXPECT_EQ(dhcp4->Stop(dhcp4), EFI_SUCCESS);
    EXPECT_EQ(Mode(dhcp4).State, Dhcp4Stopped);
    Wire().ClearSent();
  });
}

}  // namespace
}  // namespace dhcp4test
