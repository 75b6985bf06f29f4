// A UDP echo server over one EFI_IP4_PROTOCOL child of protocol 17: every
// datagram to its port goes back to its sender with the same payload, the
// ports swapped and the UDP checksum computed, through the child's Receive
// and Transmit only. The reply points at the received data (no copy) and
// recycles it once the transmit is done. A request sent with don't-fragment
// is answered with don't-fragment, so a reply too large for the link is
// refused by the driver rather than cut (it is noted and dropped).
//
// Datagrams with a bad UDP checksum, for another port or too short for
// their length field are dropped and noted. Received bytes are untrusted:
// the UDP header's length is checked against the datagram before anything
// else is read.
//
// System code: it runs in Ip4Echo.efi on real firmware and in corvane-sim
// on the simulated one, through gBS and the boot-services pool. The
// notifications run at TPL_CALLBACK; Start, Stop and Free are called at
// TPL_APPLICATION.
#pragma once

#include "uefi/protocol/Ip4.h"

// Datagrams in hand at once (receive tokens posted).
inline constexpr UINTN UDP_ECHO_SLOTS = 8;
// The longest note, terminator included; longer ones are cut.
inline constexpr UINTN UDP_ECHO_NOTE_CHARS = 160;

enum class UdpEchoNote {
  Echoed,   // a reply went out
  Problem,  // something was dropped, refused or failed
};

// Receives one ASCII line (no line end) per notable event, at TPL_CALLBACK.
// The line is valid only during the call.
using UDP_ECHO_LOG = VOID (*)(VOID *Context, UdpEchoNote Kind, const CHAR8 *Line);

struct UDP_ECHO_STATS {
  UINT64 Echoed;
  UINT64 Refused;  // Transmit refused or the link failed the reply
  UINT64 Dropped;  // not for us, malformed, bad checksum
};

struct UDP_ECHO_CONFIG {
  EFI_IP4_PROTOCOL *Ip4;       // a configured child; the caller keeps it
  EFI_IPv4_ADDRESS Station;    // the child's address: every reply's source
  UINT16 Port;                 // host order
  UDP_ECHO_LOG Log;            // optional
  VOID *LogContext;
};

struct UDP_ECHO;

// Posts the receives. On failure nothing is left: the status of the step
// that failed.
EFI_STATUS UdpEchoStart(IN const UDP_ECHO_CONFIG *Config, OUT UDP_ECHO **Echo);
// Cancels what is pending on the child (its aborted tokens come back before
// this returns) and gives back every datagram held; no more receives are
// posted. The child itself is left to the caller. Repeating it does nothing.
VOID UdpEchoStop(IN UDP_ECHO *Echo);
// Stops the echo if it runs, closes its events and frees it. The child's
// Cancel must have ended every token (a driver's Cancel does), since the
// tokens live in the echo.
VOID UdpEchoFree(IN UDP_ECHO *Echo);
UDP_ECHO_STATS UdpEchoGetStats(IN const UDP_ECHO *Echo);
