// EFI_IPSEC2_PROTOCOL (UEFI specification 2.10, section 36.5). Its records
// join here as the IPsec hook needs them; the IPv4 driver first only
// watches for the protocol's installation.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiIpSec2ProtocolGuid = {
    0xa3979e64, 0xace8, 0x4ddc, {0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77}};
