// Records of the DHCP4 service and the functions its units share.
//
// Ownership. The service owns the copy of the active child's configuration
// (one block), the packets of the exchange (the offer chosen, the reply of
// the lease) and its transmit slots; children own nothing but their record.
// A child's record is freed when it has been withdrawn and no synchronous
// call or callback holds it. All of it is changed at TPL_CALLBACK only.
#pragma once

#include "dhcp4/Dhcp4Service.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/TplGuard.h"
#include "uefi/protocol/ManagedNetwork.h"

inline constexpr UINT32 DHCP4_SERVICE_SIGNATURE = SignatureOf('D', 'H', 'C', 'S');
inline constexpr UINT32 DHCP4_INSTANCE_SIGNATURE = SignatureOf('D', 'H', 'C', 'I');

inline constexpr UINT64 DHCP4_TICK_100NS = 1'000'000;  // 100 ms
inline constexpr UINT64 DHCP4_SECOND = 10'000'000;

inline constexpr UINTN DHCP4_ETHER_ADDR_LEN = 6;
inline constexpr UINT16 DHCP4_ETHER_TYPE_IPV4 = 0x0800;
inline constexpr UINTN DHCP4_IP_HEADER_LEN = 20;
inline constexpr UINTN DHCP4_UDP_HEADER_LEN = 8;
inline constexpr UINTN DHCP4_FIXED_LEN = sizeof(EFI_DHCP4_HEADER) + 4;  // header and magic cookie
// The smallest message sent (RFC 1542: BOOTP relays may drop shorter ones)
// and the largest: what a 1500-byte link carries in one datagram.
inline constexpr UINTN DHCP4_MIN_MESSAGE = 300;
inline constexpr UINTN DHCP4_MAX_MESSAGE = 1500 - DHCP4_IP_HEADER_LEN - DHCP4_UDP_HEADER_LEN;
inline constexpr UINTN DHCP4_MIN_MAX_MESSAGE = 576;  // the smallest option 57 value (RFC 2132)
// Room in a message for the options the client adds itself (message type,
// requested address, server identifier, maximum size, default request list, end).
inline constexpr UINTN DHCP4_OWN_OPTIONS_ROOM = 3 + 6 + 6 + 4 + 6 + 1;
inline constexpr UINTN DHCP4_TX_SLOTS = 2;
// Frames one receive notify handles when each repost completes at once; the
// rest wait for the next signal (the MNP queue holds them).
inline constexpr UINTN DHCP4_RX_BURST = 64;
inline constexpr UINT8 DHCP4_IP_TTL = 64;
// NAKs answered with a new discovery in one Start before it fails.
inline constexpr UINT32 DHCP4_MAX_NAK_RESTARTS = 4;
// Renewal and rebinding retransmit after half the time left, never sooner
// than this (RFC 2131, 4.4.5).
inline constexpr UINT64 DHCP4_MIN_RENEW_RETRY = 60 * DHCP4_SECOND;

struct DHCP4_SERVICE;

struct DHCP4_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the service's Instances until freed
  DHCP4_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_DHCP4_PROTOCOL Protocol;
  BOOLEAN InDestroy;
  BOOLEAN Withdrawn;  // off the protocol database; freed when Holds drops to 0
  UINTN Holds;        // synchronous waits and callbacks running for it
};

// A reply's options as the client uses them, read by Dhcp4ParseReply.
struct DHCP4_REPLY_INFO {
  UINT8 MessageType;
  UINT32 YourAddr;  // host order
  BOOLEAN HasServerId;
  UINT32 ServerId;
  BOOLEAN HasLease;
  UINT32 Lease;  // seconds
  BOOLEAN HasT1;
  UINT32 T1;
  BOOLEAN HasT2;
  UINT32 T2;
  BOOLEAN HasMask;
  UINT32 Mask;
  UINT32 Router;  // the first router, 0 when none
};

// One outgoing frame: the IPv4 datagram (MNP adds the Ethernet header).
struct DHCP4_TX_SLOT {
  DHCP4_SERVICE *Service;
  BOOLEAN Busy;
  EFI_EVENT Event;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  EFI_MAC_ADDRESS Destination;
  UINT8 Datagram[DHCP4_IP_HEADER_LEN + DHCP4_UDP_HEADER_LEN + DHCP4_MAX_MESSAGE];
};

// What waits for the end of an exchange: the caller's event (Start or
// RenewRebind with an event) or the synchronous caller's, whose status slot
// lies on its stack.
struct DHCP4_COMPLETION {
  BOOLEAN Pending;
  EFI_EVENT Event;
  EFI_STATUS *Result;  // null for an asynchronous caller
};

