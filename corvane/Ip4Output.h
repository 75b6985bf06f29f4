// The send path: one datagram for a child or for the service itself is
// numbered, routed, cut into fragments when it exceeds the link's size and
// handed, one frame per piece, to an interface.
//
// Pieces are sent from the highest offset down; the first piece is the
// packet itself, header prepended, handed over last. The other pieces share
// the packet's storage (no payload byte is copied), so the storage is
// released only when every piece is. A fragmented datagram completes once
// every one of its frames has: the caller's callback then gets the first
// error any frame reported, so a datagram that lost a piece is never
// reported as sent. Options are copied into every piece's header as the
// option's copy bit says (all of them into the first piece).
//
// A datagram with don't-fragment set that does not fit the link, one that
// would exceed the 16-bit total length, or a link too small to carry 8
// bytes of payload after the header are refused with EFI_BAD_BUFFER_SIZE.
//
// With IPsec active (Ip4Ipsec.h) the datagram passes ProcessExt once,
// numbered but before the next hop is chosen, and what IPsec hands back is
// what is cut and sent.
//
// Runs at TPL_CALLBACK. Addresses in IP4_HEADER are host order.
#pragma once

#include "corvane/Ip4Header.h"
#include "corvane/Ip4If.h"
#include "netbuf/NetBuffer.h"

struct IP4_SERVICE_DATA;
struct IP4_INSTANCE_DATA;
struct IP4_TX_WRAP;

// Bookkeeping of a datagram sent in pieces, in its packet's ProtocolData
// while the send path owns it.
struct IP4_TX_CLIP {
  IP4_FRAME_CALLBACK CallBack;  // the caller's, run when the last piece is done
  VOID *Context;
  UINT32 Pending;     // pieces handed to the link and not yet done
  EFI_STATUS Status;  // the first error a piece reported
  BOOLEAN Abandoned;  // IpTxOutput failed: the caller is not called back
};
static_assert(sizeof(IP4_TX_CLIP) <= NBUF_PROTOCOL_DATA_SIZE);

inline IP4_TX_CLIP *IP4_GET_TX_CLIP(NBUF *Packet) { return reinterpret_cast<IP4_TX_CLIP *>(Packet->ProtocolData); }

// Sends Packet (the payload) with the header Head describes; Head is the
// caller's record and is changed (version, length, identification,
// fragment field). Instance null: the service's own datagram, which leaves
// by the interface chosen for its destination (and takes that interface's
// address when Head's source is 0). Gateway 0: the next hop is found by
// route. EFI_SUCCESS: CallBack(Instance, Packet, status, 0, Context) is
// called exactly once, when every frame of the datagram is done. An error:
// CallBack is not called and the caller still owns Packet (for a child's
// datagram the one its wrap names: IPsec may have replaced it); pieces already
// handed to the link are cancelled with that error and complete by
// themselves (a caller that must know its buffers are free dispatches the
// deferred procedures).
EFI_STATUS IpTxOutput(IN IP4_SERVICE_DATA *Service, IN IP4_INSTANCE_DATA *Instance OPTIONAL, IN NBUF *Packet,
                      IN OUT IP4_HEADER *Head, IN UINT8 *Options OPTIONAL, IN UINT32 OptionsLength, IN UINT32 Gateway,
                      IN IP4_FRAME_CALLBACK CallBack, IN VOID *Context);

// IpTxOutput of a child's datagram, Wrap->Packet, completed through
// IpInstOnPacketSent with Wrap as its context: the transmit path's call,
// whose arguments all travel in registers.
EFI_STATUS IpTxOutputChild(IN IP4_INSTANCE_DATA *Instance, IN IP4_TX_WRAP *Wrap, IN OUT IP4_HEADER *Head,
                           IN UINT8 *Options OPTIONAL, IN UINT32 OptionsLength, IN UINT32 Gateway);

// Writes the header (and the options this piece carries) in front of the
// packet in network order with its checksum; Packet->Ip.Ip4 points at it.
// EFI_BAD_BUFFER_SIZE when the head room is too small, EFI_INVALID_PARAMETER
// for options that are not a well-formed list.
EFI_STATUS IpTxPrependHeader(IN OUT NBUF *Packet, IN const IP4_HEADER *Head, IN const UINT8 *Options OPTIONAL,
                             IN UINT32 OptionsLength);

// The options a piece carries (all of them for the first, else those with
// the copy bit), padded with an end-of-list byte to a multiple of 4.
// Buffer null or *BufferLength too small: *BufferLength = the length
// needed, EFI_BUFFER_TOO_SMALL (EFI_SUCCESS with 0 when nothing is copied).
// Options are untrusted: more than 40 bytes, or an option whose length is
// below 2, runs past the list or lies beyond it, is EFI_INVALID_PARAMETER.
EFI_STATUS IpTxCopyOptions(IN const UINT8 *Options OPTIONAL, IN UINT32 OptionsLength, IN BOOLEAN FirstFragment,
                           OUT UINT8 *Buffer OPTIONAL, IN OUT UINT32 *BufferLength);

// The interface the service's own datagram to Dst from Src leaves by, or
// null when no interface is configured.
IP4_LINK_INTERFACE *IpTxSelectInterface(IN IP4_SERVICE_DATA *Service, IN UINT32 Dst, IN UINT32 Src);

// Cancels every frame of Packet and of its pieces on Interface: those
// waiting for ARP complete now with Status, those with MNP through MNP.
VOID IpTxCancelPacket(IN IP4_LINK_INTERFACE *Interface, IN NBUF *Packet, IN EFI_STATUS Status);
