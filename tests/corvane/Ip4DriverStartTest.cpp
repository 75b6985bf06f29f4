// Loading the driver and starting a service on a simulated controller:
// what the entry point installs, which controllers are supported, what one
// started service holds, and that a failing Start leaves nothing behind.
#include <cstring>
#include <ostream>

#include "Ip4DriverTestSupport.h"
#include "netbuf/NetUtilController.h"
#include "sim/SimEvents.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

using ip4test::Ip4DriverFixture;

using Ip4DriverStartTest = Ip4DriverFixture;

// These tests check one driver load and one service start against the simulated firmware, from the
// entry point's installed protocols to the state of a started service. A test first calls
// LoadDriver, then adds a controller, and then goes either through ConnectController, where
// Supported takes part, or through the fixture's Start, which returns the binding's own status.
// ServiceOf then recovers the service record from the published service binding. Tests of failing
// or repeated starts record pool blocks and open events beforehand and compare afterwards, so the
// order of baseline, call and check matters.
TEST_F(Ip4DriverStartTest, EntryInstallsBindingAndNamesAndSetsUnload) {
  // The baseline is taken before the load, so the counts below cover just what the entry point
  // opens and what unloading closes.
  size_t Events = Fw().Events().OpenEventCount();
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Image, &gEfiDriverBindingProtocolGuid, reinterpret_cast<void **>(&Binding)),
            EFI_SUCCESS);
  EXPECT_EQ(Binding->Version, 0x0au);
  EXPECT_EQ(Binding->ImageHandle, Image);
  EXPECT_EQ(Binding->DriverBindingHandle, Image);
  EXPECT_TRUE(Has(Image, gEfiComponentNameProtocolGuid));
  EXPECT_TRUE(Has(Image, gEfiComponentName2ProtocolGuid));
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<void **>(&Loaded)),
            EFI_SUCCESS);
  EXPECT_EQ(Loaded->Unload, IpSvcUnload);
  EXPECT_TRUE(gIp4IpsecNotified) << "the IPsec notification runs once during load";
  // Its event stays for later installs, until the driver is unloaded.
  EXPECT_EQ(Fw().Events().OpenEventCount(), Events + 1);
  EXPECT_EQ(Bs()->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Fw().Events().OpenEventCount(), Events);
}

// Boots the simulated firmware without the DPC service, by way of the options hook, so the entry
// point meets a missing dependency.
class Ip4NoDpcTest : public Ip4DriverFixture {
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions Options;
    Options.InstallDpc = false;
    return Options;
  }
};

TEST_F(Ip4NoDpcTest, EntryFailsWithoutTheDpcService) {
  // LoadDriver answers EFI_LOAD_ERROR when no image could be created, so EFI_NOT_FOUND shows that
  // the image was started and the failure came from there.
  EXPECT_EQ(LoadDriver(), EFI_NOT_FOUND);
  EXPECT_FALSE(Has(Image, gEfiDriverBindingProtocolGuid));
}

