// MNP children: creation and destruction through the service binding, mode
// data before and after Configure, configuration checks, multicast address
// mapping and group membership with the controller's union filter.
#include <algorithm>

#include "LinkFixture.h"
#include "sim/SimProtocolDb.h"

namespace linktest {
namespace {

class MnpChildTest : public LinkTest {};

// The handle is created by the service binding, and the test follows it through its whole life:
// child count 0 to 1 and back to 0.
TEST_F(MnpChildTest, ChildrenGetHandlesTiedToTheServiceHandle) {
  MnpChild child = CreateMnpChild();
  EXPECT_NE(child.Mnp, nullptr);
  EXPECT_EQ(Nic().MnpChildCount(), 1u);
  // UEFI records a parent and child link as an open of the parent's protocol with the
  // BY_CHILD_CONTROLLER attribute, where ControllerHandle names the child. Without that record a
  // disconnect could not find the children of this service.
  const auto records =
      Fw().Protocols().OpenRecords(Nic().ServiceHandle(), gEfiManagedNetworkServiceBindingProtocolGuid);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &r) {
    return r.ControllerHandle == child.Handle && r.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
  }));

  DestroyMnpChild(child);
  EXPECT_EQ(Nic().MnpChildCount(), 0u);
  EXPECT_FALSE(Fw().Protocols().IsHandle(child.Handle)) << "its only protocol went, and the handle with it";
}

