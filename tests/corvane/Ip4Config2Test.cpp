// EFI_IP4_CONFIG2_PROTOCOL: the items, their checks and statuses, the
// interface information, interface numbering, notifications, and the
// static policy's address and gateways on the service.
#include "Ip4Config2TestSupport.h"

namespace insttest {
namespace {

class Config2Test : public Config2Fixture {};

TEST_F(Config2Test, FreshContextHoldsTheDhcpPolicyAndNothingElse) {
  UINTN Size = 0;
  // Size 0 without a buffer asks for the length; the policy takes 4 bytes.
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Policy(), Ip4Config2PolicyDhcp);
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    Size = 64;
    UINT8 Buffer[64];
    EXPECT_EQ(Config2->GetData(Config2, Type, &Size, Buffer), EFI_NOT_FOUND) << Type;
  }
  EXPECT_EQ(Context()->Signature, SignatureOf('I', 'P', 'C', '2'));
}

TEST_F(Config2Test, ArgumentAndTypeChecks) {
  UINT32 Value = 0;
  UINTN Size = 4;
  EFI_EVENT Event = LogEvent("x", Ip4Config2DataTypePolicy);
  EXPECT_EQ(Config2->SetData(nullptr, Ip4Config2DataTypePolicy, 4, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeMaximum, 4, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeInterfaceInfo, 4, &Value), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Config2->GetData(nullptr, Ip4Config2DataTypePolicy, &Size, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypePolicy, nullptr, &Value), EFI_INVALID_PARAMETER);
  // Size is 4 here, so a missing buffer is an error and not the length query that size 0 makes of
  // it.
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, nullptr), EFI_INVALID_PARAMETER);
  // An unknown type is EFI_NOT_FOUND when read or unregistered but EFI_UNSUPPORTED when set or
  // registered.
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeMaximum, &Size, &Value), EFI_NOT_FOUND);
  EXPECT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypePolicy, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeMaximum, Event), EFI_UNSUPPORTED);
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypeMaximum, Event), EFI_NOT_FOUND);
  EXPECT_EQ(Config2->UnregisterDataNotify(nullptr, Ip4Config2DataTypePolicy, Event), EFI_INVALID_PARAMETER);
}

TEST_F(Config2Test, RegistrationRules) {
  // LogEvent has already registered the event for the policy, so registering the pair again is
  // refused; the key is the event together with the type.
  EFI_EVENT Event = LogEvent("policy", Ip4Config2DataTypePolicy);
  EXPECT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypePolicy, Event), EFI_ACCESS_DENIED);
  // The same event for another type, interface information included.
  EXPECT_EQ(Config2->RegisterDataNotify(Config2, Ip4Config2DataTypeInterfaceInfo, Event), EFI_SUCCESS);
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypeInterfaceInfo, Event), EFI_SUCCESS);
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypeInterfaceInfo, Event), EFI_NOT_FOUND);
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypeGateway, Event), EFI_NOT_FOUND);
  // Unregistered: a set no longer signals it.
  EXPECT_EQ(Config2->UnregisterDataNotify(Config2, Ip4Config2DataTypePolicy, Event), EFI_SUCCESS);
  // Setting the policy already in force signals too, so the empty log shows that the event is
  // gone.
  EXPECT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_TRUE(Log.empty());
}

struct PolicyCase {
  const char *Name;
  UINTN Size;
  UINT32 Value;
  EFI_STATUS Expected;
};

