// Records of the ARP service and the functions its units share.
//
// The service owns the cache (resolved and deny entries), the pending
// requests with the callers waiting on them, and the transmit slots of its
// MNP child. Waiters point into their caller's memory (the event and the
// buffer the MAC is written to); they are completed or cancelled before
// their child goes. All of it is changed at TPL_CALLBACK only.
#pragma once

#include "LinkSupport.h"
#include "link/ArpService.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"

inline constexpr UINT32 ARP_SERVICE_SIGNATURE = SignatureOf('A', 'R', 'P', 'S');
inline constexpr UINT32 ARP_INSTANCE_SIGNATURE = SignatureOf('A', 'R', 'P', 'I');

inline constexpr UINTN IPV4_ADDR_LEN = 4;

// Without a call (see MacEqual): every lookup compares addresses. As one
// word where the target allows unaligned loads; byte loads otherwise.
inline bool IpEqual(const UINT8 *A, const UINT8 *B) {
  UINT32 WordA;
  UINT32 WordB;
  __builtin_memcpy(&WordA, A, sizeof WordA);
  __builtin_memcpy(&WordB, B, sizeof WordB);
  return WordA == WordB;
}

// The ARP packet for IPv4 over Ethernet (RFC 826), after the media header.
inline constexpr UINTN ARP_PACKET_LEN = 28;
inline constexpr UINT16 ARP_HW_TYPE_ETHERNET = 1;
inline constexpr UINT16 ARP_OP_REQUEST = 1;
inline constexpr UINT16 ARP_OP_REPLY = 2;
inline constexpr UINTN ARP_OFFSET_HW_TYPE = 0;
inline constexpr UINTN ARP_OFFSET_PROTOCOL_TYPE = 2;
inline constexpr UINTN ARP_OFFSET_HW_LEN = 4;
inline constexpr UINTN ARP_OFFSET_PROTOCOL_LEN = 5;
inline constexpr UINTN ARP_OFFSET_OPCODE = 6;
inline constexpr UINTN ARP_OFFSET_SENDER_HW = 8;
inline constexpr UINTN ARP_OFFSET_SENDER_IP = 14;
inline constexpr UINTN ARP_OFFSET_TARGET_HW = 18;
inline constexpr UINTN ARP_OFFSET_TARGET_IP = 24;

// Bounds on what the wire and the callers can make the service hold.
inline constexpr UINTN ARP_MAX_CACHE_ENTRIES = 256;  // full: the dynamic entry closest to expiry goes
inline constexpr UINTN ARP_MAX_PENDING = 64;         // beyond: Request answers EFI_OUT_OF_RESOURCES
inline constexpr UINTN ARP_MAX_TX_SLOTS = 16;        // beyond: the packet is not sent (a retry follows)
inline constexpr UINTN ARP_RX_BURST = 64;            // packets one receive notify handles

inline constexpr UINT64 ARP_TICK_100NS = 1'000'000;  // 100 ms

struct ARP_SERVICE;

struct ARP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the service's Instances
  ARP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_ARP_PROTOCOL Protocol;
  BOOLEAN Configured;
  BOOLEAN InDestroy;
  UINT8 StationAddress[IPV4_ADDR_LEN];
  // In 100 ns units, the defaults filled in for zeros.
  UINT64 EntryTimeOut;
  UINT32 RetryCount;
  UINT64 RetryTimeOut;
};

struct ARP_CACHE_ENTRY {
  LIST_ENTRY Link;
  BOOLEAN HasIp;
  BOOLEAN HasMac;
  BOOLEAN Deny;
  BOOLEAN Static;      // never expires
  UINT8 Ip[IPV4_ADDR_LEN];
  UINT8 Mac[ETHER_ADDR_LEN];
  UINT64 Lifetime;     // what a refresh restores
  UINT64 Remaining;    // until it expires, when not static
};

struct ARP_WAITER {
  LIST_ENTRY Link;  // on the request's Waiters
  ARP_INSTANCE *Instance;
  EFI_EVENT Event;
  UINT8 *HwAddress;  // the caller's buffer
};

