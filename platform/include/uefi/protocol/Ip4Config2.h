// EFI_IP4_CONFIG2_PROTOCOL (UEFI specification 2.10, section 28.5): the
// address configuration of one IPv4 service.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/Ip4.h"

// Reads and writes the IPv4 settings of one interface through a pair of generic calls. The data
// type passed to SetData or GetData decides which record or array the untyped Data points to, and
// DataSize gives its size in bytes. Changes can be followed by registering an event for a data
// type.
inline constexpr EFI_GUID gEfiIp4Config2ProtocolGuid = {
    0x5b446ed1, 0xe30b, 0x4faa, {0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80}};

// The values count up from 0 and cross the interface as 32-bit numbers, so new ones may not be
// inserted in between. Maximum is 5, a bound and not a data type.
enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo,
  Ip4Config2DataTypePolicy,
  Ip4Config2DataTypeManualAddress,
  Ip4Config2DataTypeGateway,
  Ip4Config2DataTypeDnsServer,
  Ip4Config2DataTypeMaximum
};

inline constexpr UINTN EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE = 32;

// Name takes 32 * 2 = 64 bytes, which puts IfType at 64. HwAddress is a 32-byte field of which
// HwAddressSize bytes count.
struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize) == 68 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize) == 112 &&
              offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);

// Under the DHCP policy, manual address, gateway and DNS server cannot be set; switch to static
// first.
enum EFI_IP4_CONFIG2_POLICY : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp, Ip4Config2PolicyMax };

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8);

struct EFI_IP4_CONFIG2_PROTOCOL {
  // Setting a manual address may return EFI_NOT_READY while the address is still being checked; a
  // registered event tells when the outcome is there.
  EFI_STATUS(EFIAPI *SetData)(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                              IN UINTN DataSize, IN VOID *Data);
  // With too small a *DataSize the call returns EFI_BUFFER_TOO_SMALL and stores the size needed,
  // so a caller can ask with 0, allocate, and call again.
  EFI_STATUS(EFIAPI *GetData)(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                              IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL);
  EFI_STATUS(EFIAPI *RegisterDataNotify)(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                         IN EFI_EVENT Event);
  EFI_STATUS(EFIAPI *UnregisterDataNotify)(IN EFI_IP4_CONFIG2_PROTOCOL *This, IN EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                           IN EFI_EVENT Event);
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32);
