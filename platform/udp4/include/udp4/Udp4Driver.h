// The UDP4 driver: an EFI_UDP4_SERVICE_BINDING_PROTOCOL on every controller
// that carries the IPv4 service binding (on that same handle), and per child
// an EFI_UDP4_PROTOCOL over an EFI_IP4_PROTOCOL child of its own.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/DriverBinding.h"

inline constexpr UINT32 UDP4_DRIVER_VERSION = 0x10;

extern EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding;

extern "C" EFI_STATUS EFIAPI Udp4DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Udp4DriverUnload(IN EFI_HANDLE ImageHandle);

// Children of the service on Controller (tests); 0 when none is started.
UINTN Udp4ServiceChildCount(IN EFI_HANDLE Controller);
// Receive and transmit wrappers the children keep for reuse, each a pool
// block with its event (tests: how many depends on how traffic overlapped).
UINTN Udp4ServiceSpareCount(IN EFI_HANDLE Controller);
