#include "sim/SimPoolSlabs.h"

#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_SLABS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SIM_SLABS_ASAN)
#define SIM_SLABS_ASAN 1
#endif
#ifdef SIM_SLABS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {
namespace {

// Address space only: pages are committed slab by slab and cost host memory
// only once touched. A firmware needing more small blocks than this holds
// gets the rest from the host heap.
constexpr size_t kRegionBytes = size_t(1) << 30;
constexpr unsigned kPageShift = 16;  // the region's page table granule
constexpr size_t kPageBytes = size_t(1) << kPageShift;
// A slab holds at least this many blocks of its class.
constexpr size_t kMinSlotsPerSlab = 8;
constexpr uint32_t kNoSlab = UINT32_MAX;
// Classes: 16-byte steps up to 256 bytes, then four per doubling up to
// kLargestBlock (at most a fifth of a block is slack above 256 bytes).
constexpr uint32_t kFineClasses = 16;
constexpr uint32_t kClassCount = kFineClasses + 8 * 4;
// Freed blocks wait here before their slots may be reused. Under ASan the
// quarantine is deeper, as its own would be: a stale access is reported for
// longer.
#ifdef SIM_SLABS_ASAN
constexpr size_t kQuarantineBlocks = 4096;  // a power of two
constexpr size_t kQuarantineBytes = size_t(16) << 20;
#else
constexpr size_t kQuarantineBlocks = 64;  // a power of two
constexpr size_t kQuarantineBytes = size_t(1) << 20;
#endif
static_assert((kQuarantineBlocks & (kQuarantineBlocks - 1)) == 0);

void Poison(const void *p, size_t n) {
#ifdef SIM_SLABS_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

void Unpoison(const void *p, size_t n) {
#ifdef SIM_SLABS_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

}  // namespace

static_assert(PoolSlabs::kLargestBlock == (size_t(1) << 16), "the class table ends at 64 KiB");

uint32_t PoolSlabs::ClassOf(size_t size) {
  if (size <= 256) return size == 0 ? 0 : uint32_t((size - 1) >> 4);
  unsigned log = 63 - __builtin_clzll(size - 1);  // 2^log < size <= 2^(log + 1)
  size_t quarter = (size - 1 - (size_t(1) << log)) >> (log - 2);
  return kFineClasses + (log - 8) * 4 + uint32_t(quarter);
}

namespace {
constexpr size_t ComputeCapacity(uint32_t sizeClass) {
  if (sizeClass < kFineClasses) return size_t(sizeClass + 1) << 4;
  unsigned log = 8 + (sizeClass - kFineClasses) / 4;
  size_t quarter = (sizeClass - kFineClasses) % 4;
  return (size_t(1) << log) + (quarter + 1) * (size_t(1) << (log - 2));
}
constexpr auto kCapacities = [] {
  std::array<uint32_t, kClassCount> table{};
  for (uint32_t c = 0; c < kClassCount; ++c) table[c] = uint32_t(ComputeCapacity(c));
  return table;
}();
static_assert(kCapacities[kClassCount - 1] == PoolSlabs::kLargestBlock);
}  // namespace

size_t PoolSlabs::CapacityOf(uint32_t sizeClass) { return kCapacities[sizeClass]; }

PoolSlabs::PoolSlabs() : openSlab_(kClassCount, kNoSlab), freeSlots_(kClassCount), quarantine_(kQuarantineBlocks) {}

PoolSlabs::~PoolSlabs() {
  if (base_ == nullptr) return;
  // The shadow of poisoned slabs would outlive the mapping otherwise.
  Unpoison(base_, committed_);
  munmap(base_, reserved_);
}

// On first use, not at construction: the simulated RAM is mapped at fixed
// addresses first, and the host (or valgrind) may place a mapping anywhere.
bool PoolSlabs::Reserve() {
  if (reserveFailed_) return false;
  void *p = mmap(nullptr, kRegionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    reserveFailed_ = true;  // every block from the host heap then
    return false;
  }
  base_ = static_cast<uint8_t *>(p);
  reserved_ = kRegionBytes;
  pageSlab_.assign(kRegionBytes / kPageBytes, kNoSlab);
  return true;
}

bool PoolSlabs::AddSlab(uint32_t sizeClass) {
  const size_t stride = CapacityOf(sizeClass) + kHeaderBytes + kGuardBytes;
  size_t bytes = stride * kMinSlotsPerSlab;
  bytes = bytes < kPageBytes ? kPageBytes : (bytes + kPageBytes - 1) & ~(kPageBytes - 1);
  if (base_ == nullptr && !Reserve()) return false;
  if (bytes > reserved_ - committed_) return false;
  uint8_t *start = base_ + committed_;
  if (mprotect(start, bytes, PROT_READ | PROT_WRITE) != 0) {
    std::fprintf(stderr, "simulated firmware: mprotect of a pool slab: %s\n", std::strerror(errno));
    return false;
  }
  Poison(start, bytes);
  const auto index = uint32_t(slabs_.size());
  for (size_t page = committed_ / kPageBytes; page < (committed_ + bytes) / kPageBytes; ++page) pageSlab_[page] = index;
  committed_ += bytes;
  const auto capacity = uint32_t(bytes / stride);
  slabs_.push_back(Slab{start, bytes, uint32_t(stride), capacity, 0, sizeClass, std::make_unique<Record[]>(capacity)});
  openSlab_[sizeClass] = index;
  return true;
}

PoolSlabs::Slot PoolSlabs::Take(size_t size) {
  if (size > kLargestBlock) return {nullptr, nullptr};
  const uint32_t sizeClass = ClassOf(size);
  std::vector<Slot> &free = freeSlots_[sizeClass];
  if (!free.empty()) {
    Slot slot = free.back();
    free.pop_back();
    slot.Block->Class = uint8_t(sizeClass);
    return slot;
  }
  if (openSlab_[sizeClass] == kNoSlab && !AddSlab(sizeClass)) return {nullptr, nullptr};
  Slab &slab = slabs_[openSlab_[sizeClass]];
  const uint32_t i = slab.Used++;
  if (slab.Used == slab.Capacity) openSlab_[sizeClass] = kNoSlab;
  slab.Records[i].Class = uint8_t(sizeClass);
  return {&slab.Records[i], slab.Start + size_t(i) * slab.Stride};
}

PoolSlabs::Slot PoolSlabs::Find(uintptr_t address) const {
  const size_t offset = address - reinterpret_cast<uintptr_t>(base_);
  const Slab &slab = slabs_[pageSlab_[offset >> kPageShift]];
  const size_t i = (address - reinterpret_cast<uintptr_t>(slab.Start)) / slab.Stride;
  if (i >= slab.Used) return {nullptr, nullptr};  // never handed out, or the slab's tail
  return {&slab.Records[i], slab.Start + i * slab.Stride};
}

void PoolSlabs::Quarantine(Slot slot) {
  if (quarantineCount_ == kQuarantineBlocks) ReleaseOldest();
  quarantine_[(quarantineHead_ + quarantineCount_) & (kQuarantineBlocks - 1)] = slot;
  ++quarantineCount_;
  quarantineBytes_ += kCapacities[slot.Block->Class];
  while (quarantineBytes_ > kQuarantineBytes && quarantineCount_ > 1) ReleaseOldest();
}

void PoolSlabs::ReleaseOldest() {
  const Slot oldest = quarantine_[quarantineHead_];
  freeSlots_[oldest.Block->Class].push_back(oldest);
  quarantineBytes_ -= kCapacities[oldest.Block->Class];
  quarantineHead_ = (quarantineHead_ + 1) & (kQuarantineBlocks - 1);
  --quarantineCount_;
}

}  // namespace sim
