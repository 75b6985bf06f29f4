// The lowest system-memory address, from the HOB list's regions or, on
// firmware without a HOB list, from the UEFI memory map.
#include "KrnLdrApp.h"
#include "VantrelHelper.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

inline constexpr EFI_PHYSICAL_ADDRESS kNoAddress = ~0ULL;
// The map may grow by a few descriptors while its buffer is allocated.
inline constexpr UINTN kMapSlackDescriptors = 8;
inline constexpr UINTN kMapAttempts = 4;

// Memory-map types that are RAM the platform has (whatever it is used for
// now), as opposed to reserved, unusable, I/O or firmware-code ranges.
BOOLEAN IsRam(UINT32 Type) {
  switch (Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiConventionalMemory:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return TRUE;
    default:
      return FALSE;
  }
}

EFI_STATUS LowestMemoryMapRam(EFI_PHYSICAL_ADDRESS *Base) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  UINT8 *Map = nullptr;
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  for (UINTN Attempt = 0; Attempt < kMapAttempts && Status == EFI_BUFFER_TOO_SMALL; ++Attempt) {
    Status = gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey, &DescriptorSize,
                               &DescriptorVersion);
    if (Status != EFI_BUFFER_TOO_SMALL) break;
    if (Map != nullptr) FreePool(Map);
    MapSize += kMapSlackDescriptors * sizeof(EFI_MEMORY_DESCRIPTOR);
    Map = static_cast<UINT8 *>(AllocatePool(MapSize));
    if (Map == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Status) || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    if (Map != nullptr) FreePool(Map);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }

  EFI_PHYSICAL_ADDRESS Lowest = kNoAddress;
  for (UINTN Offset = 0; MapSize - Offset >= sizeof(EFI_MEMORY_DESCRIPTOR) && Offset < MapSize;
       Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR Descriptor;
    CopyMem(&Descriptor, Map + Offset, sizeof(Descriptor));
    if (IsRam(Descriptor.Type) && Descriptor.NumberOfPages != 0 && Descriptor.PhysicalStart < Lowest)
      Lowest = Descriptor.PhysicalStart;
  }
  if (Map != nullptr) FreePool(Map);
  if (Lowest == kNoAddress) return EFI_NOT_FOUND;
  *Base = Lowest;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS KrnLdrGetSystemMemoryBase(EFI_PHYSICAL_ADDRESS *Base) {
  LIST_ENTRY Regions;
  EFI_STATUS Status = KrnLdrGetSystemMemoryResources(&Regions);
  EFI_PHYSICAL_ADDRESS Lowest = kNoAddress;
  for (LIST_ENTRY *Link : ListLinks(&Regions)) {
    const KRNLDR_SYSTEM_MEMORY_RESOURCE *Resource = CONTAINER_OF(Link, KRNLDR_SYSTEM_MEMORY_RESOURCE, Link);
    if (Resource->PhysicalStart < Lowest) Lowest = Resource->PhysicalStart;
  }
  KrnLdrFreeSystemMemoryResources(&Regions);

  // A list that lacks a region for want of memory may lack the lowest one.
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (Lowest != kNoAddress) {
    *Base = Lowest;
    return EFI_SUCCESS;
  }
  return LowestMemoryMapRam(Base);
}
