// EFI_FIRMWARE_VOLUME2_PROTOCOL (UEFI PI specification 1.8, volume 3,
// section 3.4.1): the files and sections of a firmware volume.
#pragma once

#include "uefi/SystemTable.h"

inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220e73b6, 0x6bdb, 0x4413, {0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a}};

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT8 EFI_SECTION_TYPE;

inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetVolumeAttributes)(IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                          OUT EFI_FV_ATTRIBUTES *FvAttributes);
  EFI_STATUS(EFIAPI *SetVolumeAttributes)(IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                          IN OUT EFI_FV_ATTRIBUTES *FvAttributes);
  // Buffer null: only the size, type and attributes are returned. *Buffer
  // null: the volume allocates pool for the file (the caller frees it).
  // Otherwise the file is read into *Buffer, which holds *BufferSize bytes.
  EFI_STATUS(EFIAPI *ReadFile)(IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN const EFI_GUID *NameGuid,
                               IN OUT VOID **Buffer, IN OUT UINTN *BufferSize, OUT EFI_FV_FILETYPE *FoundType,
                               OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes, OUT UINT32 *AuthenticationStatus);
  // *Buffer null: the volume allocates pool for the section's contents.
  EFI_STATUS(EFIAPI *ReadSection)(IN const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN const EFI_GUID *NameGuid,
                                  IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                  IN OUT UINTN *BufferSize, OUT UINT32 *AuthenticationStatus);
  VOID *WriteFile;
  VOID *GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80 && offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48 &&
              offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56);
