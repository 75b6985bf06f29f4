// Reading the file a device path names: connect the path, then the first
// loader of the table that supports what was found.
#include "ImgLoadDevicePath.h"
#include "imageload/ImageLoad.h"
#include "runtime/Pool.h"

const IMG_LOAD_FILE_LOADER gImgLoadFileLoaders[] = {
    {ImgLoadFsSupport, ImgLoadFsLoad},
    {ImgLoadFvSupport, ImgLoadFvLoad},
    {ImgLoadMemMapSupport, ImgLoadMemMapLoad},
    {ImgLoadPxeSupport, ImgLoadPxeLoad},
    {ImgLoadTftpSupport, ImgLoadTftpLoad},
    {ImgLoadBlockIoSupport, ImgLoadBlockIoLoad},
    {nullptr, nullptr},
};

EFI_STATUS ImgLoadImageFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_ALLOCATE_TYPE AllocateType,
                                      EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePath == nullptr || *DevicePath == nullptr || Image == nullptr) return EFI_INVALID_PARAMETER;

  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  EFI_STATUS Status = ImgLoadConnectDevicePath(DevicePath, &Handle, &Remaining);
  if (EFI_ERROR(Status)) return Status;

  UINTN Size = 0;
  for (const IMG_LOAD_FILE_LOADER *Loader = gImgLoadFileLoaders; Loader->Support != nullptr; ++Loader) {
    if (!Loader->Support(*DevicePath, Handle, Remaining)) continue;
    Status = Loader->Load(DevicePath, Handle, Remaining, AllocateType, Image, &Size);
    if (!EFI_ERROR(Status) && ImageSize != nullptr) *ImageSize = Size;
    return Status;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ImgLoadImage(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE AllocateType,
                        EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  // The connection may replace the path by a resolved one: that goes into
  // this copy of the pointer, and the resolved path is ours to free.
  EFI_DEVICE_PATH_PROTOCOL *const Original = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  EFI_DEVICE_PATH_PROTOCOL *Path = Original;
  const EFI_STATUS Status = ImgLoadImageFromDevicePath(&Path, AllocateType, Image, ImageSize);
  if (Path != Original && Path != nullptr) FreePool(Path);
  return Status;
}
