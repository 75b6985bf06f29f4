// The UEFI global variable namespace (UEFI specification 2.10, section 3.3).
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiGlobalVariableGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

// The platform's current language, an RFC 4646 tag such as "en-US".
inline constexpr const CHAR16 *EFI_PLATFORM_LANG_VARIABLE_NAME = u"PlatformLang";
