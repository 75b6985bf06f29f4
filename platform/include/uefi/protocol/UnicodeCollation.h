// EFI_UNICODE_COLLATION_PROTOCOL (UEFI specification 2.10, section 19.1):
// case-insensitive comparison and case mapping in the firmware's language.
// The UEFI 2 form and the older EFI 1.1 form share one record layout.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiUnicodeCollation2ProtocolGuid = {
    0xa4c751fc, 0x23ae, 0x4c3e, {0x92, 0xe9, 0x49, 0x64, 0xcf, 0x63, 0xf3, 0x49}};
inline constexpr EFI_GUID gEfiUnicodeCollationProtocolGuid = {
    0x1d85cd7f, 0xf43d, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

struct EFI_UNICODE_COLLATION_PROTOCOL {
  // Zero when the strings are equal ignoring case; otherwise the sign of the
  // first difference.
  INTN(EFIAPI *StriColl)(IN EFI_UNICODE_COLLATION_PROTOCOL *This, IN CHAR16 *Str1, IN CHAR16 *Str2);
  BOOLEAN(EFIAPI *MetaiMatch)(IN EFI_UNICODE_COLLATION_PROTOCOL *This, IN CHAR16 *String, IN CHAR16 *Pattern);
  VOID(EFIAPI *StrLwr)(IN EFI_UNICODE_COLLATION_PROTOCOL *This, IN OUT CHAR16 *Str);
  VOID(EFIAPI *StrUpr)(IN EFI_UNICODE_COLLATION_PROTOCOL *This, IN OUT CHAR16 *Str);
  VOID(EFIAPI *FatToStr)(IN EFI_UNICODE_COLLATION_PROTOCOL *This, IN UINTN FatSize, IN CHAR8 *Fat,
                         OUT CHAR16 *String);
  BOOLEAN(EFIAPI *StrToFat)(IN EFI_UNICODE_COLLATION_PROTOCOL *This, IN CHAR16 *String, IN UINTN FatSize,
                            OUT CHAR8 *Fat);
  CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_UNICODE_COLLATION_PROTOCOL) == 56 &&
              offsetof(EFI_UNICODE_COLLATION_PROTOCOL, SupportedLanguages) == 48);
