// EFI_ARP_PROTOCOL and its service binding (UEFI specification 2.10,
// section 29.1).
#pragma once

#include "uefi/Base.h"

// Declares the interface that turns software addresses, such as IPv4, into hardware addresses. The
// service binding GUID finds the protocol that creates a child, gEfiArpProtocolGuid then opens ARP
// on that child, and Configure has to succeed before the other calls work.
inline constexpr EFI_GUID gEfiArpServiceBindingProtocolGuid = {
    0xf44c00ee, 0x1f2c, 0x4a00, {0xaa, 0x09, 0x1c, 0x9f, 0x3e, 0x08, 0x00, 0xa3}};
inline constexpr EFI_GUID gEfiArpProtocolGuid = {
    0xf4b427bb, 0xba21, 0x4f16, {0xbc, 0x4e, 0x43, 0xe4, 0x16, 0xab, 0x61, 0x9c}};

struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;
  UINT8 SwAddressLength;
  // Points to SwAddressLength bytes. Five bytes of padding before it put it at offset 8.
  VOID *StationAddress;
  // This and RetryTimeOut are in units of 100 ns; 0 selects the driver's default.
  UINT32 EntryTimeOut;
  UINT32 RetryCount;
  UINT32 RetryTimeOut;
};
static_assert(sizeof(EFI_ARP_CONFIG_DATA) == 32 && offsetof(EFI_ARP_CONFIG_DATA, StationAddress) == 8 &&
              offsetof(EFI_ARP_CONFIG_DATA, RetryTimeOut) == 24);

// Followed in memory by the software address and then the hardware address.
struct EFI_ARP_FIND_DATA {
  UINT32 Size;
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 SwAddressLength;
  UINT8 HwAddressLength;
};
static_assert(sizeof(EFI_ARP_FIND_DATA) == 12);

struct EFI_ARP_PROTOCOL {
  EFI_STATUS(EFIAPI *Configure)(IN EFI_ARP_PROTOCOL *This, IN EFI_ARP_CONFIG_DATA *ConfigData OPTIONAL);
  EFI_STATUS(EFIAPI *Add)(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN DenyFlag, IN VOID *TargetSwAddress OPTIONAL,
                          IN VOID *TargetHwAddress OPTIONAL, IN UINT32 TimeoutValue, IN BOOLEAN Overwrite);
  // Entries vary in length, so step by EntryLength, not sizeof: IPv4 over Ethernet needs at least
  // 12 + 4 + 6 = 22 bytes. The caller frees Entries.
  EFI_STATUS(EFIAPI *Find)(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress, IN VOID *AddressBuffer OPTIONAL,
                           OUT UINT32 *EntryLength OPTIONAL, OUT UINT32 *EntryCount OPTIONAL,
                           OUT EFI_ARP_FIND_DATA **Entries OPTIONAL, IN BOOLEAN Refresh);
  EFI_STATUS(EFIAPI *Delete)(IN EFI_ARP_PROTOCOL *This, IN BOOLEAN BySwAddress, IN VOID *AddressBuffer OPTIONAL);
  EFI_STATUS(EFIAPI *Flush)(IN EFI_ARP_PROTOCOL *This);
  // With an event given, the call may return first and fill TargetHwAddress later, so that buffer
  // must live until the event is signalled or Cancel is called.
  EFI_STATUS(EFIAPI *Request)(IN EFI_ARP_PROTOCOL *This, IN VOID *TargetSwAddress OPTIONAL,
                              IN EFI_EVENT ResolvedEvent OPTIONAL, OUT VOID *TargetHwAddress);
  EFI_STATUS(EFIAPI *Cancel)(IN EFI_ARP_PROTOCOL *This, IN VOID *TargetSwAddress OPTIONAL,
                             IN EFI_EVENT ResolvedEvent OPTIONAL);
};
static_assert(sizeof(EFI_ARP_PROTOCOL) == 56);
