// The DHCP policy over a scripted DHCP4 service: the start a child on the
// default address makes, the lease applied with its routes and DNS
// servers, what of a lease is refused, the child released in every case,
// starts that fail, a DHCP4 service that comes later or is taken away.
#include "Ip4Config2TestSupport.h"

namespace insttest {
namespace {

class DhcpTest : public Config2Fixture {
 protected:
  static fakedhcp::Lease Lease(const char *Address = "10.0.0.5", const char *Mask = "255.255.255.0",
                               const char *Router = "10.0.0.1", Bytes Options = {}) {
    return {Ip(Address), Ip(Mask), Ip(Router), std::move(Options)};
  }
  static Bytes DnsOption(std::initializer_list<const char *> Servers) {
    Bytes Option = {DHCP4_TAG_DNS_SERVER, (UINT8)(Servers.size() * 4)};
    Bytes List = Concat(Servers);
    Option.insert(Option.end(), List.begin(), List.end());
    return Option;
  }
  void Finish(const fakedhcp::Lease *L) {
    Dhcp->Complete(L);
    Settle();
  }
  bool Usable(const Child &C) {
    EFI_IP4_MODE_DATA Mode;
    EXPECT_EQ(C.Ip4->GetModeData(C.Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    return Mode.IsConfigured;
  }
};

TEST_F(DhcpTest, ADefaultChildStartsDhcpAndIsUsableOnceTheLeaseIsApplied) {
  LogEvent("dns", Ip4Config2DataTypeDnsServer);
  LogEvent("info", Ip4Config2DataTypeInterfaceInfo);
  Bytes StoredBefore = Stored();
  Child C = DefaultChild(EFI_NO_MAPPING);
  EXPECT_EQ(Service->State, IP4_SVC_STARTED);
  EXPECT_EQ(Dhcp->Starts, 1);
  EXPECT_EQ(Dhcp->LastOptions, (Bytes{55, 3, 1, 3, 6}));  // the parameter request list only
  EXPECT_NE(Context()->DhcpDoneEvent, nullptr);
  // A second child waits for the same process.
  Child D = DefaultChild(EFI_NO_MAPPING);
  EXPECT_EQ(Dhcp->Starts, 1);

  fakedhcp::Lease L = Lease("10.0.0.5", "255.255.255.0", "10.0.0.1", DnsOption({"10.0.0.53", "10.0.0.54"}));
  Finish(&L);
  EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED);
  EXPECT_TRUE(Usable(C));
  EXPECT_TRUE(Usable(D));
  EXPECT_EQ(Service->DefaultIf->Address, Ip("10.0.0.5"));
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u);
  Bytes Dns;
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, &Dns), EFI_SUCCESS);
  EXPECT_EQ(Dns, Concat({"10.0.0.53", "10.0.0.54"}));
  // The child is released; nothing is signalled or stored.
  EXPECT_EQ(Dhcp->ChildCount(), 0u);
  EXPECT_EQ(Context()->DhcpChild, nullptr);
  EXPECT_EQ(Context()->Dhcp4, nullptr);
  EXPECT_EQ(Context()->DhcpDoneEvent, nullptr);
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Stored(), StoredBefore);

  Bytes Info;
  ASSERT_EQ(Get(Ip4Config2DataTypeInterfaceInfo, &Info), EFI_SUCCESS);
  EFI_IP4_CONFIG2_INTERFACE_INFO Header;
  std::memcpy(&Header, Info.data(), sizeof(Header));
  EXPECT_EQ(HostOf(Header.StationAddress), Ip("10.0.0.5"));
  EXPECT_EQ(HostOf(Header.SubnetMask), Ip("255.255.255.0"));
  EXPECT_EQ(Header.RouteTableSize, 2u);
  EFI_IP4_ROUTE_TABLE Default;
  std::memcpy(&Default, Info.data() + 128 + 12, sizeof(Default));
  EXPECT_EQ(HostOf(Default.GatewayAddress), Ip("10.0.0.1"));
}

struct LeaseCase {
  const char *Name;
  const char *Address;
  const char *Mask;
  const char *Router;
  Bytes Options;
  bool Applied;
  UINT32 Routes;            // in the default table once applied
  std::vector<const char *> Dns;  // empty: the item stays unset
};

