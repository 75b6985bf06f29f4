// The UDP4 driver's records.
//
// What may re-enter: every protocol method raises to TPL_CALLBACK for its
// body; our IPv4 tokens' notifies and the recycle events we hand out run at
// TPL_CALLBACK, so none of our code runs inside another. A child's own
// completion events are only signalled here; their notifies run once we
// have restored the TPL and may call back into any method (Receive again,
// Configure(NULL), Cancel).
//
// Who frees what: a transmit wrapper (UDP header, IPv4 transmit data and
// token) lives from Transmit until its IPv4 token completes or is
// cancelled; a receive wrapper holds the IPv4 child's buffer from its
// delivery until the receiver signals our RecycleSignal (or the child is
// reset), and only then is the IPv4 buffer recycled. The caller's tokens
// and fragment buffers are the caller's.
//
// What is untrusted: every received datagram (its UDP length and checksum
// are checked before anything else is read) and ICMP errors (the quoted
// header's length is checked against what arrived).
#pragma once

#include "runtime/Containment.h"
#include "runtime/List.h"
#include "uefi/Base.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Ip4.h"
#include "uefi/protocol/ServiceBinding.h"
#include "uefi/protocol/Udp4.h"

inline constexpr UINT32 UDP4_SERVICE_SIGNATURE = SignatureOf('U', 'D', 'P', 'S');
inline constexpr UINT32 UDP4_CHILD_SIGNATURE = SignatureOf('U', 'D', 'P', 'C');

inline constexpr UINT8 UDP4_PROTOCOL = 17;
inline constexpr UINT32 UDP4_HEADER_LEN = 8;
// The largest payload of one IPv4 datagram without options.
inline constexpr UINT32 UDP4_MAX_PAYLOAD = 65535 - 20 - UDP4_HEADER_LEN;
// Datagrams kept for a child that has no receive token posted; more are
// dropped (a window of TFTP data fits).
inline constexpr UINTN UDP4_RX_QUEUE_MAX = 64;
// Spare receive wrappers (with their recycle event) a child keeps: U-Boot
// walks every open event on each TPL change, so events are reused, few.
inline constexpr UINTN UDP4_RX_SPARE_MAX = 8;
// Likewise for transmit wrappers (with their completion event).
inline constexpr UINTN UDP4_TX_SPARE_MAX = 4;
// Receive tokens a child holds in records of its own; more take a pool
// block each. U-Boot walks every pool region on each allocate and free.
inline constexpr UINTN UDP4_RX_WAIT_SLOTS = 4;
inline constexpr UINT16 UDP4_EPHEMERAL_FIRST = 49152;

struct UDP4_SERVICE {
  UINT32 Signature;
  LIST_ENTRY Link;  // gUdp4Services
  EFI_HANDLE Controller;
  EFI_HANDLE ImageHandle;
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Binding;
  LIST_ENTRY Children;
  UINTN ChildCount;
  UINT16 NextPort;
};

struct UDP4_CHILD;

// A caller's receive token waiting for a datagram.
struct UDP4_RX_WAIT {
  LIST_ENTRY Link;
  EFI_UDP4_COMPLETION_TOKEN *Token;  // null in a free slot of the child
};

// A received datagram: queued for the child, then held by its receiver.
struct UDP4_RX_WRAP {
  LIST_ENTRY Link;
  UDP4_CHILD *Child;
  EFI_IP4_RECEIVE_DATA *IpRx;  // recycled when the receiver is done
  UINT32 FragmentCapacity;
  EFI_UDP4_RECEIVE_DATA *RxData;  // followed by its fragment table
};

struct UDP4_TX_WRAP {
  LIST_ENTRY Link;
  UDP4_CHILD *Child;
  UINT32 FragmentCapacity;  // entries of IpTx's fragment table
  EFI_UDP4_COMPLETION_TOKEN *Token;  // the caller's
  EFI_IP4_COMPLETION_TOKEN IpToken;
  EFI_IP4_OVERRIDE_DATA Override;
  UINT8 Header[UDP4_HEADER_LEN];
  EFI_IP4_TRANSMIT_DATA IpTx;  // fragment table continues past the record
};

struct UDP4_CHILD {
  UINT32 Signature;
  LIST_ENTRY Link;  // UDP4_SERVICE Children
  UDP4_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_UDP4_PROTOCOL Protocol;
  BOOLEAN InDestroy;
  BOOLEAN Configured;
  EFI_UDP4_CONFIG_DATA Config;  // StationPort as allocated
  EFI_HANDLE IpHandle;
  EFI_IP4_PROTOCOL *Ip;
  EFI_IP4_COMPLETION_TOKEN IpRxToken;
  BOOLEAN IpRxPosted;
  LIST_ENTRY RxWaits;      // UDP4_RX_WAIT
  UDP4_RX_WAIT RxWaitSlots[UDP4_RX_WAIT_SLOTS];
  LIST_ENTRY RxQueue;      // UDP4_RX_WRAP not yet delivered
  UINTN RxQueued;
  LIST_ENTRY RxDelivered;  // UDP4_RX_WRAP held by receivers
  LIST_ENTRY RxSpare;      // UDP4_RX_WRAP to reuse
  UINTN RxSpareCount;
  LIST_ENTRY TxPending;    // UDP4_TX_WRAP
  LIST_ENTRY TxSpare;      // UDP4_TX_WRAP to reuse, their events idle
  UINTN TxSpareCount;
  EFI_STATUS IcmpError;    // an ICMP error not yet reported, else EFI_SUCCESS
  UINT64 Dropped;          // bad checksum, bad length, no match, queue full
};

extern LIST_ENTRY gUdp4Services;

// Udp4Impl.cpp
VOID Udp4InitChild(UDP4_SERVICE *Service, UDP4_CHILD *Child);
// Stops everything of a configured child: tokens aborted, datagrams
// recycled, the IPv4 child unconfigured. Safe on an unconfigured child.
VOID Udp4ResetChild(UDP4_CHILD *Child);
// Frees what an unconfigured child keeps (spare wrappers).
VOID Udp4ReleaseChild(UDP4_CHILD *Child);
// The notify of the child's IPv4 receive token.
VOID EFIAPI Udp4IpReceived(IN EFI_EVENT Event, IN VOID *Context);

// Udp4Checksum.cpp: the UDP checksum over the pseudo-header (RFC 768):
// addresses in network order as on the wire.
UINT32 Udp4SumBytes(const UINT8 *Data, UINTN Length, UINT32 Sum, bool *Odd);
UINT16 Udp4PseudoSum(const EFI_IPv4_ADDRESS &Source, const EFI_IPv4_ADDRESS &Destination, UINT16 Length);
UINT16 Udp4Fold(UINT32 Sum);
