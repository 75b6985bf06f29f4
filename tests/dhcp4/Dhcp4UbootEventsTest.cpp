// The client on firmware whose events behave as U-Boot's: a signal given to
// an event while its notify runs is lost, and WaitForEvent refuses events
// of type 0.
#include "Dhcp4Fixture.h"
#include "sim/SimEvents.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace dhcp4test {
namespace {

class Dhcp4UbootEventsTest : public Dhcp4Test {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.UbootEvents = true;
    return options;
  }
};

TEST_F(Dhcp4UbootEventsTest, SynchronousStartWaitsAndBinds) {
  ServeNormally();
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  EXPECT_EQ(dhcp4->Start(dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Bound);
}

// Frames that arrive together: the receive posted again inside the notify
// completes at once with the next one, whose signal the firmware drops.
TEST_F(Dhcp4UbootEventsTest, FramesArrivingTogetherAreAllRead) {
  EFI_DHCP4_PROTOCOL *dhcp4 = NewChild();
  ASSERT_EQ(Configure(dhcp4), EFI_SUCCESS);
  int signals = 0;
  ASSERT_EQ(dhcp4->Start(dhcp4, NewEvent(&signals)), EFI_SUCCESS);
  PumpServer();
  ASSERT_FALSE(Seen.empty());
  Reply stray;
  stray.Xid = Seen[0].Xid ^ 1;
  Reply offer;
  offer.Xid = Seen[0].Xid;
  offer.Options = LeaseOptions();
  for (const Reply *r : {&stray, &stray, &offer}) Wire().Inject(r->Build(), sim::MemoryWire::Delivery::Queued);
  // Another MNP child polls the wire at TPL_CALLBACK: the three frames come
  // up in one go, before the client's notify can run.
  EFI_SERVICE_BINDING_PROTOCOL *mnpBinding = Nic().MnpServiceBinding();
  EFI_HANDLE mnpHandle = nullptr;
  ASSERT_EQ(mnpBinding->CreateChild(mnpBinding, &mnpHandle), EFI_SUCCESS);
  void *interface = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(mnpHandle, &gEfiManagedNetworkProtocolGuid, &interface), EFI_SUCCESS);
  auto *mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(interface);
  EFI_MANAGED_NETWORK_CONFIG_DATA arpOnly{};
  arpOnly.ProtocolTypeFilter = 0x0806;
  arpOnly.EnableBroadcastReceive = TRUE;
  ASSERT_EQ(mnp->Configure(mnp, &arpOnly), EFI_SUCCESS);
  const EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  mnp->Poll(mnp);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(Mode(dhcp4).State, Dhcp4Requesting);
  EXPECT_EQ(Nic().Dhcp4Statistics().FramesReceived, 3u);
  EXPECT_EQ(mnpBinding->DestroyChild(mnpBinding, mnpHandle), EFI_SUCCESS);
}

}  // namespace
}  // namespace dhcp4test
