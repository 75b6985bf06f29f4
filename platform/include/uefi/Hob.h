// Hand-off blocks (HOBs) that the platform initialisation phases leave for
// later code (UEFI PI specification 1.8, volume 3, chapters 4 and 5), found
// through the configuration table under the HOB-list GUID. HOBs follow one
// another, each starting with the generic header; the end-of-list HOB ends
// the list. Walkers copy records out: nothing guarantees a HOB's alignment
// beyond what its predecessors' lengths make it.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiHobListGuid = {
    0x7739f24c, 0x93d7, 0x11d4, {0x9a, 0x3a, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_FV = 0x0005;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
inline constexpr UINT16 EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;  // bytes of this HOB, the header included
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8 && offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);

typedef UINT32 EFI_RESOURCE_TYPE;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_SYSTEM_MEMORY = 0x00000000;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_MAPPED_IO = 0x00000001;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_IO = 0x00000002;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_FIRMWARE_DEVICE = 0x00000003;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_MAPPED_IO_PORT = 0x00000004;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_MEMORY_RESERVED = 0x00000005;
inline constexpr EFI_RESOURCE_TYPE EFI_RESOURCE_IO_RESERVED = 0x00000006;

typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x00000001;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x00000002;
inline constexpr EFI_RESOURCE_ATTRIBUTE_TYPE EFI_RESOURCE_ATTRIBUTE_TESTED = 0x00000004;

struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48 && offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, Owner) == 8 &&
              offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceType) == 24 &&
              offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, PhysicalStart) == 32 &&
              offsetof(EFI_HOB_RESOURCE_DESCRIPTOR, ResourceLength) == 40);

// The DXE services table, found through the configuration table too; the
// table's services are declared by the code that calls them.
inline constexpr EFI_GUID gEfiDxeServicesTableGuid = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