struct ARP_PENDING {
  LIST_ENTRY Link;  // on the service's Pending
  UINT8 TargetIp[IPV4_ADDR_LEN];
  UINT8 SenderIp[IPV4_ADDR_LEN];  // the station address the request is sent from
  UINT32 RetriesLeft;
  UINT64 RetryInterval;
  UINT64 UntilRetry;
  UINT64 EntryLifetime;  // for the entry the answer makes
  LIST_ENTRY Waiters;
};

struct ARP_TX_SLOT {
  LIST_ENTRY Link;  // on TxFree or TxBusy
  ARP_SERVICE *Service;
  EFI_EVENT Event;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  EFI_MAC_ADDRESS Destination;
  UINT8 Packet[ARP_PACKET_LEN];
};

struct ARP_SERVICE {
  UINT32 Signature;
  LINK_ENV Env;
  MNP_SERVICE *MnpService;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;  // the service's own MNP child
  EFI_HANDLE ServiceHandle;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;

  LIST_ENTRY Instances;
  UINTN ChildCount;

  LIST_ENTRY Cache;
  UINTN CacheCount;
  UINTN DynamicCount;  // entries that expire
  LIST_ENTRY Pending;
  UINTN PendingCount;

  EFI_EVENT Tick;
  BOOLEAN TickRunning;

  EFI_EVENT RxEvent;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  LIST_ENTRY TxFree;
  LIST_ENTRY TxBusy;
  UINTN TxSlotCount;

  ARP_STATISTICS Stats;
};

// ArpService.cpp: the wire side.
// Sends one ARP packet; false when no slot could be had.
bool ArpSendPacket(ARP_SERVICE *Service, UINT16 Opcode, const UINT8 *EtherDestination, const UINT8 *TargetMac,
                   const UINT8 *SenderIp, const UINT8 *TargetIp);
VOID ArpSendRequest(ARP_SERVICE *Service, const ARP_PENDING *Pending);
// Starts or stops the tick to match what there is to time.
VOID ArpUpdateTick(ARP_SERVICE *Service);

// ArpCache.cpp: the cache and pending requests.
ARP_CACHE_ENTRY *ArpFindByIp(ARP_SERVICE *Service, const UINT8 *Ip);
ARP_CACHE_ENTRY *ArpFindByMac(ARP_SERVICE *Service, const UINT8 *Mac);
bool ArpIsDeniedIp(ARP_SERVICE *Service, const UINT8 *Ip);
bool ArpIsDeniedMac(ARP_SERVICE *Service, const UINT8 *Mac);
// A new, linked entry (evicting if full), or null.
ARP_CACHE_ENTRY *ArpNewEntry(ARP_SERVICE *Service);
VOID ArpSetLifetime(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry, UINT64 Lifetime);
VOID ArpRemoveEntry(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry);
// Records Ip at Mac as a dynamic entry, unless the cache holds a static or
// deny entry for Ip.
VOID ArpLearn(ARP_SERVICE *Service, const UINT8 *Ip, const UINT8 *Mac, UINT64 Lifetime);
ARP_PENDING *ArpFindPending(ARP_SERVICE *Service, const UINT8 *Ip);
// Completes a pending request: each waiter gets Mac (all zeros for a failure
// when Mac is null) and its event signalled once; the request is freed.
VOID ArpCompletePending(ARP_SERVICE *Service, ARP_PENDING *Pending, const UINT8 *Mac);
// Cancels Instance's waiters (all, or those for Ip and Event); returns how many.
UINTN ArpCancelWaiters(ARP_SERVICE *Service, ARP_INSTANCE *Instance, const UINT8 *Ip, EFI_EVENT Event);
// Handles one ARP packet from the wire (untrusted, any length).
VOID ArpProcessPacket(ARP_SERVICE *Service, const UINT8 *Packet, UINTN Length);
// One tick: retries, failures, expiry.
VOID ArpAge(ARP_SERVICE *Service, UINT64 Elapsed);
VOID ArpFreeAll(ARP_SERVICE *Service);

// ArpInstance.cpp: the protocol.
VOID ArpInitInstance(ARP_SERVICE *Service, ARP_INSTANCE *Instance);
// Cancels the child's requests and forgets its station address.
VOID ArpUnconfigureInstance(ARP_INSTANCE *Instance);
// The configured child owning Ip as its station address, or null.
ARP_INSTANCE *ArpFindStation(ARP_SERVICE *Service, const UINT8 *Ip);
