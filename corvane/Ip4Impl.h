// IPv4 protocol instances: one IP4_INSTANCE_DATA per child created through
// the service binding, each with its own EFI_IP4_PROTOCOL, and the
// service-wide pieces that follow the instances (the managed-network
// configuration, the reconfiguration event, the one-second tick).
//
// A configured instance is bound to an interface (the service's default
// one, or one with its own station address, shared by every child with the
// same address and mask) and owns a route table; a child on the default
// address has its table chained to the service's default table. Pending
// transmit tokens live in TxTokens with their IP4_TX_WRAP, pending receive
// tokens in RxTokens; datagrams accepted for the child wait on Received
// (Ip4Input.h) and, once handed out, on Delivered until the child recycles
// them.
//
// The operations live in files by concept: Ip4Instance.cpp (configuration,
// mode data, groups, routes, cancel, poll, clean-up), Ip4Transmit.cpp,
// Ip4Receive.cpp, and Ip4Impl.cpp (protocol template, managed-network
// configuration, reconfiguration, tick).
//
// Concurrency: every operation runs at TPL_CALLBACK (the protocol
// operations raise to it after their argument checks); Delivered is also
// touched by the recycle notification at TPL_NOTIFY, under a TPL_NOTIFY
// raise (the delivered-packet lock). A child's transmit event may be
// signalled before Transmit returns; the child must not touch the token
// until it fires.
#pragma once

#include "netbuf/NetBuffer.h"
#include "netbuf/TokenMap.h"
#include "uefi/Base.h"
#include "uefi/protocol/Ip4.h"

struct IP4_SERVICE_DATA;
struct IP4_LINK_INTERFACE;
struct IP4_RT_TABLE;
struct IP4_HEADER;
struct IP4_TX_WRAP;

inline constexpr UINT32 IP4_INSTANCE_SIGNATURE = SignatureOf('I', 'P', '4', 'P');
static_assert(IP4_INSTANCE_SIGNATURE == 0x50345049);

inline constexpr UINTN IP4_INSTANCE_UNCONFIGURED = 0;
inline constexpr UINTN IP4_INSTANCE_CONFIGURED = 1;
inline constexpr UINTN IP4_INSTANCE_DESTROYING = 2;

// Head room reserved in front of a child's data for the header, and the
// bounds of what a child may send.
inline constexpr UINT32 IP4_TX_HEAD_SPACE = 60;
inline constexpr UINT32 IP4_TX_MAX_OPTIONS = 40;
inline constexpr UINT32 IP4_TX_MAX_TOTAL = 0xFFFF;

inline constexpr UINT64 IP4_MICROSECONDS_PER_TICK = 1000000;

struct IP4_INSTANCE_DATA {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Protocol;  // the instance is found from this pointer
  EFI_HANDLE Handle;          // the child handle the protocol is installed on
  UINTN State;
  IP4_SERVICE_DATA *Service;
  LIST_ENTRY Link;  // in the service's Children
  NET_TOKEN_MAP RxTokens;  // key: the token; value: null; in arrival order
  NET_TOKEN_MAP TxTokens;  // key: the token; value: its IP4_TX_WRAP
  LIST_ENTRY Received;   // datagrams waiting for a receive token
  UINTN ReceivedCount;   // packets on Received, at most IP4_RX_MAX_QUEUED
  LIST_ENTRY Delivered;  // IP4_RX_WRAP handed to the child; TPL_NOTIFY lock
  LIST_ENTRY SpareRxWraps;  // recycled IP4_RX_WRAP kept with their events; TPL_NOTIFY lock
  UINTN SpareRxCount;
  UINTN SpareRxLow;  // the fewest spares since the last tick
  IP4_LINK_INTERFACE *Interface;  // null: not bound; the instance holds a reference
  LIST_ENTRY InterfaceLink;       // in the interface's IpInstances
  IP4_RT_TABLE *RouteTable;       // the instance's own; null until configured
  EFI_IP4_ROUTE_TABLE *ModeRouteTable;  // last array built for GetModeData
  UINT32 ModeRouteCount;
  UINT32 *Groups;  // joined groups, network byte order, in join order
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;  // as the child passed it
  INTN TxLifeTicks;                // ConfigData's transmit timeout in ticks, set with it
  // Above 0 while TxTokens is being walked with cancellations, or while a
  // Transmit is in the send path: completions then leave the deferred
  // procedures queued (running them could remove other tokens from under
  // the walk); the walker dispatches afterwards, a Transmit when
  // TxDispatchOwed says a token completed inside it.
  UINTN TxWalkDepth;
  BOOLEAN TxDispatchOwed;
  // The last transmit wrap given back, for the next Transmit: taken and put
  // back with atomic exchanges, since a packet may be released above
  // TPL_CALLBACK. Freed when the instance is cleaned.
  IP4_TX_WRAP *SpareTxWrap;
};

