// A simulated network controller: the handles, device paths and
// EFI_SIMPLE_NETWORK_PROTOCOL of a NIC, with the link layer's MNP and ARP
// services (platform/link) running over a SimWire backend, and on request
// the DHCP4 client service (platform/dhcp4) over that MNP service.
//
// Without a VLAN, one handle carries everything: a device path (MAC node,
// end), the SNP and both service bindings. With a VLAN id the controller
// handle keeps the device path and the SNP, and a child handle (opened BY_
// CHILD_CONTROLLER on the SNP) carries a device path with a VLAN node added
// and the service bindings; a LocateDevicePath for the SNP from the child's
// path finds the controller.
//
// The SNP is there for its mode (tests set MediaPresent, MaxPacketSize and
// the MAC through the controller; the wire and MNP read the same record)
// and for what is cheap: Start, Stop, Initialize, Reset, Shutdown,
// StationAddress, MCastIpToMac, GetStatus. ReceiveFilters, Statistics,
// NvData, Transmit and Receive answer EFI_UNSUPPORTED: the MNP service owns
// the device.
//
//   auto controller = sim::SimNetController::Create(firmware, {.Mac = {2, 0, 0, 0, 0, 1}});
//   EFI_SERVICE_BINDING_PROTOCOL *mnp = controller->MnpServiceBinding();
//   controller->Memory()->Inject(frame);         // a frame arrives
//   controller->Memory()->Sent();                // the frames sent so far
//
//   auto tap = sim::TapWire::Open(firmware, "cvtap0", &error);
//   auto linked = sim::SimNetController::Create(firmware, {}, std::move(tap));
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dhcp4/Dhcp4Service.h"
#include "link/ArpService.h"
#include "link/MnpService.h"
#include "sim/SimFirmware.h"
#include "sim/net/MemoryWire.h"
#include "sim/net/SimWire.h"

namespace sim {

struct NetControllerOptions {
  MacAddress Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  uint32_t MaxPacketSize = 1500;  // payload bytes after the 14-byte header
  bool MediaPresent = true;
  uint16_t VlanId = 0;  // 1 to 4094: the services live on a VLAN child handle
  bool Dhcp4 = false;   // the DHCP4 service binding too (AddDhcp4 at creation)
};

class SimNetController {
 public:
  // Builds the controller over `wire` (a new MemoryWire when null). Null on
  // failure, with the status in *status.
  static std::unique_ptr<SimNetController> Create(Firmware &firmware, const NetControllerOptions &options = {},
                                                  std::unique_ptr<SimWire> wire = nullptr,
                                                  EFI_STATUS *status = nullptr);
  // Destroy(); a controller that still has children is reported as a
  // firmware violation and left in place (leaked) rather than pulled from
  // under them.
  ~SimNetController();
  SimNetController(const SimNetController &) = delete;
  SimNetController &operator=(const SimNetController &) = delete;

  // Uninstalls and frees everything: EFI_ACCESS_DENIED, changing nothing,
  // while MNP, ARP or DHCP4 children exist. Afterwards only the destructor
  // is left.
  EFI_STATUS Destroy();

  // The DHCP4 service on the service handle, as Dhcp4.efi installs it on
  // real firmware (it creates an MNP child of its own). AddDhcp4 on a
  // controller that has it answers EFI_ALREADY_STARTED; RemoveDhcp4
  // answers EFI_ACCESS_DENIED while DHCP4 children exist. The service's
  // records come from the host heap unless `pool` is set: then from the
  // boot-services pool, so that allocation failures reach it.
  EFI_STATUS AddDhcp4(bool pool = false);
  EFI_STATUS RemoveDhcp4();
  EFI_SERVICE_BINDING_PROTOCOL *Dhcp4ServiceBinding() const;  // null without the service
  DHCP4_STATISTICS Dhcp4Statistics() const;
  size_t Dhcp4ChildCount() const;

  EFI_HANDLE ControllerHandle() const;  // device path, SNP
  EFI_HANDLE ServiceHandle() const;     // MNP and ARP service bindings
  EFI_SERVICE_BINDING_PROTOCOL *MnpServiceBinding() const;
  EFI_SERVICE_BINDING_PROTOCOL *ArpServiceBinding() const;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp();
  EFI_SIMPLE_NETWORK_MODE &Mode();
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;  // of the service handle
  uint16_t VlanId() const;

  SimWire &Wire();
  MemoryWire *Memory();  // null for another backend

  // Controls. The MAC changes CurrentAddress (the device path and
  // PermanentAddress keep the original).
  void SetMediaPresent(bool present);
  void SetMaxPacketSize(uint32_t bytes);
  void SetMac(const MacAddress &mac);
  MacAddress Mac() const;

  // The filter the MNP service asked the device for: the union of the
  // groups its children joined, and the EFI_SIMPLE_NETWORK_RECEIVE_* bits.
  std::vector<MacAddress> MulticastFilter() const;
  uint32_t ReceiveFilterSetting() const;

  MNP_STATISTICS MnpStatistics() const;
  ARP_STATISTICS ArpStatistics() const;
  size_t MnpChildCount() const;
  size_t ArpChildCount() const;

  struct Impl;  // opaque: the state, kept apart so a refused teardown can leave it in place

 private:
  explicit SimNetController(Impl *impl) : impl_(impl) {}
  Impl *impl_;
};

}  // namespace sim
