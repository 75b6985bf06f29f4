// EFI_IPSEC2_PROTOCOL (UEFI specification 2.10, section 36.5): IPsec
// processing of IP datagrams on their way in and out, offered by an IPsec
// driver for IP drivers to call.
//
// ProcessExt works on a datagram described by its IP header, its options
// and a table of payload fragments. It may leave them as they are (bypass:
// the same table and count come back), or hand back a new fragment table
// (protected or unprotected payload; inbound in tunnel mode a whole inner
// datagram, signalled by an IP header that the call zeroed). A new table
// and its buffers belong to the IPsec driver until the caller signals
// RecycleSignal. Process is the simpler form over a datagram in one buffer;
// the IPv4 driver calls only ProcessExt. DisabledFlag is TRUE while IPsec
// processing is switched off; DisabledEvent is signalled when it is.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiIpSec2ProtocolGuid = {
    0xa3979e64, 0xace8, 0x4ddc, {0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77}};

enum EFI_IPSEC_TRAFFIC_DIR : UINT32 {
  EfiIPsecInBound = 0,
  EfiIPsecOutBound = 1,
};
static_assert(sizeof(EFI_IPSEC_TRAFFIC_DIR) == 4);

// One piece of a datagram's payload.
struct EFI_IPSEC_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == 16 && offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) == 8);

struct EFI_IPSEC2_PROTOCOL;

// IpHead: the IP header, network byte order. LastHead: the header's
// protocol (next-header) byte, which the call may change. OptionsBuffer,
// OptionsLength, FragmentTable and FragmentCount may be replaced.
// RecycleSignal: null, or the event the caller signals once it is done with
// a table the call handed back.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESSEXT)(IN EFI_IPSEC2_PROTOCOL *This, IN EFI_HANDLE NicHandle,
                                                 IN UINT8 IpVersion, IN OUT VOID *IpHead, IN OUT UINT8 *LastHead,
                                                 IN OUT VOID **OptionsBuffer, IN OUT UINT32 *OptionsLength,
                                                 IN OUT EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                                 IN OUT UINT32 *FragmentCount,
                                                 IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                                 OUT EFI_EVENT *RecycleSignal);

typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESS)(IN EFI_IPSEC2_PROTOCOL *This, IN EFI_HANDLE NicHandle,
                                              IN UINT8 IpVersion, IN OUT VOID *IpHead, IN OUT UINT8 *LastHead,
                                              IN OUT VOID **OptionsBuffer, IN OUT UINT32 *OptionsLength,
                                              IN OUT EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                              IN OUT UINT32 *FragmentCount,
                                              IN EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                              OUT EFI_EVENT *RecycleSignal);

struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_IPSEC_PROCESS Process;
  EFI_EVENT DisabledEvent;
  BOOLEAN DisabledFlag;
};
static_assert(offsetof(EFI_IPSEC2_PROTOCOL, ProcessExt) == 0 && offsetof(EFI_IPSEC2_PROTOCOL, Process) == 8 &&
              offsetof(EFI_IPSEC2_PROTOCOL, DisabledEvent) == 16 &&
              offsetof(EFI_IPSEC2_PROTOCOL, DisabledFlag) == 24 && sizeof(EFI_IPSEC2_PROTOCOL) == 32);
