// A LINK_WIRE over one EFI_SIMPLE_NETWORK_PROTOCOL: the device under the MNP
// service of the SnpNet driver, for firmware that offers SNP but no managed
// network (U-Boot's UEFI, for one).
//
// The device. Create brings it up from whatever state it is in (Start when
// Stopped, Initialize when Started) and Destroy takes back exactly those
// steps. The wire keeps its own copy of the device's mode with the quirks
// of such firmware corrected, and refreshes it on every Poll:
//   - a zero BroadcastAddress becomes ff:ff:ff:ff:ff:ff (Ethernet's),
//   - a zero PermanentAddress becomes the CurrentAddress,
//   - on Ethernet with a 14-byte header, a MaxPacketSize between 1501 and
//     1522 (the whole frame with a VLAN tag and the FCS counted) becomes
//     1500; larger values are taken as jumbo frames and kept,
//   - without MediaPresentSupported the medium counts as present.
//
// Transmission. Transmit hands the client's frame to SNP Transmit as it is
// (HeaderSize 0) and keeps the pointer until GetStatus gives the buffer
// back; only then is the client told (TransmitDone), so the client's bytes
// are never freed under the device. Recycling runs after every Transmit and
// on every Poll.
//
// Reception. Nothing interrupts: frames move only while the firmware is
// entered, and SNP Receive has to be called for each. Two things drain the
// device until EFI_NOT_READY (at most SNP_WIRE_FRAMES_PER_CALL frames each
// time):
//   - Poll, which the MNP service calls from its 10 ms tick while a child is
//     configured, drains unconditionally;
//   - a check timer (EVT_TIMER | EVT_NOTIFY_SIGNAL at TPL_CALLBACK, period
//     CheckPeriod) drains when the device's WaitForPacket event is
//     signalled. It is what keeps latency low: the firmware fires timers on
//     every pass of its wait loop. Poll arms it; it disarms itself after a
//     second without a Poll (nobody is listening then).
// WaitForPacket may be signalled with no frame waiting, one signal may cover
// several frames, and firmware may not signal again while an earlier frame
// waits undrained; Poll's unconditional drain covers the last case. Firmware
// that replays missed timer periods in a burst runs the check many times in
// a row: each run is one CheckEvent when nothing arrived.
//
// Known limitations: Ethernet only; frames larger than SNP_WIRE_MAX_FRAME
// are dropped; the device filter is asked for but never relied on (the MNP
// service filters every frame itself). U-Boot 2023.01's virtio-net (under
// QEMU) gives its 32 receive buffers back to the device without notifying
// it, so a burst that finds them all in use stops reception for good; no
// SNP call (Reset, Shutdown and Initialize, Stop and Start) notifies the
// device again, and draining faster cannot outrun a sender without a line
// rate (a 65000-byte datagram is 45 frames). The real-firmware tests give
// Linux's side of the TAP a line rate.
#pragma once

#include "link/LinkEnv.h"
#include "link/LinkWire.h"
#include "uefi/protocol/SimpleNetwork.h"

struct SNP_WIRE;

// Frames handed up per Poll or check: drains a burst without letting one
// call hold the firmware for long.
inline constexpr UINTN SNP_WIRE_FRAMES_PER_CALL = 64;
// Frames the device may hold for transmission at once; beyond, Transmit
// answers EFI_NOT_READY.
inline constexpr UINTN SNP_WIRE_MAX_TX = 64;
// The largest frame received; anything larger is read and dropped.
inline constexpr UINTN SNP_WIRE_MAX_FRAME = 16384;
// Ethernet payload limit the MaxPacketSize correction falls back to, and
// the whole-frame figure some devices report instead.
inline constexpr UINT32 SNP_WIRE_ETHERNET_MTU = 1500;
inline constexpr UINT32 SNP_WIRE_ETHERNET_FRAME_MAX = 1522;

// 100 us: on U-Boot under QEMU a check costs 1.5 to 3.5 us when nothing
// arrived, so the firmware's wait loop loses a few per cent; periods of a
// microsecond or less starve the firmware (its event dispatch never ends).
inline constexpr UINT64 SNP_WIRE_DEFAULT_CHECK_PERIOD = 1'000;  // 100 ns units

struct SNP_WIRE_CONFIG {
  // The check timer's period in 100 ns units; 0: no check timer, frames are
  // received only when the client polls.
  UINT64 CheckPeriod;
};

struct SNP_WIRE_STATISTICS {
  UINT64 FramesReceived;    // handed up to the client
  UINT64 FramesSent;        // accepted by SNP Transmit
  UINT64 FramesRecycled;    // given back by GetStatus
  UINT64 FramesAborted;     // given back by Detach without the device's word
  UINT64 OversizedDropped;  // larger than SNP_WIRE_MAX_FRAME or the buffer could grow
  UINT64 ReceiveErrors;     // SNP Receive errors other than EFI_NOT_READY
  UINT64 TransmitErrors;    // SNP Transmit errors
  UINT64 UnknownRecycled;   // GetStatus gave back a buffer we never sent
  UINT64 Checks;            // check timer runs
  UINT64 ChecksSignalled;   // of those, with WaitForPacket signalled
  UINTN TransmitsHeld;      // frames the device holds now
  BOOLEAN CheckArmed;
};

// Brings Snp up and builds the wire over it. Snp must outlive the wire; the
// caller holds it (BY_DRIVER) so that nothing else drives the device.
// EFI_UNSUPPORTED for a device that is not Ethernet.
EFI_STATUS SnpWireCreate(IN const LINK_ENV *Env, IN EFI_SIMPLE_NETWORK_PROTOCOL *Snp,
                         IN const SNP_WIRE_CONFIG *Config, OUT SNP_WIRE **Wire);
// Undoes Create: the wire must be detached. Shuts the device down if Create
// initialized it, and stops it if Create started it.
VOID SnpWireDestroy(IN SNP_WIRE *Wire);

LINK_WIRE *SnpWireLink(IN SNP_WIRE *Wire);
VOID SnpWireGetStatistics(IN const SNP_WIRE *Wire, OUT SNP_WIRE_STATISTICS *Statistics);
