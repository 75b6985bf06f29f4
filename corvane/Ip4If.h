// Link interfaces: one IPv4 address with its mask on the service's link.
//
// All interfaces of a service share the service's MNP child; each interface
// with a non-zero address has an ARP child of its own. IpLinkSend turns a
// datagram and a next hop into a frame handed to MNP, at once for broadcast
// and multicast next hops and after ARP resolution for unicast ones (one wait
// queue per next hop, so frames to one next hop leave in order). An
// interface keeps at most one MNP receive outstanding; the service posts it
// on its default interface only, and that receive brings the frames of every
// interface.
//
// Completions come back through MNP and ARP events at TPL_NOTIFY, whose
// notify functions only queue deferred procedures (TPL_CALLBACK); the
// deferred procedures end in the caller's IP4_FRAME_CALLBACK. A frame MNP
// completes inside its Transmit is completed by the sender instead, with no
// deferred procedure (IpLinkSend; Ip4IfSend.h). Everything
// else runs at TPL_CALLBACK. Callbacks are never called while one of the
// interface's lists is being walked, so a callback may send, cancel or
// dispatch deferred procedures.
//
// Received frames are wrapped without copying: the packet's storage is MNP's
// buffer, handed back (RxData.RecycleEvent) when the packet's last
// reference goes, which may be after the interface itself is gone; the
// packet's record lives in the receive token that brought the frame
// (IP4_FRAME_RX_TOKEN), which waits for that release before its next post.
//
// Addresses are host order unless said otherwise.
#pragma once

#include "netbuf/NetBuffer.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/ManagedNetwork.h"

struct IP4_INSTANCE_DATA;
struct IP4_LINK_INTERFACE;

inline constexpr UINT32 IP4_INTERFACE_SIGNATURE = SignatureOf('I', 'P', 'I', 'F');
inline constexpr UINT32 IP4_FRAME_TX_SIGNATURE = SignatureOf('I', 'P', 'F', 'T');
inline constexpr UINT32 IP4_FRAME_RX_SIGNATURE = SignatureOf('I', 'P', 'F', 'R');
inline constexpr UINT32 IP4_FRAME_ARP_SIGNATURE = SignatureOf('I', 'P', 'F', 'A');
static_assert(IP4_INTERFACE_SIGNATURE == 0x46495049 && IP4_FRAME_TX_SIGNATURE == 0x54465049 &&
              IP4_FRAME_RX_SIGNATURE == 0x52465049 && IP4_FRAME_ARP_SIGNATURE == 0x41465049);

// Link flags of a received frame, from MNP's receive data.
inline constexpr UINT32 IP4_LINK_BROADCAST = 0x1;
inline constexpr UINT32 IP4_LINK_MULTICAST = 0x2;
inline constexpr UINT32 IP4_LINK_PROMISC = 0x4;

inline constexpr UINT16 IP4_ETHER_PROTO = 0x0800;

// The completion of a sent frame (Flag 0) or of a received one. Packet is
// null for a receive that brought no frame (Status then says why). For a
// received frame the callee owns the packet reference.
typedef VOID (*IP4_FRAME_CALLBACK)(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                                   VOID *Context);

// Frame tokens kept by an interface for its next frames, each with its MNP
// event, so that steady sending makes no token and no event: at most
// IP4_FRAME_SPARE_MAX (a 65,000-byte datagram's 44 frames and more), and
// past a tick no more than IP4_FRAME_SPARE_KEEP of those that sat unused
// through it (U-Boot walks every event on each RestoreTPL and CheckEvent).
// A kept token has room for IP4_FRAME_SPARE_FRAGMENTS fragment entries.
inline constexpr UINTN IP4_FRAME_SPARE_MAX = 64;
inline constexpr UINTN IP4_FRAME_SPARE_KEEP = 8;
inline constexpr UINT32 IP4_FRAME_SPARE_FRAGMENTS = 4;

inline constexpr UINT32 IP4_FRAME_SYNC_IDLE = 0;
inline constexpr UINT32 IP4_FRAME_SYNC_SENDER_WAITS = 1;
inline constexpr UINT32 IP4_FRAME_SYNC_NOTIFIED = 2;

// One frame on its way out. Allocated with room for Capacity fragment
// entries (at least one per block of the packet behind MnpTxData).
struct IP4_FRAME_TX_TOKEN {
  UINT32 Signature;
  LIST_ENTRY Link;  // on SentFrames, a wait queue's Frames, or a private list being completed
  IP4_LINK_INTERFACE *Interface;
  IP4_INSTANCE_DATA *IpInstance;  // null for the service's own packets
  IP4_FRAME_CALLBACK CallBack;
  NBUF *Packet;
  VOID *Context;
  EFI_MAC_ADDRESS DstMac;
  EFI_MAC_ADDRESS SrcMac;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
  UINT32 Capacity;  // entries FragmentTable has room for
  // IP4_FRAME_SYNC_*: whether the sender waits for MNP's Transmit to return
  // and takes a completion signalled meanwhile itself (no deferred procedure).
  UINT32 Sync;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA MnpTxData;  // FragmentTable grows past the record
};

