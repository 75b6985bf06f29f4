// The receive path: every IPv4 frame MNP hands the service's default
// interface ends in IpRxAcceptFrame, which checks the header in header
// order (length of the frame first), converts it to host order, classifies
// the destination, validates the options, strips the header, reassembles
// fragments, lets IPsec see the datagram and dispatches it: ICMP, IGMP, or
// the children, each of which gets a clone on its Received queue. Queued
// datagrams meet the children's receive tokens in IpRxInstanceDeliver and
// age on the service tick.
//
// Received bytes are untrusted. A frame's header is contiguous (MNP hands
// one buffer); a reassembled or IPsec-processed datagram may be split
// anywhere, so payload fields are read through NbufCopy.
//
// Bounds: at most IP4_RX_MAX_QUEUED datagrams wait on one child's Received
// list; a new one beyond that pushes out the oldest.
#pragma once

#include "corvane/Ip4Header.h"
#include "netbuf/NetBuffer.h"
#include "uefi/protocol/Ip4.h"

struct IP4_SERVICE_DATA;
struct IP4_INSTANCE_DATA;
struct IP4_LINK_INTERFACE;

// Datagrams accepted for one child and not yet taken by a receive token.
inline constexpr UINTN IP4_RX_MAX_QUEUED = 64;

// The receive bookkeeping of a packet, in the first bytes of its
// ProtocolData.
struct IP4_FRAG_CLIP {
  UINTN LinkFlags;  // IP4_LINK_* of the frame
  UINTN Cast;       // for the service; for the child's interface while one is offered the datagram
  INTN Start;       // offset of this payload in the whole datagram
  INTN End;         // Start + Length
  INTN Length;      // payload bytes
  UINT32 Life;      // ticks the datagram may wait on a child's Received list; 0: no limit
  EFI_STATUS Status;  // for the child's receive token: EFI_SUCCESS or EFI_ICMP_ERROR
};
static_assert(sizeof(IP4_FRAG_CLIP) == 56 && offsetof(IP4_FRAG_CLIP, Life) == 40 &&
              offsetof(IP4_FRAG_CLIP, Status) == 48);
static_assert(sizeof(IP4_FRAG_CLIP) <= NBUF_PROTOCOL_DATA_SIZE);

inline IP4_FRAG_CLIP *IP4_GET_CLIP(NBUF *Packet) { return reinterpret_cast<IP4_FRAG_CLIP *>(Packet->ProtocolData); }

// One datagram handed to a child: RxData is what the child reads; the wrap
// owns Packet (not shared) until the child signals RxData.RecycleSignal.
//
// A recycled wrap is kept by its child with its RecycleSignal event for the
// next datagram (at most IP4_RX_SPARE_MAX, the child's queue bound, and past
// a tick no more than IP4_RX_SPARE_KEEP of those unused through it), so
// that steady reception makes no wrap and no event. A destroyed child's
// wraps are detached (IpInstance null) and go when recycled.
struct IP4_RX_WRAP {
  LIST_ENTRY Link;  // on the child's Delivered, or its spares
  IP4_INSTANCE_DATA *IpInstance;
  NBUF *Packet;
  UINT32 Capacity;  // entries FragmentTable has room for
  EFI_IP4_RECEIVE_DATA RxData;  // FragmentTable grows past the record
};

inline constexpr UINTN IP4_RX_SPARE_MAX = 64;
inline constexpr UINTN IP4_RX_SPARE_KEEP = 4;
inline constexpr UINT32 IP4_RX_SPARE_FRAGMENTS = 4;  // the least a wrap is made with

// The receive wraps a child keeps: those unused through the last tick go,
// down to IP4_RX_SPARE_KEEP (Keep 0 at the child's destruction: all).
VOID IpRxTrimSpareWraps(IN IP4_INSTANCE_DATA *IpInstance, IN BOOLEAN All);

// The IP4_FRAME_CALLBACK of the service's receive (Context: the service).
// Consumes Packet, and posts the next receive on the default interface
// unless the service is being destroyed.
VOID IpRxAcceptFrame(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlags,
                     VOID *Context);

// The header checks, cast, options, header strip and reassembly of one
// frame. On success *Packet is the datagram (maybe a reassembled one, then
// *Head, *Options and *OptionsLength describe its first fragment's header).
// On EFI_INVALID_PARAMETER the caller still owns *Packet, unless reassembly
// took it (*Packet is then null).
EFI_STATUS IpRxPreprocess(IN IP4_SERVICE_DATA *Service, IN OUT NBUF **Packet, IN OUT IP4_HEADER **Head,
                          OUT UINT8 **Options, OUT UINT32 *OptionsLength, IN UINT32 LinkFlags);

// Offers the datagram to every child of every configured interface; each
// that accepts it gets a clone. Consumes Packet. EFI_NOT_FOUND when nobody
// took it.
EFI_STATUS IpRxDemultiplex(IN IP4_SERVICE_DATA *Service, IN IP4_HEADER *Head, IN NBUF *Packet,
                           IN UINT8 *Options OPTIONAL, IN UINT32 OptionsLength);

// Queues the datagram on one child when its configuration accepts it.
EFI_STATUS IpRxInstanceEnqueue(IN IP4_INSTANCE_DATA *IpInstance, IN IP4_HEADER *Head, IN NBUF *Packet);

// Hands queued datagrams to the child's pending receive tokens, in order.
EFI_STATUS IpRxInstanceDeliver(IN IP4_INSTANCE_DATA *IpInstance);

// The receive side of the service tick: reassembly and queued datagrams
// age, and a receive is posted again if none is outstanding (after a
// failed post or a lost completion).
VOID IpRxTick(IN IP4_SERVICE_DATA *Service);
