// EFI_SHELL_PROTOCOL (UEFI Shell specification 2.2, section 2.2), in its
// exact slot order. File, map and environment services the system does not
// call are declared with their types so the layout holds.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/ShellParameters.h"

// Describes the function table through which a program uses the running UEFI Shell: environment,
// aliases, mappings, files and page breaks. A caller locates the table by its GUID and calls
// through slots whose positions are fixed by the shell's binary interface, so members can't be
// reordered or dropped even when nothing calls them. File services pass around the opaque
// SHELL_FILE_HANDLE from ShellParameters.h. The assertions at the end pin the offsets for 8-byte
// pointers. These three types appear only behind pointers, so declaring their names is enough.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_FILE_INFO;
struct EFI_SHELL_FILE_INFO;

inline constexpr EFI_GUID gEfiShellProtocolGuid = {
    0x6302d008, 0x7f9b, 0x4f30, {0x87, 0xac, 0x60, 0xc9, 0xfe, 0xf5, 0xda, 0x4e}};

typedef UINT32 EFI_SHELL_DEVICE_NAME_FLAGS;
// Separate bits, so a caller can pass both to GetDeviceName (0x1 | 0x2 = 0x3) and accept either
// kind of name.
inline constexpr EFI_SHELL_DEVICE_NAME_FLAGS EFI_DEVICE_NAME_USE_COMPONENT_NAME = 0x00000001;
inline constexpr EFI_SHELL_DEVICE_NAME_FLAGS EFI_DEVICE_NAME_USE_DEVICE_PATH = 0x00000002;