// One accepted transmit token. Set up by Transmit, given back by
// IpInstFreeTxToken when the packet's storage is released (kept as its
// instance's spare with IpInstance set and no recycle event, or freed). A
// datagram of one or two fragments has its packet made in the wrap's own
// storage.
struct IP4_TX_WRAP {
  IP4_INSTANCE_DATA *IpInstance;
  EFI_IP4_COMPLETION_TOKEN *Token;
  EFI_EVENT IpSecRecycleEvent;  // set only by the IPsec path
  NBUF *Packet;                 // over the token's fragments; release callback IpInstFreeTxToken
  BOOLEAN Sent;                 // the send path has it: the token is signalled on release
  INTN Life;                    // ticks before the transmit is aborted; 0: no limit
  NET_TOKEN_MAP_ITEM *Item;     // the token's entry in TxTokens; null when it is in none
  // Set up once for NbufFromExtInStorage, release callback IpInstFreeTxToken.
  alignas(UINT64) UINT8 PacketStorage[NBUF_EXT_STORAGE_SIZE];
};
static_assert(IP4_TX_HEAD_SPACE <= NBUF_EXT_STORAGE_HEAD_MAX);

// The ICMP (Type, Code) pairs GetModeData reports.
inline constexpr UINT32 IP4_SUPPORTED_ICMP_TYPE_COUNT = 23;
extern const EFI_IP4_ICMP_TYPE IP4_SUPPORTED_ICMP_TYPES[IP4_SUPPORTED_ICMP_TYPE_COUNT];

// ---- The protocol --------------------------------------------------------------

EFI_STATUS EFIAPI Ip4GetModeData(IN EFI_IP4_PROTOCOL *This, OUT EFI_IP4_MODE_DATA *ModeData OPTIONAL,
                                 OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                 OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL);
EFI_STATUS EFIAPI Ip4Configure(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_CONFIG_DATA *ConfigData OPTIONAL);
EFI_STATUS EFIAPI Ip4Groups(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN JoinFlag, IN EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);
EFI_STATUS EFIAPI Ip4Routes(IN EFI_IP4_PROTOCOL *This, IN BOOLEAN DeleteRoute, IN EFI_IPv4_ADDRESS *SubnetAddress,
                            IN EFI_IPv4_ADDRESS *SubnetMask, IN EFI_IPv4_ADDRESS *GatewayAddress);
