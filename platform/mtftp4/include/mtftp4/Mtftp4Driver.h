// The MTFTP4 driver: an EFI_MTFTP4_SERVICE_BINDING_PROTOCOL on every
// controller that carries the UDP4 service binding (on that same handle),
// and per child an EFI_MTFTP4_PROTOCOL over a UDP4 child of its own.
//
// Implemented: GetModeData, Configure, GetInfo, ParseOptions, ReadFile
// (synchronous without a token event, else asynchronous) and Poll.
// WriteFile and ReadDirectory answer EFI_UNSUPPORTED, as does the
// "multicast" option (RFC 2090).
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/DriverBinding.h"

inline constexpr UINT32 MTFTP4_DRIVER_VERSION = 0x10;

// Asked for by ReadFile when the caller names no value of its own. 1468
// bytes fill an Ethernet frame (1500 - 20 IPv4 - 8 UDP - 4 TFTP), so a
// block is never fragmented and a lost frame costs one block. 16 blocks a
// window stay well under the 32 frames after which U-Boot's virtio-net stops
// receiving for good (the frames of one window are all the server sends
// before our ACK), with room for ARP and other traffic.
inline constexpr UINT16 MTFTP4_READ_BLKSIZE = 1468;
inline constexpr UINT16 MTFTP4_READ_WINDOWSIZE = 16;
// When the configuration gives 0.
inline constexpr UINT16 MTFTP4_DEFAULT_TRY_COUNT = 5;
inline constexpr UINT16 MTFTP4_DEFAULT_TIMEOUT = 3;  // seconds
inline constexpr UINT16 MTFTP4_DEFAULT_SERVER_PORT = 69;

extern EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding;

extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Mtftp4DriverUnload(IN EFI_HANDLE ImageHandle);

UINTN Mtftp4ServiceChildCount(IN EFI_HANDLE Controller);
