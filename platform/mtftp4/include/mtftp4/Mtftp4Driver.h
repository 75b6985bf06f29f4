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

// Asked for by ReadFile when the caller names no value of its own. Servers
// without windowsize (RFC 7440), Debian's tftpd-hpa among them, answer in
// lockstep: a block per round trip, so the block size sets the speed, and
// an 8192-byte block (six frames, reassembled) beat 1468 bytes, which fill
// one frame, 3 to 1 on U-Boot under QEMU (22.4 MB/s against 6.4, U-Boot's
// own tftpboot 11 MB/s). Two blocks a window make bursts of twelve frames,
// fewer than the sixteen of the 1468-byte windows of 16 this replaced and
// well under the 32 after which U-Boot's virtio-net stops receiving for
// good. A lost frame costs the block it belongs to.
inline constexpr UINT16 MTFTP4_READ_BLKSIZE = 8192;
inline constexpr UINT16 MTFTP4_READ_WINDOWSIZE = 2;
// Frames a block of MTFTP4_READ_BLKSIZE takes on Ethernet (1480 bytes of
// IPv4 payload a fragment, the first carrying the UDP and TFTP headers).
inline constexpr UINT32 MTFTP4_READ_BLOCK_FRAMES = (MTFTP4_READ_BLKSIZE + 4 + 8 + 1479) / 1480;
// When the configuration gives 0.
inline constexpr UINT16 MTFTP4_DEFAULT_TRY_COUNT = 5;
inline constexpr UINT16 MTFTP4_DEFAULT_TIMEOUT = 3;  // seconds
inline constexpr UINT16 MTFTP4_DEFAULT_SERVER_PORT = 69;

extern EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding;

extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Mtftp4DriverUnload(IN EFI_HANDLE ImageHandle);

UINTN Mtftp4ServiceChildCount(IN EFI_HANDLE Controller);
