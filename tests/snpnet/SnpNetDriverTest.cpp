// The SnpNet driver on the simulated firmware over U-Boot-like SNP devices:
// binding at load, the services it publishes and their life cycle under
// the driver model, its names, and ARP over the device end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PreemptionSweep.h"
#include "SimFixture.h"
#include "UbootSnp.h"
#include "snpnet/SnpNetDriver.h"
#include "snpnet/SnpWire.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

namespace snpnettest {
namespace {

// Has to match the address a UbootSnp reports when built with default options: the mode test
// compares the two, and the frames injected for the station are addressed to it.
const Mac kOurMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const Mac kPeerMac = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const Bytes kOurIp = {10, 88, 0, 2};
const Bytes kPeerIp = {10, 88, 0, 1};

// Builds 42 bytes: a 14-byte Ethernet header and 28 bytes of ARP, with no padding. The sender goes
// in twice, as Ethernet source and as ARP sender address. Only the low byte of opcode is written,
// which is enough for request (1) and reply (2).
Bytes ArpFrame(uint16_t opcode, const Mac &destination, const Mac &sender, const Bytes &senderIp, const Mac &target,
               const Bytes &targetIp) {
  Bytes frame(destination.begin(), destination.end());
  frame.insert(frame.end(), sender.begin(), sender.end());
  const Bytes header = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, uint8_t(opcode)};
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), sender.begin(), sender.end());
  frame.insert(frame.end(), senderIp.begin(), senderIp.end());
  frame.insert(frame.end(), target.begin(), target.end());
  frame.insert(frame.end(), targetIp.begin(), targetIp.end());
  return frame;
}

// A null name becomes a visible string, so a missing name fails its comparison with a readable
// message; constructing u16string from null would be undefined behaviour.
std::u16string Text(const CHAR16 *name) { return name != nullptr ? std::u16string(name) : u"(null)"; }

// Holds the simulated devices, the driver image and the children a test creates. Devices may be
// added before or after LoadDriver; what CreateChild hands out is recorded so that teardown can
// destroy it.
class SnpNetDriverTest : public SimFixture {
 protected:
  // The order matters: the driver refuses to unload while children exist, and it still uses the
  // devices until it is unloaded. So children go first, then the driver, then the devices.
  void BeforeTeardown() override {
    // Uses the binding pointer recorded at creation. A test whose child or binding is already gone
    // must have called Forget, or this would call through a stale interface.
    for (auto &[binding, child] : children_) binding->DestroyChild(binding, child);
    children_.clear();
    if (driver_ != nullptr) EXPECT_EQ(Fw().Protocols().UnloadImage(driver_), EFI_SUCCESS);
    devices_.clear();
  }

  // The reference stays valid when more devices are added: the vector moves its unique_ptrs as it
  // grows, not the devices themselves.
  UbootSnp &AddDevice(const UbootSnpOptions &options = {}) {
    devices_.push_back(std::make_unique<UbootSnp>(Fw(), options));
    return *devices_.back();
  }

  // Devices added before this call are bound by the time it returns, because the entry point runs
  // inside StartImage. A failing ASSERT here ends only this helper, not the test that called it.
  void LoadDriver() {
    driver_ = Fw().Protocols().CreateImage(SnpNetDriverEntryPoint);
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(Bs()->StartImage(driver_, nullptr, nullptr), EFI_SUCCESS);
  }