// Goes through ConnectController instead of the fixture's Start, so the firmware has to find the
// installed binding and have it accept the controller first.
TEST_F(Ip4DriverStartTest, ConnectStartsOneServiceWithItsMnpChild) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::SimNetController *Nic = AddController();
  ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);

  IP4_SERVICE_DATA *Service = ServiceOf(Nic);
  // Fatal on null, because everything below reads through this pointer.
  ASSERT_NE(Service, nullptr);
  // ServiceOf subtracts the offset of the embedded Binding member from the published pointer; the
  // signature confirms that the result is the start of a service record.
  EXPECT_EQ(Service->Signature, IP4_SERVICE_SIGNATURE);
  // Connecting alone leaves the service not started and without IPv4 children, although its MNP
  // child already exists.
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);
  EXPECT_EQ(Service->ChildCount, 0u);
  EXPECT_EQ(Service->Controller, Nic->ServiceHandle());
  EXPECT_EQ(Service->ImageHandle, Image);
  EXPECT_TRUE(Service->MediaPresent);
  EXPECT_EQ(Nic->MnpChildCount(), 1u);

  // The MNP child's protocol is held BY_DRIVER by the driver for the controller.
  ASSERT_NE(Service->MnpChild, nullptr);
  // Exactly one open is expected, recorded with the network controller as its controller handle,
  // which ties the child to that controller.
  EXPECT_EQ(OpensFor(Service->MnpChild, gEfiManagedNetworkProtocolGuid, Nic->ServiceHandle(),
                     EFI_OPEN_PROTOCOL_BY_DRIVER),
            1u);
  EXPECT_EQ(NetUtilGetNicHandle(Service->MnpChild, &gEfiManagedNetworkProtocolGuid), Nic->ServiceHandle());

  // The configuration MNP was given.
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  // Reads the configuration back from MNP itself, so the checks cover what took effect; the copy
  // kept in the service is compared with it at the end.
  ASSERT_EQ(Service->Mnp->GetModeData(Service->Mnp, &Config, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Config.ReceivedQueueTimeoutValue, 0u);
  EXPECT_EQ(Config.TransmitQueueTimeoutValue, 0u);
  // 0x0800 is the EtherType of IPv4, so ARP and other frames are not delivered to this child.
  EXPECT_EQ(Config.ProtocolTypeFilter, 0x0800);
  EXPECT_TRUE(Config.EnableUnicastReceive);
  EXPECT_TRUE(Config.EnableMulticastReceive);
  EXPECT_TRUE(Config.EnableBroadcastReceive);
  EXPECT_FALSE(Config.EnablePromiscuousReceive);
  EXPECT_TRUE(Config.FlushQueuesOnReset);
  EXPECT_FALSE(Config.EnableReceiveTimestamps);
  EXPECT_FALSE(Config.DisableBackgroundPolling);
  EXPECT_EQ(0, memcmp(&Config, &Service->MnpConfig, sizeof(Config)));

  // The link's mode, its MAC text and the payload size.
  EXPECT_EQ(Service->SnpMode.HwAddressSize, 6u);
  EXPECT_EQ(0, memcmp(Service->SnpMode.CurrentAddress.Addr, Nic->Mac().data(), 6));
  ASSERT_NE(Service->MacString, nullptr);
  // Six address bytes become twelve hex digits without separators; with no VLAN there is no
  // suffix.
  EXPECT_EQ(std::u16string(Service->MacString), u"020000000001");
  // 1480 is a 1500-byte link payload less the 20-byte IPv4 header.
  EXPECT_EQ(Service->MaxPacketSize, 1480u);
  EXPECT_EQ(Service->BaseMaxPacketSize, 1480u);

  // The tick is armed, once a second.
  UINT64 Period = 0;
  EXPECT_TRUE(Fw().Events().TimerArmed(Service->TickTimer, nullptr, &Period));
  // UEFI timer periods count units of 100 ns, so 10,000,000 of them make one second.
  EXPECT_EQ(Period, 10'000'000u);

  // Published: the service binding and the configuration protocol.
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Nic->ServiceHandle(), &gEfiIp4Config2ProtocolGuid,
                                 reinterpret_cast<void **>(&Config2)),
            EFI_SUCCESS);
  // The published interface is the one embedded in the service record, not a separate copy, so it
  // must be uninstalled before that record is freed.
  EXPECT_EQ(Config2, &Service->CfgContext.Config2);
  EXPECT_EQ(Service->CfgContext.Signature, IP4_CFG2_CONTEXT_SIGNATURE);
}