class PolicyValueTest : public Config2Fixture, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyValueTest, CheckedBeforeAnythingChanges) {
  const PolicyCase &Case = GetParam();
  LogEvent("policy", Ip4Config2DataTypePolicy);
  // Eight bytes wide, so the EightBytes case can be read in full; on a little-endian machine the
  // first four are the policy.
  UINT64 Value = Case.Value;
  // The variable from the first start is removed, so one found afterwards was written by this
  // call.
  DeleteStored();
  EXPECT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, Case.Size, &Value), Case.Expected);
  bool Accepted = Case.Expected == EFI_SUCCESS;
  EXPECT_EQ(Log.size(), Accepted ? 1u : 0u);
  EXPECT_EQ(Policy(), Accepted ? (EFI_IP4_CONFIG2_POLICY)Case.Value : Ip4Config2PolicyDhcp);
  // Only a change is stored: the present value signals and writes nothing.
  EXPECT_EQ(Stored().empty(), !(Accepted && Case.Value != Ip4Config2PolicyDhcp));
}

// EightBytes and Empty carry a good value, so the size alone decides and is answered with a status
// of its own.
INSTANTIATE_TEST_SUITE_P(Values, PolicyValueTest,
                         ::testing::Values(PolicyCase{"Static", 4, Ip4Config2PolicyStatic, EFI_SUCCESS},
                                           PolicyCase{"Unchanged", 4, Ip4Config2PolicyDhcp, EFI_SUCCESS},
                                           PolicyCase{"Two", 4, 2, EFI_INVALID_PARAMETER},
                                           PolicyCase{"EightBytes", 8, Ip4Config2PolicyStatic, EFI_BAD_BUFFER_SIZE},
                                           PolicyCase{"Empty", 0, Ip4Config2PolicyStatic, EFI_BAD_BUFFER_SIZE}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The values are good ones; the policy alone refuses them, and has to be static before any of the
// three can be set.
TEST_F(Config2Test, UnderDhcpTheStaticItemsAreWriteProtected) {
  EXPECT_EQ(SetManual("10.0.0.1", "255.255.255.0"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Ip4Config2DataTypeGateway, Concat({"10.0.0.254"})), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(Ip4Config2DataTypeDnsServer, Concat({"10.0.0.53"})), EFI_WRITE_PROTECTED);
}

struct SizeCase {
  EFI_IP4_CONFIG2_DATA_TYPE Type;
  UINTN Size;
};

TEST_F(Config2Test, SizesThatAreNotWholeEntriesAreRefused) {
  // Without this each call could be answered with EFI_WRITE_PROTECTED and would say nothing about
  // its size.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  // A manual entry is an address and a mask, 8 bytes, so 4 and 12 are refused though they are
  // whole addresses; gateways and DNS servers take 4 bytes each. Size 0 is refused too: an item
  // cannot be cleared that way.
  const SizeCase Cases[] = {{Ip4Config2DataTypeManualAddress, 0}, {Ip4Config2DataTypeManualAddress, 4},
                            {Ip4Config2DataTypeManualAddress, 12}, {Ip4Config2DataTypeGateway, 0},
                            {Ip4Config2DataTypeGateway, 6},       {Ip4Config2DataTypeDnsServer, 0},
                            {Ip4Config2DataTypeDnsServer, 5}};
  UINT8 Data[16] = {10, 0, 0, 1, 255, 255, 255, 0, 10, 0, 0, 2, 10, 0, 0, 3};
  for (const SizeCase &Case : Cases)
    EXPECT_EQ(Config2->SetData(Config2, Case.Type, Case.Size, Data), EFI_BAD_BUFFER_SIZE)
        << Case.Type << " " << Case.Size;
}

TEST_F(Config2Test, ManualAddressOfTwoEntriesAppliesTheFirstAndReturnsBoth) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  LogEvent("manual", Ip4Config2DataTypeManualAddress);
  Bytes Two = Concat({"10.0.0.1", "255.255.255.0", "10.0.1.1", "255.255.255.0"});
  ASSERT_EQ(Set(Ip4Config2DataTypeManualAddress, Two), EFI_SUCCESS);
  EXPECT_EQ(Log, std::vector<std::string>{"manual"});
  Bytes Back;
  ASSERT_EQ(Get(Ip4Config2DataTypeManualAddress, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Two);
  EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("10.0.0.1"));
  EXPECT_EQ(Service->DefaultIf->SubnetMask, Ip("255.255.255.0"));
  EXPECT_TRUE(Service->DefaultIf->Configured);
  EXPECT_FALSE(Service->ReconfigPending);
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 1u);  // the subnet, once
}

