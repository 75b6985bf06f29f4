// The IPsec hook: when the platform offers EFI_IPSEC2_PROTOCOL, every
// datagram the service receives or sends passes its ProcessExt before it
// goes further. The hook builds the fragment table ProcessExt works on,
// turns a table handed back into a packet, keeps the superseded packet
// alive until the new one is released, and gives the IPsec driver its
// buffers back (the recycle event) when that happens. While IPsec is
// active the service's MaxPacketSize is IP4_IPSEC_OVERHEAD bytes below the
// link's; it returns at the first datagram after IPsec is disabled.
//
// What ProcessExt hands back is treated like received bytes: a transport
// result gets a header of its own in front (and must fit a datagram); a
// tunnel result (inbound, header zeroed) is a whole inner datagram that
// the receive path checks again from its own header, as if it had just
// arrived. A tunnel packet's first window holds the inner header whole,
// however the IPsec driver cut its table.
//
// The protocol is looked up on first use after the installation
// notification ran, and remembered while the driver stays loaded.
//
// Runs at TPL_CALLBACK. Headers are host order outside ProcessExt.
#pragma once

#include "corvane/Ip4Header.h"
#include "netbuf/NetBuffer.h"
#include "uefi/protocol/IpSec.h"

struct IP4_SERVICE_DATA;

// What IPsec adds to a datagram at most (ESP header, IV, padding, trailer
// and integrity check): the payload the link carries is this much smaller.
inline constexpr UINT32 IP4_IPSEC_OVERHEAD = 54;

// Ties a packet made from the IPsec driver's fragments to what goes with it.
struct IP4_IPSEC_WRAP {
  EFI_EVENT RecycleEvent;  // from ProcessExt, or null: signalled on release
  NBUF *Packet;            // the superseded packet, released with the new one
};

// The IPsec protocol once found; null until then. Reset at each load.
extern EFI_IPSEC2_PROTOCOL *gIp4IpSec;

// Hands the datagram to ProcessExt. *Head is the header record in host
// order (outbound: the caller's record; inbound: the received header).
// Context is the child's IP4_TX_WRAP for a child's transmission, null
// otherwise. On success *Packet may be a new packet that superseded the
// old one: for a child the wrap's Packet follows it and the old record is
// dropped; otherwise the new one owns the old (the caller's reference went
// with it). Inbound in transport mode *Head, *Options and *OptionsLength
// then describe the new packet's header; in tunnel mode the old header is
// zeroed and the new packet holds the inner datagram, header included.
// On failure the caller's packet is as it was.
EFI_STATUS IpSvcIpsecProcess(IN IP4_SERVICE_DATA *Service, IN OUT IP4_HEADER **Head, IN OUT NBUF **Packet,
                             IN OUT UINT8 **Options, IN OUT UINT32 *OptionsLength,
                             IN EFI_IPSEC_TRAFFIC_DIR Direction, IN VOID *Context OPTIONAL);

// The release callback of a packet made by the hook (Arg: its
// IP4_IPSEC_WRAP): the recycle event, then the superseded packet.
VOID EFIAPI IpSvcIpsecRelease(IN VOID *Arg);

// Whether the 20 header bytes are all zero: IPsec's mark of a tunnel result.
BOOLEAN IpSvcIpsecIsTunnel(IN const IP4_HEADER *Head);