class LeaseTest : public DhcpTest, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeaseTest, WhatOfTheLeaseIsApplied) {
  const LeaseCase &Case = GetParam();
  Child C = DefaultChild(EFI_NO_MAPPING);
  fakedhcp::Lease L = Lease(Case.Address, Case.Mask, Case.Router, Case.Options);
  Finish(&L);
  EXPECT_EQ(Dhcp->ChildCount(), 0u);  // released, applied or not
  EXPECT_EQ(Usable(C), Case.Applied);
  EXPECT_EQ(Service->State, Case.Applied ? IP4_SVC_CONFIGURED : IP4_SVC_STARTED);
  if (Case.Applied) {
    EXPECT_EQ(Service->DefaultIf->Address, Ip(Case.Address));
    EXPECT_EQ(Service->DefaultRoutes->RouteCount, Case.Routes);
  } else {
    EXPECT_FALSE(Service->DefaultIf->Configured);
  }
  Bytes Dns;
  if (Case.Dns.empty()) {
    EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer, &Dns), EFI_NOT_FOUND);
  } else {
    ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, &Dns), EFI_SUCCESS);
    Bytes Expected;
    for (const char *A : Case.Dns) {
      Bytes One = Concat({A});
      Expected.insert(Expected.end(), One.begin(), One.end());
    }
    EXPECT_EQ(Dns, Expected);
  }
}

const Bytes kDnsTwo = {6, 8, 10, 0, 0, 53, 10, 0, 0, 54};
const Bytes kDnsSix = {6, 6, 10, 0, 0, 53, 10, 0};
const Bytes kDnsTwice = {6, 8, 10, 0, 0, 53, 10, 0, 0, 53};
const Bytes kDnsFirstWins = {3, 4, 10, 0, 0, 1, 6, 4, 10, 0, 0, 53, 6, 4, 10, 0, 0, 54};

INSTANTIATE_TEST_SUITE_P(
    Leases, LeaseTest,
    ::testing::Values(
        LeaseCase{"RouterAndDns", "10.0.0.5", "255.255.255.0", "10.0.0.1", kDnsTwo, true, 2, {"10.0.0.53", "10.0.0.54"}},
        LeaseCase{"NoRouter", "10.0.0.5", "255.255.255.0", "0.0.0.0", {}, true, 1, {}},
        LeaseCase{"DnsOfSixBytes", "10.0.0.5", "255.255.255.0", "10.0.0.1", kDnsSix, true, 2, {}},
        LeaseCase{"DnsTwice", "10.0.0.5", "255.255.255.0", "10.0.0.1", kDnsTwice, true, 2, {}},
        LeaseCase{"FirstDnsOptionOnly", "10.0.0.5", "255.255.255.0", "10.0.0.1", kDnsFirstWins, true, 2, {"10.0.0.53"}},
        // A router off the leased subnet, or its broadcast, is left out.
        LeaseCase{"RouterOffSubnet", "10.0.0.5", "255.255.255.0", "10.0.1.1", {}, true, 1, {}},
        LeaseCase{"RouterIsBroadcast", "10.0.0.5", "255.255.255.0", "10.0.0.255", {}, true, 1, {}},
        // An address or mask that cannot be used drops the lease.
        LeaseCase{"NoAddress", "0.0.0.0", "255.255.255.0", "10.0.0.1", kDnsTwo, false, 0, {}},
        LeaseCase{"Multicast", "224.0.0.5", "255.255.255.0", "0.0.0.0", {}, false, 0, {}},
        LeaseCase{"MaskWithAHole", "10.0.0.5", "255.0.255.0", "0.0.0.0", {}, false, 0, {}},
        LeaseCase{"NoMask", "10.0.0.5", "0.0.0.0", "0.0.0.0", {}, false, 0, {}},
        LeaseCase{"SubnetBroadcast", "10.0.0.255", "255.255.255.0", "10.0.0.1", {}, false, 0, {}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(DhcpTest, AProcessWithoutALeaseReleasesTheChildAndIsNotRetried) {
  Child C = DefaultChild(EFI_NO_MAPPING);
  Finish(nullptr);
  EXPECT_EQ(Dhcp->ChildCount(), 0u);
  EXPECT_EQ(Service->State, IP4_SVC_STARTED);
  // Nothing starts again while the service stays started, not even through
  // a change of policy to static and back.
  Child D = DefaultChild(EFI_NO_MAPPING);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Starts, 1);
  // The media coming back does.
  Nic->SetMediaPresent(false);
  Tick();
  Nic->SetMediaPresent(true);
  Tick();
  EXPECT_EQ(Dhcp->Starts, 2);
  fakedhcp::Lease L = Lease();
  Finish(&L);
  EXPECT_TRUE(Usable(C));
  EXPECT_TRUE(Usable(D));
}

TEST_F(DhcpTest, ALeaseTheControllerHoldsIsAppliedWithoutAnExchange) {
  fakedhcp::Lease L = Lease();
  Dhcp->Bind(L);
  Child C = DefaultChild(EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Starts, 0);
  EXPECT_EQ(Dhcp->Configures, 0);
  EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED);
  EXPECT_TRUE(Usable(C));
  EXPECT_EQ(Dhcp->ChildCount(), 0u);
}

struct StartFailureCase {
  const char *Name;
  EFI_STATUS Create, Configure, Start;
};

class StartFailureTest : public DhcpTest, public ::testing::WithParamInterface<StartFailureCase> {};

// A start that fails answers the child's Configure and leaves nothing
// behind: the next start runs.
TEST_P(StartFailureTest, ReleasesTheChildSoThatALaterStartRuns) {
  const StartFailureCase &Case = GetParam();
  Dhcp->CreateStatus = Case.Create;
  Dhcp->ConfigureStatus = Case.Configure;
  Dhcp->StartStatus = Case.Start;
  Child C = NewChild();
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_DEVICE_ERROR);
  EXPECT_EQ(C.Instance->State, IP4_INSTANCE_UNCONFIGURED);
  EXPECT_EQ(Dhcp->ChildCount(), 0u);
  EXPECT_EQ(Context()->DhcpChild, nullptr);
  EXPECT_EQ(Context()->DhcpDoneEvent, nullptr);
  EXPECT_EQ(Service->ReconfigEvent, nullptr);
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);

  Dhcp->CreateStatus = Dhcp->ConfigureStatus = Dhcp->StartStatus = EFI_SUCCESS;
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_NO_MAPPING);
  EXPECT_TRUE(Dhcp->Running());
}

