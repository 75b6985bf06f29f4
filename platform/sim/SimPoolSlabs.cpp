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
constexpr size_t kPageBytes = size_t(1) << PoolSlabs::kPageShift;
// A slab holds at least this many blocks of its class.
constexpr size_t kMinSlotsPerSlab = 8;
constexpr uint32_t kNoSlab = UINT32_MAX;
constexpr uint32_t kFineClasses = PoolSlabs::kFineClasses;
constexpr uint32_t kClassCount = PoolSlabs::kClassCount;
// A freed slot serves again once this many others of its class were freed
// after it (at most kQuarantineBytes of them for large classes). Under ASan
// the quarantine is deeper, as its own would be: a stale access is reported
// for longer.
#ifdef SIM_SLABS_ASAN
constexpr size_t kQuarantineSlots = 1024;
constexpr size_t kQuarantineBytes = size_t(4) << 20;
#else
constexpr size_t kQuarantineSlots = 64;
constexpr size_t kQuarantineBytes = size_t(1) << 20;
#endif
constexpr size_t kMinQuarantineSlots = 8;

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
static_assert(PoolSlabs::ClassOf(0) == 0 && PoolSlabs::ClassOf(256) == kFineClasses - 1 &&
              PoolSlabs::ClassOf(257) == kFineClasses && PoolSlabs::ClassOf(PoolSlabs::kLargestBlock) == kClassCount - 1);
constexpr auto kQuarantineDepths = [] {
  std::array<uint32_t, kClassCount> table{};
  for (uint32_t c = 0; c < kClassCount; ++c) {
    size_t depth = kQuarantineBytes / kCapacities[c];
    depth = depth > kQuarantineSlots ? kQuarantineSlots : depth < kMinQuarantineSlots ? kMinQuarantineSlots : depth;
    table[c] = uint32_t(depth);
  }
  return table;
}();
}  // namespace

size_t PoolSlabs::CapacityOf(uint32_t sizeClass) { return kCapacities[sizeClass]; }

PoolSlabs::PoolSlabs() : openSlab_(kClassCount, kNoSlab), freed_(kClassCount) {
  for (uint32_t c = 0; c < kClassCount; ++c) freed_[c].Depth = kQuarantineDepths[c];
}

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

PoolSlabs::Slot PoolSlabs::TakeUnused(uint32_t sizeClass) {
  if (openSlab_[sizeClass] == kNoSlab && !AddSlab(sizeClass)) return {nullptr, nullptr};
  Slab &slab = slabs_[openSlab_[sizeClass]];
  const uint32_t i = slab.Used++;
  if (slab.Used == slab.Capacity) openSlab_[sizeClass] = kNoSlab;
  slab.Records[i].Class = uint8_t(sizeClass);
  return {&slab.Records[i], slab.Start + size_t(i) * slab.Stride};
}


void PoolSlabs::FreedRing::Grow() {
  // Room for the quarantine at once, so that a steady flow never grows it.
  size_t size = 16;
  while (size <= Depth) size *= 2;
  std::vector<Slot> larger(Slots.empty() ? size : 2 * Slots.size());
  for (size_t i = 0; i < Count; ++i) larger[i] = Slots[(Head + i) & (Slots.size() - 1)];
  Slots.swap(larger);
  Head = 0;
}

}  // namespace sim
