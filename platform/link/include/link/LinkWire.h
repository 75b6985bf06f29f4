// The device under the MNP service: something that sends Ethernet frames and
// hands received ones up. Implemented by the simulator's in-memory wire and
// TAP backend, and by the driver over EFI_SIMPLE_NETWORK_PROTOCOL.
//
// Over EFI_SIMPLE_NETWORK_PROTOCOL: Transmit is SNP Transmit of the whole
// frame (HeaderSize 0), TransmitDone follows when GetStatus gives the buffer
// back; Poll drains SNP Receive until EFI_NOT_READY (a bounded number per
// call) and collects finished transmissions; Mode is the wire's own copy of
// the SNP mode with device quirks corrected (MaxPacketSize as the payload
// limit, MediaPresent refreshed); SetReceiveFilters may meet EFI_UNSUPPORTED,
// which costs nothing since the client filters anyway.
//
// Frames are complete Ethernet frames (destination, source, type, payload;
// an 802.1Q tag when the service is a VLAN), without the frame check
// sequence and without padding to the 60-byte minimum.
//
// Upcalls. The wire calls its client's Received and TransmitDone only where
// none of the client's own code can be running:
//   - inside its own Transmit or Poll (the client is ready for them there),
//   - while the TPL is below TPL_CALLBACK, or
//   - in the notify function of an event at TPL_CALLBACK.
// The client raises to TPL_CALLBACK itself. A wire that learns of frames at
// other times (an interrupt, an idle hook at a high TPL) keeps them until
// one of those moments.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/SimpleNetwork.h"

struct LINK_WIRE_CLIENT {
  VOID *Context;
  // A frame arrived. Frame is valid only during the call and is untrusted:
  // any length, any content.
  VOID(EFIAPI *Received)(IN VOID *Context, IN const UINT8 *Frame, IN UINTN Length);
  // The wire is done with the frame Transmit accepted with this Cookie;
  // Status is what the device reported. Called exactly once per accepted
  // frame, possibly before Transmit returns.
  VOID(EFIAPI *TransmitDone)(IN VOID *Context, IN VOID *Cookie, IN EFI_STATUS Status);
};

struct LINK_WIRE {
  // The device's mode as EFI_SIMPLE_NETWORK_PROTOCOL reports it, kept current
  // by the wire at least on every Poll. The client reads CurrentAddress,
  // MaxPacketSize (payload bytes after the 14-byte header), MediaPresent,
  // HwAddressSize and IfType; it never writes it.
  EFI_SIMPLE_NETWORK_MODE *Mode;

  // Starts upcalls to Client (copied; Context must outlive the attachment).
  EFI_STATUS(EFIAPI *Attach)(IN LINK_WIRE *This, IN const LINK_WIRE_CLIENT *Client);
  // Stops upcalls. Before it returns, every frame still held is given back
  // through TransmitDone with EFI_ABORTED.
  VOID(EFIAPI *Detach)(IN LINK_WIRE *This);
  // Hands Frame to the device. On success the wire owns the bytes until it
  // calls TransmitDone(Cookie); on an error it keeps nothing and will not
  // call TransmitDone for this frame (EFI_NOT_READY: the device queue is
  // full, try later).
  EFI_STATUS(EFIAPI *Transmit)(IN LINK_WIRE *This, IN const UINT8 *Frame, IN UINTN Length, IN VOID *Cookie);
  // Drives the device once: hands up the frames that arrived and reports
  // finished transmissions. Returns how many of those it did.
  UINTN(EFIAPI *Poll)(IN LINK_WIRE *This);
  // What the client wants to receive: EFI_SIMPLE_NETWORK_RECEIVE_* bits and
  // the multicast groups (Count <= MAX_MCAST_FILTER_CNT). Advisory: the
  // client filters every frame itself, so a device that cannot filter
  // (or delivers everything) may ignore it.
  EFI_STATUS(EFIAPI *SetReceiveFilters)(IN LINK_WIRE *This, IN UINT32 Setting, IN UINTN Count,
                                        IN const EFI_MAC_ADDRESS *Groups OPTIONAL);
};
