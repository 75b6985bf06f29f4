// EFI_HII_STRING_PROTOCOL (UEFI specification 2.10, section 34.2): strings of
// the string packages held by the HII database, by package list, id and
// language.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/HiiDatabase.h"

inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = {
    0x0fd96974, 0x23aa, 0x4cdc, {0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a}};

struct EFI_FONT_INFO;

struct EFI_HII_STRING_PROTOCOL {
  EFI_STATUS(EFIAPI *NewString)(IN const EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                                OUT EFI_STRING_ID *StringId, IN const CHAR8 *Language,
                                IN const CHAR16 *LanguageName OPTIONAL, IN const CHAR16 *String,
                                IN const EFI_FONT_INFO *StringFontInfo OPTIONAL);
  // Copies string StringId of Language into String. *StringSize is the
  // buffer's size in bytes on entry; EFI_BUFFER_TOO_SMALL sets it to the size
  // needed (terminator included). EFI_INVALID_LANGUAGE: the package list has
  // no strings in that language; EFI_NOT_FOUND: no such string.
  EFI_STATUS(EFIAPI *GetString)(IN const EFI_HII_STRING_PROTOCOL *This, IN const CHAR8 *Language,
                                IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId, OUT EFI_STRING String,
                                IN OUT UINTN *StringSize, OUT EFI_FONT_INFO **StringFontInfo OPTIONAL);
  EFI_STATUS(EFIAPI *SetString)(IN const EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                                IN EFI_STRING_ID StringId, IN const CHAR8 *Language, IN const CHAR16 *String,
                                IN const EFI_FONT_INFO *StringFontInfo OPTIONAL);
  // The package list's languages as one ASCII text, tags separated by ';'.
  EFI_STATUS(EFIAPI *GetLanguages)(IN const EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                                   IN OUT CHAR8 *Languages, IN OUT UINTN *LanguagesSize);
  EFI_STATUS(EFIAPI *GetSecondaryLanguages)(IN const EFI_HII_STRING_PROTOCOL *This, IN EFI_HII_HANDLE PackageList,
                                            IN const CHAR8 *PrimaryLanguage, IN OUT CHAR8 *SecondaryLanguages,
                                            IN OUT UINTN *SecondaryLanguagesSize);
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40 && offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24);
