// The firmware's installed DPC service: found through the protocol database
// on a handle of its own, and its entries kept out of the pool accounting.
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "sim/SimDpc.h"
#include "sim/SimProtocolDb.h"

namespace {

class DpcServiceTest : public SimFixture {};

VOID EFIAPI CountProcedure(VOID *context) { ++*static_cast<int *>(context); }

TEST_F(DpcServiceTest, LocateProtocolFindsTheServiceOnItsOwnHandle) {
  EFI_DPC_PROTOCOL *dpc = nullptr;
  ASSERT_EQ(Bs()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<void **>(&dpc)), EFI_SUCCESS);
  EXPECT_EQ(dpc, sim::SimDpcProtocol());
  EFI_HANDLE handle = sim::SimDpcHandle();
  ASSERT_NE(handle, nullptr);
  std::vector<EFI_GUID> protocols = Fw().Protocols().ProtocolsOn(handle);
  ASSERT_EQ(protocols.size(), 1u);
  EXPECT_TRUE(EfiGuidEqual(protocols[0], gEfiDpcProtocolGuid));

  int count = 0;
  ASSERT_EQ(dpc->QueueDpc(dpc, TPL_CALLBACK, CountProcedure, &count), EFI_SUCCESS);
  EXPECT_EQ(dpc->DispatchDpc(dpc), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
}

TEST_F(DpcServiceTest, EntriesAreNotTheImagesPoolAllocations) {
  EFI_DPC_PROTOCOL *dpc = sim::SimDpcProtocol();
  ASSERT_NE(dpc, nullptr);
  size_t before = Fw().Memory().PoolBlocksOutstanding();
  int count = 0;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(dpc->QueueDpc(dpc, TPL_CALLBACK, CountProcedure, &count), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), before);
  // Still queued at teardown: dropped with the service, and no leak reported.
}

class NoDpcTest : public SimFixture {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.InstallDpc = false;
    return options;
  }
};

TEST_F(NoDpcTest, WithoutTheServiceLocateProtocolFindsNothing) {
  void *dpc = nullptr;
  EXPECT_EQ(Bs()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &dpc), EFI_NOT_FOUND);
  EXPECT_EQ(sim::SimDpcProtocol(), nullptr);
}

}  // namespace