// Why the service is exchanging messages.
enum DHCP4_EXCHANGE : UINT8 {
  Dhcp4ExchangeNone,
  Dhcp4ExchangeAcquire,  // Start: SELECTING, REQUESTING or REBOOTING
  Dhcp4ExchangeRenew,    // RENEWING or REBINDING, from the lease timers
  Dhcp4ExchangeUserRenew,  // RenewRebind
};

struct DHCP4_SERVICE {
  UINT32 Signature;
  LINK_ENV Env;
  EFI_HANDLE Controller;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;

  EFI_SERVICE_BINDING_PROTOCOL *MnpBinding;
  EFI_HANDLE MnpChild;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  UINT8 Mac[DHCP4_ETHER_ADDR_LEN];
  UINT32 MaxMessage;  // the largest message the link carries in one frame

  LIST_ENTRY Instances;
  UINTN ChildCount;   // published children
  UINTN RecordCount;  // records not yet freed

  // The process and the child that owns it.
  DHCP4_INSTANCE *Active;
  VOID *ConfigBlock;
  EFI_DHCP4_CONFIG_DATA Config;  // pointers into ConfigBlock
  EFI_DHCP4_STATE State;
  UINT32 Generation;  // changes whenever the process is stopped or reconfigured

  // The exchange.
  DHCP4_EXCHANGE Exchange;
  UINT32 Xid;
  UINT64 ExchangeStart;  // Clock when the first message of the exchange went out
  UINT64 RequestSentAt;  // the lease counts from here
  UINT32 TryIndex;       // messages of this kind sent so far
  UINT64 RetryAt;        // Clock of the next retransmission or timeout; 0: none
  UINT32 NakRestarts;
  BOOLEAN Rebind;        // UserRenew: broadcast
  EFI_DHCP4_PACKET *Offer;  // the offer being requested or kept while collecting
  UINT32 OfferedAddr;
  UINT32 OfferServer;
  EFI_DHCP4_PACKET *LastSent;  // the message being retransmitted, for callbacks

  // The lease (host order; 0 when none).
  UINT32 ClientAddr;
  UINT32 SubnetMask;
  UINT32 Router;
  UINT32 ServerAddr;
  UINT32 LeaseTime;  // seconds, DHCP4_INFINITE_LEASE for ever
  UINT64 T1At, T2At, ExpireAt;  // Clock values; 0: never
  UINT8 ServerMac[DHCP4_ETHER_ADDR_LEN];
  EFI_DHCP4_PACKET *Reply;

  DHCP4_COMPLETION StartDone;
  DHCP4_COMPLETION RenewDone;

  UINT64 Clock;  // 100 ns units, advanced by the tick
  EFI_EVENT Tick;
  BOOLEAN TickRunning;
  UINT64 Random;
  UINT16 IpId;

  BOOLEAN Receiving;  // the MNP child takes frames (only while exchanging)
  EFI_EVENT RxEvent;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  DHCP4_TX_SLOT *TxSlots[DHCP4_TX_SLOTS];

  DHCP4_STATISTICS Stats;
};

// Byte order on the wire.
inline UINT16 Dhcp4Be16(const UINT8 *P) { return (UINT16)((P[0] << 8) | P[1]); }
inline UINT32 Dhcp4Be32(const UINT8 *P) {
  return ((UINT32)P[0] << 24) | ((UINT32)P[1] << 16) | ((UINT32)P[2] << 8) | P[3];
}
inline VOID Dhcp4PutBe16(UINT8 *P, UINT16 V) {
  P[0] = (UINT8)(V >> 8);
  P[1] = (UINT8)V;
}
inline VOID Dhcp4PutBe32(UINT8 *P, UINT32 V) {
  P[0] = (UINT8)(V >> 24);
  P[1] = (UINT8)(V >> 16);
  P[2] = (UINT8)(V >> 8);
  P[3] = (UINT8)V;
}
inline UINT32 Dhcp4AddrHost(const EFI_IPv4_ADDRESS &A) { return Dhcp4Be32(A.Addr); }
inline EFI_IPv4_ADDRESS Dhcp4AddrWire(UINT32 Host) {
  EFI_IPv4_ADDRESS A;
  Dhcp4PutBe32(A.Addr, Host);
  return A;
}
// An address a host may hold: not 0.0.0.0, not 0/8, loopback, multicast,
// reserved or broadcast.
inline bool Dhcp4IsUnicast(UINT32 Host) {
  const UINT32 First = Host >> 24;
  return First != 0 && First != 127 && First < 224;
}

