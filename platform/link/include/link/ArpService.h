// The ARP service of one link (RFC 826 for IPv4 over Ethernet): the service
// binding (gEfiArpServiceBindingProtocolGuid) on the service handle and an
// EFI_ARP_PROTOCOL on each child handle. The cache is shared by all children
// of the service; the service answers requests for the station address of
// any configured child and learns from packets addressed to one.
//
// It sends and receives through a handle-less child of the link's MNP
// service, so the MNP service must outlive it.
//
// Timing: a 100 ms tick, running only while requests are pending or dynamic
// entries exist, drives retries and entry lifetimes; a deadline falls on the
// first tick at or after it, at most one tick early when the tick was
// already running.
//
// Known limitations: IPv4 over Ethernet only (Configure answers
// EFI_UNSUPPORTED for another protocol type); no duplicate-address
// detection or gratuitous announcements.
#pragma once

#include "link/LinkEnv.h"
#include "link/MnpService.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/ServiceBinding.h"

struct ARP_SERVICE;

// Defaults for the zero values of EFI_ARP_CONFIG_DATA, in the protocol's
// 100 ns units. A request goes out once and then RetryCount more times,
// RetryTimeOut apart; it fails one RetryTimeOut after the last.
inline constexpr UINT32 ARP_DEFAULT_RETRY_COUNT = 3;
inline constexpr UINT32 ARP_DEFAULT_RETRY_TIMEOUT = 10'000'000;     // 1 s
inline constexpr UINT32 ARP_DEFAULT_ENTRY_TIMEOUT = 3'000'000'000u;  // 300 s

// Size of one record of the table Find returns: EFI_ARP_FIND_DATA, the
// 4-byte IPv4 address, the 6-byte MAC, padded to keep records 4-aligned.
inline constexpr UINT32 ARP_FIND_ENTRY_LENGTH = 24;

struct ARP_STATISTICS {
  UINT64 RequestsSent;
  UINT64 RepliesSent;
  UINT64 PacketsReceived;  // ARP packets handed up by MNP
  UINT64 PacketsIgnored;   // malformed, foreign hardware or protocol type, from ourselves or denied
  UINTN CacheEntries;
  UINTN PendingRequests;
};

// Creates the service over Mnp and installs its service binding on
// ServiceHandle.
EFI_STATUS ArpServiceCreate(IN const LINK_ENV *Env, IN MNP_SERVICE *Mnp, IN EFI_HANDLE ServiceHandle,
                            OUT ARP_SERVICE **Service);
// EFI_ACCESS_DENIED (and nothing changed) while children exist.
EFI_STATUS ArpServiceDestroy(IN ARP_SERVICE *Service);
UINTN ArpServiceChildCount(IN const ARP_SERVICE *Service);
VOID ArpServiceGetStatistics(IN const ARP_SERVICE *Service, OUT ARP_STATISTICS *Statistics);