INSTANTIATE_TEST_SUITE_P(Failures, StartFailureTest,
                         ::testing::Values(StartFailureCase{"Create", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS},
                                           StartFailureCase{"Configure", EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS},
                                           StartFailureCase{"Start", EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Without a DHCP4 service on the controller the start answers
// EFI_UNSUPPORTED and waits for one: a service on another controller
// changes nothing, the controller's own starts DHCP.
TEST_F(DhcpTest, ADhcp4ServiceThatComesLaterStartsDhcp) {
  Dhcp->Uninstall();
  Child C = NewChild();
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_UNSUPPORTED);
  EXPECT_NE(Context()->DhcpServiceNotifyEvent, nullptr);
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);

  fakedhcp::FakeDhcp4Service Elsewhere;
  sim::SimNetController *Other = AddController({.Mac = {0x02, 0, 0, 0, 0, 7}});
  ASSERT_EQ(Elsewhere.Install(Other->ServiceHandle()), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(Elsewhere.Creates, 0);
  EXPECT_NE(Context()->DhcpServiceNotifyEvent, nullptr);

  ASSERT_EQ(Dhcp->Install(Nic->ServiceHandle()), EFI_SUCCESS);
  Settle();
  EXPECT_TRUE(Dhcp->Running());
  EXPECT_EQ(Service->State, IP4_SVC_STARTED);
  EXPECT_EQ(Context()->DhcpServiceNotifyEvent, nullptr);  // closed once its work is done
  fakedhcp::Lease L = Lease();
  Finish(&L);
  EXPECT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
  EXPECT_TRUE(Usable(C));
  Elsewhere.Uninstall();
}

// A service that goes while it waits for a DHCP4 service leaves nothing a
// later DHCP4 service could reach.
TEST_F(DhcpTest, TheWaitForADhcp4ServiceEndsWithTheService) {
  Dhcp->Uninstall();
  Child C = NewChild();
  EFI_IP4_CONFIG_DATA Config = DefaultConfig();
  ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_UNSUPPORTED);
  DestroyChild(C);
  Children.clear();
  ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  Service = nullptr;
  ASSERT_EQ(Dhcp->Install(Nic->ServiceHandle()), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(Dhcp->Creates, 0);
}

// The DHCP4 driver takes its child away while the process runs: the
// driver's Stop lets the child go and closes the completion event.
TEST_F(DhcpTest, TheDhcp4DriverTakingItsChildAwayIsFollowed) {
  Child C = DefaultChild(EFI_NO_MAPPING);
  ASSERT_NE(Context()->DhcpChild, nullptr);
  Dhcp->Uninstall();
  EXPECT_EQ(Context()->DhcpChild, nullptr);
  EXPECT_EQ(Context()->Dhcp4, nullptr);
  EXPECT_EQ(Context()->DhcpDoneEvent, nullptr);
  EXPECT_EQ(Dhcp->Destroys, 1);
  // The service goes on: a static address still works.
  SetDefaultAddress("10.0.0.1", "255.255.255.0");
  EXPECT_TRUE(Usable(C));
}

TEST_F(DhcpTest, SwitchingToStaticKeepsTheLeasesDnsServersAndStoresThem) {
  Child C = DefaultChild(EFI_NO_MAPPING);
  fakedhcp::Lease L = Lease("10.0.0.5", "255.255.255.0", "10.0.0.1", kDnsTwo);
  Finish(&L);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  Bytes Dns;
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, &Dns), EFI_SUCCESS);
  EXPECT_EQ(Dns, Concat({"10.0.0.53", "10.0.0.54"}));
  EXPECT_EQ(Stored().size(), 4u + 2 * 12 + 4 + 8);  // policy and DNS servers
  EXPECT_FALSE(Usable(C));  // the static policy has no address yet
}

