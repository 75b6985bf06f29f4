// The address-configuration context of an IPv4 service: the record behind
// the EFI_IP4_CONFIG2_PROTOCOL that the service publishes on its
// controller. It lives inside the service record (CfgContext) and reaches
// the service by containment.
//
// Five data items, indexed by EFI_IP4_CONFIG2_DATA_TYPE: interface
// information (read only, built when read), the policy, the manual address,
// the gateways and the DNS servers. Each has a set and/or get handler, a
// status (EFI_SUCCESS holding a value, EFI_NOT_FOUND unset, EFI_NOT_READY
// while a manual address is being applied) and the events registered for
// it. A SetData that a handler accepts signals those events in
// registration order, then rewrites the stored configuration
// (Ip4Config2Store.h); the events are the callers' own and never closed
// here.
//
// The units: Ip4Config2Impl.cpp (the context, the protocol and the item
// handlers), Ip4Config2Policy.cpp (what a policy or an address does to the
// service's default interface and route table), Ip4Config2Dhcp.cpp (the
// address by DHCP through a DHCP4 child of the controller),
// Ip4Config2Store.cpp (the stored variable).
//
// The DHCP process runs once per start: the lease is applied and the DHCP4
// child is then stopped and destroyed. Nothing renews the lease; the
// address stays in use past the lease's end until the policy changes or
// the media comes back.
//
// Concurrency: the protocol operations run at TPL_CALLBACK, and so do the
// DHCP notifications, so they never interleave on one service. Addresses
// in the items are network byte order; the functions of the policy take
// host order.
#pragma once

#include "corvane/Ip4Config2Nv.h"
#include "netbuf/TokenMap.h"
#include "uefi/Base.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/Ip4Config2.h"

struct IP4_SERVICE_DATA;
struct IP4_CFG2_CONTEXT;
struct IP4_LINK_INTERFACE;
struct IP4_RT_TABLE;

inline constexpr UINT32 IP4_CFG2_CONTEXT_SIGNATURE = SignatureOf('I', 'P', 'C', '2');

// Item flags.
inline constexpr UINT8 IP4_CFG2_ITEM_FIXED_SIZE = 0x01;  // the value lives in the context, its size fixed
inline constexpr UINT8 IP4_CFG2_ITEM_VOLATILE = 0x02;    // never stored

inline constexpr UINTN IP4_CFG2_ITEM_COUNT = Ip4Config2DataTypeMaximum;
inline constexpr UINTN IP4_CFG2_INTERFACE_INFO_SIZE = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);

typedef EFI_STATUS (*IP4_CFG2_SET_DATA)(IN IP4_CFG2_CONTEXT *Context, IN UINTN DataSize, IN VOID *Data);
typedef EFI_STATUS (*IP4_CFG2_GET_DATA)(IN IP4_CFG2_CONTEXT *Context, IN OUT UINTN *DataSize, OUT VOID *Data);

struct IP4_CFG2_DATA_ITEM {
  IP4_CFG2_SET_DATA SetHandler;  // null: read only
  IP4_CFG2_GET_DATA GetHandler;  // null: GetData copies Value
  EFI_STATUS Status;
  UINT8 ItemFlags;
  NET_TOKEN_MAP NotifyMap;  // key: a registered event; no value
  VOID *Value;     // into the context for fixed-size items, else a pool block the item owns, or null
  UINTN ValueSize;
};

struct IP4_CFG2_CONTEXT {
  UINT32 Signature;
  BOOLEAN Initialized;  // the maps exist: IpCfgCleanContext has something to undo
  LIST_ENTRY ContextLink;  // in IpCfgContextList
  UINT16 InterfaceNumber;
  EFI_IP4_CONFIG2_PROTOCOL Config2;  // the context is found from this pointer
  EFI_IP4_CONFIG2_INTERFACE_INFO CachedInfo;  // address, mask and routes filled in when read
  EFI_IP4_CONFIG2_POLICY CurrentPolicy;
  IP4_CFG2_DATA_ITEM DataItem[IP4_CFG2_ITEM_COUNT];
  // DHCP (Ip4Config2Dhcp.cpp).
  EFI_EVENT DhcpServiceNotifyEvent;  // waits for a DHCP4 service binding; null once closed
  VOID *DhcpServiceRegistration;     // stays set once registered: never registered twice
  EFI_HANDLE DhcpChild;
  EFI_DHCP4_PROTOCOL *Dhcp4;  // opened BY_DRIVER on DhcpChild
  EFI_EVENT DhcpDoneEvent;
  IP4_CFG2_FORM Form;  // the setup page (Ip4Config2Nv.h)
};

// Every context of the driver, in ascending InterfaceNumber.
extern LIST_ENTRY IpCfgContextList;

// ---- The context (Ip4Config2Impl.cpp) ---------------------------------------------------

// Fills a zeroed context of a service whose default interface and MAC text
// exist: numbering, items, the stored configuration read and brought into
// effect, the protocol, the setup form. A failure makes service creation fail; the context
// then still wants IpCfgCleanContext.
EFI_STATUS IpCfgInitContext(IN OUT IP4_CFG2_CONTEXT *Context);

// Undoes IpCfgInitContext; a context never initialised is left alone.
VOID IpCfgCleanContext(IN OUT IP4_CFG2_CONTEXT *Context);

// The items as a fresh context has them (policy DHCP, nothing else set)
// and their release: the part of the context the stored configuration
// fills, also used on its own by the reader's fuzzer.
VOID IpCfgInitItems(IN OUT IP4_CFG2_CONTEXT *Context);
VOID IpCfgCleanItems(IN OUT IP4_CFG2_CONTEXT *Context);

