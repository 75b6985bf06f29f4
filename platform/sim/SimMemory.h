// Pool, pages and the memory map of the simulated firmware.
//
// Pages are real host memory at the physical addresses of the simulated RAM
// ranges (FirmwareOptions::Ram), because the loader writes where
// AllocateAddress put it. Free conventional memory is mapped without access,
// so touching a page nobody allocated (or one already freed) faults at once.
// Ranges of other types appear in the map and are never handed out.
//
// Pool blocks carry a header recording type, size and allocation serial and
// a guard after their last byte; a double free, a foreign or interior
// pointer is a violation answered with EFI_INVALID_PARAMETER. Blocks up to
// 64 KiB come from per-size slabs (SimPoolSlabs.h) and cost tens of
// instructions, larger ones from the host heap. New blocks and pages are
// filled with a non-zero pattern (code relying on zeroed memory is caught),
// freed blocks are poisoned and held in a small quarantine before their room
// is reused (FirmwareOptions::FillPoolBlocks off skips the pool's two fills,
// for benchmarks only). Pool is 8-byte aligned and deliberately not 16.
//
// Every change of pages or pool changes the map key, as a real pool that grows
// by pages would. With FirmwareOptions::PoolGrowsMemoryMap each pool block
// also takes page-granular room of its own in simulated RAM, shown as a
// descriptor of the pool's type, so "the map grew by my own allocation" is
// reproducible.
//
// Fault injection fails chosen allocation attempts (pool and pages alike) with
// EFI_OUT_OF_RESOURCES. Calls with invalid parameters are not attempts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"

namespace sim {

class SimMemory {
 public:
  // The stride of GetMemoryMap: larger than the 40-byte record, so code that
  // steps by sizeof(EFI_MEMORY_DESCRIPTOR) reads garbage.
  static constexpr UINTN kDescriptorSize = 48;
  // Fill patterns: fresh pool, freed (poisoned) pool, fresh pages.
  static constexpr uint8_t kNewPoolByte = 0xAF;
  static constexpr uint8_t kFreedPoolByte = 0xDF;
  static constexpr uint8_t kNewPageByte = 0xA7;

  SimMemory(Firmware &firmware, const std::vector<MemoryRange> &ram);
  ~SimMemory();
  SimMemory(const SimMemory &) = delete;
  SimMemory &operator=(const SimMemory &) = delete;

  // Boot services. Above TPL_NOTIFY each of these is a violation.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN *mapSize, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descriptorSize,
                          UINT32 *descriptorVersion);
  // Validates the map key for ExitBootServices.
  bool MapKeyIsCurrent(UINTN mapKey) const;

  // Inspection: the map as GetMemoryMap would return it, and its key.
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() const;
  UINTN MapKey() const;

  // Accounting.
  size_t PoolBlocksOutstanding() const;
  size_t PoolBytesOutstanding() const;
  size_t PagesOutstanding() const;  // pages allocated through AllocatePages and not freed
  // One line per outstanding pool block and page range, in allocation order
  // (empty when none): "pool #12: 64 bytes, EfiBootServicesData" or
  // "pages #13: 4 pages at 0x4fffc000, EfiLoaderData".
  std::string LeakReport() const;

  // Fault injection. FailNthAllocation(n): the nth allocation attempt from
  // now (1-based) fails, once; 0 disarms. FailAllocationsAfter(n): every
  // attempt after n more successful ones fails. A test can walk n = 1, 2, ...
  // through an operation until it succeeds.
  void FailNthAllocation(unsigned n);
  void FailAllocationsAfter(unsigned n);
  void ClearFaultInjection();
  unsigned AllocationCount() const;  // allocation attempts so far

 private:
  struct Impl;
  Firmware &firmware_;
  Impl *impl_;
};

// "EfiLoaderData", "OEM 0x70000001", "OS 0x80000000", "invalid 0x20".
std::string MemoryTypeName(UINT32 type);

}  // namespace sim
