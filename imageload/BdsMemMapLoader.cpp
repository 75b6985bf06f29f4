// The memory-mapped loader: a copy of the bytes of a physical range.
#include "ImgLoadDevicePath.h"
#include "ImgLoadPages.h"
#include "imageload/ImageLoad.h"
#include "runtime/Memory.h"

namespace {

const EFI_DEVICE_PATH_PROTOCOL *MemMapNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                           const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (RemainingDevicePath != nullptr && ImgLoadNodeIs(RemainingDevicePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP))
    return RemainingDevicePath;
  if (DevicePath != nullptr && ImgLoadNodeIs(DevicePath, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) return DevicePath;
  return nullptr;
}

}  // namespace

BOOLEAN ImgLoadMemMapSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                             const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return MemMapNode(DevicePath, RemainingDevicePath) != nullptr;
}

// The range is [StartingAddress, EndingAddress): the size is the difference
// of the two, and a range whose end lies below its start is refused.
EFI_STATUS ImgLoadMemMapLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                             const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                             EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  const EFI_DEVICE_PATH_PROTOCOL *Found = MemMapNode(*DevicePath, RemainingDevicePath);
  if (Found == nullptr || DevicePathNodeLength(Found) < sizeof(MEMMAP_DEVICE_PATH)) return EFI_INVALID_PARAMETER;
  MEMMAP_DEVICE_PATH Node;
  CopyMem(&Node, Found, sizeof(Node));
  if (Node.EndingAddress <= Node.StartingAddress) return EFI_INVALID_PARAMETER;
  const UINT64 Size = Node.EndingAddress - Node.StartingAddress;

  EFI_STATUS Status = ImgLoadAllocatePages(AllocateType, Size, Image);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(reinterpret_cast<VOID *>(*Image), reinterpret_cast<const VOID *>(Node.StartingAddress), Size);
  *ImageSize = Size;
  return EFI_SUCCESS;
}
