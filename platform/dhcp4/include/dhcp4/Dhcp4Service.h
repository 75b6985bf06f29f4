// The DHCPv4 client service of one network controller (RFC 2131): the
// service binding (gEfiDhcp4ServiceBindingProtocolGuid) on the controller
// handle, which must carry the MNP service binding, and an
// EFI_DHCP4_PROTOCOL on each child handle it creates.
//
// One DHCP process per controller. The child whose Configure succeeded owns
// it (the active child) until it calls Stop, Configure(NULL) or goes; while
// it does, every other child's Configure answers EFI_ACCESS_DENIED and its
// Start EFI_ALREADY_STARTED once the process runs. GetModeData of any child
// reports the process state and the lease; the configuration it reports is
// the caller's own (zero for a child that is not the active one).
//
// The client speaks for itself on the link: it creates its own MNP child
// (through the controller's MNP service binding) and frames the UDP/IPv4
// datagrams itself, 0.0.0.0 -> 255.255.255.255 while it has no address,
// unicast to the server while renewing. It does not use any IPv4 driver.
//
// Timing. A 100 ms tick, running while an exchange or a lease needs timing,
// is the service's clock: retransmissions follow the configured timeouts
// (RFC 2131's 4, 8, 16, 32 s by default), each moved by a random amount of
// up to a quarter of it and at most one second; renewal at T1, rebinding at
// T2 and expiry follow the lease from the moment its REQUEST was sent.
//
// What may re-enter. Protocol calls raise to TPL_CALLBACK. The caller's
// Dhcp4Callback is called at TPL_CALLBACK from the service's tick and
// receive notifies, with the service's records consistent; it may call any
// function of any child, destroy children included: after it returns the
// service carries on only if the process it called back for is still the
// one running. A synchronous Start or RenewRebind waits at the caller's TPL
// (below TPL_CALLBACK; EFI_INVALID_PARAMETER otherwise); a child destroyed
// meanwhile is freed when that wait ends.
//
// Who frees what. Configure copies everything it is given. Packets the
// service hands out (the mode data's ReplyPacket, the callback's Packet)
// stay its own: ReplyPacket is valid until the lease changes or the
// process stops. Build's NewPacket is pool memory the caller frees.
//
// What is untrusted: every received frame (any length, any content; a
// datagram is checked as IPv4, UDP and DHCP, with every option read within
// its bounds, before anything of it is used) and the packets given to
// Parse and Build (read within their stated Length and Size only).
//
// Known limitations: Ethernet only; no ARP probe of the offered address and
// so no DHCPDECLINE; TransmitReceive answers EFI_UNSUPPORTED; the callback
// is never offered a replacement packet (NewPacket is null); a fragmented
// reply is dropped.
#pragma once

#include "link/LinkEnv.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/ServiceBinding.h"

struct DHCP4_SERVICE;

// Default try counts and timeouts (seconds) for the zero values of
// EFI_DHCP4_CONFIG_DATA.
inline constexpr UINT32 DHCP4_DEFAULT_DISCOVER_TRIES = 4;
inline constexpr UINT32 DHCP4_DEFAULT_REQUEST_TRIES = 4;

struct DHCP4_STATISTICS {
  UINT64 MessagesSent;
  UINT64 FramesReceived;     // IPv4 frames handed up by MNP
  UINT64 RepliesAccepted;    // DHCP replies of our exchange, well formed
  UINT64 RepliesDropped;     // malformed, not ours (xid, hardware address) or not wanted in the state
  UINT64 Retransmissions;
  UINT64 LeasesBound;
};

// Creates the service for Controller (which carries the MNP service
// binding), with its own MNP child, and installs the DHCP4 service binding
// on Controller. The MNP service must outlive it.
EFI_STATUS Dhcp4ServiceCreate(IN const LINK_ENV *Env, IN EFI_HANDLE Controller, OUT DHCP4_SERVICE **Service);
// Uninstalls the binding and frees everything. EFI_ACCESS_DENIED (and
// nothing changed) while children exist or a destroyed child's record is
// still held by a synchronous call in progress.
EFI_STATUS Dhcp4ServiceDestroy(IN DHCP4_SERVICE *Service);
UINTN Dhcp4ServiceChildCount(IN const DHCP4_SERVICE *Service);
EFI_HANDLE Dhcp4ServiceMnpChild(IN const DHCP4_SERVICE *Service);
VOID Dhcp4ServiceGetStatistics(IN const DHCP4_SERVICE *Service, OUT DHCP4_STATISTICS *Statistics);
