// Room for the simulated pool's small blocks: slabs of one size class each,
// carved from a host region reserved per firmware. Inner part of SimMemory,
// not for callers outside platform/sim.
//
// Why: a pool block from the host heap costs a malloc, a free and a map
// entry each, several hundred instructions, and the driver allocates a few
// per datagram. Here a block is taken from its class's free list and found
// again from its address by arithmetic (the region's page table, the slab's
// stride), so FreePool recognises a live block, an interior pointer, a
// block freed before or a foreign pointer without a lookup structure.
//
// Each slot of a slab has a side record (serial, size, type, state) that
// the pool's header is checked against. Freed slots of a class queue in
// freeing order and a slot serves again only once enough others of its
// class were freed after it (a quarantine of a fixed depth per class, fewer
// slots for large classes); until a new block takes the slot a second
// FreePool of it is known as a double free. SimMemory writes the header, the fill patterns and the guard, and
// poisons blocks for ASan; slack past a block's guard is poisoned from the
// start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "uefi/Base.h"

namespace sim {

class PoolSlabs {
 public:
  // Header and tail guard around each block's bytes (SimMemory's layout).
  static constexpr size_t kHeaderBytes = 24;
  static constexpr size_t kGuardBytes = 8;
  // Larger blocks come from the host heap.
  static constexpr size_t kLargestBlock = 64 * 1024;
  static constexpr unsigned kPageShift = 16;  // the region's page table granule
  static constexpr uint32_t kFineClasses = 16;
  static constexpr uint32_t kClassCount = kFineClasses + 8 * 4;

  // Classes: 16-byte steps up to 256 bytes, then four per doubling up to
  // kLargestBlock (at most a fifth of a block is slack above 256 bytes).
  static constexpr uint32_t ClassOf(size_t size) {
    if (size <= 256) return size == 0 ? 0 : uint32_t((size - 1) >> 4);
    const unsigned log = 63 - __builtin_clzll(size - 1);  // 2^log < size <= 2^(log + 1)
    const size_t quarter = (size - 1 - (size_t(1) << log)) >> (log - 2);
    return kFineClasses + (log - 8) * 4 + uint32_t(quarter);
  }

  enum class State : uint8_t { Unused, Live, Freed };
  struct Record {
    UINT64 Serial;  // of the block in the slot now, or of the last one
    UINT64 Size;
    UINT32 Type;
    State Use;
    uint8_t Class;  // set by Take
  };
  // A slot found from an address: its record and where its header starts.
  struct Slot {
    Record *Block;
    uint8_t *Start;
  };

  PoolSlabs();
  ~PoolSlabs();
  PoolSlabs(const PoolSlabs &) = delete;
  PoolSlabs &operator=(const PoolSlabs &) = delete;

  // A slot with room for the header, size bytes and the guard, its record's
  // Class set and the rest not yet filled in; {nullptr, nullptr} when size
  // is above kLargestBlock or the region is full (the caller falls back to
  // the host heap).
  Slot Take(size_t size) {
    if (size > kLargestBlock) return {nullptr, nullptr};
    const uint32_t sizeClass = ClassOf(size);
    FreedRing &freed = freed_[sizeClass];
    if (freed.Count > freed.Depth) return freed.Pop();
    return TakeUnused(sizeClass);
  }
  // Whether address lies in the slabs' region (in use or not).
  bool Contains(uintptr_t address) const {
    return address - reinterpret_cast<uintptr_t>(base_) < committed_;
  }
  // The slot whose bytes (header to end of stride) hold address, or
  // {nullptr, nullptr} if none does (Contains must be true).
  Slot Find(uintptr_t address) const {
    const Slab &slab = slabs_[pageSlab_[(address - reinterpret_cast<uintptr_t>(base_)) >> kPageShift]];
    const size_t i = (address - reinterpret_cast<uintptr_t>(slab.Start)) / slab.Stride;
    if (i >= slab.Used) return {nullptr, nullptr};  // never handed out, or the slab's tail
    return {&slab.Records[i], slab.Start + i * slab.Stride};
  }
  // Queues a freed slot behind the others of its class. The caller set the
  // record's state to Freed.
  void Quarantine(Slot slot) { freed_[slot.Block->Class].Push(slot); }

  size_t LiveBlocks() const { return live_; }
  void NoteLive() { ++live_; }
  void NoteFreed() { --live_; }
  // Calls visit(user address, record) for every live block.
  template <typename Visit>
  void ForEachLive(Visit visit) const {
    for (const Slab &slab : slabs_)
      for (uint32_t i = 0; i < slab.Used; ++i)
        if (slab.Records[i].Use == State::Live)
          visit(reinterpret_cast<uintptr_t>(slab.Start + size_t(i) * slab.Stride + kHeaderBytes), slab.Records[i]);
  }

 private:
  struct Slab {
    uint8_t *Start;
    size_t Bytes;
    uint32_t Stride;
    uint32_t Capacity;  // slots
    uint32_t Used;      // slots handed out at least once (the first ones)
    uint32_t Class;
    std::unique_ptr<Record[]> Records;
  };
  static size_t CapacityOf(uint32_t sizeClass);
  // Freed slots of one class, oldest first: a ring that grows by doubling.
  // A slot leaves it only while more than Depth others wait behind it.
  struct FreedRing {
    size_t Depth = 0;
    std::vector<Slot> Slots;
    size_t Head = 0;
    size_t Count = 0;
    void Push(Slot slot) {
      if (Count == Slots.size()) Grow();
      Slots[(Head + Count) & (Slots.size() - 1)] = slot;
      ++Count;
    }
    Slot Pop() {
      Slot slot = Slots[Head];
      Head = (Head + 1) & (Slots.size() - 1);
      --Count;
      return slot;
    }
    void Grow();
  };

  Slot TakeUnused(uint32_t sizeClass);  // a never used slot, from a new slab if need be
  bool Reserve();
  bool AddSlab(uint32_t sizeClass);

  uint8_t *base_ = nullptr;
  size_t reserved_ = 0;
  size_t committed_ = 0;
  bool reserveFailed_ = false;
  std::vector<uint32_t> pageSlab_;  // slab of each region page
  std::vector<Slab> slabs_;
  std::vector<uint32_t> openSlab_;  // per class: the slab with unused slots, or none
  std::vector<FreedRing> freed_;    // per class
  size_t live_ = 0;
};

}  // namespace sim
