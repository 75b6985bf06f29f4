// The managed network service (MNP) of one link: the service binding
// (gEfiManagedNetworkServiceBindingProtocolGuid) on the service handle, and
// an EFI_MANAGED_NETWORK_PROTOCOL on each child handle it creates, all
// sharing one LINK_WIRE.
//
// A service with a VLAN id sends every frame with an 802.1Q tag of that id
// (priority 0), receives only frames tagged with it and hands them up with
// the tag removed; its mode reports the wire's MaxPacketSize, and a frame
// may carry four bytes less than that (the layer above subtracts the tag).
//
// Children's completion events are signalled at TPL_CALLBACK, after the
// service has made its own records consistent; the service's own events
// (recycle events, the 10 ms tick that polls the wire and ages receive
// queues) are TPL_CALLBACK events, so none of its code runs inside another.
// The tick runs while any child is configured and polls the wire unless
// every configured child set DisableBackgroundPolling (the ARP service's
// own child never does). Replayed ticks (firmware that fires missed periods
// in a burst) are cheap and keep queue ages right.
//
// Known limitations: Ethernet only (6-byte addresses); no receive
// timestamps (Configure answers EFI_UNSUPPORTED); frames go to the wire at
// once, so TransmitQueueTimeoutValue has nothing to time out and is kept
// only for GetModeData.
#pragma once

#include "link/LinkEnv.h"
#include "link/LinkWire.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

struct MNP_SERVICE;

// Counters for tests, tools and benchmarks.
struct MNP_STATISTICS {
  UINT64 FramesReceived;    // handed up by the wire
  UINT64 FramesDelivered;   // receive tokens completed (a frame shared by two children counts twice)
  UINT64 FramesUnmatched;   // wanted by no child
  UINT64 FramesDropped;     // runts, giants, queue overflow or age-out, out of buffers
  UINT64 FramesSent;        // accepted by the wire
  UINTN FramesInUse;        // receive buffers held by queues or receivers
  UINTN DeliveriesInUse;    // frames queued for or held by children, not yet recycled
  UINTN TransmitsInFlight;  // frames the wire holds
  UINTN SpareDeliveries;    // free delivery records kept for reuse, each with its recycle event
};

// Creates the service over Wire and installs its service binding on
// ServiceHandle. Wire must outlive the service. EFI_UNSUPPORTED for a wire
// that is not Ethernet.
EFI_STATUS MnpServiceCreate(IN const LINK_ENV *Env, IN LINK_WIRE *Wire, IN UINT16 VlanId, IN EFI_HANDLE ServiceHandle,
                            OUT MNP_SERVICE **Service);

// Uninstalls the service binding, detaches the wire and frees everything,
// including frames children never recycled. EFI_ACCESS_DENIED (and nothing
// changed) while children exist.
EFI_STATUS MnpServiceDestroy(IN MNP_SERVICE *Service);

// Children created through the service binding (internal children excluded).
UINTN MnpServiceChildCount(IN const MNP_SERVICE *Service);
VOID MnpServiceGetStatistics(IN const MNP_SERVICE *Service, OUT MNP_STATISTICS *Statistics);
// The current station address (the wire's CurrentAddress).
VOID MnpServiceGetStationAddress(IN const MNP_SERVICE *Service, OUT UINT8 Mac[6]);

// A child without a handle, for other services of the same driver (ARP). It
// behaves as any child; destroy it before the service.
EFI_STATUS MnpServiceCreateInternalChild(IN MNP_SERVICE *Service, OUT EFI_MANAGED_NETWORK_PROTOCOL **Mnp);
VOID MnpServiceDestroyInternalChild(IN MNP_SERVICE *Service, IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp);
