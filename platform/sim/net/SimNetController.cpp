/*
 * Builds a network controller in the simulated firmware: handles with device paths, a small Simple
 * Network Protocol, and the MNP, ARP and optional DHCP4 services on top. Impl owns the state;
 * Build brings the parts up in dependency order and Destroy takes them down in reverse, refusing
 * while MNP or ARP children remain. Frames travel between the wire and the MNP service, not
 * through the SNP functions, which mainly keep the mode's state and address. The mode structure is
 * shared by SNP, the wire and the test's setters, so a change shows to all of them at once.
 */
#include "sim/net/SimNetController.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "sim/SimDpc.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/DevicePath.h"

namespace sim {
namespace {

// The services' own records live on the host heap, not in the pool the
// tested image is accounted against.
VOID *EFIAPI HostAllocate(VOID *, UINTN size) { return std::calloc(1, size != 0 ? size : 1); }
// Matches HostAllocate: blocks from calloc must return to free, not to the firmware's pool.
VOID EFIAPI HostFree(VOID *, VOID *block) { std::free(block); }

// Gives the agent image an entry point; the image is there to supply a handle, not to do work.
EFI_STATUS EFIAPI AgentEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// Copies a node's raw bytes to the end of the path. Growing the vector may move it, so a path must
// be complete before its address is published.
void AppendNode(std::vector<uint8_t> &path, const void *node, size_t length) {
  const auto *bytes = static_cast<const uint8_t *>(node);
  path.insert(path.end(), bytes, bytes + length);
}

void AppendMacNode(std::vector<uint8_t> &path, const MacAddress &mac) {
  MAC_ADDR_DEVICE_PATH node{};
  node.Header.Type = MESSAGING_DEVICE_PATH;
  node.Header.SubType = MSG_MAC_ADDR_DP;
  SetDevicePathNodeLength(&node.Header, sizeof(node));
  // Fills the first bytes of a longer address field; the rest stays zero from the initialiser.
  std::memcpy(node.MacAddress.Addr, mac.data(), mac.size());
  node.IfType = NET_IFTYPE_ETHERNET;
  AppendNode(path, &node, sizeof(node));
}

void AppendVlanNode(std::vector<uint8_t> &path, uint16_t vlanId) {
  VLAN_DEVICE_PATH node{};
  node.Header.Type = MESSAGING_DEVICE_PATH;
  node.Header.SubType = MSG_VLAN_DP;
  SetDevicePathNodeLength(&node.Header, sizeof(node));
  node.VlanId = vlanId;
  AppendNode(path, &node, sizeof(node));
}

void AppendEndNode(std::vector<uint8_t> &path) {
  // The length is stored low byte first, so {4, 0} means four bytes, the size of a bare node
  // header.
  EFI_DEVICE_PATH_PROTOCOL end{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  AppendNode(path, &end, sizeof(end));
}


}  // namespace

// Holds everything the controller owns. The SNP record and the interface pointers refer to its
// members by address, so an Impl must stay where it was created.
struct SimNetController::Impl {
  Impl(Firmware &firmware, const NetControllerOptions &options, std::unique_ptr<SimWire> wire);
  EFI_STATUS Build();
  EFI_STATUS Destroy();
  // With a VLAN the services sit on the child handle, otherwise on the controller itself. Null
  // until Build has made the handle and again after Destroy.
  EFI_HANDLE ServiceHandle() const { return options.VlanId != 0 ? vlanChild : controller; }
  EFI_SERVICE_BINDING_PROTOCOL *Binding(const EFI_GUID &guid) const;

  // Pairs the protocol with its owner so that From can get back from the interface pointer;
  // Protocol must stay the first member.
  struct SnpRecord {
    EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
    Impl *Owner;
  };

