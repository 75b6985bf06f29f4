// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL and EFI_DEVICE_PATH_TO_TEXT_PROTOCOL
// (UEFI specification 2.10, sections 10.5 and 10.6).
#pragma once

#include "uefi/protocol/DevicePath.h"

inline constexpr EFI_GUID gEfiDevicePathFromTextProtocolGuid = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = {
    0x8b843e20, 0x8132, 0x4852, {0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c}};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  // A pool device path (one node and the end node) that the caller frees, or
  // null when the text is not a device node's text form.
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(IN const CHAR16 *TextDeviceNode);
  // A pool device path that the caller frees, or null when the text is not a
  // device path's text form or memory runs out.
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(IN const CHAR16 *TextDevicePath);
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 16);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(IN const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, IN BOOLEAN DisplayOnly,
                                            IN BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *ConvertDevicePathToText)(IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN BOOLEAN DisplayOnly,
                                            IN BOOLEAN AllowShortcuts);
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);
