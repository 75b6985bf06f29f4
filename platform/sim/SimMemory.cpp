/*
 * Simulates UEFI page and pool allocation inside the host process, together with the memory map,
 * its key, damage checks and a leak report. SimMemory forwards to Impl, whose sorted `ranges`
 * describe simulated RAM that has no host access while it is free. Page calls carve a run out of a
 * free range and release it later. Pool calls use a slab slot, a host heap block or, when the pool
 * grows the memory map, whole RAM pages. Pages and pool share the serial, attempt and map key
 * counters, so leaks, injected failures and stale keys follow one sequence of calls.
 */
#include "sim/SimMemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <unordered_map>

#include "sim/SimEvents.h"
#include "sim/SimPoolSlabs.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_MEMORY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(SIM_MEMORY_ASAN)
#define SIM_MEMORY_ASAN 1
#endif
#ifdef SIM_MEMORY_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sim {
namespace {

// Under ASan the pool header, tail guard and quarantined blocks are poisoned,
// so a stray access is reported where it happens rather than at FreePool.
void AsanPoison(const void *p, size_t n) {
#ifdef SIM_MEMORY_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
void AsanUnpoison(const void *p, size_t n) {
#ifdef SIM_MEMORY_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

constexpr UINT64 kPage = EFI_PAGE_SIZE;
// Simulated RAM lives in host addresses nothing else of the process uses:
// above where non-PIE executables and their heap start, below the shadow
// memory ASan keeps from 0x7fff8000 on x86_64. The same bounds in every build,
// so a layout that works in one works in all.
constexpr EFI_PHYSICAL_ADDRESS kRamFloor = 0x10000000;
// Exclusive bound: a range may end exactly here. With every range below 2 GiB, start plus length
// stays far from 64-bit overflow.
constexpr EFI_PHYSICAL_ADDRESS kRamCeiling = 0x7FFF8000;
// Values from EfiMaxMemoryType up to this one are invalid as memory types; from here on they are
// accepted as OEM or OS types.
constexpr UINT32 kFirstOemType = 0x70000000;

constexpr UINT32 kPoolMagic = SignatureOf('p', 'o', 'o', 'l');
constexpr UINT32 kFreedPoolMagic = SignatureOf('f', 'r', 'e', 'e');
constexpr size_t kTailGuardBytes = 8;
constexpr uint8_t kTailGuardByte = 0xFD;
// The multiplication copies the byte into all eight positions, giving 0xFDFDFDFDFDFDFDFD, so
// CheckBlock can compare the whole guard at once in either byte order.
constexpr UINT64 kTailGuard = 0x0101010101010101ull * kTailGuardByte;
static_assert(kTailGuardBytes == sizeof kTailGuard);
// Freed blocks wait here, poisoned, before the host heap may reuse them.
constexpr size_t kQuarantineBlocks = 64;
constexpr size_t kQuarantineBytes = 1u << 20;
// Addresses of freed blocks remembered to tell a double free from a stray pointer.
constexpr size_t kFreedHistory = 4096;

// 24 bytes: the caller's block starts 8 bytes past a 16-byte boundary, so pool
// is 8-byte aligned as UEFI promises and code assuming more is caught.
struct PoolHeader {
  UINT32 Magic;
  UINT32 Type;
  UINT64 Size;
  UINT64 Serial;
};
static_assert(sizeof(PoolHeader) == 24);
static_assert(sizeof(PoolHeader) == PoolSlabs::kHeaderBytes && kTailGuardBytes == PoolSlabs::kGuardBytes);

// Decides who may give a range back: FreePages accepts only Pages, Pool pages return through
// FreePool, and Firmware ranges come from the options and stay.
enum class Owner { Free, Firmware, Pages, Pool };

// The start address is not stored here because it is the key in `ranges`; splitting or merging
// must keep key and Pages in step.
struct Range {
  UINT64 Pages;
  UINT32 Type;
  UINT64 Attribute;
  Owner Owner;
  UINT64 Serial;  // allocation serial of Pages and Pool ranges
};

// Kept outside the block itself, so CheckBlock has trustworthy values to compare with a header the
// caller may have overwritten.
struct LiveBlock {
  size_t Size;
  UINT32 Type;
  UINT64 Serial;
  uint8_t *Header;
  UINT64 ArenaPages;  // non-zero: the block lives in simulated RAM pages
};

// Bytes covers header, body and tail guard, the same span that was poisoned, so that all of it can
// be unpoisoned before the host heap gets it back.
struct QuarantinedBlock {
  uint8_t *Header;
  size_t Bytes;
};

bool IsRuntimeType(UINT32 type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }
// These ranges never get host access from AddRange, so touching one faults instead of acting like
// RAM.
bool IsMmioType(UINT32 type) { return type == EfiMemoryMappedIO || type == EfiMemoryMappedIOPortSpace; }

// Types a caller may ask for from AllocatePool and AllocatePages.
bool IsAllocatableType(UINT32 type) {
  // For example, 0x10 and 0x6FFFFFFF are refused while 0x70000000 passes.
  if (type >= EfiMaxMemoryType && type < kFirstOemType) return false;
  return type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

// The first address past the range, so two ranges touch when one's End equals the other's start.
EFI_PHYSICAL_ADDRESS End(EFI_PHYSICAL_ADDRESS start, const Range &r) { return start + r.Pages * kPage; }

// Simulated physical addresses are used unchanged as host pointers, which is why MapHost must get
// exactly the address it asks for.
void *HostAddress(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

}  // namespace

std::string MemoryTypeName(UINT32 type) {
  // Indexed by the type's value, so the order must follow the enum; the assertion below checks
  // only the count.
  static const char *const kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",         "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
      "EfiUnusableMemory",     "EfiACPIReclaimMemory",   "EfiACPIMemoryNVS",      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",        "EfiPersistentMemory",   "EfiUnacceptedMemoryType"};
  static_assert(sizeof kNames / sizeof kNames[0] == EfiMaxMemoryType);
  char text[32];
  if (type < EfiMaxMemoryType) return kNames[type];
  if (type < kFirstOemType)
    std::snprintf(text, sizeof text, "invalid %#" PRIx32, type);
  else if (type < 0x80000000u)
    std::snprintf(text, sizeof text, "OEM %#" PRIx32, type);
  else
    std::snprintf(text, sizeof text, "OS %#" PRIx32, type);
  return text;
}

struct SimMemory::Impl {
  explicit Impl(Firmware &firmware)
      : fw(firmware), poolInRam(firmware.Options().PoolGrowsMemoryMap), fillPool(firmware.Options().FillPoolBlocks) {}

  Firmware &fw;
  const bool poolInRam;
  const bool fillPool;
  std::vector<std::pair<void *, size_t>> mappings;  // host mappings backing simulated RAM
  std::map<EFI_PHYSICAL_ADDRESS, Range> ranges;     // by start; Free runs always coalesced
  // Sum of Pages over the Free ranges. AddRange, Carve and Release keep it in step, and
  // AllocatePool derives its budget from it.
  UINT64 freePages = 0;
  // Advances on each successful allocation or free, even a slab or heap pool block that leaves
  // `ranges` untouched, so a key taken before such a call is stale.
  UINTN mapKey = 1;
  // Last serial handed out, shared by pool and pages. It moves only on success, so failed attempts
  // leave no gaps.
  UINT64 serial = 0;

  // Small blocks (the common case) live in slabs; larger ones, and every
  // block while the pool grows the memory map, are host or RAM blocks
  // listed in `pool`.
  PoolSlabs slabs;
  std::map<uintptr_t, LiveBlock> pool;  // by the caller's address
  // Sizes as callers asked for them, without headers, guards or page rounding.
  size_t poolBytes = 0;
  std::deque<QuarantinedBlock> quarantine;
  size_t quarantineBytes = 0;
  std::unordered_map<uintptr_t, UINT64> freed;  // caller's address -> serial of the freed block
  // Addresses in the order they entered `freed`, oldest in front, so Remember knows which to
  // forget first.
  std::deque<uintptr_t> freedOrder;

  // Counts pool and page requests that pass the argument checks, including those that then fail.
  unsigned attempts = 0;
  unsigned failAt = 0;  // absolute attempt number that fails; 0: none
  bool failAfterArmed = false;
  unsigned successesLeft = 0;

  // ---- Fault injection ----

  bool NextAttemptFails() {
    // Counting comes first, so attempts are numbered from 1. The failAt trigger disarms itself
    // after one failure, while an exhausted success quota keeps failing until it is changed or
    // cleared.
    ++attempts;
    if (failAt != 0 && attempts == failAt) {
      failAt = 0;
      return true;
    }
    return failAfterArmed && successesLeft == 0;
  }
  // Called only at the end of a successful allocation, so a request that runs out of memory does
  // not use up the quota.
  void CountSuccess() {
    if (failAfterArmed && successesLeft > 0) --successesLeft;
  }

  // ---- Host backing ----

  // Free conventional memory has no access, so a stray write faults; its host
  // pages are dropped so that freed kernels and ramdisks cost nothing.
  void SetAccess(EFI_PHYSICAL_ADDRESS start, UINT64 bytes, bool accessible) {
    void *p = HostAddress(start);
    // For a private anonymous mapping this discards the contents, and a later access would find
    // zeros.
    if (!accessible) madvise(p, bytes, MADV_DONTNEED);
    if (mprotect(p, bytes, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) != 0) {
      std::fprintf(stderr, "simulated firmware: mprotect(%#" PRIx64 ", %#" PRIx64 "): %s\n", start, bytes,
                   std::strerror(errno));
      // Going on would leave the host protection out of step with `ranges`, and callers get no
      // result to check.
      std::abort();
    }
  }

  bool MapHost(EFI_PHYSICAL_ADDRESS start, UINT64 bytes, bool accessible) {
    void *want = HostAddress(start);
    int prot = accessible ? PROT_READ | PROT_WRITE : PROT_NONE;
    // MAP_FIXED_NOREPLACE makes the call fail with EEXIST where plain MAP_FIXED would silently
    // replace an existing mapping. MAP_NORESERVE lets a large simulated RAM be mapped without
    // reserving swap for it.
    void *got = mmap(want, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED || got != want) {
      // Saved before munmap and the formatting below can change errno.
      int error = errno;
      if (got != MAP_FAILED) munmap(got, bytes);  // a kernel that took the address as a hint
      fw.Violation("cannot map simulated RAM at %#" PRIx64 "-%#" PRIx64 " into the host: %s (%s)", start,
                   start + bytes - 1, got == MAP_FAILED ? std::strerror(error) : "placed elsewhere",
                   error == EEXIST ? "something else of this process is mapped there; choose other RAM ranges"
                                   : "check FirmwareOptions::Ram");
      return false;
    }
    mappings.emplace_back(got, bytes);
    return true;
  }

  // ---- Range bookkeeping ----

  // The range containing address, or end().
  std::map<EFI_PHYSICAL_ADDRESS, Range>::iterator Containing(EFI_PHYSICAL_ADDRESS address) {
    // upper_bound finds the first range starting after the address, so only its predecessor can
    // contain it. An address in a gap, or equal to that predecessor's End, gives end().
    auto it = ranges.upper_bound(address);
    if (it == ranges.begin()) return ranges.end();
    --it;
    return address < End(it->first, it->second) ? it : ranges.end();
  }

  // Ranges are disjoint, so the last one starting before the new end is also the one reaching
  // furthest up; if it stops at or below start, none overlaps. Ranges that merely touch do not
  // count.
  bool Overlaps(EFI_PHYSICAL_ADDRESS start, UINT64 bytes) const {
    auto it = ranges.lower_bound(start + bytes);
    if (it == ranges.begin()) return false;
    --it;
    return End(it->first, it->second) > start;
  }

  // Splits the range containing address so that a range starts there.
  void SplitAt(EFI_PHYSICAL_ADDRESS address) {
    auto it = Containing(address);
    if (it == ranges.end() || it->first == address) return;
    // Both halves keep owner, type, attributes and serial. Splitting 16 pages at 0x10000000 at
    // address 0x10004000 leaves 4 pages below and 12 above. An address in a gap or already on a
    // boundary changes nothing.
    Range upper = it->second;
    UINT64 lowerPages = (address - it->first) / kPage;
    upper.Pages -= lowerPages;
    it->second.Pages = lowerPages;
    ranges.emplace(address, upper);
  }

  void CoalesceFree(std::map<EFI_PHYSICAL_ADDRESS, Range>::iterator it) {
    // Looking one neighbour each way is enough, because free runs elsewhere are already merged.
    if (it->second.Owner != Owner::Free) return;
    if (it != ranges.begin()) {
      auto prev = std::prev(it);
      if (prev->second.Owner == Owner::Free && End(prev->first, prev->second) == it->first) {
        prev->second.Pages += it->second.Pages;
        ranges.erase(it);
        // Continuing from the merged range lets the step below join the following run to it as
        // well.
        it = prev;
      }
    }
    auto next = std::next(it);
    if (next != ranges.end() && next->second.Owner == Owner::Free && End(it->first, it->second) == next->first) {
      it->second.Pages += next->second.Pages;
      ranges.erase(next);
    }
  }

  // Takes [start, start + pages) out of the one free range that holds it.
  void Carve(EFI_PHYSICAL_ADDRESS start, UINT64 pages, Owner owner, UINT32 type, UINT64 serialNumber) {
    EFI_PHYSICAL_ADDRESS end = start + pages * kPage;
    SplitAt(start);
    SplitAt(end);
    // After both splits the range starting here is exactly `pages` long, so the neighbours keep
    // their owner. Host access is not changed; callers that need it call SetAccess afterwards.
    Range &r = ranges.at(start);
    r.Owner = owner;
    r.Type = type;
    if (IsRuntimeType(type)) r.Attribute |= EFI_MEMORY_RUNTIME;
    r.Serial = serialNumber;
    freePages -= pages;
  }

  // Gives [start, start + pages) back to free memory; the caller checked
  // that allocated ranges cover it.
  void Release(EFI_PHYSICAL_ADDRESS start, UINT64 pages) {
    EFI_PHYSICAL_ADDRESS end = start + pages * kPage;
    // The run may begin or end inside an allocation and may span several; the splits confine the
    // changes to the pages being freed.
    SplitAt(start);
    SplitAt(end);
    for (auto it = ranges.find(start); it != ranges.end() && it->first < end; ++it) {
      it->second.Owner = Owner::Free;
      it->second.Type = EfiConventionalMemory;
      // Carve added this bit for runtime types; left in place, free memory would still be reported
      // as runtime memory.
      it->second.Attribute &= ~EFI_MEMORY_RUNTIME;
      it->second.Serial = 0;
    }
    freePages += pages;
    SetAccess(start, pages * kPage, false);
    // Coalescing from the first piece swallows every following free piece.
    auto first = ranges.find(start);
    // The pieces lie back to back and are all free now, so adding up their pages is enough; the
    // CoalesceFree call then joins the result to free neighbours outside the run.
    for (;;) {
      auto next = std::next(first);
      if (next == ranges.end() || next->first >= end) break;
      first->second.Pages += next->second.Pages;
      ranges.erase(next);
    }
    CoalesceFree(first);
  }

  // Highest free run of pages whose last byte is at or below limit.
  bool FindTopDown(UINT64 pages, EFI_PHYSICAL_ADDRESS limit, EFI_PHYSICAL_ADDRESS *found) const {
    // Callers bound `pages` beforehand, so this product cannot overflow.
    UINT64 bytes = pages * kPage;
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      if (it->second.Owner != Owner::Free) continue;
      EFI_PHYSICAL_ADDRESS start = it->first;
      EFI_PHYSICAL_ADDRESS end = End(start, it->second);
      // The limit is inclusive, hence the comparison with the last byte. For free RAM from
      // 0x10000000 to 0x10010000 and limit 0x10003FFF, end drops to 0x10004000 and a two-page
      // request gets 0x10002000. With limit 0x10003FFE the last page no longer fits, so end
      // becomes 0x10003000.
      if (limit < end - 1) {
        if (limit < start) continue;
        end = (limit + 1) & ~(kPage - 1);  // limit + 1 cannot wrap: limit < end - 1
      }
      if (end - start < bytes) continue;
      *found = end - bytes;
      return true;
    }
    return false;
  }

  bool IsFreeRun(EFI_PHYSICAL_ADDRESS start, UINT64 pages) {
    // Because free runs are coalesced, a run that fits must lie within one range. The page count
    // is compared by division, so a huge `pages` cannot overflow.
    auto it = Containing(start);
    return it != ranges.end() && it->second.Owner == Owner::Free &&
           pages <= (End(it->first, it->second) - start) / kPage;
  }

  // ---- Set-up from the options ----

  void AddRange(const MemoryRange &m) {
    UINT64 attribute = m.Attribute | (IsRuntimeType(m.Type) ? EFI_MEMORY_RUNTIME : 0);
    // Or-ing start and size tests both for page alignment in one step. The length is compared with
    // the room left below the ceiling, which cannot wrap because Start has been checked by then.
    if (m.Bytes == 0 || (m.Start | m.Bytes) & (kPage - 1) || m.Start < kRamFloor || m.Start >= kRamCeiling ||
        m.Bytes > kRamCeiling - m.Start) {
      fw.Violation("simulated RAM range %#" PRIx64 " (+%#" PRIx64
                   " bytes) must be page aligned and lie in [0x10000000, 0x7fff8000)",
                   m.Start, m.Bytes);
      return;
    }
    if (m.Type >= EfiMaxMemoryType && m.Type < kFirstOemType) {
      fw.Violation("simulated RAM range %#" PRIx64 " has invalid memory type %#x", m.Start, m.Type);
      return;
    }
    UINT64 pages = m.Bytes / kPage;
    if (m.Type == EfiConventionalMemory) {
      if (Overlaps(m.Start, m.Bytes)) {
        fw.Violation("conventional RAM range %#" PRIx64 " overlaps another range", m.Start);
        return;
      }
      // Mapped without access, as free memory is; allocation opens the pages later.
      if (!MapHost(m.Start, m.Bytes, false)) return;
      auto it = ranges.emplace(m.Start, Range{pages, EfiConventionalMemory, m.Attribute, Owner::Free, 0}).first;
      freePages += pages;
      // Touching conventional ranges become one free run, so an allocation may cross the border
      // between two configured ranges.
      CoalesceFree(it);
      return;
    }
    // Another type: carved out of free RAM, or a range of its own.
    if (IsFreeRun(m.Start, pages)) {
      Carve(m.Start, pages, Owner::Firmware, m.Type, 0);
      // Carve left the attributes of the surrounding RAM here; the configured ones replace them.
      ranges.at(m.Start).Attribute = attribute;
      if (!IsMmioType(m.Type)) SetAccess(m.Start, m.Bytes, true);
      return;
    }
    if (Overlaps(m.Start, m.Bytes)) {
      fw.Violation("%s range %#" PRIx64 " overlaps another range without lying inside free conventional RAM",
                   MemoryTypeName(m.Type).c_str(), m.Start);
      return;
    }
    // Outside RAM an MMIO range exists only in the memory map and gets no host mapping.
    if (!IsMmioType(m.Type) && !MapHost(m.Start, m.Bytes, true)) return;
    ranges.emplace(m.Start, Range{pages, m.Type, attribute, Owner::Firmware, 0});
  }

  // ---- Pool ----

  void Remember(uintptr_t user, UINT64 serialNumber) {
    if (freed.emplace(user, serialNumber).second) {
      freedOrder.push_back(user);
    } else {
      freed[user] = serialNumber;
    }
    // Bounds the history: past the limit the oldest address is forgotten, and a second free of it
    // is then reported as a pointer that was never allocated.
    while (freedOrder.size() > kFreedHistory) {
      freed.erase(freedOrder.front());
      freedOrder.pop_front();
    }
  }

  void Quarantine(uint8_t *header, size_t bytes) {
    AsanPoison(header, bytes);
    quarantine.push_back({header, bytes});
    quarantineBytes += bytes;
    // Either limit evicts the oldest blocks first. A single block over 1 MiB pushes out everything
    // before it and then itself, so it goes straight back to the heap.
    while (quarantine.size() > kQuarantineBlocks || quarantineBytes > kQuarantineBytes) {
      QuarantinedBlock &oldest = quarantine.front();
      // The poison must go before the heap takes the memory back, or it would outlast our
      // ownership and trip later users of it.
      AsanUnpoison(oldest.Header, oldest.Bytes);
      std::free(oldest.Header);
      quarantineBytes -= oldest.Bytes;
      quarantine.pop_front();
    }
  }

  // Describes a pointer FreePool did not hand out.
  std::string Classify(uintptr_t p) const {
    char text[160];
    // Slab blocks are judged by their slot record alone, since they appear in neither `freed` nor
    // `pool`.
    if (slabs.Contains(p)) {
      PoolSlabs::Slot slot = slabs.Find(p);
      const uintptr_t start = reinterpret_cast<uintptr_t>(slot.Start) + sizeof(PoolHeader);
      if (slot.Block != nullptr && p == start && slot.Block->Use == PoolSlabs::State::Freed) {
        std::snprintf(text, sizeof text, "pool block #%" PRIu64 " freed twice", slot.Block->Serial);
        return text;
      }
      // Only pointers strictly inside the caller's part count here; one into the header or the
      // guard gets the general message below.
      if (slot.Block != nullptr && slot.Block->Use == PoolSlabs::State::Live && p > start &&
          p < start + slot.Block->Size) {
        std::snprintf(text, sizeof text,
                      "pointer %zu bytes into pool block #%" PRIu64 " (%" PRIu64 " bytes), not its start",
                      size_t(p - start), slot.Block->Serial, slot.Block->Size);
        return text;
      }
      return "pointer not allocated by AllocatePool";
    }
    auto f = freed.find(p);
    if (f != freed.end()) {
      std::snprintf(text, sizeof text, "pool block #%" PRIu64 " freed twice", f->second);
      return text;
    }
    // The nearest block starting at or below p is the only one that could contain it. A pointer 16
    // bytes past the start of a 100-byte block is reported as 16 bytes into it.
    auto it = pool.upper_bound(p);
    if (it != pool.begin()) {
      --it;
      if (p < it->first + it->second.Size) {
        std::snprintf(text, sizeof text, "pointer %zu bytes into pool block #%" PRIu64 " (%zu bytes), not its start",
                      size_t(p - it->first), it->second.Serial, it->second.Size);
        return text;
      }
    }
    return "pointer not allocated by AllocatePool";
  }

  // Reports damage the caller did to the header or just past the block.
  void CheckBlock(uintptr_t user, const LiveBlock &block) {
    // Header and guard are poisoned while the block is live, so reading them here would itself be
    // reported. They stay open afterwards, because the callers rewrite the header next.
    AsanUnpoison(block.Header, sizeof(PoolHeader));
    AsanUnpoison(block.Header + sizeof(PoolHeader) + block.Size, kTailGuardBytes);
    PoolHeader header;
    std::memcpy(&header, block.Header, sizeof header);
    // Sizes and addresses come from our own record, not from this header, so a damaged header
    // cannot misdirect the rest of the free.
    if (header.Magic != kPoolMagic || header.Size != block.Size || header.Serial != block.Serial) {
      fw.Violation("FreePool(%#" PRIxPTR "): header of pool block #%" PRIu64 " (%zu bytes) was overwritten", user,
                   block.Serial, block.Size);
    }
    UINT64 tail;
    // Copied rather than read in place because the guard directly follows the body and may be
    // unaligned: a 5-byte block has it at offset 29.
    std::memcpy(&tail, block.Header + sizeof(PoolHeader) + block.Size, sizeof tail);
    if (tail != kTailGuard) {
      fw.Violation("FreePool(%#" PRIxPTR "): pool block #%" PRIu64 " (%zu bytes) was written past its end", user,
                   block.Serial, block.Size);
    }
  }

  // Writes the header, the fill pattern and the guard of a new block whose
  // header starts at `header`; returns the caller's address.
  uint8_t *WriteBlock(uint8_t *header, EFI_MEMORY_TYPE type, UINTN size, UINT64 serialNumber) {
    // The memory may still carry poison from an earlier use, so the whole block is opened before
    // writing; afterwards only header and guard are closed again.
    AsanUnpoison(header, sizeof(PoolHeader) + size + kTailGuardBytes);
    PoolHeader h{kPoolMagic, type, size, serialNumber};
    std::memcpy(header, &h, sizeof h);
    uint8_t *user = header + sizeof(PoolHeader);
    // A recognisable pattern makes code that relies on fresh pool being zero show itself.
    if (fillPool) std::memset(user, kNewPoolByte, size);
    std::memset(user + size, kTailGuardByte, kTailGuardBytes);
    AsanPoison(header, sizeof(PoolHeader));
    AsanPoison(user + size, kTailGuardBytes);
    return user;
  }

  // Checks, poisons and quarantines a live slab block.
  [[gnu::always_inline]] void FreeSlabBlock(uintptr_t user, PoolSlabs::Slot slot) {
    PoolSlabs::Record &record = *slot.Block;
    // Puts the slot record into the form CheckBlock expects, so both kinds of block get the same
    // checks.
    const LiveBlock block{record.Size, record.Type, record.Serial, slot.Start, 0};
    CheckBlock(user, block);
    PoolHeader h{kFreedPoolMagic, block.Type, block.Size, block.Serial};
    std::memcpy(slot.Start, &h, sizeof h);
    if (fillPool) std::memset(slot.Start + sizeof(PoolHeader), kFreedPoolByte, block.Size);
    AsanPoison(slot.Start, sizeof(PoolHeader) + block.Size + kTailGuardBytes);
    // The record keeps its serial along with this state, which is how Classify names the block
    // when it is freed twice.
    record.Use = PoolSlabs::State::Freed;
    slabs.NoteFreed();
    poolBytes -= block.Size;
    slabs.Quarantine(slot);
  }

  void ReleaseBlock(const LiveBlock &block) {
    size_t bytes = sizeof(PoolHeader) + block.Size + kTailGuardBytes;
    // Pages released here can come back through AllocatePages, which does not unpoison, so its
    // fill would be reported if the shadow stayed poisoned.
    AsanUnpoison(block.Header, bytes);
    if (block.ArenaPages != 0) {
      // In simulated RAM the header sits at the very start of the carved pages, so its address is
      // also the range's start.
      Release(reinterpret_cast<uintptr_t>(block.Header), block.ArenaPages);
    } else {
      std::free(block.Header);
    }
  }
};

SimMemory::SimMemory(Firmware &firmware, const std::vector<MemoryRange> &ram)
    : firmware_(firmware), impl_(new Impl(firmware)) {
  // Conventional RAM first, so other types can be carved out of it.
  for (const MemoryRange &m : ram)
    if (m.Type == EfiConventionalMemory) impl_->AddRange(m);
  // A range that AddRange refuses is left out of the map; the loop has no result to look at.
  for (const MemoryRange &m : ram)
    if (m.Type != EfiConventionalMemory) impl_->AddRange(m);
}

SimMemory::~SimMemory() {
  // Leaks were reported by the firmware; the host gets everything back. The
  // shadow of leaked blocks in simulated RAM is cleared too, or it would
  // outlive the mapping and poison whatever the host maps there next.
  for (auto &[user, block] : impl_->pool) {
    AsanUnpoison(block.Header, sizeof(PoolHeader) + block.Size + kTailGuardBytes);
    // Blocks in simulated RAM are not heap memory; unmapping the RAM below disposes of them.
    if (block.ArenaPages == 0) std::free(block.Header);
  }
  for (QuarantinedBlock &q : impl_->quarantine) {
    AsanUnpoison(q.Header, q.Bytes);
    std::free(q.Header);
  }
  for (auto &[address, bytes] : impl_->mappings) munmap(address, bytes);
  delete impl_;
}

EFI_STATUS SimMemory::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  Impl &m = *impl_;
  // Calls refused here neither count as attempts nor touch *buffer; the later out-of-resources
  // exits set it to null.
  if (buffer == nullptr || !IsAllocatableType(type)) return EFI_INVALID_PARAMETER;
  if (m.NextAttemptFails()) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool cannot outgrow the simulated RAM, wherever its bytes come from.
  UINT64 available = m.freePages * kPage - (m.poolInRam ? 0 : std::min<UINT64>(m.poolBytes, m.freePages * kPage));
  // With pool in RAM its pages have already left freePages; otherwise live pool bytes are
  // subtracted, clamped so the result cannot go below zero. With 16 free pages (65536 bytes) and
  // 60000 live bytes, 5536 remain. Passing this check also keeps the later sum with header and
  // guard from overflowing.
  if (size > available) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Only reserved here; it is stored once the block exists.
  UINT64 serial = m.serial + 1;
  if (!m.poolInRam) {
    PoolSlabs::Slot slot = m.slabs.Take(size);
    // No slot means the request falls through to a heap block.
    if (slot.Start != nullptr) {
      slot.Block->Serial = serial;
      slot.Block->Size = size;
      slot.Block->Type = UINT32(type);
      slot.Block->Use = PoolSlabs::State::Live;
      m.slabs.NoteLive();
      *buffer = m.WriteBlock(slot.Start, type, size, serial);
      m.serial = serial;
      m.poolBytes += size;
      ++m.mapKey;
      m.CountSuccess();
      return EFI_SUCCESS;
    }
  }
  size_t bytes = sizeof(PoolHeader) + size + kTailGuardBytes;
  uint8_t *header = nullptr;
  UINT64 arenaPages = 0;
  if (m.poolInRam) {
    // Header and guard count too, and the total is rounded up to whole pages: a 100-byte request
    // needs 132 bytes and so takes one page.
    arenaPages = EfiSizeToPages(bytes);
    EFI_PHYSICAL_ADDRESS start;
    // Can fail even within the budget, because the rounded-up run has to be contiguous.
    if (!m.FindTopDown(arenaPages, ~EFI_PHYSICAL_ADDRESS(0), &start)) {
      *buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    m.Carve(start, arenaPages, Owner::Pool, type, serial);
    // Must come before WriteBlock, since carved pages still have no host access.
    m.SetAccess(start, arenaPages * kPage, true);
    header = static_cast<uint8_t *>(HostAddress(start));
  } else {
    header = static_cast<uint8_t *>(std::malloc(bytes));
    if (header == nullptr) {
      *buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
  }
  uint8_t *user = m.WriteBlock(header, type, size, serial);
  m.serial = serial;
  m.pool.emplace(reinterpret_cast<uintptr_t>(user), LiveBlock{size, type, serial, header, arenaPages});
  m.freed.erase(reinterpret_cast<uintptr_t>(user));  // stale history entry of a reused address
  m.poolBytes += size;
  ++m.mapKey;
  m.CountSuccess();
  *buffer = user;
  return EFI_SUCCESS;
}

EFI_STATUS SimMemory::FreePool(void *buffer) {
  Impl &m = *impl_;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto user = reinterpret_cast<uintptr_t>(buffer);
  // Tested first because slab blocks are not listed in `pool`.
  if (m.slabs.Contains(user)) {
    PoolSlabs::Slot slot = m.slabs.Find(user);
    // Only the exact address handed out for a live block is accepted; anything else is reported
    // and changes nothing.
    if (slot.Block == nullptr || slot.Block->Use != PoolSlabs::State::Live ||
        slot.Start + sizeof(PoolHeader) != buffer) {
      firmware_.Violation("FreePool(%#" PRIxPTR "): %s", user, m.Classify(user).c_str());
      return EFI_INVALID_PARAMETER;
    }
    m.FreeSlabBlock(user, slot);
    ++m.mapKey;
    return EFI_SUCCESS;
  }
  auto it = m.pool.find(user);
  if (it == m.pool.end()) {
    firmware_.Violation("FreePool(%#" PRIxPTR "): %s", user, m.Classify(user).c_str());
    return EFI_INVALID_PARAMETER;
  }
  // Copied because erasing the entry destroys it, while the rest of the free still needs its
  // values.
  LiveBlock block = it->second;
  m.pool.erase(it);
  m.CheckBlock(user, block);
  PoolHeader h{kFreedPoolMagic, block.Type, block.Size, block.Serial};
  // Replaces the live magic, so the header of a block waiting in quarantine says it was freed.
  std::memcpy(block.Header, &h, sizeof h);
  if (m.fillPool) std::memset(block.Header + sizeof(PoolHeader), kFreedPoolByte, block.Size);
  m.poolBytes -= block.Size;
  m.Remember(user, block.Serial);
  if (block.ArenaPages != 0) {
    m.ReleaseBlock(block);  // the pages lose all access: no quarantine needed
  } else {
    m.Quarantine(block.Header, sizeof(PoolHeader) + block.Size + kTailGuardBytes);
  }
  ++m.mapKey;
  return EFI_SUCCESS;
}

EFI_STATUS SimMemory::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS *memory) {
  Impl &m = *impl_;
  // For two of the allocation types *memory is also an input, the highest address or the wanted
  // start. It is written only on success, so a failed call leaves it as the caller set it.
  if (memory == nullptr || type >= MaxAllocateType || !IsAllocatableType(memoryType) || pages == 0)
    return EFI_INVALID_PARAMETER;
  // Only a wanted start has to be aligned; a maximum address may be any byte, and FindTopDown
  // rounds it.
  if (type == AllocateAddress && (*memory & (kPage - 1)) != 0) return EFI_INVALID_PARAMETER;
  if (m.NextAttemptFails()) return EFI_OUT_OF_RESOURCES;
  // Caps the count at 0x7FFF8 pages, so the multiplications by the page size below cannot
  // overflow.
  if (pages > kRamCeiling / kPage) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;

  EFI_PHYSICAL_ADDRESS start = 0;
  switch (type) {
    case AllocateAnyPages:
      if (!m.FindTopDown(pages, ~EFI_PHYSICAL_ADDRESS(0), &start)) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateMaxAddress:
      if (!m.FindTopDown(pages, *memory, &start)) return EFI_OUT_OF_RESOURCES;
      break;
    case AllocateAddress:
      if (!m.IsFreeRun(*memory, pages)) return EFI_NOT_FOUND;
      start = *memory;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  // No later step returns an error, so the serial can be taken at once.
  UINT64 serial = ++m.serial;
  m.Carve(start, pages, Owner::Pages, memoryType, serial);
  m.SetAccess(start, pages * kPage, true);
  // Needs the access granted just above. The pattern exposes callers that expect zeroed pages.
  std::memset(HostAddress(start), kNewPageByte, pages * kPage);
  ++m.mapKey;
  m.CountSuccess();
  *memory = start;
  return EFI_SUCCESS;
}

EFI_STATUS SimMemory::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Impl &m = *impl_;
  if ((memory & (kPage - 1)) != 0 || pages == 0) return EFI_INVALID_PARAMETER;
  // Bounding both values keeps the end address computed next from wrapping.
  if (pages > kRamCeiling / kPage || memory >= kRamCeiling) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS end = memory + pages * kPage;
  // Every page must belong to AllocatePages ranges; a part of one may be freed.
  EFI_PHYSICAL_ADDRESS at = memory;
  // `at` is the first address not yet shown to be allocated. Freeing 6 pages across two adjacent
  // 4-page allocations passes both ranges, while a gap, a free run or pool pages stop the walk.
  // Nothing is changed until the whole span has passed.
  for (auto it = m.Containing(memory); at < end; ++it) {
    if (it == m.ranges.end() || it->first > at || it->second.Owner != Owner::Pages) return EFI_NOT_FOUND;
    at = End(it->first, it->second);
  }
  m.Release(memory, pages);
  ++m.mapKey;
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> SimMemory::MemoryMap() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  // Points at the last range visited, not at the last descriptor, so a run of several matching
  // ranges keeps growing one entry.
  const Range *previous = nullptr;
  for (const auto &[start, r] : impl_->ranges) {
    // Adjacent page allocations of one type read as one descriptor, as in
    // real firmware; pool growth and firmware ranges stay as they came.
    if (previous != nullptr && previous->Owner == Owner::Pages && r.Owner == Owner::Pages &&
        previous->Type == r.Type && previous->Attribute == r.Attribute &&
        map.back().PhysicalStart + map.back().NumberOfPages * kPage == start) {
      map.back().NumberOfPages += r.Pages;
    } else {
      map.push_back(EFI_MEMORY_DESCRIPTOR{r.Type, start, 0, r.Pages, r.Attribute});
    }
    previous = &r;
  }
  return map;
}

UINTN SimMemory::MapKey() const { return impl_->mapKey; }

EFI_STATUS SimMemory::GetMemoryMap(UINTN *mapSize, EFI_MEMORY_DESCRIPTOR *map, UINTN *mapKey, UINTN *descriptorSize,
                                   UINT32 *descriptorVersion) {
  if (mapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = MemoryMap();
  UINTN needed = descriptors.size() * kDescriptorSize;
  if (descriptorSize != nullptr) *descriptorSize = kDescriptorSize;
  if (descriptorVersion != nullptr) *descriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  // Lets a caller ask for the size with a zero *mapSize and a null map. Allocating the buffer may
  // itself split a range and does change the key, so callers should allow spare room and fetch the
  // map again.
  if (*mapSize < needed) {
    *mapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr || mapKey == nullptr || descriptorSize == nullptr || descriptorVersion == nullptr)
    return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<uint8_t *>(map);
  for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) {
    // Entries are kDescriptorSize apart, and bytes beyond the structure are zeroed. Readers must
    // step by the returned descriptor size, not by sizeof.
    std::memset(out, 0, kDescriptorSize);
    std::memcpy(out, &d, sizeof d);
    out += kDescriptorSize;
  }
  *mapSize = needed;
  *mapKey = impl_->mapKey;
  return EFI_SUCCESS;
}

// Any successful allocation or free since the key was read makes this false.
bool SimMemory::MapKeyIsCurrent(UINTN mapKey) const { return mapKey == impl_->mapKey; }

size_t SimMemory::PoolBlocksOutstanding() const { return impl_->pool.size() + impl_->slabs.LiveBlocks(); }
size_t SimMemory::PoolBytesOutstanding() const { return impl_->poolBytes; }

// Counts AllocatePages memory only; pages that back pool blocks are left out.
size_t SimMemory::PagesOutstanding() const {
  size_t pages = 0;
  for (const auto &[start, r] : impl_->ranges)
    if (r.Owner == Owner::Pages) pages += r.Pages;
  return pages;
}

std::string SimMemory::LeakReport() const {
  // Sorting by serial lists leaks in allocation order. The address is part of the key because
  // freeing the middle of a page allocation leaves two ranges with one serial, and both need a
  // line.
  std::map<std::pair<UINT64, UINT64>, std::string> lines;  // by (serial, address)
  char text[160];
  for (const auto &[user, block] : impl_->pool) {
    std::snprintf(text, sizeof text, "pool #%" PRIu64 ": %zu bytes, %s\n", block.Serial, block.Size,
                  MemoryTypeName(block.Type).c_str());
    lines.emplace(std::make_pair(block.Serial, UINT64(user)), text);
  }
  impl_->slabs.ForEachLive([&](uintptr_t user, const PoolSlabs::Record &block) {
    std::snprintf(text, sizeof text, "pool #%" PRIu64 ": %" PRIu64 " bytes, %s\n", block.Serial, block.Size,
                  MemoryTypeName(block.Type).c_str());
    lines.emplace(std::make_pair(block.Serial, UINT64(user)), text);
  });
  for (const auto &[start, r] : impl_->ranges) {
    if (r.Owner != Owner::Pages) continue;
    std::snprintf(text, sizeof text, "pages #%" PRIu64 ": %" PRIu64 " pages at %#" PRIx64 ", %s\n", r.Serial,
                  r.Pages, start, MemoryTypeName(r.Type).c_str());
    lines.emplace(std::make_pair(r.Serial, start), text);
  }
  std::string report;
  for (auto &[key, line] : lines) report += line;
  return report;
}

// Counts from now: after 5 attempts, n = 2 sets 7, so the next request passes and the one after it
// fails. Zero disarms the trigger.
void SimMemory::FailNthAllocation(unsigned n) { impl_->failAt = n == 0 ? 0 : impl_->attempts + n; }

// Lets n more allocations succeed and then fails the rest; n = 0 fails from the very next request.
void SimMemory::FailAllocationsAfter(unsigned n) {
  impl_->failAfterArmed = true;
  impl_->successesLeft = n;
}

// The attempt count is kept, so AllocationCount still covers the whole lifetime.
void SimMemory::ClearFaultInjection() {
  impl_->failAt = 0;
  impl_->failAfterArmed = false;
  impl_->successesLeft = 0;
}

unsigned SimMemory::AllocationCount() const { return impl_->attempts; }

}  // namespace sim
