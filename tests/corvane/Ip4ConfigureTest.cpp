// Configuring IPv4 children: station addresses, shared and own interfaces,
// the default address before and after address configuration,
// reconfiguration, reset, the promiscuous setting, mode data, and the
// clean-up that has to be finished later.
#include "Ip4InstanceTestSupport.h"
#include "corvane/Ip4Igmp.h"

namespace insttest {
namespace {

class ConfigureTest : public Ip4InstanceFixture {};

struct StationCase {
  const char *Name;
  const char *Station;
  const char *Mask;
  EFI_STATUS Expected;
};

class StationAddressTest : public ConfigureTest, public ::testing::WithParamInterface<StationCase> {};

TEST_P(StationAddressTest, AcceptedOrRefusedWithNothingHeld) {
  const StationCase &Case = GetParam();
  Child C = NewChild();
  EFI_IP4_CONFIG_DATA Config = OwnConfig(Case.Station, Case.Mask);
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), Case.Expected);
  EXPECT_EQ(C.Instance->State, Case.Expected == EFI_SUCCESS ? IP4_INSTANCE_CONFIGURED : IP4_INSTANCE_UNCONFIGURED);
  EXPECT_EQ(InterfaceCount(), Case.Expected == EFI_SUCCESS ? 2u : 1u);
  if (Case.Expected != EFI_SUCCESS) EXPECT_EQ(C.Instance->RouteTable, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationAddressTest,
    ::testing::Values(StationCase{"AnyWithMaskZero", "0.0.0.0", "0.0.0.0", EFI_SUCCESS},
                      StationCase{"HostWithMaskZero", "10.0.0.1", "0.0.0.0", EFI_INVALID_PARAMETER},
                      StationCase{"NetworkAddress", "10.0.0.0", "255.0.0.0", EFI_INVALID_PARAMETER},
                      StationCase{"SubnetBroadcast", "10.255.255.255", "255.0.0.0", EFI_INVALID_PARAMETER},
                      StationCase{"Multicast", "224.0.0.1", "255.255.255.0", EFI_INVALID_PARAMETER},
                      StationCase{"ClassE", "240.0.0.1", "255.255.255.0", EFI_INVALID_PARAMETER},
                      StationCase{"MaskNotContiguous", "10.0.0.1", "255.0.255.0", EFI_INVALID_PARAMETER},
                      StationCase{"HostPartAllOnes", "10.1.255.255", "255.255.0.0", EFI_INVALID_PARAMETER},
                      StationCase{"SubnetOfClassA", "10.1.0.1", "255.255.0.0", EFI_SUCCESS},
                      StationCase{"ClassfulBroadcastUnderWiderMask", "192.168.255.255", "255.255.0.0",
                                  EFI_INVALID_PARAMETER},
                      StationCase{"SupernetOfClassC", "192.168.1.255", "255.255.0.0", EFI_SUCCESS},
                      StationCase{"ClassCHost", "192.168.1.10", "255.255.255.0", EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<StationCase> &Info) { return std::string(Info.param.Name); });

TEST_F(ConfigureTest, OwnAddressMakesAnInterfaceWithArpAndTheSubnetRoute) {
  Child C = OwnChild("10.0.0.1", "255.255.255.0");
  IP4_LINK_INTERFACE *Interface = C.Instance->Interface;
  ASSERT_NE(Interface, nullptr);
  EXPECT_NE(Interface, Service->DefaultIf);
  EXPECT_EQ(Interface->Address, Ip("10.0.0.1"));
  EXPECT_EQ(Interface->SubnetMask, Ip("255.255.255.0"));
  EXPECT_NE(Interface->Arp, nullptr);
  EXPECT_EQ(ListLength(&Interface->IpInstances), 1u);
  // The child's use of the interface's ARP is known to the firmware.
  EXPECT_EQ(OpensFor(Interface->ArpHandle, gEfiArpProtocolGuid, C.Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), 1u);

  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(HostOf(Mode.ConfigData.StationAddress), Ip("10.0.0.1"));
  ASSERT_EQ(Mode.RouteCount, 1u);
  EXPECT_EQ(HostOf(Mode.RouteTable[0].SubnetAddress), Ip("10.0.0.0"));
  EXPECT_EQ(HostOf(Mode.RouteTable[0].SubnetMask), Ip("255.255.255.0"));
  EXPECT_EQ(HostOf(Mode.RouteTable[0].GatewayAddress), 0u);
  EXPECT_EQ(Mode.MaxPacketSize, 1480u);
  ASSERT_EQ(Mode.IcmpTypeCount, 23u);
  EXPECT_EQ(Mode.IcmpTypeList[0].Type, 0);
  EXPECT_EQ(Mode.IcmpTypeList[0].Code, 0);
  EXPECT_EQ(Mode.IcmpTypeList[22].Type, 12);
  EXPECT_EQ(Mode.IcmpTypeList[22].Code, 0);

  ASSERT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(C.Instance->Interface, nullptr);
  EXPECT_EQ(C.Instance->RouteTable, nullptr);
  EXPECT_EQ(InterfaceCount(), 1u);  // the child's interface went with it
  EXPECT_EQ(Nic->ArpChildCount(), 0u);
}

TEST_F(ConfigureTest, SameAddressAndMaskShareOneInterface) {
  Child A = OwnChild("10.0.0.1", "255.255.255.0");
  Child B = OwnChild("10.0.0.1", "255.255.255.0");
  Child Other = OwnChild("10.0.0.1", "255.255.0.0");  // another mask: another interface
  EXPECT_EQ(A.Instance->Interface, B.Instance->Interface);
  EXPECT_NE(A.Instance->Interface, Other.Instance->Interface);
  EXPECT_EQ(A.Instance->Interface->RefCnt, 2);
  EXPECT_EQ(InterfaceCount(), 3u);
  EXPECT_EQ(Nic->ArpChildCount(), 2u);

  DestroyChild(A);
  EXPECT_EQ(B.Instance->Interface->RefCnt, 1);
  EXPECT_EQ(InterfaceCount(), 3u);
  DestroyChild(B);
  EXPECT_EQ(InterfaceCount(), 2u);
}

TEST_F(ConfigureTest, DefaultAddressBeforeAddressConfigurationWaitsWithNoMapping) {
  Child A = NewChild();
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  EXPECT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_NO_MAPPING);
  EXPECT_EQ(A.Instance->State, IP4_INSTANCE_CONFIGURED);
  EXPECT_EQ(A.Instance->Interface, Service->DefaultIf);
  EXPECT_EQ(A.Instance->RouteTable->Next, Service->DefaultRoutes);
  EXPECT_NE(Service->ReconfigEvent, nullptr);
  EFI_EVENT Reconfig = Service->ReconfigEvent;

  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(A.Ip4->GetModeData(A.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_FALSE(Mode.IsConfigured);
  EXPECT_EQ(Mode.RouteCount, 0u);
  EXPECT_EQ(Mode.RouteTable, nullptr);

  // A second child waits the same way; the event is made once.
  Child B = NewChild();
  EXPECT_EQ(B.Ip4->Configure(B.Ip4, &Config), EFI_NO_MAPPING);
  EXPECT_EQ(Service->ReconfigEvent, Reconfig);

  // Until the address is there: no sending, no groups or routes, and a
  // reconfiguration is refused; receiving may be asked for.
  auto Tx = NewTx("10.0.0.2", 10);
  EXPECT_EQ(A.Ip4->Transmit(A.Ip4, &Tx->Token), EFI_NO_MAPPING);
  EFI_IPv4_ADDRESS Group = Addr("224.1.1.1"), Zero = Addr("0.0.0.0");
  EXPECT_EQ(A.Ip4->Groups(A.Ip4, TRUE, &Group), EFI_NO_MAPPING);
  EXPECT_EQ(A.Ip4->Routes(A.Ip4, FALSE, &Zero, &Zero, &Zero), EFI_NO_MAPPING);
  EXPECT_EQ(A.Ip4->Cancel(A.Ip4, nullptr), EFI_NO_MAPPING);
  EXPECT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_NO_MAPPING);
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  EXPECT_EQ(A.Ip4->Receive(A.Ip4, &Rx), EFI_SUCCESS);

  SetDefaultAddress("10.0.0.1", "255.255.255.0", "10.0.0.254");
  ASSERT_EQ(A.Ip4->GetModeData(A.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(HostOf(Mode.ConfigData.StationAddress), Ip("10.0.0.1"));
  EXPECT_EQ(Mode.RouteCount, 2u);  // the default table's, through the chain
  EXPECT_EQ(A.Instance->ConfigData.StationAddress.Addr[0], 0);  // as the child passed it

  // The waiting receive now gets a datagram to the new address.
  Inject({.Src = Ip("10.0.0.2"), .Dst = Ip("10.0.0.1")});
  EXPECT_EQ(SignalCount(Rx), 1);
  EXPECT_EQ(Rx.Status, EFI_SUCCESS);
  gBS->SignalEvent(Rx.Packet.RxData->RecycleSignal);
}

TEST_F(ConfigureTest, ReconfigureWithTheSameAddressTakesNewParametersAndCancels) {
  Child C = OwnChild();
  LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"));
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);

  EFI_IP4_CONFIG_DATA Config = OwnConfig();
  Config.TimeToLive = 7;
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
  EXPECT_EQ(SignalCount(Rx), 1);
  EXPECT_EQ(Rx.Status, EFI_ABORTED);
  EXPECT_EQ(Rx.Packet.RxData, nullptr);

  auto Tx = NewTx("10.0.0.2", 10);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Ttl, 7);

  // Other address settings are refused and change nothing.
  EFI_IP4_CONFIG_DATA Moved = OwnConfig("10.0.0.5");
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Moved), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA OtherMask = OwnConfig("10.0.0.1", "255.255.0.0");
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &OtherMask), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA Default = DefaultConfig();
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Default), EFI_ALREADY_STARTED);
  EXPECT_EQ(C.Instance->ConfigData.TimeToLive, 7);
  EXPECT_EQ(C.Instance->Interface->Address, Ip("10.0.0.1"));
}

