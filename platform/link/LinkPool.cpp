// The boot-services pool behind LINK_ALLOCATOR, for drivers on real firmware.
#include "LinkSupport.h"

namespace {

VOID *EFIAPI LinkPoolAllocate(IN VOID *Context, IN UINTN Size) {
  const auto *BootServices = static_cast<const EFI_BOOT_SERVICES *>(Context);
  VOID *Block = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Size, &Block))) return nullptr;
  // AllocatePool does not clear memory, and callers count on zeros: JoinGroup increments a new
  // group's Members without setting it first.
  ZeroMem(Block, Size);
  return Block;
}

VOID EFIAPI LinkPoolFree(IN VOID *Context, IN VOID *Block) {
  static_cast<const EFI_BOOT_SERVICES *>(Context)->FreePool(Block);
}

}  // namespace

LINK_ALLOCATOR LinkPoolAllocator(IN const EFI_BOOT_SERVICES *BootServices) {
  // The table itself is the Context, so it must outlive the allocator; both hooks cast it back to
  // const.
  return LINK_ALLOCATOR{LinkPoolAllocate, LinkPoolFree, const_cast<EFI_BOOT_SERVICES *>(BootServices)};
}