  // Turns a failed lookup into null, so that tests can check for absence as easily as for
  // presence. The cast is unchecked: the caller has to pair Protocol with the GUID that belongs to
  // it.
  template <typename Protocol>
  Protocol *Get(EFI_HANDLE handle, const EFI_GUID &guid) {
    void *interface = nullptr;
    if (EFI_ERROR(Bs()->HandleProtocol(handle, &guid, &interface))) return nullptr;
    return static_cast<Protocol *>(interface);
  }
  EFI_SERVICE_BINDING_PROTOCOL *MnpBinding(UbootSnp &snp) {
    return Get<EFI_SERVICE_BINDING_PROTOCOL>(snp.Handle(), gEfiManagedNetworkServiceBindingProtocolGuid);
  }
  EFI_SERVICE_BINDING_PROTOCOL *ArpBinding(UbootSnp &snp) {
    return Get<EFI_SERVICE_BINDING_PROTOCOL>(snp.Handle(), gEfiArpServiceBindingProtocolGuid);
  }
  bool Bound(UbootSnp &snp) { return MnpBinding(snp) != nullptr && ArpBinding(snp) != nullptr; }
  // Looks for an open record with both this driver as agent and the BY_DRIVER attribute. Opens by
  // other agents, or by this one with other attributes, do not count as holding the device.
  bool SnpHeldByDriver(UbootSnp &snp) {
    for (const auto &record : Fw().Protocols().OpenRecords(snp.Handle(), gEfiSimpleNetworkProtocolGuid))
      if (record.AgentHandle == driver_ && (record.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return true;
    return false;
  }

  // The null handle asks the service binding to create a new handle for the child instead of
  // adding the protocol to an existing one.
  EFI_HANDLE CreateChild(EFI_SERVICE_BINDING_PROTOCOL *binding) {
    EFI_HANDLE child = nullptr;
    EXPECT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
    children_.emplace_back(binding, child);
    return child;
  }
  // Drops the teardown record without destroying anything. Needed once the child has been
  // destroyed by the test itself or by a disconnect.
  void Forget(EFI_HANDLE child) {
    children_.erase(std::remove_if(children_.begin(), children_.end(), [&](auto &c) { return c.second == child; }),
                    children_.end());
  }

  // Creates an ARP child and configures it for IPv4 (type 0x0800, 4-byte addresses) with kOurIp as
  // station. The zeros leave timeouts and retry count to the service. The station bytes are a
  // local copy, because the field takes a non-const pointer, and they live only until this helper
  // returns. A test that needs the child's handle takes it from children_.back().
  EFI_ARP_PROTOCOL *ConfiguredArp(UbootSnp &snp) {
    auto *arp = Get<EFI_ARP_PROTOCOL>(CreateChild(ArpBinding(snp)), gEfiArpProtocolGuid);
    Bytes station = kOurIp;
    EFI_ARP_CONFIG_DATA config{0x0800, 4, station.data(), 0, 0, 0};
    EXPECT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
    return arp;
  }

  // Serves both GUIDs with one type: the older and the newer component name protocol have the same
  // layout and differ in the form of their language codes.
  EFI_COMPONENT_NAME2_PROTOCOL *Names(const EFI_GUID &guid) {
    return Get<EFI_COMPONENT_NAME2_PROTOCOL>(driver_, guid);
  }

  std::vector<std::unique_ptr<UbootSnp>> devices_;
  EFI_HANDLE driver_ = nullptr;
  // The binding is kept with each child because DestroyChild has to go to the same service that
  // created it.
  std::vector<std::pair<EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE>> children_;
};

TEST_F(SnpNetDriverTest, LoadingBindsEverySnpHandleAndBringsTheDevicesUp) {
  UbootSnp &first = AddDevice();
  // Starts out initialized, unlike the first device, which starts stopped. Together they cover a
  // device the driver has to bring up and one it finds already running.
  UbootSnp &second = AddDevice({.Address = {0x52, 0x54, 0x00, 0, 0, 2}, .State = EfiSimpleNetworkInitialized});
  LoadDriver();
  for (UbootSnp *snp : {&first, &second}) {
    EXPECT_TRUE(Bound(*snp));
    EXPECT_TRUE(SnpHeldByDriver(*snp));
    EXPECT_EQ(snp->Mode().State, EfiSimpleNetworkInitialized);
  }
  auto *binding = Get<EFI_DRIVER_BINDING_PROTOCOL>(driver_, gEfiDriverBindingProtocolGuid);
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->Version, SNPNET_DRIVER_VERSION);
}

TEST_F(SnpNetDriverTest, ADeviceAddedLaterBindsOnConnect) {
  // With no SNP handle present the entry point still has to succeed, since LoadDriver asserts it.
  // The image stays resident and waits for a connect.
  LoadDriver();
  UbootSnp &snp = AddDevice();
  EXPECT_FALSE(Bound(snp));
  ASSERT_EQ(Bs()->ConnectController(snp.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Bound(snp));
  // A second connect finds the handle served.
  EXPECT_NE(Bs()->ConnectController(snp.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
}

TEST_F(SnpNetDriverTest, HandlesThatCannotBeServedAreLeftAsTheyWere) {
  UbootSnp &notEthernet = AddDevice({.IfType = 6});
  // Start fails on this device, so binding gets past the type check and has to back out, leaving
  // the state at stopped and no open record behind.
  UbootSnp &failing = AddDevice({.Address = {0x52, 0x54, 0, 0, 0, 3}, .StartStatus = EFI_DEVICE_ERROR});
  UbootSnp &managed = AddDevice({.Address = {0x52, 0x54, 0, 0, 0, 4}});
  // Firmware with a managed network of its own already serves this one.
  EFI_SERVICE_BINDING_PROTOCOL foreign{};
  // A copy, because InstallProtocolInterface takes the handle by address. The foreign interface is
  // all null pointers: its presence on the handle is what counts, and nothing may call it.
  EFI_HANDLE managedHandle = managed.Handle();
  ASSERT_EQ(Bs()->InstallProtocolInterface(&managedHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &foreign),
            EFI_SUCCESS);
  // Added after the three that are refused: a handle that cannot be served must not keep the
  // driver from serving the others.
  UbootSnp &good = AddDevice({.Address = {0x52, 0x54, 0, 0, 0, 5}});
  LoadDriver();
  EXPECT_TRUE(Bound(good));
  for (UbootSnp *snp : {&notEthernet, &failing}) {
    EXPECT_FALSE(Bound(*snp));
    EXPECT_FALSE(SnpHeldByDriver(*snp));
    EXPECT_EQ(snp->Mode().State, EfiSimpleNetworkStopped);
  }
  // Bound and MnpBinding are no use for this device, as the lookup would find the foreign
  // interface. The missing ARP service and the untouched Start counter show that the driver kept
  // off.
  EXPECT_EQ(ArpBinding(managed), nullptr);
  EXPECT_EQ(managed.Counters().Start, 0u);
  // Must happen inside the test: foreign is a local, and the handle would otherwise keep a
  // dangling interface through teardown.
  EXPECT_EQ(Bs()->UninstallProtocolInterface(managedHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &foreign),
            EFI_SUCCESS);
}

TEST_F(SnpNetDriverTest, MnpChildrenSeeTheCorrectedMode) {
  UbootSnp &snp = AddDevice();
  LoadDriver();
  auto *mnp = Get<EFI_MANAGED_NETWORK_PROTOCOL>(CreateChild(MnpBinding(snp)), gEfiManagedNetworkProtocolGuid);
  ASSERT_NE(mnp, nullptr);
  EFI_SIMPLE_NETWORK_MODE mode{};
  EFI_STATUS status = mnp->GetModeData(mnp, nullptr, &mode);
  // The child has not been configured, so EFI_NOT_STARTED is a legitimate answer; the mode has to
  // be filled in all the same.
  EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_STARTED) << status;
  // The device itself reports 1522 by default, counting header, tag and FCS. Children must see the
  // payload limit, since they size their packets by it.
  EXPECT_EQ(mode.MaxPacketSize, 1500u);
  EXPECT_EQ(mode.MediaPresent, TRUE);
  EXPECT_EQ(mode.BroadcastAddress.Addr[0], 0xff);
  EXPECT_EQ(std::memcmp(mode.CurrentAddress.Addr, kOurMac.data(), 6), 0);
}

TEST_F(SnpNetDriverTest, ArpAnswersForTheStationAndResolvesThePeerOverTheDevice) {
  UbootSnp &snp = AddDevice();
  LoadDriver();
  EFI_ARP_PROTOCOL *arp = ConfiguredArp(snp);
  Fw().Events().Advance(200'000);  // the link's first ticks arm the wire's check
  // Empties the record of sent frames, so that the count of one below is about the reply alone.
  snp.TakeSent();

  const Mac broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // A request as the peer would broadcast it: the target hardware address is zero because it is
  // what is being asked for.
  snp.Inject(ArpFrame(1, broadcast, kPeerMac, kPeerIp, {}, kOurIp));
  Fw().Events().Advance(SNP_WIRE_DEFAULT_CHECK_PERIOD);
  std::vector<Bytes> sent = snp.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  // Only the 42 bytes of Ethernet and ARP are compared; whatever follows them in the sent frame,
  // such as padding, is ignored. The reply goes to the asker alone, with sender and target
  // swapped.
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 42), ArpFrame(2, kPeerMac, kOurMac, kOurIp, kPeerMac, kPeerIp));

  // The peer is cached now; a new one is asked for on the wire.
  const Bytes otherIp = {10, 88, 0, 9};
  const Mac otherMac = {0x0a, 0, 0, 0, 0, 9};
  EFI_EVENT resolved = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &resolved),
            EFI_SUCCESS);
  uint8_t mac[6] = {};
  Bytes target = otherIp;
  // EFI_NOT_READY means the request is under way. The service writes to mac and signals resolved
  // later, so both have to outlive the wait.
  ASSERT_EQ(arp->Request(arp, target.data(), resolved, mac), EFI_NOT_READY);
  sent = snp.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 42), ArpFrame(1, broadcast, kOurMac, kOurIp, {}, otherIp));
  snp.Inject(ArpFrame(2, kOurMac, otherMac, otherIp, kOurMac, kOurIp));
  Fw().Events().Advance(SNP_WIRE_DEFAULT_CHECK_PERIOD);
  // CheckEvent works here because the event is of the wait type, whose empty notify function does
  // not signal it. Success can therefore come only from the ARP service having signalled it.
  EXPECT_EQ(Bs()->CheckEvent(resolved), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(mac, otherMac.data(), 6), 0);
  Bs()->CloseEvent(resolved);
}

