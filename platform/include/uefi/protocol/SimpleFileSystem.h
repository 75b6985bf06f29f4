// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL (UEFI specification
// 2.10, sections 13.4 and 13.5), with the file information record.
#pragma once

#include "uefi/SystemTable.h"

// Declares how files on a firmware-readable volume are reached. A caller finds
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on a device handle, calls OpenVolume for the root directory, and
// opens further files relative to a handle it already has. Files and directories share the
// EFI_FILE_PROTOCOL type, and each opened handle has to be closed or deleted.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiFileInfoGuid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;

inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
// Creating needs read and write as well, so the full mode is 0x8000000000000003.
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;

// File attributes, not open modes: they go into Open's Attributes argument when creating and come
// back in EFI_FILE_INFO.Attribute.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(IN EFI_FILE_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **NewHandle, IN const CHAR16 *FileName,
                           IN UINT64 OpenMode, IN UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(IN EFI_FILE_PROTOCOL *This);
  // Closes the handle even if the file could not be deleted, so This is dead afterwards either
  // way.
  EFI_STATUS(EFIAPI *Delete)(IN EFI_FILE_PROTOCOL *This);
  // On a directory, each call returns one EFI_FILE_INFO entry, and a BufferSize of 0 marks the
  // end.
  EFI_STATUS(EFIAPI *Read)(IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(IN EFI_FILE_PROTOCOL *This, IN OUT UINTN *BufferSize, IN const VOID *Buffer);
  EFI_STATUS(EFIAPI *GetPosition)(IN EFI_FILE_PROTOCOL *This, OUT UINT64 *Position);
  EFI_STATUS(EFIAPI *SetPosition)(IN EFI_FILE_PROTOCOL *This, IN UINT64 Position);
  // A buffer that is too small yields EFI_BUFFER_TOO_SMALL with the needed size in BufferSize, so
  // callers can ask, allocate and ask again.
  EFI_STATUS(EFIAPI *GetInfo)(IN EFI_FILE_PROTOCOL *This, IN const EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
                              OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)(IN EFI_FILE_PROTOCOL *This, IN const EFI_GUID *InformationType, IN UINTN BufferSize,
                              IN VOID *Buffer);
  EFI_STATUS(EFIAPI *Flush)(IN EFI_FILE_PROTOCOL *This);
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 88 && offsetof(EFI_FILE_PROTOCOL, Read) == 32 &&
              offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(IN EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, OUT EFI_FILE_PROTOCOL **Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// The record GetInfo fills for gEfiFileInfoGuid: a fixed part, then the
// NUL-terminated file name; Size counts both.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
// Three UINT64 (24), three 16-byte times (48) and Attribute (8) give 80. sizeof is larger, as it
// counts FileName[1] and tail padding. The name "Image" takes 6 * 2 = 12 bytes with its NUL, so
// that record's Size is 92.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = 80;
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8 && offsetof(EFI_FILE_INFO, Attribute) == 72 &&
              offsetof(EFI_FILE_INFO, FileName) == SIZE_OF_EFI_FILE_INFO);
