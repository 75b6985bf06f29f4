// The MTFTP4 driver's records.
//
// What may re-enter: protocol methods raise to TPL_CALLBACK for their body;
// the UDP4 tokens' notifies and the retry timer run at TPL_CALLBACK, so none
// of our code runs inside another. The caller's CheckPacket and
// TimeoutCallback are called from those notifies (at TPL_CALLBACK): they
// may read the token but must not call this child's methods other than
// Poll. A caller's completion event is signalled last, after our records
// are consistent.
//
// Who frees what: the child owns its transmit slots, the receive token and
// a scratch buffer for packets that arrive in pieces; the UDP4 child's
// receive buffers are recycled as soon as a packet is handled. GetInfo's
// packet and ParseOptions's table are pool blocks the caller frees.
//
// What is untrusted: every datagram. Its source address and port are
// checked here, the packet itself by the transfer state machine.
#pragma once

#include "mtftp4/Mtftp4Transfer.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Mtftp4.h"
#include "uefi/protocol/ServiceBinding.h"
#include "uefi/protocol/Udp4.h"

inline constexpr UINT32 MTFTP4_SERVICE_SIGNATURE = SignatureOf('M', 'T', 'F', 'S');
inline constexpr UINT32 MTFTP4_CHILD_SIGNATURE = SignatureOf('M', 'T', 'F', 'C');

inline constexpr UINTN MTFTP4_TX_SLOTS = 4;
// A request, ACK or ERROR we send; a request must fit one frame.
inline constexpr UINTN MTFTP4_TX_BYTES = 1472;

struct MTFTP4_SERVICE {
  UINT32 Signature;
  LIST_ENTRY Link;  // gMtftp4Services
  EFI_HANDLE Controller;
  EFI_HANDLE ImageHandle;
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_SERVICE_BINDING_PROTOCOL *UdpBinding;
  LIST_ENTRY Children;
  UINTN ChildCount;
};

struct MTFTP4_TX_SLOT {
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_TRANSMIT_DATA Data;
  EFI_UDP4_SESSION_DATA Session;
  BOOLEAN Busy;
  UINT8 Bytes[MTFTP4_TX_BYTES];
};

struct MTFTP4_CHILD {
  UINT32 Signature;
  LIST_ENTRY Link;  // MTFTP4_SERVICE Children
  MTFTP4_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_MTFTP4_PROTOCOL Protocol;
  BOOLEAN InDestroy;
  BOOLEAN Configured;
  EFI_MTFTP4_CONFIG_DATA Config;
  EFI_HANDLE UdpHandle;
  EFI_UDP4_PROTOCOL *Udp;
  BOOLEAN UdpConfigured;
  EFI_UDP4_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  MTFTP4_TX_SLOT Tx[MTFTP4_TX_SLOTS];
  EFI_EVENT Timer;
  EFI_EVENT Done;  // signalled when an operation ends (synchronous calls wait on it)
  UINT8 *Scratch;  // MTFTP4_PACKET_MAX bytes

  // The operation in progress.
  BOOLEAN Busy;
  EFI_MTFTP4_TOKEN *Token;  // the caller's (ReadFile) or ours (GetInfo)
  MTFTP4_TRANSFER Transfer;
  EFI_IPv4_ADDRESS Server;
  UINT16 RequestPort;  // where the request goes
  UINT16 ServerPort;   // the server's port for this transfer, from its first answer
  BOOLEAN PortKnown;
  UINT16 TryCount;
  UINT16 Timeout;  // seconds
  UINT16 Tries;    // transmissions since the last progress
  UINT8 Request[MTFTP4_TX_BYTES];
  UINT32 RequestLength;
  // After a read: the final ACK is repeated when the last block comes again.
  BOOLEAN Dallying;
  UINT16 FinalBlock;
  // GetInfo's answer.
  UINT8 *InfoPacket;
  UINT32 InfoLength;

  UINT8 *SupportedOptions[4];
  UINT8 *UnsupportedOptions[1];
};

extern LIST_ENTRY gMtftp4Services;

// Mtftp4Impl.cpp
EFI_STATUS Mtftp4InitChild(MTFTP4_SERVICE *Service, MTFTP4_CHILD *Child);
// Ends any operation (EFI_ABORTED) and unconfigures the UDP4 child.
VOID Mtftp4ResetChild(MTFTP4_CHILD *Child);
// Closes the events and frees the scratch buffer (after a reset).
VOID Mtftp4ReleaseChild(MTFTP4_CHILD *Child);