// U-Boot's pool makes every block a region of the firmware's memory map
// that each later pool call walks: the frames and deliveries the MNP
// service keeps after a burst must not be dozens of blocks of their own.
TEST_F(SnpNetDriverTest, ABurstLeavesTheServicesRecordsInAFewPoolBlocks) {
  UbootSnp &snp = AddDevice();
  LoadDriver();
  auto *mnp = Get<EFI_MANAGED_NETWORK_PROTOCOL>(CreateChild(MnpBinding(snp)), gEfiManagedNetworkProtocolGuid);
  ASSERT_NE(mnp, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA config{};
  config.ProtocolTypeFilter = 0x0800;
  config.EnableUnicastReceive = TRUE;
  ASSERT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);
  Fw().Events().Advance(200'000);  // the link's first ticks arm the wire's check
  // Taken after Configure and the first ticks, so blocks that belong to the child and the running
  // link are already in the baseline.
  const size_t before = Fw().Memory().PoolBlocksOutstanding();

  // A 65000-byte datagram's worth of frames, queued for the child.
  Bytes frame(kOurMac.begin(), kOurMac.end());
  frame.insert(frame.end(), kPeerMac.begin(), kPeerMac.end());
  frame.insert(frame.end(), {0x08, 0x00});
  // A 14-byte header and a full 1500-byte payload. With 20 bytes of IPv4 header in each, 45 such
  // frames carry 45 * 1480 = 66600 bytes, enough for the 65000.
  frame.resize(14 + 1500, 0x45);
  for (int i = 0; i < 45; i++) snp.Inject(frame);
  Fw().Events().Advance(SNP_WIRE_DEFAULT_CHECK_PERIOD);
  // Every frame must have left the device, or the pool count below would be about a smaller burst
  // than intended.
  EXPECT_EQ(snp.Waiting(), 0u);
  ASSERT_EQ(mnp->Configure(mnp, nullptr), EFI_SUCCESS);  // the queue is given back

  // The service may keep records for reuse, but grouped: one block for each of the 45 frames would
  // give before + 45 and fail, while up to four larger blocks pass.
  EXPECT_LE(Fw().Memory().PoolBlocksOutstanding(), before + 4);
}

TEST_F(SnpNetDriverTest, DisconnectTakesEverythingDownAndStopsTheDeviceAgain) {
  UbootSnp &snp = AddDevice();
  LoadDriver();
  ASSERT_EQ(Bs()->DisconnectController(snp.Handle(), driver_, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Bound(snp));
  // Bound turns false as soon as one of the two services is missing, so the MNP service is looked
  // up on its own as well.
  EXPECT_EQ(MnpBinding(snp), nullptr);
  EXPECT_FALSE(SnpHeldByDriver(snp));
  // The device was stopped before the driver came, so undoing the bring-up means both shutting it
  // down and stopping it.
  EXPECT_EQ(snp.Mode().State, EfiSimpleNetworkStopped);
  // And it binds again.
  ASSERT_EQ(Bs()->ConnectController(snp.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Bound(snp));
}

TEST_F(SnpNetDriverTest, DisconnectDestroysTheChildrenFirst) {
  UbootSnp &snp = AddDevice();
  LoadDriver();
  EFI_HANDLE mnpChild = CreateChild(MnpBinding(snp));
  ConfiguredArp(snp);
  // ConfiguredArp returns the interface, not the handle, so the handle is read from the record
  // CreateChild has just appended.
  EFI_HANDLE arpChild = children_.back().second;
  ASSERT_EQ(Bs()->DisconnectController(snp.Handle(), driver_, nullptr), EFI_SUCCESS);
  // The disconnect has destroyed the children and removed their bindings, so teardown must not try
  // again. Forgetting comes after the ASSERT: if the disconnect fails, the records are still there
  // for teardown.
  Forget(mnpChild);
  Forget(arpChild);
  EXPECT_FALSE(Fw().Protocols().IsHandle(mnpChild));
  EXPECT_FALSE(Fw().Protocols().IsHandle(arpChild));
  EXPECT_FALSE(Bound(snp));
  EXPECT_EQ(snp.Mode().State, EfiSimpleNetworkStopped);
}

TEST_F(SnpNetDriverTest, UnloadIsRefusedWhileChildrenExistAndThenTakesEverythingDown) {
  UbootSnp &snp = AddDevice();
  LoadDriver();
  EFI_HANDLE child = CreateChild(ArpBinding(snp));
  // A refused unload must leave the service whole: the next line still finds both bindings, and
  // the child can still be destroyed through its own.
  EXPECT_EQ(Fw().Protocols().UnloadImage(driver_), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Bound(snp));
  EXPECT_EQ(ArpBinding(snp)->DestroyChild(ArpBinding(snp), child), EFI_SUCCESS);
  Forget(child);
  ASSERT_EQ(Fw().Protocols().UnloadImage(driver_), EFI_SUCCESS);
  // Tells teardown that there is no image left to unload.
  driver_ = nullptr;
  EXPECT_FALSE(Bound(snp));
  EXPECT_EQ(snp.Mode().State, EfiSimpleNetworkStopped);
}

// One name protocol asked in one language. Status is what every query about the driver, its
// controller or its children must return in that case.
struct NameCase {
  const EFI_GUID *Protocol;
  const char *Language;
  EFI_STATUS Status;
};

class SnpNetNameTest : public SnpNetDriverTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SnpNetNameTest, DriverControllerAndChildNames) {
  const NameCase &c = GetParam();
  UbootSnp &snp = AddDevice();
  UbootSnp &other = AddDevice({.Address = {0x52, 0x54, 0, 0, 0, 7}, .IfType = 6});  // not served
  LoadDriver();
  EFI_HANDLE mnpChild = CreateChild(MnpBinding(snp));
  EFI_HANDLE arpChild = CreateChild(ArpBinding(snp));
  EFI_COMPONENT_NAME2_PROTOCOL *names = Names(*c.Protocol);
  ASSERT_NE(names, nullptr);

  CHAR16 *name = nullptr;
  EXPECT_EQ(names->GetDriverName(names, c.Language, &name), c.Status);
  if (c.Status == EFI_SUCCESS) EXPECT_EQ(Text(name), u"MNP and ARP over Simple Network");
  name = nullptr;
  // A null child asks for the controller's own name; the calls after it pass a child handle and
  // expect the name of that child's kind.
  EXPECT_EQ(names->GetControllerName(names, snp.Handle(), nullptr, c.Language, &name), c.Status);
  if (c.Status == EFI_SUCCESS) EXPECT_EQ(Text(name), u"MNP and ARP services");
  EXPECT_EQ(names->GetControllerName(names, snp.Handle(), mnpChild, c.Language, &name), c.Status);
  if (c.Status == EFI_SUCCESS) EXPECT_EQ(Text(name), u"MNP child");
  EXPECT_EQ(names->GetControllerName(names, snp.Handle(), arpChild, c.Language, &name), c.Status);
  if (c.Status == EFI_SUCCESS) EXPECT_EQ(Text(name), u"ARP child");
  // Not ours, whatever the language.
  EXPECT_EQ(names->GetControllerName(names, other.Handle(), nullptr, c.Language, &name), EFI_UNSUPPORTED);
  // A valid handle, but not a child of this controller, so it has to be refused as a child as
  // well.
  EXPECT_EQ(names->GetControllerName(names, snp.Handle(), other.Handle(), c.Language, &name), EFI_UNSUPPORTED);
}

// The newer protocol takes RFC 4646 codes such as "en", the older one ISO 639-2 codes such as
// "eng". Each must refuse the other's form, and "fr" stands for a well-formed language without
// names.
INSTANTIATE_TEST_SUITE_P(Languages, SnpNetNameTest,
                         ::testing::Values(NameCase{&gEfiComponentName2ProtocolGuid, "en", EFI_SUCCESS},
                                           NameCase{&gEfiComponentNameProtocolGuid, "eng", EFI_SUCCESS},
                                           NameCase{&gEfiComponentName2ProtocolGuid, "eng", EFI_UNSUPPORTED},
                                           NameCase{&gEfiComponentNameProtocolGuid, "en", EFI_UNSUPPORTED},
                                           NameCase{&gEfiComponentName2ProtocolGuid, "fr", EFI_UNSUPPORTED}));

// Counts instead of setting a flag, so a token completed twice shows up as 2.
VOID EFIAPI CountSignal(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

// An MNP child over the device while the link's timers (MNP's poll, the
// wire's check) interrupt at every boot-service entry in turn, the clock
// jumping to the next deadline and then 10 ms on: a frame the device
// holds is received once, a transmit completes once, the device gets every
// buffer back, and the pool comes back (the events may differ by the spare
// deliveries MNP keeps, at most 8).
TEST_F(SnpNetDriverTest, AnMnpChildUnderPreemption) {
  UbootSnp &snp = AddDevice();
  LoadDriver();
  EFI_SERVICE_BINDING_PROTOCOL *binding = MnpBinding(snp);
  Bytes frame(kOurMac.begin(), kOurMac.end());
  frame.insert(frame.end(), kPeerMac.begin(), kPeerMac.end());
  frame.insert(frame.end(), {0x08, 0x00});
  // 60 bytes in all: the 14-byte header and 46 of payload, the DataLength expected on reception.
  frame.resize(60, 0x5a);
  // One full life of a child, from creation to destruction, with a receive and a transmit in
  // between. It must leave nothing behind, because the sweep repeats it and compares pool and
  // events after each pass.
  auto run = [&] {
    EFI_HANDLE child = nullptr;
    ASSERT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
    auto *mnp = Get<EFI_MANAGED_NETWORK_PROTOCOL>(child, gEfiManagedNetworkProtocolGuid);
    ASSERT_NE(mnp, nullptr);
    EFI_MANAGED_NETWORK_CONFIG_DATA config{};
    config.ProtocolTypeFilter = 0x0800;
    config.EnableUnicastReceive = TRUE;
    config.EnableBroadcastReceive = TRUE;
    ASSERT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);
    int received = 0, sent = 0;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN rx{}, tx{};
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &received, &rx.Event), EFI_SUCCESS);
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, &sent, &tx.Event), EFI_SUCCESS);
    Fw().Events().Advance(200'000);  // the link's first ticks arm the wire's check
    EXPECT_EQ(mnp->Receive(mnp, &rx), EFI_SUCCESS);
    snp.Inject(frame);
    Bytes payload(46, 0x33);
    EFI_MAC_ADDRESS peer{};
    std::memcpy(peer.Addr, kPeerMac.data(), 6);
    EFI_MANAGED_NETWORK_TRANSMIT_DATA data{};
    // HeaderLength stays zero, so MNP builds the Ethernet header itself from the destination
    // address and protocol type given here.
    data.DestinationAddress = &peer;
    data.DataLength = UINT32(payload.size());
    data.ProtocolType = 0x0800;
    data.FragmentCount = 1;
    data.FragmentTable[0] = {UINT32(payload.size()), payload.data()};
    tx.Packet.TxData = &data;
    EXPECT_EQ(mnp->Transmit(mnp, &tx), EFI_SUCCESS);
    // Bounded at ten periods, so a lost completion fails the counts below instead of hanging.
    // Under preemption both may be done before the loop starts.
    for (int i = 0; i < 10 && (received == 0 || sent == 0); ++i) Fw().Events().Advance(SNP_WIRE_DEFAULT_CHECK_PERIOD);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(tx.Status, EFI_SUCCESS);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(rx.Status, EFI_SUCCESS);
    // RxData is meaningful only after a successful receive. Signalling RecycleEvent hands the
    // buffer back to MNP, which keeps it lent out until then.
    if (received == 1 && rx.Status == EFI_SUCCESS) {
      EXPECT_EQ(rx.Packet.RxData->DataLength, 46u);
      EXPECT_EQ(Bs()->SignalEvent(rx.Packet.RxData->RecycleEvent), EFI_SUCCESS);
    }
    EXPECT_EQ(mnp->Configure(mnp, nullptr), EFI_SUCCESS);  // ends a token still posted
    EXPECT_EQ(binding->DestroyChild(binding, child), EFI_SUCCESS);
    // Closed only after the reset: a token still posted is completed by Configure(nullptr), which
    // signals its event.
    Bs()->CloseEvent(rx.Event);
    Bs()->CloseEvent(tx.Event);
    // Also empties the device's record, so the next pass again expects exactly one frame.
    EXPECT_EQ(snp.TakeSent().size(), 1u);
    EXPECT_TRUE(snp.Held().empty());
    EXPECT_EQ(snp.Waiting(), 0u);
  };
  // An undisturbed first pass lets the services allocate what they keep between children, so the
  // baselines below include it.
  run();
  const size_t blocks = Fw().Memory().PoolBlocksOutstanding();
  const size_t events = Fw().Events().OpenEventCount();
  // The wire checks the device every 100 us: a jump of MNP's 10 ms poll is
  // long enough to bring every timer of the link along.
  for (UINT64 atLeast : {UINT64(0), UINT64(100'000)}) {
    simtest::SweepResult result = simtest::SweepPreemption(
        Fw(),
        [&] {
          run();
          EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), blocks);
          size_t now = Fw().Events().OpenEventCount();
          // Written as a sum because the counts are unsigned: events - 8 would wrap around if
          // fewer than eight were open.
          EXPECT_TRUE(now + 8 >= events && now <= events + 8) << now << " events, " << events << " before";
        },
        atLeast);
    EXPECT_TRUE(result.Finished);
    // Guards against an empty success: a sweep that interrupted almost nowhere would pass the
    // checks above without having tested much.
    EXPECT_GT(result.Points, 10u);
    RecordProperty(atLeast == 0 ? "PreemptionPoints" : "PreemptionPointsOf10ms", (int)result.Points);
  }
}

}  // namespace
}  // namespace snpnettest
