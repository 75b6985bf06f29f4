// The simulated controller: handles and device paths with and without a
// VLAN, the SNP's cheap functions and its mode, the pcap capture and the
// wire's frame accounting.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "LinkFixture.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace linktest {
namespace {

// Looks at the simulated controller the way a driver would, through boot services and the
// published protocols, and then at the wire behind it. Expected device paths are written out byte
// by byte and compared with the path found on the handle, which is walked node by node up to its
// end. One fixture has no VLAN and keeps everything on one handle; the other has one and splits
// the services from the SNP. The remaining tests follow SNP state changes, teardown, growing
// frames and what capture and pcap record.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *start = reinterpret_cast<const uint8_t *>(path);
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  while (!IsDevicePathEnd(node)) node = NextDevicePathNode(node);
  // The end node's own 4 bytes are included, so a comparison also covers how the path is
  // terminated.
  return std::vector<uint8_t>(start, reinterpret_cast<const uint8_t *>(node) + 4);
}

Bytes MacNode(const MacAddress &mac) {
  // Type 3 is messaging and subtype 0x0b a MAC address. The length 37 is little-endian and counts
  // 4 bytes of node header, 32 of address and 1 of interface type.
  Bytes node = {0x03, 0x0b, 37, 0};
  // The address field is always 32 bytes wide, so the 6 bytes of an Ethernet address are followed
  // by 26 zeros.
  Bytes address(32, 0);
  std::copy(mac.begin(), mac.end(), address.begin());
  return Concat({node, address, {0x01}});
}
const Bytes kEndNode = {0x7f, 0xff, 0x04, 0x00};

class SimNetControllerTest : public LinkTest {};

TEST_F(SimNetControllerTest, OneHandleCarriesThePathTheSnpAndTheServices) {
  EFI_HANDLE handle = Nic().ControllerHandle();
  // Without a VLAN there is no child handle, so both accessors must give the same one.
  EXPECT_EQ(Nic().ServiceHandle(), handle);
  void *interface = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(handle, &gEfiDevicePathProtocolGuid, &interface), EFI_SUCCESS);
  EXPECT_EQ(PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface)), Concat({MacNode(kOurMac), kEndNode}));
  EXPECT_EQ(Bs()->HandleProtocol(handle, &gEfiSimpleNetworkProtocolGuid, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, Nic().Snp());
  EXPECT_EQ(Bs()->HandleProtocol(handle, &gEfiManagedNetworkServiceBindingProtocolGuid, &interface), EFI_SUCCESS);
  EXPECT_EQ(Bs()->HandleProtocol(handle, &gEfiArpServiceBindingProtocolGuid, &interface), EFI_SUCCESS);
}

// VLAN 0x64, which is 100, makes the controller put its network services on a separate child
// handle.
class SimVlanControllerTest : public LinkTest {
 protected:
  sim::NetControllerOptions ControllerOptions() override { return {.Mac = kOurMac, .VlanId = 0x64}; }
};

