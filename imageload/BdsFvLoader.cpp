// The firmware-volume loader: a file named by GUID, from the first volume
// that has it; its PE32 section when it has one, else the raw file.
#include "ImgLoadPages.h"
#include "imageload/ImageLoad.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "uefi/protocol/FirmwareVolume2.h"

namespace {

// Any error from the section read, not just a missing section, leads on to the raw file. Once a
// section has been read the outcome is final: if its pages cannot be allocated, that error is
// returned without trying the raw file.
EFI_STATUS LoadFromVolume(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume, const EFI_GUID &Name,
                          EFI_ALLOCATE_TYPE AllocateType, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  UINT32 Authentication = 0;
  VOID *Section = nullptr;
  UINTN Size = 0;
  // With Section null on entry, the volume driver allocates the buffer from pool; it belongs to
  // this function and is freed after the copy, whether or not the pages were obtained.
  EFI_STATUS Status = Volume->ReadSection(Volume, &Name, EFI_SECTION_PE32, 0, &Section, &Size, &Authentication);
  if (!EFI_ERROR(Status)) {
    Status = ImgLoadAllocatePages(AllocateType, Size, Image);
    if (!EFI_ERROR(Status)) {
      CopyMem(reinterpret_cast<VOID *>(*Image), Section, Size);
      *ImageSize = Size;
    }
    FreePool(Section);
    return Status;
  }

  // No PE32 section: the raw file, read straight into the pages.
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  Size = 0;
  // A null buffer argument asks for the size alone, so the pages can be allocated before any data
  // is read.
  Status = Volume->ReadFile(Volume, &Name, nullptr, &Size, &Type, &Attributes, &Authentication);
  if (EFI_ERROR(Status)) return Status;
  Status = ImgLoadAllocatePages(AllocateType, Size, Image);
  if (EFI_ERROR(Status)) return Status;
  VOID *Buffer = reinterpret_cast<VOID *>(*Image);
  UINTN ReadSize = Size;
  Status = Volume->ReadFile(Volume, &Name, &Buffer, &ReadSize, &Type, &Attributes, &Authentication);
  // A truncated read is reported as a warning, which EFI_ERROR does not catch, so the size is
  // compared as well. The pointer must also be unchanged, or the data would lie somewhere other
  // than in the pages handed to the caller.
  if (!EFI_ERROR(Status) && (ReadSize != Size || Buffer != reinterpret_cast<VOID *>(*Image)))
    Status = EFI_VOLUME_CORRUPTED;
  if (EFI_ERROR(Status)) {
    // Size, not ReadSize, is what was allocated; the second read may have changed ReadSize.
    ImgLoadFreePages(*Image, Size);
    return Status;
  }
  *ImageSize = Size;
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN ImgLoadFvSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                         const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return RemainingDevicePath != nullptr &&
         RemainingDevicePath->Type == MEDIA_DEVICE_PATH && RemainingDevicePath->SubType == MEDIA_PIWG_FW_FILE_DP;
}

EFI_STATUS ImgLoadFvLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                         const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                         EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePathNodeLength(RemainingDevicePath) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return EFI_INVALID_PARAMETER;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
  CopyMem(&Node, RemainingDevicePath, sizeof(Node));

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;

  // Each volume gets the caller's address request afresh.
  const EFI_PHYSICAL_ADDRESS Requested = *Image;
  Status = EFI_NOT_FOUND;
  // The node gives only a file GUID, so the volumes are tried in handle order and the first
  // success wins. Any failure, even of an allocation, moves on to the next volume, and the status
  // returned is that of the last volume tried, or EFI_NOT_FOUND if none could be opened.
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid,
                                      reinterpret_cast<VOID **>(&Volume))))
      continue;
    *Image = Requested;
    Status = LoadFromVolume(Volume, Node.FvFileName, AllocateType, Image, ImageSize);
    if (!EFI_ERROR(Status)) break;
    *Image = Requested;
  }
  FreePool(Handles);
  return Status;
}