struct AddressListCase {
  const char *Name;
  std::vector<const char *> Addresses;
};

class AddressListTest : public Config2Fixture, public ::testing::WithParamInterface<AddressListCase> {};

// Both setters are given the same lists and must refuse them alike. The policy is static but no
// manual address is set, so there is no interface mask to judge the addresses by; refused lists
// leave the items unset.
TEST_P(AddressListTest, GatewaysAndDnsServersMustBeDistinctUnicasts) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  Bytes List;
  for (const char *A : GetParam().Addresses) {
    Bytes One = Concat({A});
    List.insert(List.end(), One.begin(), One.end());
  }
  EXPECT_EQ(Set(Ip4Config2DataTypeGateway, List), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(Ip4Config2DataTypeDnsServer, List), EFI_INVALID_PARAMETER);
  Bytes Back;
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway, &Back), EFI_NOT_FOUND);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer, &Back), EFI_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, AddressListTest,
    ::testing::Values(AddressListCase{"Twice", {"192.168.1.1", "192.168.1.1"}},
                      AddressListCase{"TwiceApart", {"192.168.1.1", "10.0.0.1", "192.168.1.1"}},
                      AddressListCase{"ClassCBroadcast", {"192.168.1.255"}},
                      AddressListCase{"ClassANetwork", {"10.0.0.0"}}, AddressListCase{"Zero", {"0.0.0.0"}},
                      AddressListCase{"Multicast", {"224.0.0.1"}}, AddressListCase{"ClassE", {"240.0.0.1"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(Config2Test, GatewaysGiveDefaultRoutesAndSettingThemAgainIsAChange) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual("10.0.0.1", "255.255.255.0"), EFI_SUCCESS);
  LogEvent("gateway", Ip4Config2DataTypeGateway);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Concat({"10.0.0.254", "10.0.0.253"})), EFI_SUCCESS);
  // The subnet's route and one default route for each of the two gateways.
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 3u);
  DeleteStored();
  // An unchanged gateway list is not passed over: it is signalled and stored once more, unlike the
  // DNS servers.
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Concat({"10.0.0.254", "10.0.0.253"})), EFI_SUCCESS);
  EXPECT_EQ(Log.size(), 2u);
  EXPECT_FALSE(Stored().empty());  // written again
  // Another list replaces the routes.
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Concat({"10.0.0.252"})), EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u);
  IP4_RT_ENTRY *Route = IpRtFindEntry(Service->DefaultRoutes, Ip("8.8.8.8"));
  ASSERT_NE(Route, nullptr);
  EXPECT_EQ(Route->NextHop, Ip("10.0.0.252"));
  IpRtFreeEntry(Route);
}

TEST_F(Config2Test, TheSameDnsServersInAnotherOrderAreNoChange) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Concat({"10.0.0.3", "10.0.0.2"})), EFI_SUCCESS);
  LogEvent("dns", Ip4Config2DataTypeDnsServer);
  // Removed so that the checks below can tell whether SetData wrote.
  DeleteStored();
  // The order does not count in the comparison: an equal list is signalled and answered with
  // success but neither replaces the held one nor reaches the store.
  EXPECT_EQ(Set(Ip4Config2DataTypeDnsServer, Concat({"10.0.0.2", "10.0.0.3"})), EFI_SUCCESS);
  EXPECT_EQ(Log.size(), 1u);      // signalled
  EXPECT_TRUE(Stored().empty());  // not written
  Bytes Back;
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Concat({"10.0.0.3", "10.0.0.2"}));  // kept as held
  // One more is a change.
  EXPECT_EQ(Set(Ip4Config2DataTypeDnsServer, Concat({"10.0.0.2", "10.0.0.3", "10.0.0.4"})), EFI_SUCCESS);
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back.size(), 12u);
  EXPECT_FALSE(Stored().empty());
}