// Replaces the clock and the monotonic count with fixed answers, then repeats the seed arithmetic
// to predict the exact identification that Start leaves in the global.
TEST_F(Ip4DriverStartTest, IdentificationIsSeededFromClockAndCount) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  // The seed's sources, fixed.
  Rt()->GetTime = [](EFI_TIME *Time, EFI_TIME_CAPABILITIES *) -> EFI_STATUS {
    *Time = {};
    // The month stays zero from the reset above; the expected seed does not use it.
    Time->Year = 2026;
    Time->Day = 22;
    Time->Hour = 13;
    Time->Minute = 41;
    Time->Second = 7;
    Time->Nanosecond = 5000;
    return EFI_SUCCESS;
  };
  Bs()->GetNextMonotonicCount = [](UINT64 *Count) -> EFI_STATUS {
    *Count = 0x1234567890ull;
    return EFI_SUCCESS;
  };
  // The inverted hour keeps its low byte, 0xF2, after the shift, giving 0xF2162907 with day,
  // minute and second. The nanoseconds XOR the shifted year give 0x3E688, and the two combine to
  // 0xF215CF8F.
  UINT32 Seed = (((UINT32)~13u << 24) | (22u << 16) | (41u << 8) | 7u) ^ (5000u ^ (2026u << 7));
  // Only the low 32 bits of the count 0x1234567890 enter. The sum wraps in 32 bits: 0xF215CF8F +
  // 0x34567890 leaves 0x266C481F.
  Seed += 0x34567890u;
  // The multiplication and addition wrap at 32 bits before the modulus is taken, and the last cast
  // keeps the low 16 bits.
  UINT16 Expected = (UINT16)((Seed * 1103515245u + 12345u) % 4294967295u);

  // Presets a value that differs from the expected one, so the final check cannot pass unless
  // Start writes the global.
  gIp4Identification = (UINT16)(Expected + 1);
  sim::SimNetController *Nic = AddController();
  ASSERT_EQ(Start(Nic), EFI_SUCCESS);
  EXPECT_EQ(gIp4Identification, Expected);
}

// The payload size follows what the link reports through MNP, less the
// IPv4 header and, on a VLAN, the tag.
struct PacketSizeCase {
  uint16_t VlanId;
  uint32_t ReportedMaxPacketSize;  // what MNP's GetModeData reports
  uint32_t Expected;
};
// GoogleTest finds this overload by argument lookup and uses it to print the parameter of a
// failing case.
void PrintTo(const PacketSizeCase &Case, std::ostream *Out) {
  *Out << "vlan " << Case.VlanId << ", link " << Case.ReportedMaxPacketSize;
}

class Ip4PacketSizeTest : public Ip4DriverFixture, public ::testing::WithParamInterface<PacketSizeCase> {};

TEST_P(Ip4PacketSizeTest, MaxPacketSize) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::NetControllerOptions Options;
  Options.VlanId = GetParam().VlanId;
  sim::SimNetController *Nic = AddController(Options);
  // Has to come before Start, which derives the payload size from what the link reports at that
  // moment.
  Nic->SetMaxPacketSize(GetParam().ReportedMaxPacketSize);
  ASSERT_EQ(Start(Nic), EFI_SUCCESS);
  IP4_SERVICE_DATA *Service = ServiceOf(Nic);
  // First makes sure the reported size reached the service unchanged; otherwise the derived sizes
  // below would be judged against the wrong input.
  ASSERT_EQ(Service->SnpMode.MaxPacketSize, GetParam().ReportedMaxPacketSize);
  EXPECT_EQ(Service->MaxPacketSize, GetParam().Expected);
  EXPECT_EQ(Service->BaseMaxPacketSize, GetParam().Expected);
}

// 1500 - 20 = 1480, and with the 4-byte VLAN tag 1500 - 24 = 1476. The last two links hold just
// the headers, which is still accepted with a payload of 0.
INSTANTIATE_TEST_SUITE_P(Links, Ip4PacketSizeTest,
                         ::testing::Values(PacketSizeCase{0, 1500, 1480}, PacketSizeCase{100, 1500, 1476},
                                           PacketSizeCase{0, 20, 0}, PacketSizeCase{7, 24, 0}));

TEST_F(Ip4DriverStartTest, VlanControllerNamesItsVlanInTheMacText) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::NetControllerOptions Options;
  Options.VlanId = 100;
  Options.Mac = {0x00, 0x0A, 0xF7, 0x12, 0x34, 0x56};
  sim::SimNetController *Nic = AddController(Options);
  ASSERT_EQ(Start(Nic), EFI_SUCCESS);
  // VLAN 100 is 0x64, appended after a backslash as four hex digits; the doubled backslash is only
  // C++ escaping.
  EXPECT_EQ(std::u16string(ServiceOf(Nic)->MacString), u"000AF7123456\\0064");
}

// A link too small for an IPv4 header is refused instead of giving a
// payload size that wrapped around.
struct TinyLinkCase {
  uint16_t VlanId;
  uint32_t ReportedMaxPacketSize;
};
void PrintTo(const TinyLinkCase &Case, std::ostream *Out) {
  *Out << "vlan " << Case.VlanId << ", link " << Case.ReportedMaxPacketSize;
}