  Firmware &firmware;
  NetControllerOptions options;
  std::unique_ptr<SimWire> wire;
  EFI_SIMPLE_NETWORK_MODE mode{};
  SnpRecord snp{};
  std::vector<uint8_t> controllerPath;
  std::vector<uint8_t> vlanPath;
  EFI_HANDLE agent = nullptr;  // the image the services act for
  EFI_HANDLE controller = nullptr;
  EFI_HANDLE vlanChild = nullptr;
  // These flags tell Destroy which steps of Build took effect, so it can also clean up a
  // half-built controller.
  bool controllerPathInstalled = false;
  bool snpInstalled = false;
  bool vlanPathInstalled = false;
  bool vlanOpened = false;
  // Carries the boot services, allocator, image handle and DPC protocol that each service is
  // created with.
  LINK_ENV env{};
  MNP_SERVICE *mnp = nullptr;
  ARP_SERVICE *arp = nullptr;
  DHCP4_SERVICE *dhcp4 = nullptr;
  // Set after a complete teardown, which makes a second Destroy succeed without doing anything.
  bool destroyed = false;
};

namespace {

using Impl = SimNetController::Impl;

// SNP functions recover the controller's state from the protocol, which
// starts its record.
Impl *From(EFI_SIMPLE_NETWORK_PROTOCOL *snp) {
  // Breaks the build if a field is ever put before Protocol, since the cast below would then find
  // the wrong Owner.
  static_assert(offsetof(Impl::SnpRecord, Protocol) == 0);
  return snp != nullptr ? reinterpret_cast<Impl::SnpRecord *>(snp)->Owner : nullptr;
}

// Moves the state from stopped to started. The constructor leaves the state initialized, so a
// first call without SnpStop before it gets EFI_ALREADY_STARTED.
EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  Impl *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (self->mode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  self->mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

// Accepts both the started and the initialized state, so SnpShutdown need not come first.
EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  Impl *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (self->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  self->mode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

// Ignores the requested extra buffer sizes, because no frame buffers are kept here. Calling it
// again when already initialized succeeds.
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  Impl *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (self->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  self->mode.State = EfiSimpleNetworkInitialized;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
  Impl *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (self->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  // Nothing needs resetting, so this only reports whether the state would allow it.
  return self->mode.State == EfiSimpleNetworkInitialized ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Steps back from initialized to started, so SnpInitialize can follow without another SnpStart.
EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  Impl *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (self->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (self->mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  self->mode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *, UINT32, UINT32, BOOLEAN, UINTN,
                                                      EFI_MAC_ADDRESS *) {
  return EFI_UNSUPPORTED;
}

// Changes the current address in the shared mode, either to New or, with Reset, back to the
// permanent one. New may be null when Reset is set, since it is not read then.
EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                      EFI_MAC_ADDRESS *New) {
  Impl *self = From(This);
  if (self == nullptr || (!Reset && New == nullptr)) return EFI_INVALID_PARAMETER;
  if (self->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (self->mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  std::memcpy(self->mode.CurrentAddress.Addr, Reset ? self->mode.PermanentAddress.Addr : New->Addr, 6);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN *,
                                                  EFI_NETWORK_STATISTICS *) {
  return EFI_UNSUPPORTED;
}

// Computes the multicast MAC from the address alone and needs no initialized interface, just one
// that is not stopped. The output is cleared before the address is checked, so a rejected address
// leaves it all zero.
EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                                    EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC) {
  Impl *self = From(This);
  if (self == nullptr || IP == nullptr || MAC == nullptr) return EFI_INVALID_PARAMETER;
  if (self->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  std::memset(MAC, 0, sizeof(*MAC));
  if (!IPv6) {
    // IPv4 multicast addresses have 1110 as their top four bits, hence the mask and the comparison
    // with 0xe0.
    if ((IP->v4.Addr[0] & 0xf0) != 0xe0) return EFI_INVALID_PARAMETER;
    // Only the low 23 bits of the group fit: a second byte of 0x81 becomes 0x01, so groups that
    // differ in the upper bits can share a MAC.
    const uint8_t mac[6] = {0x01, 0x00, 0x5e, uint8_t(IP->v4.Addr[1] & 0x7f), IP->v4.Addr[2], IP->v4.Addr[3]};
    std::memcpy(MAC->Addr, mac, 6);
  } else {
    if (IP->v6.Addr[0] != 0xff) return EFI_INVALID_PARAMETER;
    MAC->Addr[0] = 0x33;
    MAC->Addr[1] = 0x33;
    // Bytes 12 to 15, the last four of the IPv6 address, follow the 33 33 prefix.
    std::memcpy(MAC->Addr + 2, IP->v6.Addr + 12, 4);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus,
                                                 VOID **TxBuf) {
  Impl *self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (self->mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (self->mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  // No interrupt is ever reported as pending.
  if (InterruptStatus != nullptr) *InterruptStatus = 0;
  if (TxBuf != nullptr) *TxBuf = nullptr;  // transmissions belong to the MNP service
  return EFI_SUCCESS;
}

// Refused because frames leave through the link that the MNP service gets from the wire.
EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *, UINTN, UINTN, VOID *,
                                                EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *, UINT16 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *, UINTN *, UINTN *, VOID *,
                                               EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *, UINT16 *) {
  return EFI_UNSUPPORTED;
}


}  // namespace

SimNetController::Impl::Impl(Firmware &firmware, const NetControllerOptions &options, std::unique_ptr<SimWire> wire)
    : firmware(firmware), options(options), wire(std::move(wire)) {
  // Starts out initialized, as if a driver had already started the interface, so the state checks
  // above pass without any set-up calls.
  mode.State = EfiSimpleNetworkInitialized;
  mode.HwAddressSize = 6;
  // An Ethernet header is 14 bytes: two 6-byte addresses and a 2-byte type.
  mode.MediaHeaderSize = 14;
  mode.MaxPacketSize = options.MaxPacketSize;
  mode.ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                           EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                           EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  mode.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  // Both addresses start out equal; the permanent one is what a station address reset returns to.
  std::memcpy(mode.CurrentAddress.Addr, options.Mac.data(), 6);
  std::memcpy(mode.PermanentAddress.Addr, options.Mac.data(), 6);
  std::memset(mode.BroadcastAddress.Addr, 0xff, 6);
  mode.IfType = NET_IFTYPE_ETHERNET;
  mode.MacAddressChangeable = TRUE;
  mode.MultipleTxSupported = TRUE;
  mode.MediaPresentSupported = TRUE;
  mode.MediaPresent = options.MediaPresent ? TRUE : FALSE;

  // The functions are listed in the order of the protocol's members. The null before the mode
  // pointer is the WaitForPacket event, which this interface does not offer.
  snp.Protocol = EFI_SIMPLE_NETWORK_PROTOCOL{0x00010000,
                                             SnpStart,
                                             SnpStop,
                                             SnpInitialize,
                                             SnpReset,
                                             SnpShutdown,
                                             SnpReceiveFilters,
                                             SnpStationAddress,
                                             SnpStatistics,
                                             SnpMCastIpToMac,
                                             SnpNvData,
                                             SnpGetStatus,
                                             SnpTransmit,
                                             SnpReceive,
                                             nullptr,
                                             &mode};
  snp.Owner = this;
  // The parameter named wire was moved from in the initialiser list, so the member has to be named
  // explicitly.
  this->wire->SetMode(&mode);
  env.BootServices = firmware.BootServices();
  env.Allocator = LINK_ALLOCATOR{HostAllocate, HostFree, nullptr};
}

// Brings up paths, agent image, handles and services, each step relying on those before it. It is
// meant to run once on a fresh Impl, since the path helpers append to whatever is already there.
EFI_STATUS SimNetController::Impl::Build() {
  // Zero means no VLAN and 4095 is a reserved identifier, so tags run from 1 to 4094. Nothing has
  // been built at this point, so there is nothing to undo.
  if (options.VlanId > 4094) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = firmware.BootServices();
  // Both paths are finished before any install, because the firmware is given the address of the
  // vector's data.
  AppendMacNode(controllerPath, options.Mac);
  AppendEndNode(controllerPath);
  if (options.VlanId != 0) {
    AppendMacNode(vlanPath, options.Mac);
    AppendVlanNode(vlanPath, options.VlanId);
    AppendEndNode(vlanPath);
  }

  // Each step is recorded as it succeeds; on a failure Destroy takes down
  // those steps in reverse.
  auto fail = [&](EFI_STATUS failure) {
    Destroy();
    return failure;
  };
  // The image handle serves as the agent when the VLAN child opens SNP, and as the image handle in
  // the services' environment.
  agent = firmware.Protocols().CreateImage(AgentEntry);
  if (agent == nullptr) return fail(EFI_OUT_OF_RESOURCES);
  env.ImageHandle = agent;
  env.Dpc = SimDpcProtocol();

  // Passing a null handle makes the firmware create a new one; the SNP install below then adds to
  // that same handle.
  EFI_STATUS status = bs->InstallProtocolInterface(&controller, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   controllerPath.data());
  if (EFI_ERROR(status)) return fail(status);
  controllerPathInstalled = true;
  status =
      bs->InstallProtocolInterface(&controller, &gEfiSimpleNetworkProtocolGuid, EFI_NATIVE_INTERFACE, &snp.Protocol);
  if (EFI_ERROR(status)) return fail(status);
  snpInstalled = true;

  if (options.VlanId != 0) {
    status = bs->InstallProtocolInterface(&vlanChild, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                          vlanPath.data());
    if (EFI_ERROR(status)) return fail(status);
    vlanPathInstalled = true;
    void *interface = nullptr;
    // Records the VLAN handle as a child of the controller in the protocol database. The interface
    // pointer itself is not needed.
    status = bs->OpenProtocol(controller, &gEfiSimpleNetworkProtocolGuid, &interface, agent, vlanChild,
                              EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(status)) return fail(status);
    vlanOpened = true;
  }

  // MNP comes first because ARP is created on top of it, and both go on the handle chosen by
  // ServiceHandle.
  status = MnpServiceCreate(&env, wire->Link(), options.VlanId, ServiceHandle(), &mnp);
  if (EFI_ERROR(status)) return fail(status);
  status = ArpServiceCreate(&env, mnp, ServiceHandle(), &arp);
  if (EFI_ERROR(status)) return fail(status);
  if (options.Dhcp4) {
    status = Dhcp4ServiceCreate(&env, ServiceHandle(), &dhcp4);
    if (EFI_ERROR(status)) return fail(status);
  }
  return EFI_SUCCESS;
}

// Undoes Build in reverse and clears each pointer or flag as its part goes. If a service refuses,
// the function returns early with the rest in place, and a later call resumes from there.
EFI_STATUS SimNetController::Impl::Destroy() {
  if (destroyed) return EFI_SUCCESS;
  if (dhcp4 != nullptr) {
    EFI_STATUS status = Dhcp4ServiceDestroy(dhcp4);
    if (EFI_ERROR(status)) return status;
    dhcp4 = nullptr;
  }
  // Checked before ARP or MNP is touched, so a refusal leaves both services and the handles
  // working for the children that remain.
  if ((mnp != nullptr && MnpServiceChildCount(mnp) != 0) || (arp != nullptr && ArpServiceChildCount(arp) != 0)) {
    return EFI_ACCESS_DENIED;
  }
  EFI_BOOT_SERVICES *bs = firmware.BootServices();
  if (arp != nullptr) {
    EFI_STATUS status = ArpServiceDestroy(arp);
    if (EFI_ERROR(status)) return status;
    arp = nullptr;
  }
  if (mnp != nullptr) {
    EFI_STATUS status = MnpServiceDestroy(mnp);
    if (EFI_ERROR(status)) return status;
    mnp = nullptr;
  }
  if (vlanOpened) {
    // The child's open of SNP is closed before SNP is uninstalled, since the database would
    // otherwise still list a user of it.
    bs->CloseProtocol(controller, &gEfiSimpleNetworkProtocolGuid, agent, vlanChild);
    vlanOpened = false;
  }
  if (vlanPathInstalled) {
    bs->UninstallProtocolInterface(vlanChild, &gEfiDevicePathProtocolGuid, vlanPath.data());
    vlanPathInstalled = false;
    // A handle disappears with its last protocol, so the stored value must not be used again.
    vlanChild = nullptr;
  }
  if (snpInstalled) {
    bs->UninstallProtocolInterface(controller, &gEfiSimpleNetworkProtocolGuid, &snp.Protocol);
    snpInstalled = false;
  }
  if (controllerPathInstalled) {
    bs->UninstallProtocolInterface(controller, &gEfiDevicePathProtocolGuid, controllerPath.data());
    controllerPathInstalled = false;
    controller = nullptr;
  }
  // Unloaded last because the steps above still name it as the agent.
  if (agent != nullptr) {
    bs->UnloadImage(agent);
    agent = nullptr;
  }
  destroyed = true;
  return EFI_SUCCESS;
}

// Looks the interface up in the protocol database, so it returns what a driver would find. The
// result is null when the service is absent or the controller has been destroyed.
EFI_SERVICE_BINDING_PROTOCOL *SimNetController::Impl::Binding(const EFI_GUID &guid) const {
  void *interface = nullptr;
  if (destroyed || ServiceHandle() == nullptr ||
      EFI_ERROR(firmware.BootServices()->HandleProtocol(ServiceHandle(), &guid, &interface))) {
    return nullptr;
  }
  return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(interface);
}

// ---- SimNetController ------------------------------------------------------------

std::unique_ptr<SimNetController> SimNetController::Create(Firmware &firmware, const NetControllerOptions &options,
                                                           std::unique_ptr<SimWire> wire, EFI_STATUS *status) {
  // Without a wire from the caller, an in-memory one is made, and Memory can then return it.
  if (!wire) wire = std::make_unique<MemoryWire>(firmware);
  auto impl = std::make_unique<Impl>(firmware, options, std::move(wire));
  EFI_STATUS result = impl->Build();
  // The status is reported on success as well as on failure.
  if (status != nullptr) *status = result;
  if (EFI_ERROR(result)) return nullptr;
  // Ownership passes from the unique_ptr to the controller's raw pointer, which its destructor
  // deletes.
  return std::unique_ptr<SimNetController>(new SimNetController(impl.release()));
}

// Tears down and frees the Impl. If children are left or a service refuses to go, it reports a
// violation and keeps the memory instead.
SimNetController::~SimNetController() {
  EFI_STATUS status = impl_->Destroy();
  if (EFI_ERROR(status)) {
    // Left in place, leaked: the children's owners still point into it.
    impl_->firmware.Violation(
        "a simulated network controller was destroyed with %zu MNP, %zu ARP and %zu DHCP4 children left",
        MnpChildCount(), ArpChildCount(), Dhcp4ChildCount());
    return;
  }
  delete impl_;
}

EFI_STATUS SimNetController::Destroy() { return impl_->Destroy(); }

EFI_HANDLE SimNetController::ControllerHandle() const { return impl_->controller; }
EFI_HANDLE SimNetController::ServiceHandle() const { return impl_->ServiceHandle(); }
EFI_SERVICE_BINDING_PROTOCOL *SimNetController::MnpServiceBinding() const {
  return impl_->Binding(gEfiManagedNetworkServiceBindingProtocolGuid);
}
EFI_SERVICE_BINDING_PROTOCOL *SimNetController::ArpServiceBinding() const {
  return impl_->Binding(gEfiArpServiceBindingProtocolGuid);
}
// Adds the DHCP4 service to a running controller; it needs MNP up and allows one DHCP4 service at
// a time.
EFI_STATUS SimNetController::AddDhcp4(bool pool) {
  if (impl_->destroyed || impl_->mnp == nullptr) return EFI_NOT_STARTED;
  if (impl_->dhcp4 != nullptr) return EFI_ALREADY_STARTED;
  LINK_ENV env = impl_->env;
  // Changes a local copy, so the controller's other services keep the host heap allocator.
  if (pool) env.Allocator = LinkPoolAllocator(impl_->firmware.BootServices());
  return Dhcp4ServiceCreate(&env, impl_->ServiceHandle(), &impl_->dhcp4);
}
EFI_STATUS SimNetController::RemoveDhcp4() {
  if (impl_->dhcp4 == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = Dhcp4ServiceDestroy(impl_->dhcp4);
  // The pointer is kept when the service refuses, so the removal can be tried again.
  if (!EFI_ERROR(status)) impl_->dhcp4 = nullptr;
  return status;
}
EFI_SERVICE_BINDING_PROTOCOL *SimNetController::Dhcp4ServiceBinding() const {
  // Skips the lookup when this controller runs no DHCP4 service.
  return impl_->dhcp4 != nullptr ? impl_->Binding(gEfiDhcp4ServiceBindingProtocolGuid) : nullptr;
}
DHCP4_STATISTICS SimNetController::Dhcp4Statistics() const {
  // Starts from zeros, so a controller without the service reports empty counters.
  DHCP4_STATISTICS stats{};
  if (impl_->dhcp4 != nullptr) Dhcp4ServiceGetStatistics(impl_->dhcp4, &stats);
  return stats;
}
size_t SimNetController::Dhcp4ChildCount() const {
  return impl_->dhcp4 != nullptr ? Dhcp4ServiceChildCount(impl_->dhcp4) : 0;
}
EFI_SIMPLE_NETWORK_PROTOCOL *SimNetController::Snp() { return &impl_->snp.Protocol; }
EFI_SIMPLE_NETWORK_MODE &SimNetController::Mode() { return impl_->mode; }
const EFI_DEVICE_PATH_PROTOCOL *SimNetController::DevicePath() const {
  // Returns the path that belongs to the service handle. The pointer leads into the controller's
  // own storage and is valid as long as that lives.
  const std::vector<uint8_t> &path = impl_->options.VlanId != 0 ? impl_->vlanPath : impl_->controllerPath;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
}
uint16_t SimNetController::VlanId() const { return impl_->options.VlanId; }
SimWire &SimNetController::Wire() { return *impl_->wire; }
// Null when the controller was given a different kind of wire.
MemoryWire *SimNetController::Memory() { return dynamic_cast<MemoryWire *>(impl_->wire.get()); }

// Writes the mode directly, as a change in the hardware would; no event is signalled and no
// service is called.
void SimNetController::SetMediaPresent(bool present) { impl_->mode.MediaPresent = present ? TRUE : FALSE; }
void SimNetController::SetMaxPacketSize(uint32_t bytes) { impl_->mode.MaxPacketSize = bytes; }
// Leaves the permanent address alone, so a station address reset through SNP undoes this change.
// Unlike SnpStationAddress, it works in any interface state.
void SimNetController::SetMac(const MacAddress &mac) { std::memcpy(impl_->mode.CurrentAddress.Addr, mac.data(), 6); }
MacAddress SimNetController::Mac() const {
  MacAddress mac;
  std::memcpy(mac.data(), impl_->mode.CurrentAddress.Addr, 6);
  return mac;
}

// The filter is read from the wire, since the SNP filter function is unsupported and does not
// touch the mode.
std::vector<MacAddress> SimNetController::MulticastFilter() const { return impl_->wire->FilterGroups(); }
uint32_t SimNetController::ReceiveFilterSetting() const { return impl_->wire->FilterSetting(); }

MNP_STATISTICS SimNetController::MnpStatistics() const {
  MNP_STATISTICS stats{};
  if (impl_->mnp != nullptr) MnpServiceGetStatistics(impl_->mnp, &stats);
  return stats;
}
ARP_STATISTICS SimNetController::ArpStatistics() const {
  ARP_STATISTICS stats{};
  if (impl_->arp != nullptr) ArpServiceGetStatistics(impl_->arp, &stats);
  return stats;
}
// Zero once the service has gone, so the destructor can use the counts in its message after a
// partial teardown.
size_t SimNetController::MnpChildCount() const {
  return impl_->mnp != nullptr ? MnpServiceChildCount(impl_->mnp) : 0;
}
size_t SimNetController::ArpChildCount() const {
  return impl_->arp != nullptr ? ArpServiceChildCount(impl_->arp) : 0;
}

}  // namespace sim
