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
