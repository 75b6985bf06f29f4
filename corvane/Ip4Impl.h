// IPv4 protocol instances: one IP4_INSTANCE_DATA per child created through
// the service binding, each with its own EFI_IP4_PROTOCOL, and the
// service-wide pieces that follow the instances (the managed-network
// configuration, the one-second tick).
//
// So far an instance can only be created, inspected and destroyed: it is
// never configured, so it holds no interface, route table, group or token.
// GetModeData reports that state; Configure with a configuration answers
// EFI_UNSUPPORTED; the other operations answer what they answer for an
// unconfigured instance (EFI_NOT_STARTED). Configuration, transmission
// and reception join with the instance operations.
#pragma once

#include "netbuf/TokenMap.h"
#include "uefi/Base.h"
#include "uefi/protocol/Ip4.h"

struct IP4_SERVICE_DATA;
struct IP4_LINK_INTERFACE;
struct IP4_RT_TABLE;

inline constexpr UINT32 IP4_INSTANCE_SIGNATURE = SignatureOf('I', 'P', '4', 'P');
static_assert(IP4_INSTANCE_SIGNATURE == 0x50345049);

inline constexpr UINTN IP4_INSTANCE_UNCONFIGURED = 0;
inline constexpr UINTN IP4_INSTANCE_CONFIGURED = 1;
inline constexpr UINTN IP4_INSTANCE_DESTROYING = 2;

struct IP4_INSTANCE_DATA {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Protocol;  // the instance is found from this pointer
  EFI_HANDLE Handle;          // the child handle the protocol is installed on
  UINTN State;
  IP4_SERVICE_DATA *Service;
  LIST_ENTRY Link;  // in the service's Children
  NET_TOKEN_MAP RxTokens;
  NET_TOKEN_MAP TxTokens;
  LIST_ENTRY Received;   // datagrams waiting for a receive token
  UINTN ReceivedCount;   // packets on Received, at most IP4_RX_MAX_QUEUED
  LIST_ENTRY Delivered;  // receive wrappers handed to the child
  // The TPL_NOTIFY lock over Delivered joins with the receive path.
  IP4_LINK_INTERFACE *Interface;  // null: not bound
  LIST_ENTRY InterfaceLink;
  IP4_RT_TABLE *RouteTable;
  EFI_IP4_ROUTE_TABLE *ModeRouteTable;
  UINT32 ModeRouteCount;
  UINT32 *Groups;  // joined groups, network byte order
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;
};

// The ICMP (Type, Code) pairs GetModeData reports.
inline constexpr UINT32 IP4_SUPPORTED_ICMP_TYPE_COUNT = 23;
extern const EFI_IP4_ICMP_TYPE IP4_SUPPORTED_ICMP_TYPES[IP4_SUPPORTED_ICMP_TYPE_COUNT];

// Fills a freshly allocated instance of Service.
VOID IpInstInit(IN IP4_SERVICE_DATA *Service, OUT IP4_INSTANCE_DATA *Instance);

// Releases what the instance holds (its record stays for the caller to
// free). Part of DestroyChild and of a failed CreateChild.
EFI_STATUS IpInstClean(IN OUT IP4_INSTANCE_DATA *Instance);

// Sends the service's managed-network configuration. With Force it is sent
// as it stands; without, only when the promiscuous need of the instances
// changed it.
EFI_STATUS IpSvcConfigureMnp(IN IP4_SERVICE_DATA *Service, IN BOOLEAN Force);

// The notify function of the service's periodic timer (TPL_CALLBACK, once
// a second); Context is the service.
VOID EFIAPI IpSvcTimerTick(IN EFI_EVENT Event, IN VOID *Context);