TEST_F(Config2Test, InterfaceInformationCarriesTheDefaultRoutesInTheCallersBuffer) {
  SetDefaultAddress("10.0.0.1", "255.255.255.0", "10.0.0.254");
  UINTN Size = 128;
  // Filled with 0xEE and 8 bytes longer than needed, so a write past the end shows.
  std::vector<UINT8> Buffer(160, 0xEE);
  // 128 bytes hold the structure but not the routes. The call fails and puts the length needed in
  // Size: 128 + 2 x 12 = 152, which the next call then passes.
  EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 152u);
  ASSERT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 152u);

  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  // Copied out because a byte buffer need not be aligned for the structure.
  std::memcpy(&Info, Buffer.data(), sizeof(Info));
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Info.Name)), u"eth0");
  EXPECT_EQ(Info.IfType, 1);
  EXPECT_EQ(Info.HwAddressSize, 6u);
  EXPECT_EQ(std::memcmp(Info.HwAddress.Addr, kOurMac.data(), 6), 0);
  EXPECT_EQ(Info.HwAddress.Addr[6], 0);
  EXPECT_EQ(HostOf(Info.StationAddress), Ip("10.0.0.1"));
  EXPECT_EQ(HostOf(Info.SubnetMask), Ip("255.255.255.0"));
  ASSERT_EQ(Info.RouteTableSize, 2u);
  // The route pointer leads into the caller's own buffer, so it is good only as long as that
  // buffer and must not be freed by itself.
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Info.RouteTable), Buffer.data() + 128);
  EFI_IP4_ROUTE_TABLE Routes[2];
  std::memcpy(Routes, Buffer.data() + 128, sizeof(Routes));
  // The subnet's route comes first with no gateway, then the default route with address and mask
  // 0.
  EXPECT_EQ(HostOf(Routes[0].SubnetAddress), Ip("10.0.0.0"));
  EXPECT_EQ(HostOf(Routes[0].SubnetMask), Ip("255.255.255.0"));
  EXPECT_EQ(HostOf(Routes[0].GatewayAddress), 0u);
  EXPECT_EQ(HostOf(Routes[1].SubnetAddress), 0u);
  EXPECT_EQ(HostOf(Routes[1].SubnetMask), 0u);
  EXPECT_EQ(HostOf(Routes[1].GatewayAddress), Ip("10.0.0.254"));
  EXPECT_EQ(Buffer[152], 0xEE);  // nothing past what was asked for
}

TEST_F(Config2Test, InterfacesAreNumberedWithTheSmallestFreeNumber) {
  auto NameOf = [&](sim::SimNetController *Nic) {
    IP4_SERVICE_DATA *S = ServiceOf(Nic);
    return std::u16string(reinterpret_cast<const char16_t *>(S->CfgContext.CachedInfo.Name));
  };
  sim::SimNetController *Second = AddController({.Mac = {0x02, 0, 0, 0, 0, 2}});
  ASSERT_EQ(Bs()->ConnectController(Second->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Nic), u"eth0");
  EXPECT_EQ(NameOf(Second), u"eth1");
  // eth0 goes; the next service takes its number.
  ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  sim::SimNetController *Third = AddController({.Mac = {0x02, 0, 0, 0, 0, 3}});
  ASSERT_EQ(Bs()->ConnectController(Third->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Third), u"eth0");
  EXPECT_EQ(NameOf(Second), u"eth1");
  Service = nullptr;  // gone with the first controller
}

