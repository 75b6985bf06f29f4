// Pool, pages and the memory map of the simulated firmware.
//
// Pool blocks come from the host heap with a header recording type, size and
// allocation number, so that a double free, a foreign pointer or a leak is
// reported. Pages are real host memory at the physical addresses of the
// simulated RAM ranges, because the loader writes where AllocateAddress put
// it. Fault injection fails chosen allocations with EFI_OUT_OF_RESOURCES.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"

namespace sim {

class SimMemory {
 public:
  SimMemory(Firmware &firmware, const std::vector<MemoryRange> &ram);
  ~SimMemory();

  // Boot services.
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN *mapSize, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descriptorSize,
                          UINT32 *descriptorVersion);
  // Validates the map key for ExitBootServices.
  bool MapKeyIsCurrent(UINTN mapKey) const;

  // Accounting.
  size_t PoolBlocksOutstanding() const;
  size_t PoolBytesOutstanding() const;
  size_t PagesOutstanding() const;       // pages allocated through AllocatePages and not freed
  // Describes every outstanding pool block and page range (empty when none).
  std::string LeakReport() const;

  // Fault injection: the Nth allocation from now (1-based) fails, or every
  // allocation after N succeeded ones. Counts AllocatePool and AllocatePages.
  void FailNthAllocation(unsigned n);
  void FailAllocationsAfter(unsigned n);
  void ClearFaultInjection();
  unsigned AllocationCount() const;      // allocations attempted so far

 private:
  struct Impl;
  Firmware &firmware_;
  Impl *impl_;
};

}  // namespace sim
