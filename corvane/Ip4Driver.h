// The IPv4 driver's binding to network controllers and the per-controller
// service.
//
// The entry point publishes a driver binding. For a controller offering the
// managed-network (MNP) and ARP service bindings, Start builds one
// IP4_SERVICE_DATA: an MNP child opened BY_DRIVER and configured for IPv4
// frames, the link's mode, the MAC text, the address-configuration context
// and a one-second timer; it then publishes the IPv4 service binding and
// EFI_IP4_CONFIG2_PROTOCOL on the controller. Children (IP4_INSTANCE_DATA,
// Ip4Impl.h) are made and destroyed through that binding. Stop undoes it
// all once the service has no children.
//
// The service record is where later parts of the datapath join: the
// default interface and its receive, the default route table, the
// reassembly table and IGMP state. Their places are marked below and in
// the creation and clean-up steps.
//
// Concurrency: driver and service binding calls come at TPL_CALLBACK or
// below; Children, ChildCount and instance states change only at
// TPL_CALLBACK, which keeps the tick and deferred procedures out.
#pragma once

#include "corvane/Ip4Config2Impl.h"
#include "corvane/Ip4Header.h"
#include "corvane/Ip4Igmp.h"
#include "corvane/Ip4Reassembly.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/DriverBinding.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

struct IP4_LINK_INTERFACE;
struct IP4_RT_TABLE;

inline constexpr UINT32 IP4_SERVICE_SIGNATURE = SignatureOf('I', 'P', '4', 'S');
static_assert(IP4_SERVICE_SIGNATURE == 0x53345049);

inline constexpr INTN IP4_SVC_NOT_STARTED = 0;
inline constexpr INTN IP4_SVC_STARTED = 1;
inline constexpr INTN IP4_SVC_CONFIGURED = 2;
inline constexpr INTN IP4_SVC_DESTROYING = 3;

inline constexpr UINT32 IP4_DRIVER_VERSION = 0x0a;
// The 802.1Q tag a VLAN adds (the header sizes are in Ip4Header.h).
inline constexpr UINT32 IP4_VLAN_TAG_LEN = 4;
// The service tick, in 100 ns units.
inline constexpr UINT64 IP4_TIMER_INTERVAL = 10'000'000;
// Room for a controller name.
inline constexpr UINTN IP4_CONTROLLER_NAME_LENGTH = 80;

struct IP4_SERVICE_DATA {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // the service is found from this pointer
  INTN State;
  UINTN ChildCount;
  LIST_ENTRY Children;    // IP4_INSTANCE_DATA through Link, in creation order
  LIST_ENTRY Interfaces;  // IP4_LINK_INTERFACE; the default one at the head
  IP4_LINK_INTERFACE *DefaultIf;
  IP4_RT_TABLE *DefaultRoutes;
  IP4_REASM_TABLE Reassembly;  // datagrams under reassembly
  IGMP_STATE Igmp;             // group memberships
  EFI_HANDLE ImageHandle;  // the driver binding handle: agent of every open
  EFI_HANDLE Controller;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;  // MnpChild's protocol, opened BY_DRIVER
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;
  EFI_SIMPLE_NETWORK_MODE SnpMode;  // read once at creation
  EFI_EVENT TickTimer;
  EFI_EVENT ReconfigEvent;  // null until the instances create it
  BOOLEAN ReconfigPending;
  BOOLEAN MediaPresent;  // as seen at the last tick
  // A child may hold both a queued datagram and a waiting token (a hand-over
  // found no memory): the next datagram's delivery pass visits every child.
  BOOLEAN RxStalled;
  IP4_CFG2_CONTEXT CfgContext;
  CHAR16 *MacString;  // owned; names the stored configuration
  UINT32 MaxPacketSize;  // payload of one frame's datagram
  UINT32 BaseMaxPacketSize;
};

// Driver-wide data.
// The system table the entry point was given: the console of the form's
// pop-ups and of the line telling that the firmware refused the form.
extern EFI_SYSTEM_TABLE *gIp4SystemTable;
extern EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2;
extern BOOLEAN gIp4IpsecNotified;  // the IPsec2 notification has run since the last failed lookup
extern EFI_EVENT gIp4IpsecEvent;    // the IPsec2 install notification, until unload
extern UINT16 gIp4Identification;  // the next datagram's Identification

// The image entry point.
extern "C" EFI_STATUS EFIAPI Ip4DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI IpSvcUnload(IN EFI_HANDLE ImageHandle);

// Driver binding.
EFI_STATUS EFIAPI IpSvcSupported(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                                 IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI IpSvcStart(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                             IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
EFI_STATUS EFIAPI IpSvcStop(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE Controller,
                            IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);

// Service binding.
EFI_STATUS EFIAPI IpSvcCreateChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI IpSvcDestroyChild(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle);

// Component names.
EFI_STATUS EFIAPI IpSvcGetDriverName(IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN const CHAR8 *Language,
                                     OUT CHAR16 **DriverName);
EFI_STATUS EFIAPI IpSvcGetControllerName(IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN EFI_HANDLE Controller,
                                         IN EFI_HANDLE ChildHandle OPTIONAL, IN const CHAR8 *Language,
                                         OUT CHAR16 **ControllerName);
// Frees the controller-name table (when a service goes).
VOID IpSvcFreeControllerNameTable();

// Internal.
EFI_STATUS IpSvcCreateService(IN EFI_HANDLE Controller, IN EFI_HANDLE Image, OUT IP4_SERVICE_DATA **Service);
EFI_STATUS IpSvcCleanService(IN IP4_SERVICE_DATA *Service);
VOID EFIAPI IpSvcOnIpsecInstalled(IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI IpSvcDestroyListedChild(IN LIST_ENTRY *Entry, IN VOID *Context);

// The identification counter's first value for a seed.
constexpr UINT16 IpSvcIdentificationFromSeed(UINT32 Seed) {
  UINT32 Next = Seed * 1103515245u + 12345u;
  return (UINT16)(Next % 4294967295u);
}
