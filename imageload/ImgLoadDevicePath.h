// Device-path helpers of the image-loading library. Paths come from users
// and from other drivers: every walk checks each node's length (at least a
// header, within kImgLoadMaxDevicePathBytes) before reading past it.
#pragma once

#include "uefi/protocol/DevicePath.h"

inline constexpr UINTN kImgLoadMaxDevicePathBytes = 0x10000;

// Bytes of the path up to and including its end node; 0 when a node is
// shorter than its header or the path runs past the bound.
UINTN ImgLoadDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

// A pool copy of Path; null when malformed or out of memory.
EFI_DEVICE_PATH_PROTOCOL *ImgLoadDuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// A pool path of First's nodes (without its end) followed by Second (with
// its end); null when either is malformed or out of memory.
EFI_DEVICE_PATH_PROTOCOL *ImgLoadAppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                                  const EFI_DEVICE_PATH_PROTOCOL *Second);

inline bool ImgLoadNodeIs(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType;
}