struct EFI_SHELL_PROTOCOL {
  // Two results come back: the return value tells whether the shell could run the command line,
  // StatusCode what the command itself returned. Check the first before reading the second.
  EFI_STATUS(EFIAPI *Execute)(IN EFI_HANDLE *ParentImageHandle, IN CHAR16 *CommandLine OPTIONAL,
                              IN CHAR16 **Environment OPTIONAL, OUT EFI_STATUS *StatusCode OPTIONAL);
  // A null Name asks for the list of variable names instead of one value. The string belongs to
  // the shell, hence the const; the caller neither changes nor frees it.
  const CHAR16 *(EFIAPI *GetEnv)(IN const CHAR16 *Name OPTIONAL);
  // An empty Value deletes the variable. Volatile TRUE keeps it out of non-volatile storage, so it
  // is gone after a reset.
  EFI_STATUS(EFIAPI *SetEnv)(IN const CHAR16 *Name, IN const CHAR16 *Value, IN BOOLEAN Volatile);
  const CHAR16 *(EFIAPI *GetAlias)(IN const CHAR16 *Alias, OUT BOOLEAN *Volatile OPTIONAL);
  EFI_STATUS(EFIAPI *SetAlias)(IN const CHAR16 *Command, IN const CHAR16 *Alias, IN BOOLEAN Replace,
                               IN BOOLEAN Volatile);
  EFI_STATUS(EFIAPI *GetHelpText)(IN const CHAR16 *Command, IN const CHAR16 *Sections OPTIONAL,
                                  OUT CHAR16 **HelpText);
  const EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetDevicePathFromMap)(IN const CHAR16 *Mapping);
  // Moves *DevicePath past the part that the mapping covers. Pass the address of a copy, or the
  // pointer to the start of the path is lost.
  const CHAR16 *(EFIAPI *GetMapFromDevicePath)(IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath);
  // A pool device path for a shell file path ("fs2:Image", or relative to the
  // current directory) that the caller frees; null when the path names no
  // mapped file system.
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *GetDevicePathFromFilePath)(IN const CHAR16 *Path);
  CHAR16 *(EFIAPI *GetFilePathFromDevicePath)(IN const EFI_DEVICE_PATH_PROTOCOL *Path);
  EFI_STATUS(EFIAPI *SetMap)(IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL, IN const CHAR16 *Mapping);
  const CHAR16 *(EFIAPI *GetCurDir)(IN const CHAR16 *FileSystemMapping OPTIONAL);
  EFI_STATUS(EFIAPI *SetCurDir)(IN const CHAR16 *FileSystem OPTIONAL, IN const CHAR16 *Dir);
  EFI_STATUS(EFIAPI *OpenFileList)(IN CHAR16 *Path, IN UINT64 OpenMode, IN OUT EFI_SHELL_FILE_INFO **FileList);
  // Releases lists from OpenFileList, FindFiles and FindFilesInDir. The entries own further
  // allocations, so freeing the head pointer alone would leak them.
  EFI_STATUS(EFIAPI *FreeFileList)(IN EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *RemoveDupInFileList)(IN EFI_SHELL_FILE_INFO **FileList);
  BOOLEAN(EFIAPI *BatchIsActive)(VOID);
  BOOLEAN(EFIAPI *IsRootShell)(VOID);
  // Takes no arguments, unlike the slot of the same name in EFI_SHELL_ENVIRONMENT2, which wants a
  // start row and a wrap flag. The two can't share a function pointer type.
  VOID(EFIAPI *EnablePageBreak)(VOID);
  VOID(EFIAPI *DisablePageBreak)(VOID);
  BOOLEAN(EFIAPI *GetPageBreak)(VOID);
  EFI_STATUS(EFIAPI *GetDeviceName)(IN EFI_HANDLE DeviceHandle, IN EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                                    IN CHAR8 *Language, OUT CHAR16 **BestDeviceName);
  EFI_FILE_INFO *(EFIAPI *GetFileInfo)(IN SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *SetFileInfo)(IN SHELL_FILE_HANDLE FileHandle, IN const EFI_FILE_INFO *FileInfo);
  EFI_STATUS(EFIAPI *OpenFileByName)(IN const CHAR16 *FileName, OUT SHELL_FILE_HANDLE *FileHandle,
                                     IN UINT64 OpenMode);
  EFI_STATUS(EFIAPI *CloseFile)(IN SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *CreateFile)(IN const CHAR16 *FileName, IN UINT64 FileAttribs,
                                 OUT SHELL_FILE_HANDLE *FileHandle);
  // ReadSize carries the buffer's capacity in and the bytes read out, so it must be set again
  // before each call. With 6 bytes left in a file, a request for 16 returns 6 and the next returns
  // 0, which marks the end.
  EFI_STATUS(EFIAPI *ReadFile)(IN SHELL_FILE_HANDLE FileHandle, IN OUT UINTN *ReadSize, IN OUT VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteFile)(IN SHELL_FILE_HANDLE FileHandle, IN OUT UINTN *BufferSize, IN VOID *Buffer);
  // Also closes the handle, so no CloseFile may follow.
  EFI_STATUS(EFIAPI *DeleteFile)(IN SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *DeleteFileByName)(IN const CHAR16 *FileName);
  EFI_STATUS(EFIAPI *GetFilePosition)(IN SHELL_FILE_HANDLE FileHandle, OUT UINT64 *Position);
  EFI_STATUS(EFIAPI *SetFilePosition)(IN SHELL_FILE_HANDLE FileHandle, IN UINT64 Position);
  EFI_STATUS(EFIAPI *FlushFile)(IN SHELL_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *FindFiles)(IN const CHAR16 *FilePattern, OUT EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *FindFilesInDir)(IN SHELL_FILE_HANDLE FileDirHandle, OUT EFI_SHELL_FILE_INFO **FileList);
  EFI_STATUS(EFIAPI *GetFileSize)(IN SHELL_FILE_HANDLE FileHandle, OUT UINT64 *Size);
  EFI_STATUS(EFIAPI *OpenRoot)(IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, OUT SHELL_FILE_HANDLE *FileHandle);
  EFI_STATUS(EFIAPI *OpenRootByHandle)(IN EFI_HANDLE DeviceHandle, OUT SHELL_FILE_HANDLE *FileHandle);
  // An event, not a function: the shell signals it when the user asks to break off execution, and
  // a long-running program checks it.
  EFI_EVENT ExecutionBreak;
  // The two 32-bit version fields share one 8-byte slot, which keeps the pointers after them
  // aligned without padding. Read them before using the members below, since an older shell's
  // table ends here.
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  // Shell 2.1 and later.
  EFI_STATUS(EFIAPI *RegisterGuidName)(IN const EFI_GUID *Guid, IN const CHAR16 *GuidName);
  EFI_STATUS(EFIAPI *GetGuidName)(IN const EFI_GUID *Guid, OUT const CHAR16 **GuidName);
  EFI_STATUS(EFIAPI *GetGuidFromName)(IN const CHAR16 *GuidName, OUT EFI_GUID *Guid);
  const CHAR16 *(EFIAPI *GetEnvEx)(IN const CHAR16 *Name, OUT UINT32 *Attributes OPTIONAL);
};
// Eight pointers come before this slot: 8 * 8 = 64.
static_assert(offsetof(EFI_SHELL_PROTOCOL, GetDevicePathFromFilePath) == 64);
static_assert(offsetof(EFI_SHELL_PROTOCOL, EnablePageBreak) == 144 &&
              offsetof(EFI_SHELL_PROTOCOL, DisablePageBreak) == 152);
// 39 function pointers put the event at 39 * 8 = 312 and the versions at 320. The four later
// services start at 328 and end at 360. A slot added or lost above shifts these numbers and stops
// the build.
static_assert(offsetof(EFI_SHELL_PROTOCOL, ExecutionBreak) == 312 &&
              offsetof(EFI_SHELL_PROTOCOL, MajorVersion) == 320 && offsetof(EFI_SHELL_PROTOCOL, GetEnvEx) == 352 &&
              sizeof(EFI_SHELL_PROTOCOL) == 360);