TEST_F(ConfigureTest, ResetAbortsTokensLeavesGroupsAndUnbinds) {
  Child C = NewChild();
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_SUCCESS);  // unconfigured: nothing to do

  EFI_IP4_CONFIG_DATA Config = OwnConfig();
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Group = Addr("239.1.2.3");
  ASSERT_EQ(C.Ip4->Groups(C.Ip4, TRUE, &Group), EFI_SUCCESS);
  ASSERT_EQ(Nic->MulticastFilter().size(), 2u);  // with the all-systems group's
  EFI_IP4_COMPLETION_TOKEN &Rx = NewRxToken();
  ASSERT_EQ(C.Ip4->Receive(C.Ip4, &Rx), EFI_SUCCESS);
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  auto Tx = NewTx("255.255.255.255", 100);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);

  ASSERT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(C.Instance->State, IP4_INSTANCE_UNCONFIGURED);
  EXPECT_EQ(SignalCount(Rx), 1);
  EXPECT_EQ(Rx.Status, EFI_ABORTED);
  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_ABORTED);
  EXPECT_EQ(C.Instance->GroupCount, 0u);
  EXPECT_EQ(Nic->MulticastFilter(), std::vector<sim::MacAddress>{kAllSystemsMac});
  EXPECT_EQ(IpIgmpFindGroup(&Service->Igmp, Ip("239.1.2.3")), nullptr);
  EXPECT_EQ(C.Instance->Interface, nullptr);
  EXPECT_EQ(InterfaceCount(), 1u);
  EXPECT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_NOT_STARTED);
}

