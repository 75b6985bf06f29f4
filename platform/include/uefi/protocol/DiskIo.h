// EFI_DISK_IO_PROTOCOL (UEFI specification 2.10, section 13.7) and the GUID
// of EFI_USB_IO_PROTOCOL (section 17.2), whose presence marks a USB device.
#pragma once

#include "uefi/SystemTable.h"

// Declares byte-granular disk reads and writes, so callers need not align to blocks, and the GUID
// used to recognise a USB device by its handle.
inline constexpr EFI_GUID gEfiDiskIoProtocolGuid = {
    0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiUsbIoProtocolGuid = {
    0x2b2f68d6, 0x0cd2, 0x44cf, {0x8e, 0x8b, 0xbb, 0xa2, 0x0b, 0x1b, 0x5b, 0x75}};

inline constexpr UINT64 EFI_DISK_IO_PROTOCOL_REVISION = 0x00010000;

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  // Offset counts bytes from the start of the media. MediaId must match the medium now present, so
  // a swapped disk makes the call fail.
  EFI_STATUS(EFIAPI *ReadDisk)(IN EFI_DISK_IO_PROTOCOL *This, IN UINT32 MediaId, IN UINT64 Offset,
                               IN UINTN BufferSize, OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteDisk)(IN EFI_DISK_IO_PROTOCOL *This, IN UINT32 MediaId, IN UINT64 Offset,
                                IN UINTN BufferSize, IN const VOID *Buffer);
};
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
