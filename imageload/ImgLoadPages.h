// The page rule every loader follows: the caller's AllocateType first; a
// MaxAddress or Address request answered with EFI_OUT_OF_RESOURCES once more
// at any address. Any other failure (EFI_NOT_FOUND for a busy exact
// address, for one) fails the load.
#pragma once

#include "runtime/BootServices.h"

inline constexpr EFI_MEMORY_TYPE kImgLoadImageMemoryType = EfiBootServicesCode;

// Pages for Bytes bytes; EFI_OUT_OF_RESOURCES for a size no page count holds.
inline EFI_STATUS ImgLoadAllocatePages(EFI_ALLOCATE_TYPE AllocateType, UINT64 Bytes, EFI_PHYSICAL_ADDRESS *Image) {
  if (Bytes > ~UINT64(0) - (EFI_PAGE_SIZE - 1)) return EFI_OUT_OF_RESOURCES;
  const UINTN Pages = EfiSizeToPages(Bytes);
  EFI_STATUS Status = gBS->AllocatePages(AllocateType, kImgLoadImageMemoryType, Pages, Image);
  if (Status == EFI_OUT_OF_RESOURCES && AllocateType != AllocateAnyPages)
    Status = gBS->AllocatePages(AllocateAnyPages, kImgLoadImageMemoryType, Pages, Image);
  return Status;
}

inline VOID ImgLoadFreePages(EFI_PHYSICAL_ADDRESS Image, UINT64 Bytes) { gBS->FreePages(Image, EfiSizeToPages(Bytes)); }
