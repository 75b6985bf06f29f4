// The block-device loader: an Android boot image on a partition, named by a
// relative-offset-range node after the partition's hard-drive node. The
// whole partition is read, the boot option naming the same path is found,
// and the extraction does the rest.
#include "ImgLoadDevicePath.h"
#include "imageload/AndroidBootImage.h"
#include "imageload/BootOption.h"
#include "imageload/ImageLoad.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "runtime/Memory.h"
#include "uefi/protocol/BlockIo.h"

namespace {

// The relative-offset-range node from the second node of Path on, and the
// node just before it, which must be a whole hard-drive node.
EFI_STATUS FindPartitionNode(const EFI_DEVICE_PATH_PROTOCOL *Path, HARDDRIVE_DEVICE_PATH *HardDrive) {
  const UINTN Size = ImgLoadDevicePathSize(Path);
  if (Size == 0) return EFI_INVALID_PARAMETER;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  const EFI_DEVICE_PATH_PROTOCOL *Previous = Path;
  for (UINTN Offset = DevicePathNodeLength(Path); Offset < Size;) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    if (IsDevicePathEnd(Node)) break;
    if (ImgLoadNodeIs(Node, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP)) {
      if (!ImgLoadNodeIs(Previous, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) ||
          DevicePathNodeLength(Previous) < sizeof(HARDDRIVE_DEVICE_PATH) ||
          DevicePathNodeLength(Node) < sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH))
        return EFI_INVALID_PARAMETER;
      CopyMem(HardDrive, Previous, sizeof(*HardDrive));
      return EFI_SUCCESS;
    }
    Previous = Node;
    Offset += DevicePathNodeLength(Node);
  }
  return EFI_INVALID_PARAMETER;
}

// Boot0000, Boot0001, ... up to the first that can't be read: the first
// whose file-path list is byte for byte Path.
EFI_STATUS FindBootOption(const EFI_DEVICE_PATH_PROTOCOL *Path, IMG_LOAD_BOOT_OPTION **Found) {
  const UINTN PathSize = ImgLoadDevicePathSize(Path);
  for (UINT32 Index = 0; Index <= 0xFFFF; ++Index) {
    IMG_LOAD_BOOT_OPTION *Option = nullptr;
    EFI_STATUS Status = ImgLoadBootOptionFromIndex(UINT16(Index), &Option);
    if (EFI_ERROR(Status)) return Status;
    if (Option->FilePathListLength == PathSize && CompareMem(Option->FilePathList, Path, PathSize) == 0) {
      *Found = Option;
      return EFI_SUCCESS;
    }
    ImgLoadFreeBootOption(Option);
  }
  return EFI_NOT_FOUND;
}

}  // namespace

BOOLEAN ImgLoadBlockIoSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return RemainingDevicePath != nullptr && !IsDevicePathEnd(RemainingDevicePath) &&
         ImgLoadNodeIs(RemainingDevicePath, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
}

EFI_STATUS ImgLoadBlockIoLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                              EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  HARDDRIVE_DEVICE_PATH HardDrive;
  EFI_STATUS Status = FindPartitionNode(*DevicePath, &HardDrive);
  if (EFI_ERROR(Status)) return Status;

  IMG_LOAD_BOOT_OPTION *Option = nullptr;
  Status = FindBootOption(*DevicePath, &Option);
  if (EFI_ERROR(Status)) return Status;
  // The extraction has what it needs of the option once it returns.
  struct OPTION_RELEASE {
    IMG_LOAD_BOOT_OPTION *Option;
    ~OPTION_RELEASE() { ImgLoadFreeBootOption(Option); }
  } Release{Option};

  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  Status = gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo), gImageHandle,
                             nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (BlockIo == nullptr || BlockIo->Media == nullptr || BlockIo->Media->BlockSize == 0) return EFI_DEVICE_ERROR;

  // The partition as the path sizes it, but never past the medium.
  const UINT32 BlockSize = BlockIo->Media->BlockSize;
  const UINT64 MediaBlocks = BlockIo->Media->LastBlock == ~UINT64(0) ? ~UINT64(0) : BlockIo->Media->LastBlock + 1;
  const UINT64 Blocks = HardDrive.PartitionSize < MediaBlocks ? HardDrive.PartitionSize : MediaBlocks;
  if (Blocks == 0) return EFI_INVALID_PARAMETER;
  if (Blocks > (~UINT64(0) - (EFI_PAGE_SIZE - 1)) / BlockSize) return EFI_BUFFER_TOO_SMALL;
  const UINT64 Bytes = Blocks * BlockSize;
  const UINTN Pages = EfiSizeToPages(Bytes);

  EFI_PHYSICAL_ADDRESS Partition = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Partition)))
    return EFI_BUFFER_TOO_SMALL;
  Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, Bytes, reinterpret_cast<VOID *>(Partition));
  if (!EFI_ERROR(Status))
    Status = ImgLoadAndroidBootImage(reinterpret_cast<VOID *>(Partition), Bytes, Option, Image, ImageSize);
  // On success the partition's pages stay: the header in them records
  // where the ramdisk went.
  if (EFI_ERROR(Status)) gBS->FreePages(Partition, Pages);
  return Status;
}