inline EFI_BOOT_SERVICES *Dhcp4Bs(const DHCP4_SERVICE *Service) {
  return const_cast<EFI_BOOT_SERVICES *>(Service->Env.BootServices);
}
inline VOID *Dhcp4Allocate(const DHCP4_SERVICE *Service, UINTN Size) {
  return Service->Env.Allocator.Allocate(Service->Env.Allocator.Context, Size);
}
inline VOID Dhcp4Free(const DHCP4_SERVICE *Service, VOID *Block) {
  if (Block != nullptr) Service->Env.Allocator.Free(Service->Env.Allocator.Context, Block);
}

// Dhcp4Packet.cpp: the message format.
//
// Walks the options of a message (Length bytes from the first byte of the
// header), the options field first and then the file and server-name fields
// an overload option gives over to options (RFC 2132, 9.3). Visit is called
// for each option other than pad and end, with a pointer to its tag byte.
// False when an option runs past its field, an overload option is malformed
// or Visit answers false; Visit may then have been called for some options.
template <typename Visitor>
bool Dhcp4WalkOptions(const UINT8 *Message, UINTN Length, Visitor &&Visit);
// Reads a reply of our exchange: BOOTREPLY, Ethernet hardware address of
// Mac, transaction Xid, the magic cookie, options well formed, a message
// type and the options the client uses with the lengths they must have.
bool Dhcp4ParseReply(const UINT8 *Message, UINTN Length, UINT32 Xid, const UINT8 *Mac, DHCP4_REPLY_INFO *Info);
// Counts (and, with List, lists) the options of Packet; as Parse answers.
EFI_STATUS Dhcp4ListOptions(const EFI_DHCP4_PACKET *Packet, UINT32 *Count, EFI_DHCP4_PACKET_OPTION **List);
// Whether Packet's Size and Length are consistent and it has the cookie.
bool Dhcp4PacketIsSound(const EFI_DHCP4_PACKET *Packet);
// The Internet checksum of Length bytes, folded, starting from Sum.
UINT16 Dhcp4Checksum(const UINT8 *Data, UINTN Length, UINT32 Sum);
// Checks an IPv4 datagram carrying UDP from port 67 to port 68 and returns
// its UDP payload, or null.
const UINT8 *Dhcp4UdpPayload(const UINT8 *Datagram, UINTN Length, UINTN *PayloadLength, UINT32 *Destination);

// Dhcp4Client.cpp: the state machine.
VOID Dhcp4ClientReceive(DHCP4_SERVICE *Service, const UINT8 *Datagram, UINTN Length, const UINT8 *SourceMac);
VOID Dhcp4ClientTick(DHCP4_SERVICE *Service);
// Starts acquisition (INIT or INIT-REBOOT); the caller checked the state.
EFI_STATUS Dhcp4ClientStart(DHCP4_SERVICE *Service);
EFI_STATUS Dhcp4ClientRenew(DHCP4_SERVICE *Service, BOOLEAN Rebind);
// Sends DHCPRELEASE and forgets the lease: state Init.
VOID Dhcp4ClientRelease(DHCP4_SERVICE *Service);
// Ends every exchange, forgets the lease and the configuration: state Stopped.
// Pending completions get EFI_ABORTED.
VOID Dhcp4ClientStop(DHCP4_SERVICE *Service);
// Finishes a completion with Status and signals its event.
VOID Dhcp4Complete(DHCP4_SERVICE *Service, DHCP4_COMPLETION *Completion, EFI_STATUS Status);
VOID Dhcp4ForgetLease(DHCP4_SERVICE *Service);

// Dhcp4Service.cpp: the wire side.
// Sends Message (Length bytes) in a UDP datagram from Source to Destination
// (host order) at DestinationMac (broadcast when null); false when no slot
// was free or MNP refused it.
bool Dhcp4Send(DHCP4_SERVICE *Service, const UINT8 *Message, UINTN Length, UINT32 Source, UINT32 Destination,
               const UINT8 *DestinationMac);
// Starts or stops the tick to match what needs timing, and the MNP child's
// receiving to match the state.
VOID Dhcp4UpdateTick(DHCP4_SERVICE *Service);
UINT32 Dhcp4Random(DHCP4_SERVICE *Service);
// Frees a withdrawn child once nothing holds it.
VOID Dhcp4ReleaseInstance(DHCP4_INSTANCE *Instance);

// Dhcp4Instance.cpp: the protocol.
VOID Dhcp4InitInstance(DHCP4_SERVICE *Service, DHCP4_INSTANCE *Instance);
// A child going: stops the process it owns.
VOID Dhcp4DetachInstance(DHCP4_INSTANCE *Instance);

#include "Dhcp4Options.inl"
