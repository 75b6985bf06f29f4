// EFI_HII_DATABASE_PROTOCOL and the package formats it stores (UEFI
// specification 2.10, sections 33.3.1 to 33.3.6 and 34.8). Packages are byte
// streams: the records below are packed and their multi-byte fields may be
// unaligned, so code that walks a package copies fields out.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = {
    0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};

typedef VOID *EFI_HII_HANDLE;
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;

// ---- Package lists and packages ------------------------------------------

#pragma pack(push, 1)
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // the header and every package, the end package included
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

// Length (24 bits, the header included) and Type (8 bits) of one package.
struct EFI_HII_PACKAGE_HEADER {
  UINT32 Length : 24;
  UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);
#pragma pack(pop)

inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

// ---- String packages --------------------------------------------------------

#pragma pack(push, 1)
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;           // this header with its Language text
  UINT32 StringInfoOffset;  // first string block, from the package start
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;  // the string naming the language ("English")
  CHAR8 Language[1];           // RFC 4646 tag, NUL-terminated ("en-US")
};
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4 &&
              offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12 &&
              offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44 &&
              offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);
#pragma pack(pop)

// Header size of a string package before its Language text.
inline constexpr UINTN EFI_HII_STRING_PACKAGE_HDR_FIXED = 46;

// String block types. Each block starts with its type byte; string ids are
// given out in block order from 1.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU = 0x10;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU_FONT = 0x11;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU = 0x12;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;  // then a NUL-terminated CHAR16 text
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x16;  // then a UINT16 count and that many texts
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17;
inline constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;  // then the UINT16 id it repeats
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;      // then a UINT16 count of ids skipped
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;      // then a UINT8 count of ids skipped
inline constexpr UINT8 EFI_HII_SIBT_EXT1 = 0x30;       // then a UINT8 kind and UINT8 block length
inline constexpr UINT8 EFI_HII_SIBT_EXT2 = 0x31;       // then a UINT8 kind and UINT16 block length
inline constexpr UINT8 EFI_HII_SIBT_EXT4 = 0x32;       // then a UINT8 kind and UINT32 block length
inline constexpr UINT8 EFI_HII_SIBT_FONT = 0x40;

// ---- The database protocol ----------------------------------------------------

typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x01;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x02;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x04;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x08;

typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(IN UINT8 PackageType, IN const EFI_GUID *PackageGuid,
                                                    IN const EFI_HII_PACKAGE_HEADER *Package,
                                                    IN EFI_HII_HANDLE Handle,
                                                    IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

struct EFI_HII_KEYBOARD_LAYOUT;

struct EFI_HII_DATABASE_PROTOCOL {
  // Copies the package list into the database; Handle names it afterwards.
  // DriverHandle (optional) is the handle that owns it.
  EFI_STATUS(EFIAPI *NewPackageList)(IN const EFI_HII_DATABASE_PROTOCOL *This,
                                     IN const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                     IN EFI_HANDLE DriverHandle OPTIONAL, OUT EFI_HII_HANDLE *Handle);
  EFI_STATUS(EFIAPI *RemovePackageList)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle);
  EFI_STATUS(EFIAPI *UpdatePackageList)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle,
                                        IN const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
  EFI_STATUS(EFIAPI *ListPackageLists)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN UINT8 PackageType,
                                       IN const EFI_GUID *PackageGuid, IN OUT UINTN *HandleBufferLength,
                                       OUT EFI_HII_HANDLE *Handle);
  EFI_STATUS(EFIAPI *ExportPackageLists)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN EFI_HII_HANDLE Handle,
                                         IN OUT UINTN *BufferSize, OUT EFI_HII_PACKAGE_LIST_HEADER *Buffer);
  EFI_STATUS(EFIAPI *RegisterPackageNotify)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN UINT8 PackageType,
                                            IN const EFI_GUID *PackageGuid,
                                            IN EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                            IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                            OUT EFI_HANDLE *NotifyHandle);
  EFI_STATUS(EFIAPI *UnregisterPackageNotify)(IN const EFI_HII_DATABASE_PROTOCOL *This,
                                              IN EFI_HANDLE NotificationHandle);
  EFI_STATUS(EFIAPI *FindKeyboardLayouts)(IN const EFI_HII_DATABASE_PROTOCOL *This,
                                          IN OUT UINT16 *KeyGuidBufferLength, OUT EFI_GUID *KeyGuidBuffer);
  EFI_STATUS(EFIAPI *GetKeyboardLayout)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN const EFI_GUID *KeyGuid,
                                        IN OUT UINT16 *KeyboardLayoutLength,
                                        OUT EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
  EFI_STATUS(EFIAPI *SetKeyboardLayout)(IN const EFI_HII_DATABASE_PROTOCOL *This, IN const EFI_GUID *KeyGuid);
  EFI_STATUS(EFIAPI *GetPackageListHandle)(IN const EFI_HII_DATABASE_PROTOCOL *This,
                                           IN EFI_HII_HANDLE PackageListHandle, OUT EFI_HANDLE *DriverHandle);
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88 &&
              offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);
