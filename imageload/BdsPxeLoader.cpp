// The network-boot loader: the platform's load-file service on a handle
// that also carries the PXE base code.
#include "ImgLoadPages.h"
#include "imageload/ImageLoad.h"
#include "uefi/protocol/LoadFile.h"

// The remaining path must be at its end node: the handle has to account for the whole device path,
// with no file node left over.
BOOLEAN ImgLoadPxeSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (Handle == nullptr || RemainingDevicePath == nullptr || !IsDevicePathEnd(RemainingDevicePath)) return FALSE;
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid, &Interface));
}

EFI_STATUS ImgLoadPxeLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  auto *FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(RemainingDevicePath);
  // Only EFI_ALREADY_STARTED from the size query leads to another round. With a limit of 2, the
  // query would run at attempts 0, 1 and 2, with a stop after each of the first two.
  for (UINTN Attempt = 0;; ++Attempt) {
    EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
    EFI_STATUS Status =
        gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile));
    if (EFI_ERROR(Status)) return Status;

    UINTN Size = 0;
    // The null buffer makes this a size query, whose expected answer is EFI_BUFFER_TOO_SMALL with
    // Size filled in.
    Status = LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Size, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // No retry at another address here: the caller's request stands.
      const EFI_PHYSICAL_ADDRESS Requested = *Image;
      Status = gBS->AllocatePages(AllocateType, kImgLoadImageMemoryType, EfiSizeToPages(Size), Image);
      if (EFI_ERROR(Status)) return Status;
      // The second call may change Size, so the allocated size is kept apart: it bounds the result
      // and gives the right page count when freeing.
      const UINTN Allocated = Size;
      Status = LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Size, reinterpret_cast<VOID *>(*Image));
      if (!EFI_ERROR(Status) && Size > Allocated) Status = EFI_BUFFER_TOO_SMALL;
      if (EFI_ERROR(Status)) {
        ImgLoadFreePages(*Image, Allocated);
        *Image = Requested;
        return Status;
      }
      *ImageSize = Size;
      return EFI_SUCCESS;
    }
    if (Status != EFI_ALREADY_STARTED || Attempt == kImgLoadMaxPxeRestarts) return Status;

    // Someone else's base code is running on this device: stop it, retry.
    EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
    Status = gBS->HandleProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid, reinterpret_cast<VOID **>(&Pxe));
    if (EFI_ERROR(Status)) return Status;
    // The result of the stop is not examined: if the base code is still running, the next query
    // reports it again, and the attempt limit ends the loop.
    Pxe->Stop(Pxe);
  }
}