TEST_F(MnpChildTest, CreateChildCanUseAnExistingHandle) {
  EFI_HANDLE handle = nullptr;
  // Only the address of the marker matters: it serves as the interface pointer, so the uninstall
  // at the end has to pass the same one.
  static int marker;
  const EFI_GUID vendor = {0x1c3b2a10, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  ASSERT_EQ(Bs()->InstallProtocolInterface(&handle, &vendor, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *binding = Nic().MnpServiceBinding();
  // CreateChild takes the handle as an in/out argument. A non-null value means install MNP there,
  // so a copy goes in and is compared with the original afterwards.
  EFI_HANDLE child = handle;
  ASSERT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
  EXPECT_EQ(child, handle);
  EXPECT_EQ(binding->DestroyChild(binding, child), EFI_SUCCESS);
  // The vendor protocol keeps the handle alive once MNP is gone from it, so this uninstall
  // succeeds only if DestroyChild removed nothing but its own protocol.
  EXPECT_EQ(Bs()->UninstallProtocolInterface(handle, &vendor, &marker), EFI_SUCCESS);
}

TEST_F(MnpChildTest, DestroyChildRefusesWhatIsNotItsChild) {
  EFI_SERVICE_BINDING_PROTOCOL *binding = Nic().MnpServiceBinding();
  EXPECT_EQ(binding->CreateChild(binding, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(binding->DestroyChild(binding, nullptr), EFI_INVALID_PARAMETER);
  // A null handle is a bad parameter, while a real handle that carries no MNP interface is
  // unsupported. Callers can tell the two apart by the status.
  EXPECT_EQ(binding->DestroyChild(binding, Nic().ControllerHandle()), EFI_UNSUPPORTED) << "no MNP on it";

  // The second controller has a service binding of its own. Its child does carry MNP, so the
  // refusal below comes from the ownership check and not from a missing protocol.
  sim::SimNetController *other = AddController({.Mac = kOtherMac});
  MnpChild foreign = CreateMnpChild(*other);
  EXPECT_EQ(binding->DestroyChild(binding, foreign.Handle), EFI_INVALID_PARAMETER) << "another service's child";
}

TEST_F(MnpChildTest, DestroyingAChildAbortsItsTokens) {
  MnpChild child = CreateMnpChild();
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  ASSERT_EQ(child.Mnp->Configure(child.Mnp, &config), EFI_SUCCESS);
  CountedEvent *done = NewEvent();
  // Status starts as EFI_NOT_READY, so the EFI_ABORTED seen at the end must have been written by
  // the destruction.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN token{done->Event, EFI_NOT_READY, {}};
  ASSERT_EQ(child.Mnp->Receive(child.Mnp, &token), EFI_SUCCESS);
  DestroyMnpChild(child);
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(token.Status, EFI_ABORTED);
}

TEST_F(MnpChildTest, TheControllerIsNotTornDownUnderItsChildren) {
  MnpChild child = CreateMnpChild();
  // Order matters here: the refused Destroy has to leave the service binding usable, because the
  // child is still destroyed through it before the second attempt succeeds.
  EXPECT_EQ(Nic().Destroy(), EFI_ACCESS_DENIED);
  EXPECT_NE(Nic().MnpServiceBinding(), nullptr) << "left as it was";
  DestroyMnpChild(child);
  EXPECT_EQ(Nic().Destroy(), EFI_SUCCESS);
  EXPECT_EQ(Nic().MnpServiceBinding(), nullptr);
}

TEST_F(MnpChildTest, ModeDataIsThereBeforeConfigure) {
  MnpChild child = CreateMnpChild();
  EFI_MANAGED_NETWORK_CONFIG_DATA config{};
  EFI_SIMPLE_NETWORK_MODE mode{};
  // EFI_NOT_STARTED is a statement about the child, not a failure to fill the output: the mode is
  // written all the same, and the checks below rely on it.
  EXPECT_EQ(child.Mnp->GetModeData(child.Mnp, &config, &mode), EFI_NOT_STARTED);
  EXPECT_EQ(std::memcmp(mode.CurrentAddress.Addr, kOurMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(mode.BroadcastAddress.Addr, kBroadcastMac.data(), 6), 0);
  EXPECT_EQ(mode.HwAddressSize, 6u);
  // 14 bytes are two 6-byte addresses and a 2-byte type. The 1500 of MaxPacketSize does not
  // include them.
  EXPECT_EQ(mode.MediaHeaderSize, 14u);
  EXPECT_EQ(mode.MaxPacketSize, 1500u);
  EXPECT_EQ(mode.IfType, NET_IFTYPE_ETHERNET);
  EXPECT_TRUE(mode.MediaPresent);

  EFI_MANAGED_NETWORK_CONFIG_DATA wanted = Ipv4Config();
  ASSERT_EQ(child.Mnp->Configure(child.Mnp, &wanted), EFI_SUCCESS);
  // Both changes come after Configure, so finding them in the next answer shows that the mode
  // follows the controller rather than a copy taken at configuration.
  Nic().SetMediaPresent(false);
  Nic().SetMac(kOtherMac);
  EXPECT_EQ(child.Mnp->GetModeData(child.Mnp, &config, &mode), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&config, &wanted, sizeof(config)), 0);
  EXPECT_FALSE(mode.MediaPresent);
  EXPECT_EQ(std::memcmp(mode.CurrentAddress.Addr, kOtherMac.data(), 6), 0);
  // Either output may be left out, and the status still tells whether the child is configured.
  EXPECT_EQ(child.Mnp->GetModeData(child.Mnp, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(child.Mnp->GetModeData(nullptr, nullptr, &mode), EFI_INVALID_PARAMETER);
}

TEST_F(MnpChildTest, ConfigureChecksWhatItIsGiven) {
  MnpChild child = CreateMnpChild();
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  // 0x05dc is 1500, the largest 802.3 length; protocol types start at 0x0600.
  config.ProtocolTypeFilter = 0x05dc;  // an 802.3 length, not a type
  EXPECT_EQ(child.Mnp->Configure(child.Mnp, &config), EFI_INVALID_PARAMETER);
  // Start again from a good configuration, so that the timestamp flag is the only thing left to
  // refuse.
  config = Ipv4Config();
  config.EnableReceiveTimestamps = TRUE;
  EXPECT_EQ(child.Mnp->Configure(child.Mnp, &config), EFI_UNSUPPORTED);
  // Neither refused Configure may leave the child half configured.
  EXPECT_EQ(child.Mnp->GetModeData(child.Mnp, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(child.Mnp->Configure(child.Mnp, nullptr), EFI_SUCCESS) << "a reset of an unconfigured child";
  EXPECT_EQ(child.Mnp->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// One row for McastIpToMac. Mac is compared only when Expected is EFI_SUCCESS, so the refused rows
// leave it zero.
struct McastCase {
  BOOLEAN Ipv6;
  EFI_IP_ADDRESS Ip;
  EFI_STATUS Expected;
  MacAddress Mac;
};

EFI_IP_ADDRESS V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  EFI_IP_ADDRESS ip{};
  ip.v4 = {{a, b, c, d}};
  return ip;
}
// At most 16 bytes, the size of an IPv6 address; a shorter list leaves the tail zero.
EFI_IP_ADDRESS V6(std::initializer_list<uint8_t> bytes) {
  EFI_IP_ADDRESS ip{};
  std::copy(bytes.begin(), bytes.end(), ip.v6.Addr);
  return ip;
}

TEST_F(MnpChildTest, MapsMulticastAddressesToGroupMacs) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  const McastCase cases[] = {
      {FALSE, V4(224, 0, 0, 251), EFI_SUCCESS, {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}},
      {FALSE, V4(239, 255, 255, 250), EFI_SUCCESS, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa}},
      {FALSE, V4(230, 129, 1, 2), EFI_SUCCESS, {0x01, 0x00, 0x5e, 0x01, 0x01, 0x02}},  // bit 24 dropped
      {FALSE, V4(10, 0, 0, 1), EFI_INVALID_PARAMETER, {}},
      {FALSE, V4(240, 0, 0, 1), EFI_INVALID_PARAMETER, {}},
      {TRUE, V6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x00, 0x12, 0x34}), EFI_SUCCESS,
       {0x33, 0x33, 0xff, 0x00, 0x12, 0x34}},
      {TRUE, V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), EFI_INVALID_PARAMETER, {}},
  };
  for (const McastCase &c : cases) {
    EFI_IP_ADDRESS ip = c.Ip;
    EFI_MAC_ADDRESS mac;
    // EFI_MAC_ADDRESS is 32 bytes and Ethernet uses six. Filling it with 0xaa first makes the
    // full-size compare fail if the mapping leaves the other 26 unwritten.
    std::memset(&mac, 0xaa, sizeof(mac));
    EXPECT_EQ(mnp->McastIpToMac(mnp, c.Ipv6, &ip, &mac), c.Expected);
    if (c.Expected == EFI_SUCCESS) {
      EFI_MAC_ADDRESS expected = EfiMac(c.Mac);
      EXPECT_EQ(std::memcmp(&mac, &expected, sizeof(mac)), 0) << "the rest of the record is zero";
    }
  }
  MnpChild idle = CreateMnpChild();
  EFI_IP_ADDRESS ip = V4(224, 0, 0, 1);
  EFI_MAC_ADDRESS mac{};
  // The arguments are good, so only the missing configuration can cause this refusal.
  EXPECT_EQ(idle.Mnp->McastIpToMac(idle.Mnp, FALSE, &ip, &mac), EFI_NOT_STARTED);
  EXPECT_EQ(mnp->McastIpToMac(mnp, FALSE, nullptr, &mac), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mnp->McastIpToMac(mnp, FALSE, &ip, nullptr), EFI_INVALID_PARAMETER);
}

// One call to Groups. The rows run in order on the same child, so Expected depends on the rows
// before it.
struct GroupStep {
  BOOLEAN Join;
  const MacAddress *Mac;  // null: all
  EFI_STATUS Expected;
};

TEST_F(MnpChildTest, GroupRules) {
  static constexpr MacAddress kSecond = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
  static constexpr MacAddress kUnicast = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  // The joined set grows to kGroupMac and kSecond, shrinks to kSecond, then empties when null
  // leaves all. Null is valid only for leaving, and leaving all succeeds even with nothing joined.
  // kUnicast starts with 0x02, whose lowest bit is clear, so it is no group address.
  const GroupStep steps[] = {
      {TRUE, &kGroupMac, EFI_SUCCESS},
      {TRUE, &kGroupMac, EFI_ALREADY_STARTED},
      {TRUE, &kSecond, EFI_SUCCESS},
      {TRUE, &kBroadcastMac, EFI_INVALID_PARAMETER},
      {TRUE, &kUnicast, EFI_INVALID_PARAMETER},
      {TRUE, nullptr, EFI_INVALID_PARAMETER},
      {FALSE, &kUnicast, EFI_INVALID_PARAMETER},
      {FALSE, &kGroupMac, EFI_SUCCESS},
      {FALSE, &kGroupMac, EFI_NOT_FOUND},
      {FALSE, nullptr, EFI_SUCCESS},
      {FALSE, &kSecond, EFI_NOT_FOUND},
      {FALSE, nullptr, EFI_SUCCESS},
  };
  int index = 0;
  for (const GroupStep &step : steps) {
    EFI_MAC_ADDRESS mac = step.Mac != nullptr ? EfiMac(*step.Mac) : EFI_MAC_ADDRESS{};
    EXPECT_EQ(mnp->Groups(mnp, step.Join, step.Mac != nullptr ? &mac : nullptr), step.Expected) << "step " << index;
    ++index;
  }
  EXPECT_TRUE(Nic().MulticastFilter().empty());

  MnpChild idle = CreateMnpChild();
  EFI_MAC_ADDRESS group = EfiMac(kGroupMac);
  EXPECT_EQ(idle.Mnp->Groups(idle.Mnp, TRUE, &group), EFI_NOT_STARTED);
}

TEST_F(MnpChildTest, TheControllerFilterIsTheUnionOfTheChildrensGroups) {
  static constexpr MacAddress kSecond = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
  EFI_MANAGED_NETWORK_PROTOCOL *a = ConfiguredMnp();
  MnpChild bChild = CreateMnpChild();
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  ASSERT_EQ(bChild.Mnp->Configure(bChild.Mnp, &config), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL *b = bChild.Mnp;
  // Both children join g1 and only b joins g2, so the filter has one shared entry and one with a
  // single owner.
  EFI_MAC_ADDRESS g1 = EfiMac(kGroupMac), g2 = EfiMac(kSecond);

  ASSERT_EQ(a->Groups(a, TRUE, &g1), EFI_SUCCESS);
  ASSERT_EQ(b->Groups(b, TRUE, &g1), EFI_SUCCESS);
  ASSERT_EQ(b->Groups(b, TRUE, &g2), EFI_SUCCESS);
  // Three joins give two entries: a group shared by children is listed once. The vector compare
  // also fixes the order.
  EXPECT_EQ(Nic().MulticastFilter(), (std::vector<MacAddress>{kGroupMac, kSecond}));
  EXPECT_NE(Nic().ReceiveFilterSetting() & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0u);
  EXPECT_EQ(Nic().Mode().MCastFilterCount, 2u) << "the SNP mode shows the filter too";

  ASSERT_EQ(a->Groups(a, FALSE, &g1), EFI_SUCCESS);
  EXPECT_EQ(Nic().MulticastFilter(), (std::vector<MacAddress>{kGroupMac, kSecond})) << "b still has it";
  // b held the last claim on both groups. The multicast bit goes with them although a is still
  // configured.
  DestroyMnpChild(bChild);
  EXPECT_TRUE(Nic().MulticastFilter().empty()) << "a destroyed child leaves its groups";
  EXPECT_EQ(Nic().ReceiveFilterSetting() & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0u);
}

TEST_F(MnpChildTest, MoreGroupsThanTheDeviceHoldsTakeAllMulticast) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  // The SNP mode has room for 16 multicast filter entries; 17 different groups are one too many.
  for (uint8_t i = 0; i < 17; ++i) {
    EFI_MAC_ADDRESS group = EfiMac({0x01, 0x00, 0x5e, 0x00, 0x01, i});
    ASSERT_EQ(mnp->Groups(mnp, TRUE, &group), EFI_SUCCESS);
  }
  // On overflow the list is emptied and the device takes all multicast, rather than keeping the
  // first 16 and losing the last.
  EXPECT_NE(Nic().ReceiveFilterSetting() & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST, 0u);
  EXPECT_TRUE(Nic().MulticastFilter().empty());

  // Still filtered per child: a group nobody joined stays out.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN token{NewEvent()->Event, EFI_NOT_READY, {}};
  ASSERT_EQ(mnp->Receive(mnp, &token), EFI_SUCCESS);
  Wire().Inject(Ethernet({0x01, 0x00, 0x5e, 0x00, 0x02, 0x00}, kPeerMac, 0x0800, {1}));
  EXPECT_EQ(token.Status, EFI_NOT_READY);
  // The last byte, 16, is the group joined last, the one that did not fit.
  Wire().Inject(Ethernet({0x01, 0x00, 0x5e, 0x00, 0x01, 16}, kPeerMac, 0x0800, {1}));
  EXPECT_EQ(token.Status, EFI_SUCCESS);
  Bs()->SignalEvent(token.Packet.RxData->RecycleEvent);
}

}  // namespace
}  // namespace linktest
