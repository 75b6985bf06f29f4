// EFI_LOAD_FILE_PROTOCOL (UEFI specification 2.10, section 13.1) and the
// slots of EFI_PXE_BASE_CODE_PROTOCOL (section 24.3) that a loader uses to
// stop a base code someone else started.
#pragma once

#include "uefi/SystemTable.h"

inline constexpr EFI_GUID gEfiLoadFileProtocolGuid = {
    0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiPxeBaseCodeProtocolGuid = {
    0x03c4e603, 0xac28, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

struct EFI_LOAD_FILE_PROTOCOL {
  // Buffer null (or *BufferSize too small): EFI_BUFFER_TOO_SMALL with the
  // size needed in *BufferSize.
  EFI_STATUS(EFIAPI *LoadFile)(IN EFI_LOAD_FILE_PROTOCOL *This, IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                               IN BOOLEAN BootPolicy, IN OUT UINTN *BufferSize, IN VOID *Buffer OPTIONAL);
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);

struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Start)(IN EFI_PXE_BASE_CODE_PROTOCOL *This, IN BOOLEAN UseIpv6);
  EFI_STATUS(EFIAPI *Stop)(IN EFI_PXE_BASE_CODE_PROTOCOL *This);
  // Dhcp, Discover, Mtftp, UdpWrite, UdpRead, SetIpFilter, Arp,
  // SetParameters, SetStationIp, SetPackets: not used here.
  VOID *Unused[10];
  VOID *Mode;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PROTOCOL) == 112 && offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Stop) == 16 &&
              offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 104);
