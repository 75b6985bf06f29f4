// The flattened device tree the firmware hands over, found in the
// configuration table under this GUID (the UEFI specification's device-tree
// table; the table entry points at the tree's header).
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiDeviceTreeTableGuid = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