// The service behind a context.
IP4_SERVICE_DATA *IpCfgServiceOf(IN IP4_CFG2_CONTEXT *Context);

// Item handlers.
EFI_STATUS IpCfgGetInterfaceInfo(IN IP4_CFG2_CONTEXT *Context, IN OUT UINTN *DataSize, OUT VOID *Data);
EFI_STATUS IpCfgSetPolicy(IN IP4_CFG2_CONTEXT *Context, IN UINTN DataSize, IN VOID *Data);
EFI_STATUS IpCfgSetManualAddress(IN IP4_CFG2_CONTEXT *Context, IN UINTN DataSize, IN VOID *Data);
EFI_STATUS IpCfgSetGateway(IN IP4_CFG2_CONTEXT *Context, IN UINTN DataSize, IN VOID *Data);
EFI_STATUS IpCfgSetDnsServer(IN IP4_CFG2_CONTEXT *Context, IN UINTN DataSize, IN VOID *Data);

// Validates and stores DNS servers without the policy check (the DHCP
// completion uses it). EFI_ABORTED: the same set is held already.
EFI_STATUS IpCfgStoreDnsServers(IN IP4_CFG2_CONTEXT *Context, IN UINTN DataSize, IN VOID *Data);

// Token-map callback: signals the item's key.
EFI_STATUS EFIAPI IpCfgSignalEvent(IN NET_TOKEN_MAP *Map, IN NET_TOKEN_MAP_ITEM *Item, IN VOID *Arg);

// Whether a list of DataSize bytes of 4-byte addresses (network order)
// holds only unicast addresses, none twice.
BOOLEAN IpCfgAddressListValid(IN const VOID *Data, IN UINTN DataSize);

// Whether Address/Mask (host order) may be put on the default interface
// when it comes from the stored variable or a lease: a contiguous mask and
// a unicast station address on it.
BOOLEAN IpCfgStationAddressValid(IN UINT32 Address, IN UINT32 Mask);

// ---- Policies (Ip4Config2Policy.cpp) --------------------------------------------------------

// What a change of policy does before it is recorded: the manual address,
// gateways and DNS servers cleared (their events signalled) for DHCP, the
// DHCP4 child destroyed for static, then a fresh default interface. The
// interface and table are made first: EFI_OUT_OF_RESOURCES changes nothing.
EFI_STATUS IpCfgSwitchPolicy(IN IP4_CFG2_CONTEXT *Context, IN EFI_IP4_CONFIG2_POLICY NewPolicy);

// Makes Interface and Routes (new, made by the caller) the service's
// default interface and route table: default-address children move onto
// them and lose their address, datagrams under reassembly are dropped, a
// configured service becomes unstarted; under the DHCP policy DHCP is then
// started.
VOID IpCfgResetDefaultInterface(IN IP4_SERVICE_DATA *Service, IN EFI_IP4_CONFIG2_POLICY NewPolicy,
                                IN IP4_LINK_INTERFACE *Interface, IN IP4_RT_TABLE *Routes);

// Puts Station/Mask (host order) on the default interface with its subnet
// route; with ReconfigPending (or an interface that has an address) on a
// new interface and route table that replace the old ones only once the
// address is set, so that a failure leaves the service as it was. Under the
// static policy the default routes through the held gateways follow the
// replaced table.
EFI_STATUS IpCfgApplyAddress(IN IP4_SERVICE_DATA *Service, IN UINT32 Station, IN UINT32 Mask);

// IpCfgApplyAddress, then a default route through Gateway unless it is 0.
EFI_STATUS IpCfgApplyAddressAndGateway(IN IP4_CFG2_CONTEXT *Context, IN UINT32 Station, IN UINT32 Mask,
                                       IN UINT32 Gateway);

// The service wants its default address (a child asked for it while the
// service has none, or the media came back): under the DHCP policy DHCP is
// started; under the static policy the held manual address is applied
// again (nothing is done when none is held).
EFI_STATUS IpCfgStartDefaultAddress(IN IP4_CFG2_CONTEXT *Context);

// ---- DHCP (Ip4Config2Dhcp.cpp) --------------------------------------------------------------

// Starts DHCP through a new DHCP4 child unless the service is past
// unstarted or a child exists. EFI_UNSUPPORTED when the controller has no
// DHCP4 service binding yet: a notification then retries when one appears.
EFI_STATUS IpCfgStartDhcp(IN OUT IP4_CFG2_CONTEXT *Context);

// The end of the DHCP process (DhcpDoneEvent's notify; also called with no
// event): a bound lease is applied, then the child is released.
VOID EFIAPI IpCfgOnDhcpDone(IN EFI_EVENT Event OPTIONAL, IN VOID *Context);

// A DHCP4 service binding was installed somewhere.
VOID EFIAPI IpCfgOnDhcpServiceInstalled(IN EFI_EVENT Event, IN VOID *Context);

// Stops, closes and destroys the child after its process ended, and closes
// DhcpDoneEvent.
VOID IpCfgReleaseDhcp(IN OUT IP4_CFG2_CONTEXT *Context);

// Stops and resets the child, closes and destroys it. DhcpDoneEvent is left
// to the caller. A close that fails keeps the child (its status answered).
EFI_STATUS IpCfgDestroyDhcp(IN OUT IP4_CFG2_CONTEXT *Context);

// The lease a DHCP4 child reports, as it will be applied (host order); FALSE
// when its address or mask may not be used. A router that is neither 0 nor
// a unicast address on the leased subnet comes back as 0.
BOOLEAN IpCfgLeaseUsable(IN const EFI_DHCP4_MODE_DATA *Mode, OUT UINT32 *Station, OUT UINT32 *Mask,
                         OUT UINT32 *Router);