// A receive token of an interface, with the storage of the packet over the
// frame it brings (NbufFrameInStorage): the packet is made there, and when
// its last holder releases it MNP gets its buffer back and the token goes
// back to the interface for a later post. Tokens are kept, and so are the
// events they are posted with (IP4_FRAME_RX_POST, only as many as are with
// MNP at once), so steady reception allocates nothing and makes no event,
// and held frames keep no event open (firmware that walks every event on a
// TPL restore pays for each): as many tokens exist as frames are held at
// once, plus the one posted; those unused through a tick
// go, down to IP4_FRAME_RX_KEEP. A token whose packet is still held when its
// interface goes is orphaned and frees itself at the release.
inline constexpr UINT32 IP4_FRAME_RX_IDLE = 0;     // kept by the interface
inline constexpr UINT32 IP4_FRAME_RX_POSTED = 1;   // with MNP, or completing
inline constexpr UINT32 IP4_FRAME_RX_HELD = 2;     // its packet is out
inline constexpr UINT32 IP4_FRAME_RX_ORPHAN = 3;   // its packet is out, the interface gone
inline constexpr UINTN IP4_FRAME_RX_KEEP = 4;

struct IP4_FRAME_RX_TOKEN;

// The event a receive token is posted with, the interface's: only tokens
// with MNP need one (one posted, and one cancelled whose completion is still
// to come), so held frames carry none. Its notify's context.
struct IP4_FRAME_RX_POST {
  EFI_EVENT Event;
  IP4_FRAME_RX_TOKEN *Token;  // the token posted with it, while it is
  IP4_FRAME_RX_POST *Next;    // on the interface's RecvPosts while unused
};

struct IP4_FRAME_RX_TOKEN {
  UINT32 Signature;
  IP4_LINK_INTERFACE *Interface;
  IP4_INSTANCE_DATA *IpInstance;
  IP4_FRAME_CALLBACK CallBack;
  VOID *Context;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
  // Set by IpLinkCancelReceive: the completion then goes to nobody, and a
  // frame that came in before the cancel is handed straight back to MNP.
  BOOLEAN Cancelled;
  UINT32 State;  // IP4_FRAME_RX_*; changed atomically once the packet is out
  LIST_ENTRY Link;  // on the interface's RxTokens while it has it (TPL_CALLBACK)
  IP4_FRAME_RX_TOKEN *Next;  // on the interface's RecvFree or RecvReturned
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;  // the frame its packet is over
  IP4_FRAME_RX_POST *Post;  // from its post until its completion is taken
  alignas(UINT64) UINT8 Frame[NBUF_FRAME_STORAGE_SIZE];
};

// Frames waiting for one next hop to be resolved.
struct IP4_ARP_WAIT_QUEUE {
  UINT32 Signature;
  LIST_ENTRY Link;    // on ArpQues
  LIST_ENTRY Frames;  // IP4_FRAME_TX_TOKEN, in sending order
  IP4_LINK_INTERFACE *Interface;
  EFI_EVENT OnResolved;
  UINT32 Ip;  // the next hop, network byte order
  EFI_MAC_ADDRESS Mac;  // all zero until resolved
};

struct IP4_LINK_INTERFACE {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the service's Interfaces
  INTN RefCnt;      // 1 at creation, + 1 per sharing child
  UINT32 Address;
  UINT32 SubnetMask;
  UINT32 SubnetBroadcast;
  UINT32 NetBroadcast;
  BOOLEAN Configured;  // an address was set (0.0.0.0 counts)
  EFI_HANDLE Controller;
  EFI_HANDLE ImageHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;  // the service's MNP child
  EFI_ARP_PROTOCOL *Arp;              // this interface's ARP child, BY_DRIVER; null for 0.0.0.0
  EFI_HANDLE ArpHandle;
  LIST_ENTRY ArpQues;     // IP4_ARP_WAIT_QUEUE
  LIST_ENTRY SentFrames;  // IP4_FRAME_TX_TOKEN handed to MNP
  IP4_FRAME_RX_TOKEN *RecvRequest;
  LIST_ENTRY RxTokens;               // every receive token but orphans
  IP4_FRAME_RX_TOKEN *RecvFree;      // idle tokens for the next posts (TPL_CALLBACK)
  IP4_FRAME_RX_TOKEN *RecvReturned;  // idle tokens released at any TPL (atomic pushes)
  UINTN RecvFreeCount;               // on RecvFree
  UINTN RecvFreeLow;                 // the fewest on RecvFree since the last tick
  IP4_FRAME_RX_POST *RecvPosts;      // unused posting events (TPL_CALLBACK)
  EFI_MAC_ADDRESS Mac;
  EFI_MAC_ADDRESS BroadcastMac;
  UINT32 HwAddrLen;
  LIST_ENTRY IpInstances;  // IP4_INSTANCE_DATA through InterfaceLink
  BOOLEAN PromiscRecv;     // some child on it accepts promiscuous traffic
  LIST_ENTRY SpareFrames;  // completed IP4_FRAME_TX_TOKEN kept with their events
  UINTN SpareFrameCount;
  UINTN SpareFrameLow;  // the fewest spares since the last tick
};

