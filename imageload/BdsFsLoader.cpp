// The file-system loader: the file named by the FILEPATH node below a
// handle with a simple file system.
#include "ImgLoadDevicePath.h"
#include "ImgLoadPages.h"
#include "imageload/ImageLoad.h"
#include "runtime/ImageContext.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "uefi/protocol/SimpleFileSystem.h"

namespace {

// The node's name as an aligned, terminated pool string: the text may sit
// at an odd address and need not be terminated within the node.
CHAR16 *CopyPathName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The subtraction is unsigned, so the node must be at least as long as its fixed part, which
  // ImgLoadFsLoad checks before calling. Ten bytes of text give 5 characters and a buffer of 6; an
  // odd last byte is dropped by the division.
  const UINTN Chars = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  auto *Name = static_cast<CHAR16 *>(AllocatePool((Chars + 1) * sizeof(CHAR16)));
  if (Name == nullptr) return nullptr;
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH;
  UINTN Index = 0;
  for (; Index < Chars; ++Index) {
    CHAR16 Char;
    CopyMem(&Char, Text + Index * sizeof(CHAR16), sizeof(CHAR16));
    if (Char == 0) break;
    Name[Index] = Char;
  }
  Name[Index] = 0;
  return Name;
}

// The file's size from its information record.
EFI_STATUS FileSizeOf(EFI_FILE_PROTOCOL *File, UINT64 *FileSize) {
  // The first call passes no buffer and is meant to fail with EFI_BUFFER_TOO_SMALL, which delivers
  // the record's length; that varies with the file name in it. A success here has produced no
  // record and becomes EFI_DEVICE_ERROR, while other errors are passed on.
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  // A record shorter than its fixed part could leave FileSize outside the allocation read below.
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) return EFI_DEVICE_ERROR;
  auto *Info = static_cast<EFI_FILE_INFO *>(AllocatePool(InfoSize));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  if (!EFI_ERROR(Status)) *FileSize = Info->FileSize;
  FreePool(Info);
  return Status;
}

}  // namespace

// The handle is merely probed here: the interface is discarded, and ImgLoadFsLoad opens the
// protocol again for itself.
BOOLEAN ImgLoadFsSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                         const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (Handle == nullptr || RemainingDevicePath == nullptr) return FALSE;
  if (!ImgLoadNodeIs(RemainingDevicePath, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return FALSE;
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, &Interface));
}

EFI_STATUS ImgLoadFsLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                         const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                         EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  // Only the first of several file-path nodes names the file.
  if (DevicePathNodeLength(RemainingDevicePath) < SIZE_OF_FILEPATH_DEVICE_PATH) return EFI_INVALID_PARAMETER;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid,
                                        reinterpret_cast<VOID **>(&FileSystem), gImageHandle, Handle,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  // The guards run in reverse order of declaration on each return below: file, root, then
  // protocol, so both files are closed while the file system is still held open.
  ScopeGuard CloseFileSystem([&] { gBS->CloseProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, gImageHandle, Handle); });

  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseRoot([&] { Root->Close(Root); });

  CHAR16 *Name = CopyPathName(RemainingDevicePath);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  FreePool(Name);
  if (EFI_ERROR(Status)) return Status;
  ScopeGuard CloseFile([&] { File->Close(File); });

  UINT64 FileSize = 0;
  Status = FileSizeOf(File, &FileSize);
  if (EFI_ERROR(Status)) return Status;

  // Image carries the request in and the result out: for some allocation types it holds the wanted
  // address or limit, which the allocation overwrites. The copy lets a failed read hand the
  // request back.
  const EFI_PHYSICAL_ADDRESS Requested = *Image;
  Status = ImgLoadAllocatePages(AllocateType, FileSize, Image);
  if (EFI_ERROR(Status)) return Status;

  // Read goes in as the buffer's capacity and comes back as the bytes delivered. A read may
  // succeed with fewer: 4000 of 4096 bytes becomes EFI_END_OF_FILE, and the pages are freed
  // instead of returning a truncated image.
  UINTN Read = FileSize;
  Status = File->Read(File, &Read, reinterpret_cast<VOID *>(*Image));
  if (!EFI_ERROR(Status) && Read != FileSize) Status = EFI_END_OF_FILE;
  if (EFI_ERROR(Status)) {
    ImgLoadFreePages(*Image, FileSize);
    *Image = Requested;
    return Status;
  }
  *ImageSize = FileSize;
  return EFI_SUCCESS;
}