TEST_F(SimVlanControllerTest, TheServicesLiveOnAVlanChildOfTheSnpHandle) {
  EFI_HANDLE parent = Nic().ControllerHandle();
  EFI_HANDLE child = Nic().ServiceHandle();
  ASSERT_NE(child, parent);
  void *interface = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(child, &gEfiManagedNetworkServiceBindingProtocolGuid, &interface), EFI_SUCCESS);
  EXPECT_EQ(Bs()->HandleProtocol(child, &gEfiArpServiceBindingProtocolGuid, &interface), EFI_SUCCESS);
  // EFI_UNSUPPORTED here means that the handle does not carry the protocol. Both directions are
  // checked, so SNP and services are really separated.
  EXPECT_EQ(Bs()->HandleProtocol(child, &gEfiSimpleNetworkProtocolGuid, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs()->HandleProtocol(parent, &gEfiManagedNetworkServiceBindingProtocolGuid, &interface), EFI_UNSUPPORTED);

  ASSERT_EQ(Bs()->HandleProtocol(child, &gEfiDevicePathProtocolGuid, &interface), EFI_SUCCESS);
  auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface);
  // The child's path is the parent's with a 6-byte VLAN node added. The id is stored
  // little-endian, hence 0x64 before 0x00.
  EXPECT_EQ(PathBytes(path), Concat({MacNode(kOurMac), {0x03, 0x14, 6, 0, 0x64, 0x00}, kEndNode}));

  // How the IPv4 driver finds the SNP under its controller.
  EFI_DEVICE_PATH_PROTOCOL *remaining = path;
  EFI_HANDLE found = nullptr;
  // The call finds the handle with an SNP whose path matches the longest leading part, and moves
  // `remaining` past that part. The MAC node is used up by the parent, which leaves the pointer at
  // the VLAN node.
  ASSERT_EQ(Bs()->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, parent);
  EXPECT_EQ(remaining->Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(remaining->SubType, MSG_VLAN_DP);

  // The child is recorded as a user of the parent's SNP. This record is what ties the two handles
  // together as parent and child.
  const auto records = Fw().Protocols().OpenRecords(parent, gEfiSimpleNetworkProtocolGuid);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ControllerHandle, child);
  EXPECT_EQ(records[0].Attributes, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

TEST_F(SimNetControllerTest, TeardownRemovesEveryHandle) {
  // The fixture's own controller already has handles, so the test compares with a count taken
  // first and not with zero.
  const size_t before = Fw().Protocols().HandleCount();
  sim::SimNetController *vlan = AddController({.Mac = kOtherMac, .VlanId = 9});
  ASSERT_NE(vlan, nullptr);
  EXPECT_EQ(Fw().Protocols().HandleCount(), before + 3) << "controller, VLAN child, the services' image";
  EXPECT_EQ(vlan->Destroy(), EFI_SUCCESS);
  EXPECT_EQ(Fw().Protocols().HandleCount(), before);
  EXPECT_EQ(vlan->Destroy(), EFI_SUCCESS) << "once is enough";
}

TEST_F(SimNetControllerTest, SnpDoesTheCheapThingsAndReportsTheMode) {
  EFI_SIMPLE_NETWORK_PROTOCOL *snp = Nic().Snp();
  EXPECT_EQ(snp->Mode->State, EfiSimpleNetworkInitialized);
  EXPECT_EQ(snp->Mode->MaxPacketSize, 1500u);
  EXPECT_EQ(snp->Mode->HwAddressSize, 6u);
  // Both outputs start out non-zero, so the values checked below show that GetStatus wrote them.
  UINT32 interrupts = 0xffffffff;
  VOID *txBuf = snp;
  EXPECT_EQ(snp->GetStatus(snp, &interrupts, &txBuf), EFI_SUCCESS);
  EXPECT_EQ(interrupts, 0u);
  EXPECT_EQ(txBuf, nullptr);

  EFI_MAC_ADDRESS changed = EfiMac(kOtherMac);
  ASSERT_EQ(snp->StationAddress(snp, FALSE, &changed), EFI_SUCCESS);
  EXPECT_EQ(Nic().Mac(), kOtherMac);
  // With the reset flag TRUE the permanent address returns and no new address is needed, hence the
  // null pointer.
  ASSERT_EQ(snp->StationAddress(snp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Nic().Mac(), kOurMac);

  // The order follows the SNP states: Shutdown goes from initialized to started, Stop from started
  // to stopped. Start and Initialize then lead back the same way.
  EXPECT_EQ(snp->Shutdown(snp), EFI_SUCCESS);
  EXPECT_EQ(snp->Stop(snp), EFI_SUCCESS);
  EXPECT_EQ(snp->GetStatus(snp, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(snp->Start(snp), EFI_SUCCESS);
  EXPECT_EQ(snp->Start(snp), EFI_ALREADY_STARTED);
  EXPECT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
  // SNP's own Transmit is declined even when initialized; frames in these tests go out through
  // MNP.
  EXPECT_EQ(snp->Transmit(snp, 0, 0, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);

  Nic().SetMediaPresent(false);
  Nic().SetMaxPacketSize(9000);
  EXPECT_FALSE(snp->Mode->MediaPresent);
  EXPECT_EQ(snp->Mode->MaxPacketSize, 9000u);
}

TEST_F(SimNetControllerTest, LargerFramesFitOnceMaxPacketSizeGrows) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  TxRequest small(NewEvent()->Event, {Bytes(1000, 1)});
  ASSERT_EQ(mnp->Transmit(mnp, &small.Token), EFI_SUCCESS);  // buffers sized for 1500
  // The limit grows after a first frame was sent, so MNP must not put the jumbo frame, 9000 + 14 =
  // 9014 bytes, into a buffer of the earlier size.
  Nic().SetMaxPacketSize(9000);
  TxRequest jumbo(NewEvent()->Event, {Bytes(9000, 2)});
  ASSERT_EQ(mnp->Transmit(mnp, &jumbo.Token), EFI_SUCCESS);
  std::vector<Bytes> sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].size(), 9014u);

  EFI_MANAGED_NETWORK_COMPLETION_TOKEN rx{NewEvent()->Event, EFI_NOT_READY, {}};
  // The token has to be queued before the frame is injected, because Inject delivers it at once
  // and the status is read right after.
  ASSERT_EQ(mnp->Receive(mnp, &rx), EFI_SUCCESS);
  Wire().Inject(Ethernet(kOurMac, kPeerMac, 0x0800, Bytes(9000, 3)));
  ASSERT_EQ(rx.Status, EFI_SUCCESS);
  EXPECT_EQ(rx.Packet.RxData->DataLength, 9000u);
  // Signalling the recycle event gives the receive buffer back to MNP; the data must not be used
  // afterwards.
  Bs()->SignalEvent(rx.Packet.RxData->RecycleEvent);
}

TEST_F(SimNetControllerTest, CaptureOffStillNumbersAndCountsFrames) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  // Only the storing of frames stops. Serial numbers and both sets of counters go on, so three
  // sends still give 3 everywhere.
  Wire().SetCapture(false);
  for (int i = 0; i < 3; ++i) {
    TxRequest request(NewEvent()->Event, {{1}});
    ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  }
  EXPECT_TRUE(Wire().Sent().empty());
  EXPECT_EQ(Wire().LastSerial(), 3u);
  EXPECT_EQ(Wire().Stats().FramesSent, 3u);
  EXPECT_EQ(Nic().MnpStatistics().FramesSent, 3u);
}

TEST_F(SimNetControllerTest, PcapHoldsEveryFrameBothWays) {
  char path[] = "/tmp/corvane-link-XXXXXX";
  // mkstemp creates a file with a unique name. Only the name is needed, as the capture opens it by
  // path.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string error;
  ASSERT_TRUE(Wire().StartPcap(path, &error)) << error;
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  TxRequest request(NewEvent()->Event, {{1, 2, 3}});
  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  const Bytes incoming = Ethernet(kOurMac, kPeerMac, 0x0800, {4, 5});
  Wire().Inject(incoming);
  // The capture is closed before the file is read, so that all records are in it.
  Wire().StopPcap();

  std::ifstream file(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file is removed before the checks, so a failing one leaves nothing behind.
  std::remove(path);
  // Global header (24 bytes), then per frame a 16-byte header and the bytes.
  ASSERT_EQ(bytes.size(), 24u + 16 + 17 + 16 + incoming.size());
  EXPECT_EQ(bytes[20], 1) << "link type Ethernet";
  // The sent frame begins after both headers, at byte 40, and is 14 + 3 = 17 bytes long.
  EXPECT_EQ(Bytes(bytes.begin() + 24 + 16, bytes.begin() + 24 + 16 + 17),
            Ethernet(kPeerMac, kOurMac, 0x0800, {1, 2, 3}));
  EXPECT_EQ(Bytes(bytes.end() - long(incoming.size()), bytes.end()), incoming);
}

}  // namespace
}  // namespace linktest