TEST_F(ConfigureTest, PromiscuousReceptionFollowsTheChildren) {
  Child A = NewChild();
  Child B = NewChild();
  EFI_IP4_CONFIG_DATA Config = OwnConfig();
  Config.AcceptPromiscuous = TRUE;
  ASSERT_EQ(A.Ip4->Configure(A.Ip4, &Config), EFI_SUCCESS);
  ASSERT_EQ(B.Ip4->Configure(B.Ip4, &Config), EFI_SUCCESS);
  EXPECT_TRUE(Service->MnpConfig.EnablePromiscuousReceive);
  EXPECT_TRUE(A.Instance->Interface->PromiscRecv);
  EFI_MANAGED_NETWORK_CONFIG_DATA Mnp{};
  ASSERT_EQ(A.Ip4->GetModeData(A.Ip4, nullptr, &Mnp, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mnp.EnablePromiscuousReceive);

  ASSERT_EQ(A.Ip4->Configure(A.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Service->MnpConfig.EnablePromiscuousReceive);  // B still wants it
  ASSERT_EQ(B.Ip4->Configure(B.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Service->MnpConfig.EnablePromiscuousReceive);
  ASSERT_EQ(A.Ip4->GetModeData(A.Ip4, nullptr, &Mnp, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Mnp.EnablePromiscuousReceive);
}

// A clean-up that cannot complete a transmit (something else still holds
// the packet) answers EFI_DEVICE_ERROR and leaves the child unconfigured
// with its interface and table; configuring again must finish that
// clean-up first instead of taking a second table and linking the child
// into an interface twice.
TEST_F(ConfigureTest, ConfigureAfterAFailedResetFinishesTheCleanUp) {
  Child C = OwnChild();
  auto Tx = NewTx("255.255.255.255", 100);
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
  auto *Wrap = static_cast<IP4_TX_WRAP *>(TokenMapFindKey(&C.Instance->TxTokens, &Tx->Token)->Value);
  NBUF *Holder = NbufClone(Wrap->Packet);
  ASSERT_NE(Holder, nullptr);

  EXPECT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(C.Instance->State, IP4_INSTANCE_UNCONFIGURED);
  IP4_LINK_INTERFACE *Interface = C.Instance->Interface;
  ASSERT_NE(Interface, nullptr);
  EXPECT_NE(C.Instance->RouteTable, nullptr);

  // Still held: a new configuration is refused the same way, nothing taken.
  EFI_IP4_CONFIG_DATA Config = OwnConfig();
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_DEVICE_ERROR);
  EXPECT_EQ(ListLength(&Interface->IpInstances), 1u);
  EXPECT_EQ(Interface->RefCnt, 1);

  // Once the holder lets go the token completes; the next Configure
  // finishes the clean-up and starts afresh.
  NbufFree(Holder);
  EXPECT_EQ(SignalCount(Tx->Token), 1);
  EXPECT_EQ(Tx->Token.Status, EFI_ABORTED);
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
  EXPECT_EQ(ListLength(&C.Instance->Interface->IpInstances), 1u);
  EXPECT_EQ(C.Instance->Interface->RefCnt, 1);
  EXPECT_EQ(InterfaceCount(), 2u);
}

TEST_F(ConfigureTest, ResetAfterAFailedResetPicksUpWhereItStopped) {
  Child C = OwnChild();
  auto Tx = NewTx("255.255.255.255", 100);
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  ASSERT_EQ(C.Ip4->Transmit(C.Ip4, &Tx->Token), EFI_SUCCESS);
  auto *Wrap = static_cast<IP4_TX_WRAP *>(TokenMapFindKey(&C.Instance->TxTokens, &Tx->Token)->Value);
  NBUF *Holder = NbufClone(Wrap->Packet);
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_DEVICE_ERROR);
  NbufFree(Holder);
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(C.Instance->Interface, nullptr);
  EXPECT_EQ(C.Instance->RouteTable, nullptr);
  EXPECT_EQ(InterfaceCount(), 1u);
}

// Every allocation of a first configuration may fail: the answer is the
// failure, the child stays unconfigured and holds nothing.
TEST_F(ConfigureTest, AllocationFailuresLeaveTheChildUnconfigured) {
  Child C = NewChild();
  EFI_IP4_CONFIG_DATA Config = OwnConfig();
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  for (unsigned N = 1;; N++) {
    ASSERT_LT(N, 200u);
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = C.Ip4->Configure(C.Ip4, &Config);
    Fw().Memory().ClearFaultInjection();
    if (Status == EFI_SUCCESS) break;
    EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_DEVICE_ERROR) << N << ": " << Status;
    EXPECT_EQ(C.Instance->State, IP4_INSTANCE_UNCONFIGURED) << N;
    EXPECT_EQ(C.Instance->Interface, nullptr) << N;
    EXPECT_EQ(C.Instance->RouteTable, nullptr) << N;
    EXPECT_EQ(InterfaceCount(), 1u) << N;
    EXPECT_EQ(Nic->ArpChildCount(), 0u) << N;
    Settle();
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks) << N;
  }
  EXPECT_EQ(C.Instance->State, IP4_INSTANCE_CONFIGURED);
  // A configuration reported done routes to its subnet: a failed route
  // allocation is a failed configuration, not a child that reaches nobody.
  ASSERT_NE(C.Instance->RouteTable, nullptr);
  EXPECT_EQ(C.Instance->RouteTable->RouteCount, 1u);
}

