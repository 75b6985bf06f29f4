// ARP on firmware whose events behave as U-Boot's (a signal given to an
// event while its notify runs is lost): packets that arrive together are
// all read, and the service goes on answering.
#include "LinkFixture.h"

namespace linktest {
namespace {

const Bytes kOurIp = {10, 0, 0, 2};
const Bytes kPeerIp = {10, 0, 0, 1};
constexpr MacAddress kZeroMac = {};

class ArpUbootEventsTest : public LinkTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.UbootEvents = true;
    return options;
  }
};

TEST_F(ArpUbootEventsTest, PacketsArrivingTogetherAreAllRead) {
  ConfiguredArp(Nic(), kOurIp);
  const Bytes request = Ethernet(kBroadcastMac, kPeerMac, 0x0806, ArpPacket(1, kPeerMac, kPeerIp, kZeroMac, kOurIp));
  for (int i = 0; i < 3; i++) Wire().Inject(request, sim::MemoryWire::Delivery::Queued);
  // Another child polls the wire at TPL_CALLBACK: the three come up in one
  // go, before ARP's notify can run.
  EFI_MANAGED_NETWORK_PROTOCOL *other = ConfiguredMnp();
  const EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  other->Poll(other);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(Nic().ArpStatistics().PacketsReceived, 3u);
  EXPECT_EQ(Nic().ArpStatistics().RepliesSent, 3u);
  // And the next one still finds a receive posted.
  Wire().Inject(request);
  EXPECT_EQ(Nic().ArpStatistics().RepliesSent, 4u);
}

}  // namespace
}  // namespace linktest