TEST_F(DhcpTest, SwitchingToStaticWhileDhcpRunsDestroysTheChild) {
  Child C = DefaultChild(EFI_NO_MAPPING);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->ChildCount(), 0u);
  EXPECT_EQ(Dhcp->Stops, 1);
  EXPECT_EQ(Dhcp->Resets, 1);
  EXPECT_EQ(Context()->DhcpDoneEvent, nullptr);
  EXPECT_FALSE(Dhcp->Running());
}

// Memory running out anywhere in the start or in applying the lease: the
// child's Configure answers the failure or waits for the lease, the DHCP4
// child never stays behind after a failure, and the pool comes back.
TEST_F(DhcpTest, AllocationFailureSweepOverTheStartAndTheLease) {
  unsigned StartFailures = 0, LeaseFailures = 0;
  for (unsigned N = 1; N < 120; N++) {
    Child C = NewChild();
    EFI_IP4_CONFIG_DATA Config = DefaultConfig();
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = C.Ip4->Configure(C.Ip4, &Config);
    Fw().Memory().ClearFaultInjection();
    bool Applied = false;
    if (Status != EFI_NO_MAPPING) {
      EXPECT_TRUE(EFI_ERROR(Status)) << N;
      EXPECT_EQ(Dhcp->ChildCount(), 0u) << N;
      EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED) << N;
      StartFailures++;
    } else {
      ASSERT_TRUE(Dhcp->Running()) << N;
      std::string Address = "10.0.0." + std::to_string(10 + N);
      fakedhcp::Lease L = Lease(Address.c_str(), "255.255.255.0", "10.0.0.1", kDnsTwo);
      IP4_LINK_INTERFACE *Before = Service->DefaultIf;
      UINT32 RoutesBefore = Service->DefaultRoutes->RouteCount;
      Fw().Memory().FailNthAllocation(N);
      Finish(&L);
      Fw().Memory().ClearFaultInjection();
      EXPECT_EQ(Dhcp->ChildCount(), 0u) << N;
      // Applied whole, or the service as it was.
      Applied = Service->DefaultIf->Address == Ip(Address.c_str());
      if (Applied) {
        EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED) << N;
        EXPECT_TRUE(Usable(C)) << N;
        EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u) << N;
      } else {
        EXPECT_EQ(Service->DefaultIf, Before) << N;
        EXPECT_EQ(Service->DefaultRoutes->RouteCount, RoutesBefore) << N;
        LeaseFailures++;
      }
    }
    DestroyChild(C);
    Children.clear();
    Service->State = IP4_SVC_NOT_STARTED;
    if (Applied && LeaseFailures > 0) break;
  }
  EXPECT_GT(StartFailures, 0u);
  EXPECT_GT(LeaseFailures, 0u);
}

}  // namespace
}  // namespace insttest