// A manual address the interface refuses is the answer of SetData: the
// address in force, the value held and the stored variable stay as they
// were, nothing is signalled and a later set is not refused.
TEST_F(Config2Test, AManualAddressThatCannotBeAppliedIsRefusedAndChangesNothing) {
  SetDefaultAddress("10.0.0.1", "255.255.255.0", "10.0.0.254");
  Bytes StoredBefore = Stored();
  IP4_LINK_INTERFACE *Before = Service->DefaultIf;
  LogEvent("manual", Ip4Config2DataTypeManualAddress);
  // A class-E address with a mask that is not contiguous has no broadcast.
  EXPECT_EQ(SetManual("240.0.0.1", "255.0.255.0"), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Stored(), StoredBefore);
  // The refusal must come without the interface being exchanged: the same object stays, with both
  // its routes.
  EXPECT_EQ(Service->DefaultIf, Before);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("10.0.0.1"));
  EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED);
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u);
  Bytes Back;
  ASSERT_EQ(Get(Ip4Config2DataTypeManualAddress, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Concat({"10.0.0.1", "255.255.255.0"}));
  // A refused address leaves nothing pending that would block the next one.
  EXPECT_EQ(SetManual("10.0.0.7", "255.255.255.0"), EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("10.0.0.7"));
}

// A new manual address replaces the default interface and route table: the
// default routes through the gateways come along, and so do the children
// on the default address, which send from the new address at once.
TEST_F(Config2Test, ANewAddressKeepsTheGatewaysAndMovesTheDefaultChildren) {
  // Under DHCP with no address yet the child is made but has no mapping; it is what the address
  // changes below have to carry along.
  Child C = DefaultChild(EFI_NO_MAPPING);
  SetDefaultAddress("10.0.0.1", "255.255.255.0", "10.0.0.254");
  EXPECT_EQ(C.Instance->Interface, Service->DefaultIf);
  ASSERT_EQ(SetManual("10.0.0.9", "255.255.255.0"), EFI_SUCCESS);
  EXPECT_EQ(C.Instance->Interface, Service->DefaultIf);
  // The child's table leads to the default table through Next, so it has to be linked to the new
  // one for the gateways' routes to be found.
  EXPECT_EQ(C.Instance->RouteTable->Next, Service->DefaultRoutes);
  // One reference for the service and one for the child.
  EXPECT_EQ(Service->DefaultIf->RefCnt, 2);
  EXPECT_EQ(InterfaceCount(), 1u);  // the old one went
  // The child's open of ARP has moved to the new interface's handle, once.
  EXPECT_EQ(OpensFor(Service->DefaultIf->ArpHandle, gEfiArpProtocolGuid, C.Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            1u);
  IP4_RT_ENTRY *Route = IpRtFindEntry(Service->DefaultRoutes, Ip("8.8.8.8"));
  ASSERT_NE(Route, nullptr);
  EXPECT_EQ(Route->NextHop, Ip("10.0.0.254"));
  IpRtFreeEntry(Route);

  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(HostOf(Mode.ConfigData.StationAddress), Ip("10.0.0.9"));
  EXPECT_EQ(Mode.RouteCount, 2u);
  // A limited broadcast needs no address resolution, so the frame goes out without an ARP
  // exchange.
  TxRequest *Tx = NewTx("255.255.255.255", 8);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(Tx->Token.Status, EFI_SUCCESS);
  ASSERT_FALSE(Wire().Sent().empty());
  // 14 bytes of Ethernet header and 12 into the IP header: the source address.
  EXPECT_EQ(Be32(Wire().Sent().back().Bytes.data() + 14 + 12), Ip("10.0.0.9"));
}

// A child with its own address that happens to share the default
// interface keeps it when the default interface is replaced.
TEST_F(Config2Test, AChildWithItsOwnAddressStaysOnItsInterface) {
  SetDefaultAddress("10.0.0.1", "255.255.255.0");
  // The same address and mask as the default, so the child shares that interface rather than
  // getting one of its own.
  Child Own = OwnChild("10.0.0.1", "255.255.255.0");
  IP4_LINK_INTERFACE *Shared = Own.Instance->Interface;
  ASSERT_EQ(Shared, Service->DefaultIf);
  ASSERT_EQ(SetManual("10.0.0.9", "255.255.255.0"), EFI_SUCCESS);
  EXPECT_EQ(Own.Instance->Interface, Shared);
  EXPECT_NE(Service->DefaultIf, Shared);
  EXPECT_EQ(Shared->Address, Ip("10.0.0.1"));
  // The old interface lives on for this child beside the new default one; it goes when the child
  // that holds it is destroyed.
  EXPECT_EQ(InterfaceCount(), 2u);
  DestroyChild(Own);
  EXPECT_EQ(InterfaceCount(), 1u);
}

TEST_F(Config2Test, SwitchingToDhcpClearsTheStaticItemsAndSignalsThemInOrder) {
  SetDefaultAddress("10.0.0.1", "255.255.255.0", "10.0.0.254");
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Concat({"10.0.0.53"})), EFI_SUCCESS);
  // Registered in another order than the expected log, so that order comes from the signals: the
  // three items first, the policy last.
  LogEvent("policy", Ip4Config2DataTypePolicy);
  LogEvent("dns", Ip4Config2DataTypeDnsServer);
  LogEvent("gateway", Ip4Config2DataTypeGateway);
  LogEvent("manual", Ip4Config2DataTypeManualAddress);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"manual", "gateway", "dns", "policy"}));
  Bytes Back;
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer})
    EXPECT_EQ(Get(Type, &Back), EFI_NOT_FOUND) << Type;
  EXPECT_FALSE(Service->DefaultIf->Configured);
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 0u);
  EXPECT_TRUE(Service->ReconfigPending);
  // The switch starts DHCP at once.
  EXPECT_EQ(Service->State, IP4_SVC_STARTED);
  EXPECT_TRUE(Dhcp->Running());
  // Only the policy is stored now.
  EXPECT_EQ(Stored().size(), 20u);
}