class Ip4TinyLinkTest : public Ip4DriverFixture, public ::testing::WithParamInterface<TinyLinkCase> {};

// Checks that a refused Start undoes what it had built by then: protocols, MNP child, pool blocks
// and events.
TEST_P(Ip4TinyLinkTest, StartIsRefusedAndLeavesNothing) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::NetControllerOptions Options;
  Options.VlanId = GetParam().VlanId;
  sim::SimNetController *Nic = AddController(Options);
  Nic->SetMaxPacketSize(GetParam().ReportedMaxPacketSize);
  // Taken after the controller is added, so the controller's own blocks and events belong to the
  // baseline.
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  size_t Events = Fw().Events().OpenEventCount();
  EXPECT_EQ(Start(Nic), EFI_UNSUPPORTED);
  EXPECT_FALSE(Has(Nic->ServiceHandle(), gEfiIp4ServiceBindingProtocolGuid));
  EXPECT_FALSE(Has(Nic->ServiceHandle(), gEfiIp4Config2ProtocolGuid));
  EXPECT_EQ(Nic->MnpChildCount(), 0u);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
  EXPECT_EQ(Fw().Events().OpenEventCount(), Events);
}

// 19 and 23 are one byte short of the smallest accepted links, 20 without and 24 with a VLAN. In
// unsigned arithmetic 19 - 20 would become 4294967295.
INSTANTIATE_TEST_SUITE_P(Links, Ip4TinyLinkTest,
                         ::testing::Values(TinyLinkCase{0, 19}, TinyLinkCase{0, 1}, TinyLinkCase{9, 23},
                                           TinyLinkCase{9, 8}));

TEST_F(Ip4DriverStartTest, SecondStartAnswersAlreadyStartedAndChangesNothing) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::SimNetController *Nic = AddController();
  ASSERT_EQ(Start(Nic), EFI_SUCCESS);
  IP4_SERVICE_DATA *Service = ServiceOf(Nic);
  // This baseline includes the running service, so it exposes both a leak by the second Start and
  // a partial teardown of the first one's state.
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  size_t Events = Fw().Events().OpenEventCount();
  EXPECT_EQ(Start(Nic), EFI_ALREADY_STARTED);
  EXPECT_EQ(ServiceOf(Nic), Service);
  EXPECT_EQ(Nic->MnpChildCount(), 1u);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
  EXPECT_EQ(Fw().Events().OpenEventCount(), Events);
}

// Supported asks for both service bindings: a handle offering only one of
// them is not supported, and ConnectController starts nothing there.
struct BindingsCase {
  bool Mnp;
  bool Arp;
  EFI_STATUS Expected;
};
void PrintTo(const BindingsCase &Case, std::ostream *Out) {
  *Out << (Case.Mnp ? "mnp" : "no mnp") << ", " << (Case.Arp ? "arp" : "no arp");
}

class Ip4SupportedTest : public Ip4DriverFixture, public ::testing::WithParamInterface<BindingsCase> {};