TEST_F(ConfigureTest, PollGoesToTheManagedNetwork) {
  Child C = NewChild();
  EXPECT_EQ(C.Ip4->Poll(C.Ip4), EFI_NOT_STARTED);
  EFI_IP4_CONFIG_DATA Config = OwnConfig();
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
  EXPECT_EQ(C.Ip4->Poll(C.Ip4), EFI_NOT_READY);  // nothing on the wire
  Wire().Inject(EthernetFrame(kOurMac, kPeerMac, 0x0800, InDatagram{.Src = Ip("10.0.0.2"), .Dst = Ip("10.0.0.1")}.Encode()),
                sim::MemoryWire::Delivery::Queued);
  EXPECT_EQ(C.Ip4->Poll(C.Ip4), EFI_SUCCESS);
  Settle();
}

}  // namespace
}  // namespace insttest

namespace insttest {
namespace {

// When the firmware stops the default interface's ARP child, the service
// starts over with a new interface and an empty default route table; a
// child chained to the old table keeps it until it goes.
TEST_F(ConfigureTest, StoppingTheDefaultArpChildReplacesTheDefaultRouteTable) {
  Child C = NewChild();
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_NO_MAPPING);
  SetDefaultAddress("10.0.0.1", "255.255.255.0", "10.0.0.254");
  IP4_RT_TABLE *Old = Service->DefaultRoutes;
  ASSERT_EQ(Old->RefCnt, 2);  // the service's and the child's chain
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Old->RefCnt, 1);

  ASSERT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, Service->DefaultIf->ArpHandle, 0, nullptr), EFI_SUCCESS);
  ASSERT_NE(Service->DefaultRoutes, nullptr);
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 0u);
  EXPECT_FALSE(Service->DefaultIf->Configured);
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);

  // Under the static policy a child on the default address puts the
  // manual address on the new interface again, gateway route included.
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
  EXPECT_EQ(C.Instance->RouteTable->Next, Service->DefaultRoutes);
  EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("10.0.0.1"));
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u);
  EXPECT_EQ(Dhcp->ChildCount(), 0u);  // the static policy destroyed the DHCP4 child
}

}  // namespace
}  // namespace insttest