TEST_F(Config2Test, SwitchingToStaticLeavesAnUnconfiguredInterfaceUntilAnAddressIsSet) {
  // Under DHCP this child starts the DHCP client, which the switch then has to stop.
  Child C = DefaultChild(EFI_NO_MAPPING);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_FALSE(Service->DefaultIf->Configured);
  // The child stays on the default interface without an address, which is how the address set
  // below reaches it.
  EXPECT_EQ(C.Instance->Interface, Service->DefaultIf);
  EXPECT_EQ(Dhcp->ChildCount(), 0u);
  EXPECT_EQ(Dhcp->Resets, 1);  // stopped and reset before it was destroyed
  ASSERT_EQ(SetManual("10.0.0.1", "255.255.255.0"), EFI_SUCCESS);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
}

// Under the static policy a child asking for the default address never
// starts DHCP: with no manual address it waits, and the address set later
// makes it usable.
TEST_F(Config2Test, DefaultAddressUnderTheStaticPolicyStartsNoDhcp) {
  // Static before the child exists; the other way round the child would already have started DHCP.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  Child C = DefaultChild(EFI_NO_MAPPING);
  EXPECT_EQ(Dhcp->Creates, 0);
  // Waiting for a manual address does not count as started, unlike waiting for DHCP.
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);
  ASSERT_EQ(SetManual("10.0.0.1", "255.255.255.0"), EFI_SUCCESS);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(Dhcp->Creates, 0);
}

TEST_F(Config2Test, ApplyingTheAddressAlreadyHeldOnlyMarksTheServiceConfigured) {
  SetDefaultAddress("10.0.0.1", "255.255.255.0");
  IP4_LINK_INTERFACE *Before = Service->DefaultIf;
  // Set back by hand, so that the state found after the call is its own doing.
  Service->State = IP4_SVC_NOT_STARTED;
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    // Address and mask equal those held, so the interface is kept; replacing it would needlessly
    // move the children on it.
    EXPECT_EQ(IpCfgApplyAddress(Service, Ip("10.0.0.1"), Ip("255.255.255.0")), EFI_SUCCESS);
  }
  EXPECT_EQ(Service->DefaultIf, Before);
  EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED);
}

}  // namespace
}  // namespace insttest