EFI_STATUS EFIAPI Ip4Transmit(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Receive(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token);
EFI_STATUS EFIAPI Ip4Cancel(IN EFI_IP4_PROTOCOL *This, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);
EFI_STATUS EFIAPI Ip4Poll(IN EFI_IP4_PROTOCOL *This);

// ---- Instances -------------------------------------------------------------------

// Fills a freshly allocated instance of Service.
VOID IpInstInit(IN IP4_SERVICE_DATA *Service, OUT IP4_INSTANCE_DATA *Instance);

// Releases what the instance holds (its record stays for the caller to
// free): pending tokens are aborted, groups left, the interface and route
// tables given back. EFI_DEVICE_ERROR when a token could not be completed
// or a group not left; what was not reached stays held, and a later
// Configure or clean-up picks up from there. An instance in
// IP4_INSTANCE_DESTROYING also drops its queued datagrams and detaches the
// datagrams the child still holds, whose recycling then touches nothing of
// the instance.
EFI_STATUS IpInstClean(IN OUT IP4_INSTANCE_DATA *Instance);

// Configures an instance whose address settings Configure has checked.
EFI_STATUS IpInstConfigure(IN OUT IP4_INSTANCE_DATA *Instance, IN const EFI_IP4_CONFIG_DATA *ConfigData);

// Whether Ip/Mask (host order) may be a child's own station address.
BOOLEAN IpInstStationAddressValid(IN UINT32 Ip, IN UINT32 Mask);

// Aborts Token (all pending tokens for null); the events are signalled with
// EFI_ABORTED. EFI_NOT_FOUND for a token that is not pending;
// EFI_DEVICE_ERROR when cancelling all left some transmit pending.
EFI_STATUS IpInstCancel(IN IP4_INSTANCE_DATA *Instance, IN EFI_IP4_COMPLETION_TOKEN *Token OPTIONAL);

// Joins (GroupAddress, network order) or leaves one group or, for a leave
// with null, every group.
EFI_STATUS IpInstGroups(IN IP4_INSTANCE_DATA *Instance, IN BOOLEAN JoinFlag,
                        IN const EFI_IPv4_ADDRESS *GroupAddress OPTIONAL);

// ---- Transmit --------------------------------------------------------------------

// The checks of a transmit token against the interface it will leave by.
EFI_STATUS IpInstTxTokenValid(IN EFI_IP4_COMPLETION_TOKEN *Token, IN IP4_LINK_INTERFACE *Interface,
                              IN BOOLEAN RawData);

// Whether a queued token is Token or has its event: Token is refused then.
inline bool IpInstTokenClashes(IN const EFI_IP4_COMPLETION_TOKEN *Pending, IN const EFI_IP4_COMPLETION_TOKEN *Token) {
  return Pending == Token || Pending->Event == Token->Event;
}

// Token-map callback: EFI_ACCESS_DENIED when the item's token clashes with
// Context (IpInstTokenClashes).
EFI_STATUS EFIAPI IpInstTokenExists(IN NET_TOKEN_MAP *Map, IN NET_TOKEN_MAP_ITEM *Item, IN VOID *Context);

// The release callback of every transmit packet (Arg: its IP4_TX_WRAP).
VOID EFIAPI IpInstFreeTxToken(IN VOID *Arg);

// The completion callback handed to the send path (Context: the wrap).
VOID IpInstOnPacketSent(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                        VOID *Context);

// One tick of a transmit token's life (token-map callback; Context: the
// instance); an expired one has its frames cancelled with EFI_ABORTED.
EFI_STATUS EFIAPI IpInstSentPacketTick(IN NET_TOKEN_MAP *Map, IN NET_TOKEN_MAP_ITEM *Item, IN VOID *Context);

// The transmit ageing of one tick over every child of the service.
VOID IpInstTxTick(IN IP4_SERVICE_DATA *Service);

// Ticks a timeout in microseconds gives: rounded up, computed wide.
constexpr UINT64 IpInstTimeoutTicks(UINT32 Microseconds) {
  return ((UINT64)Microseconds + IP4_MICROSECONDS_PER_TICK - 1) / IP4_MICROSECONDS_PER_TICK;
}

// ---- The service's side ------------------------------------------------------------

// Sends the service's managed-network configuration. With Force it is sent
// as it stands; without, only when the promiscuous need of the instances
// changed it (a refused change is put back).
EFI_STATUS IpSvcConfigureMnp(IN IP4_SERVICE_DATA *Service, IN BOOLEAN Force);

// The reconfiguration event's notify function (TPL_NOTIFY): queues
// IpSvcReconfigure. Context is the service.
VOID EFIAPI IpSvcOnReconfigEvent(IN EFI_EVENT Event, IN VOID *Context);
// Restarts address acquisition on the service (deferred procedure).
VOID EFIAPI IpSvcReconfigure(IN VOID *Context);

// The notify function of the service's periodic timer (TPL_CALLBACK, once
// a second); Context is the service.
VOID EFIAPI IpSvcTimerTick(IN EFI_EVENT Event, IN VOID *Context);
