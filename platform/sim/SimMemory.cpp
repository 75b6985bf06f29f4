// Placeholder until the memory service lands: pool from the host heap, no pages.
#include "sim/SimMemory.h"

#include <cstdlib>

namespace sim {
struct SimMemory::Impl {};
SimMemory::SimMemory(Firmware &firmware, const std::vector<MemoryRange> &) : firmware_(firmware), impl_(new Impl) {}
SimMemory::~SimMemory() { delete impl_; }
EFI_STATUS SimMemory::AllocatePool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size ? size : 1);
  return *buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS SimMemory::FreePool(void *buffer) {
  std::free(buffer);
  return EFI_SUCCESS;
}
EFI_STATUS SimMemory::AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return EFI_OUT_OF_RESOURCES;
}
EFI_STATUS SimMemory::FreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_NOT_FOUND; }
EFI_STATUS SimMemory::GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  return EFI_UNSUPPORTED;
}
bool SimMemory::MapKeyIsCurrent(UINTN) const { return true; }
size_t SimMemory::PoolBlocksOutstanding() const { return 0; }
size_t SimMemory::PoolBytesOutstanding() const { return 0; }
size_t SimMemory::PagesOutstanding() const { return 0; }
std::string SimMemory::LeakReport() const { return {}; }
void SimMemory::FailNthAllocation(unsigned) {}
void SimMemory::FailAllocationsAfter(unsigned) {}
void SimMemory::ClearFaultInjection() {}
unsigned SimMemory::AllocationCount() const { return 0; }
}  // namespace sim
