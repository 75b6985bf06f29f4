// Allocation failures: each allocation of a Start that binds fails in turn.
// The exchange survives (a reply whose copy cannot be made counts as lost
// and is asked for again) or Start fails cleanly; nothing leaks and the
// child stays configured for the next Start.
#include "Dhcp4Fixture.h"
#include "sim/SimMemory.h"

namespace dhcp4test {
namespace {

class Dhcp4SweepTest : public Dhcp4Test {
 protected:
  bool ServiceFromPool() override { return true; }
};

TEST_F(Dhcp4SweepTest, EveryAllocationOfStartFailingInTurn) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  const size_t blocks = Fw().Memory().PoolBlocksOutstanding();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  unsigned n = 1;
  for (; n < 50; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const uint64_t before = Fw().Memory().AllocationCount();
    Fw().Memory().FailNthAllocation(n);
    const EFI_STATUS status = dhcp4->Start(dhcp4, nullptr);
    Fw().Memory().ClearFaultInjection();
    const bool reached = Fw().Memory().AllocationCount() - before >= n;
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
      ASSERT_EQ(dhcp4->Release(dhcp4), EFI_SUCCESS);
    } else {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(Mode(dhcp4).State, Dhcp4Init);
    }
    // Still configured as it was.
    EXPECT_EQ(Mode(dhcp4).ConfigData.OptionCount, 1u);
    EXPECT_EQ(Mode(dhcp4).ConfigData.OptionList[0]->OpCode, 55);
    if (!reached) break;
  }
  EXPECT_GT(n, 2u) << "Start allocates";
  EXPECT_LT(n, 50u);
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(dhcp4->Stop(dhcp4), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), blocks);
}

}  // namespace
}  // namespace dhcp4test