// Builds a separate handle carrying the chosen bindings, since the controller's own handle offers
// both.
TEST_P(Ip4SupportedTest, Supported) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::SimNetController *Nic = AddController();
  // The handle under test offers the controller's bindings as chosen.
  EFI_HANDLE Handle = nullptr;
  // Installing on a null handle creates a new one. The marker makes that handle exist even in the
  // case where neither binding is installed.
  static int Marker;
  constexpr EFI_GUID kMarkerGuid = {0x3e4f5a6b, 0x2222, 0x4333, {0x80, 0, 0, 0, 0, 0, 0x4d, 0x01}};
  ASSERT_EQ(Bs()->InstallProtocolInterface(&Handle, &kMarkerGuid, EFI_NATIVE_INTERFACE, &Marker), EFI_SUCCESS);
  if (GetParam().Mnp)
    ASSERT_EQ(Bs()->InstallProtocolInterface(&Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                             EFI_NATIVE_INTERFACE, Nic->MnpServiceBinding()),
              EFI_SUCCESS);
  if (GetParam().Arp)
    ASSERT_EQ(Bs()->InstallProtocolInterface(&Handle, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                             Nic->ArpServiceBinding()),
              EFI_SUCCESS);
  EXPECT_EQ(gIp4DriverBinding.Supported(&gIp4DriverBinding, Handle, nullptr), GetParam().Expected);
  // Connecting is tried only where it must fail, so no service is ever started on this borrowed
  // handle.
  if (EFI_ERROR(GetParam().Expected)) {
    EXPECT_NE(Bs()->ConnectController(Handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
    EXPECT_FALSE(Has(Handle, gEfiIp4ServiceBindingProtocolGuid));
  }
  // The interfaces belong to the controller, which the fixture destroys at teardown, so the handle
  // must give them up first.
  if (GetParam().Mnp)
    Bs()->UninstallProtocolInterface(Handle, &gEfiManagedNetworkServiceBindingProtocolGuid, Nic->MnpServiceBinding());
  if (GetParam().Arp)
    Bs()->UninstallProtocolInterface(Handle, &gEfiArpServiceBindingProtocolGuid, Nic->ArpServiceBinding());
  // The marker goes last: a handle disappears with its last protocol, and the calls above still
  // need it.
  Bs()->UninstallProtocolInterface(Handle, &kMarkerGuid, &Marker);
}

INSTANTIATE_TEST_SUITE_P(Bindings, Ip4SupportedTest,
                         ::testing::Values(BindingsCase{true, true, EFI_SUCCESS},
                                           BindingsCase{true, false, EFI_UNSUPPORTED},
                                           BindingsCase{false, true, EFI_UNSUPPORTED},
                                           BindingsCase{false, false, EFI_UNSUPPORTED}));

// Failing the Nth allocation of Start, for every N until Start succeeds:
// the failing status is answered, nothing is published, nothing leaks.
TEST_F(Ip4DriverStartTest, AllocationFailureSweepOverStart) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::SimNetController *Nic = AddController();
  EFI_HANDLE Handle = Nic->ServiceHandle();
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  size_t Events = Fw().Events().OpenEventCount();
  // Catches a child handle left behind by a failed Start, which the pool and event counts might
  // not show as such.
  size_t HandleCount = Fw().Protocols().HandleCount();

  unsigned N = 1;
  for (; N < 200; N++) {
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Start(Nic);
    // Disarmed before any check runs, because a Start that ended early or made fewer than N
    // allocations would leave the fault waiting for a later allocation.
    Fw().Memory().ClearFaultInjection();
    // If Start made three allocations and needed them all, N = 1, 2 and 3 would fail and N = 4
    // would end the sweep.
    if (Status == EFI_SUCCESS) break;
    SCOPED_TRACE("allocation " + std::to_string(N));
    EXPECT_TRUE(EFI_ERROR(Status));
    EXPECT_FALSE(Has(Handle, gEfiIp4ServiceBindingProtocolGuid));
    EXPECT_FALSE(Has(Handle, gEfiIp4Config2ProtocolGuid));
    EXPECT_EQ(Nic->MnpChildCount(), 0u);
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
    EXPECT_EQ(Fw().Events().OpenEventCount(), Events);
    EXPECT_EQ(Fw().Protocols().HandleCount(), HandleCount);
  }
  // The last N belongs to the successful round, so N - 1 rounds failed.
  RecordProperty("FailedAllocationsWalked", (int)N - 1);
  EXPECT_GT(N, 1u) << "Start allocates";
  // Tells a sweep that ended in success from one that merely ran into the loop's bound.
  EXPECT_LT(N, 200u);
  // The same controller went through every failed round, so this also shows that those failures
  // did not block a later Start.
  EXPECT_TRUE(Has(Handle, gEfiIp4ServiceBindingProtocolGuid));
}

// Media changes show up in the service after the tick has run, so each change is followed by one
// simulated second, the tick's period.
TEST_F(Ip4DriverStartTest, TickFollowsTheMedia) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::SimNetController *Nic = AddController();
  ASSERT_EQ(Start(Nic), EFI_SUCCESS);
  IP4_SERVICE_DATA *Service = ServiceOf(Nic);
  Nic->SetMediaPresent(false);
  Fw().Events().AdvanceSeconds(1);
  EXPECT_FALSE(Service->MediaPresent);
  Nic->SetMediaPresent(true);
  Fw().Events().AdvanceSeconds(1);
  EXPECT_TRUE(Service->MediaPresent);
}

}  // namespace