// Picks the frames IpLinkCancelFrames cancels; a null predicate takes all.
typedef BOOLEAN (*IP4_FRAME_TO_CANCEL)(IP4_FRAME_TX_TOKEN *Frame, VOID *Context);

// An unconfigured interface over Mnp, or null (no Mnp, no memory, or MNP's
// mode unreadable). The caller puts it on the service's list.
IP4_LINK_INTERFACE *IpLinkCreate(IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IN EFI_HANDLE Controller,
                                 IN EFI_HANDLE ImageHandle);

// Sets the address and mask and replaces the ARP child (none for 0.0.0.0).
// The address fields change even when a later step fails; Configured then
// keeps its old value. A class-E address with a mask that is not contiguous
// is refused (EFI_INVALID_PARAMETER) before anything changes.
EFI_STATUS IpLinkSetAddress(IN IP4_LINK_INTERFACE *Interface, IN UINT32 Address, IN UINT32 SubnetMask);

// Gives back the reference of IpInstance (or of the service for null),
// cancelling that holder's frames with EFI_ABORTED. At the last reference
// every frame and the receive are cancelled, their completions are run,
// the ARP child is destroyed and the interface is taken off its list and
// freed. Runs at TPL_CALLBACK.
EFI_STATUS IpLinkFree(IN IP4_LINK_INTERFACE *Interface, IN IP4_INSTANCE_DATA *IpInstance OPTIONAL);

// Sends Packet (header included) to NextHop. EFI_SUCCESS: CallBack will be
// called exactly once with the frame's status: inside this call when MNP
// completes the frame before its Transmit returns and no frame sent before
// it is still to complete, else from a deferred procedure (behind those of
// the frames before it); the caller touches the packet no more. An error:
// CallBack is not called and the caller owns the packet again. The callback
// is called with the frame token already given back, so it may send or
// free anything.
EFI_STATUS IpLinkSend(IN IP4_LINK_INTERFACE *Interface, IN IP4_INSTANCE_DATA *IpInstance OPTIONAL, IN NBUF *Packet,
                      IN UINT32 NextHop, IN IP4_FRAME_CALLBACK CallBack, IN VOID *Context);

// The link address of a datagram's next hop, found for its first piece and
// used for the rest: the pieces leave in one call, so ARP is asked once
// (IpLinkSendFrame; zeroed for the first piece).
struct IP4_LINK_HOP {
  BOOLEAN Known;
  EFI_MAC_ADDRESS Mac;
};

// Posts the interface's one receive; EFI_ALREADY_STARTED when one is out.
EFI_STATUS IpLinkReceive(IN IP4_LINK_INTERFACE *Interface, IN IP4_INSTANCE_DATA *IpInstance OPTIONAL,
                         IN IP4_FRAME_CALLBACK CallBack, IN VOID *Context);

// Cancels the outstanding receive; its callback is not called.
VOID IpLinkCancelReceive(IN IP4_LINK_INTERFACE *Interface);

// Cancels the frames Predicate picks (all for null): those waiting for ARP
// complete now with Status; those handed to MNP complete through MNP with
// the status MNP sets.
VOID IpLinkCancelFrames(IN IP4_LINK_INTERFACE *Interface, IN EFI_STATUS Status,
                        IN IP4_FRAME_TO_CANCEL Predicate OPTIONAL, IN VOID *Context);

// The interface's share of the service tick: spare frame tokens that sat
// unused through the last second go, down to IP4_FRAME_SPARE_KEEP.
VOID IpLinkTick(IN IP4_LINK_INTERFACE *Interface);

// Predicates for IpLinkCancelFrames.
BOOLEAN IpLinkFrameOfInstance(IN IP4_FRAME_TX_TOKEN *Frame, IN VOID *Context);
BOOLEAN IpLinkFrameOfPacket(IN IP4_FRAME_TX_TOKEN *Frame, IN VOID *Context);

// An IP4_FRAME_CALLBACK that only releases the packet: for the service's own
// packets and for fragments.
VOID IpLinkSysPacketSent(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                         VOID *Context);
