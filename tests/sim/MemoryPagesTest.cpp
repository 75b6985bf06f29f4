// Pages: the three allocation types, freeing with split and merge, and real
// host memory at the physical addresses handed out.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csignal>
#include <cstring>

#include "MemoryTestSupport.h"

namespace {

using memtest::Region;

// 16 MiB of RAM with a reserved and a runtime range carved out of it, MMIO
// below and an ACPI range just above.
sim::FirmwareOptions SmallLayout() {
  sim::FirmwareOptions options;
  // The reserved and runtime ranges lie inside the 16 MiB range and take their pages out of it.
  // The two ranges outside it add to the map without touching the conventional pages.
  options.Ram = {
      {0x40000000, 16u << 20, EfiConventionalMemory},
      {0x40100000, 1u << 20, EfiReservedMemoryType},
      {0x40800000, 64u << 10, EfiRuntimeServicesData},
      {0x20000000, 64u << 10, EfiMemoryMappedIO, EFI_MEMORY_UC},
      {0x41000000, 64u << 10, EfiACPIReclaimMemory},
  };
  return options;
}

// The map before any allocation, in address order. The five middle entries add up to 256 + 256 +
// 1536 + 16 + 2032 = 4096 pages, the whole 16 MiB. Tests compare against it after their last free,
// so it also proves that neighbouring free ranges were merged again. The calls to Slice rely on
// its order: entry 3 is the free run at 0x40200000.
const std::vector<Region> kInitialMap = {
    {EfiMemoryMappedIO, 0x20000000, 16},     {EfiConventionalMemory, 0x40000000, 256},
    {EfiReservedMemoryType, 0x40100000, 256}, {EfiConventionalMemory, 0x40200000, 1536},
    {EfiRuntimeServicesData, 0x40800000, 16}, {EfiConventionalMemory, 0x40810000, 2032},
    {EfiACPIReclaimMemory, 0x41000000, 16},
};

// A simulated physical address is also the host address of the same byte, so a cast is the whole
// translation.
void *At(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

// Runs page allocations against SmallLayout and compares the resulting map with literal regions.
// Because the layout is fixed and AllocateAt chooses the address, the expected descriptors can be
// written out in full.
class PagesTest : public SimFixture {
 protected:
  sim::FirmwareOptions Options() override { return SmallLayout(); }
  std::vector<Region> Map() { return memtest::Regions(Fw().Memory()); }
  // count descriptors of the map from index first.
  std::vector<Region> Slice(size_t first, size_t count) {
    std::vector<Region> map = Map();
    // Too short a map comes back whole, so the caller's comparison fails and prints what is there
    // instead of reading past the end.
    if (first + count > map.size()) return map;
    return std::vector<Region>(map.begin() + first, map.begin() + first + count);
  }
  // The by-value address doubles as the in/out argument of the call. The check is not fatal, so
  // after a failure the address is still returned and the test goes on.
  EFI_PHYSICAL_ADDRESS AllocateAt(EFI_PHYSICAL_ADDRESS address, UINTN pages, EFI_MEMORY_TYPE type = EfiLoaderData) {
    EXPECT_EQ(Bs()->AllocatePages(AllocateAddress, type, pages, &address), EFI_SUCCESS);
    return address;
  }
};

TEST_F(PagesTest, LayoutFromTheOptions) { EXPECT_EQ(Map(), kInitialMap); }

TEST_F(PagesTest, AllocationTypesFindTheRightPages) {
  constexpr EFI_STATUS OK = EFI_SUCCESS;
  // Any-address requests are served from the top down: the top run of 2032 pages ends at
  // 0x41000000, so 2000 pages start 32 pages into it and 2033 fit nowhere. For AllocateMaxAddress
  // the limit is the last byte the block may occupy: one page at 0x40000000 needs 0x40000FFF, and
  // 0x40000FFE is refused.
  struct Case {
    const char *what;
    // Both types are plain numbers, so that rows can hold values outside the enums. They are cast
    // just at the call.
    UINT32 allocateType;
    UINT32 memoryType;
    UINTN pages;
    // The upper limit for AllocateMaxAddress, the wanted start for AllocateAddress, and no
    // constraint for AllocateAnyPages.
    EFI_PHYSICAL_ADDRESS in;
    EFI_STATUS expected;
    // Checked for successful rows alone. A failed row is compared with its input address instead.
    EFI_PHYSICAL_ADDRESS out;
  } cases[] = {
      {"any: top down", AllocateAnyPages, EfiLoaderData, 1, 0, OK, 0x40FFF000},
      {"any: whole top run", AllocateAnyPages, EfiLoaderData, 2032, 0, OK, 0x40810000},
      {"any: part of the top run", AllocateAnyPages, EfiLoaderData, 2000, 0, OK, 0x40810000 + 32 * 4096},
      {"any: larger than every run", AllocateAnyPages, EfiLoaderData, 2033, 0, EFI_OUT_OF_RESOURCES, 0},
      {"any: absurd size", AllocateAnyPages, EfiLoaderData, UINTN(1) << 40, 0, EFI_OUT_OF_RESOURCES, 0},
      {"max: 4 GiB", AllocateMaxAddress, EfiLoaderData, 1, 0xFFFFFFFF, OK, 0x40FFF000},
      {"max: last byte of RAM", AllocateMaxAddress, EfiLoaderData, 1, 0x40FFFFFF, OK, 0x40FFF000},
      {"max: inside runtime range", AllocateMaxAddress, EfiLoaderData, 1, 0x40800FFF, OK, 0x407FF000},
      {"max: just below runtime", AllocateMaxAddress, EfiLoaderData, 2, 0x407FFFFF, OK, 0x407FE000},
      {"max: one page at the bottom", AllocateMaxAddress, EfiLoaderData, 1, 0x40000FFF, OK, 0x40000000},
      {"max: a byte short", AllocateMaxAddress, EfiLoaderData, 1, 0x40000FFE, EFI_OUT_OF_RESOURCES, 0},
      {"max: below RAM", AllocateMaxAddress, EfiLoaderData, 1, 0x3FFFFFFF, EFI_OUT_OF_RESOURCES, 0},
      {"address: free", AllocateAddress, EfiLoaderCode, 4, 0x40200000, OK, 0x40200000},
      {"address: end of a run", AllocateAddress, EfiLoaderData, 1, 0x407FF000, OK, 0x407FF000},
      {"address: runs into reserved", AllocateAddress, EfiLoaderData, 2, 0x400FF000, EFI_NOT_FOUND, 0},
      {"address: reserved", AllocateAddress, EfiLoaderData, 1, 0x40100000, EFI_NOT_FOUND, 0},
      {"address: runtime", AllocateAddress, EfiLoaderData, 1, 0x40800000, EFI_NOT_FOUND, 0},
      {"address: MMIO", AllocateAddress, EfiLoaderData, 1, 0x20000000, EFI_NOT_FOUND, 0},
      {"address: no RAM", AllocateAddress, EfiLoaderData, 1, 0x30000000, EFI_NOT_FOUND, 0},
      {"address: past the end of RAM", AllocateAddress, EfiLoaderData, 2, 0x40FFF000, EFI_NOT_FOUND, 0},
      {"address: unaligned", AllocateAddress, EfiLoaderData, 1, 0x40200001, EFI_INVALID_PARAMETER, 0},
      {"zero pages", AllocateAnyPages, EfiLoaderData, 0, 0, EFI_INVALID_PARAMETER, 0},
      {"bad allocate type", MaxAllocateType, EfiLoaderData, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"conventional type", AllocateAnyPages, EfiConventionalMemory, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"persistent type", AllocateAnyPages, EfiPersistentMemory, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"type past the last", AllocateAnyPages, EfiMaxMemoryType, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"reserved type gap", AllocateAnyPages, 0x6FFFFFFF, 1, 0, EFI_INVALID_PARAMETER, 0},
      {"OEM type", AllocateAnyPages, 0x70000001, 1, 0, OK, 0x40FFF000},
      {"OS type", AllocateAnyPages, 0x80000000, 1, 0, OK, 0x40FFF000},
      {"runtime type", AllocateAnyPages, EfiRuntimeServicesCode, 1, 0, OK, 0x40FFF000},
  };
  // The rows share one firmware, so each must leave the map as it found it, or the addresses
  // expected by later rows no longer hold.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EFI_PHYSICAL_ADDRESS address = c.in;
    EXPECT_EQ(Bs()->AllocatePages(static_cast<EFI_ALLOCATE_TYPE>(c.allocateType),
                                  static_cast<EFI_MEMORY_TYPE>(c.memoryType), c.pages, &address),
              c.expected);
    if (c.expected != EFI_SUCCESS) {
      EXPECT_EQ(address, c.in) << "a failed allocation leaves the address alone";
      EXPECT_EQ(Map(), kInitialMap);
      continue;
    }
    EXPECT_EQ(address, c.out);
    // Earlier rows have freed their pages, so the count is this row's alone.
    EXPECT_EQ(Fw().Memory().PagesOutstanding(), c.pages);
    EXPECT_EQ(Bs()->FreePages(address, c.pages), EFI_SUCCESS);
    EXPECT_EQ(Map(), kInitialMap) << "freeing merges back";
  }
  EXPECT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PagesTest, FreeingSplitsAndMergesDescriptors) {
  // Cuts the 1536-page run in three: 512 free pages below, the 4 allocated, and 1020 free above.
  AllocateAt(0x40400000, 4);
  // Requests that must change nothing. A range has to be allocated from end to end: 5 pages at
  // 0x40400000 fail although the first 4 could be freed. The last row runs past the top of the
  // 64-bit address space, where start plus length wraps round to 0x1000.
  struct Step {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    EFI_STATUS expected;
  } refused[] = {
      {0x40400800, 1, EFI_INVALID_PARAMETER},  // unaligned
      {0x40400000, 0, EFI_INVALID_PARAMETER},
      {0x40500000, 1, EFI_NOT_FOUND},  // never allocated
      {0x40400000, 5, EFI_NOT_FOUND},  // runs past the allocation
      {0x403FF000, 2, EFI_NOT_FOUND},  // starts before it
      {0x40100000, 1, EFI_NOT_FOUND},  // firmware's reserved range
      {0x20000000, 1, EFI_NOT_FOUND},  // MMIO
      {0xFFFFFFFFFFFFF000, 2, EFI_NOT_FOUND},
  };
  const std::vector<Region> allocated = {
      {EfiConventionalMemory, 0x40200000, 512}, {EfiLoaderData, 0x40400000, 4}, {EfiConventionalMemory, 0x40404000, 1020}};
  for (const Step &s : refused) {
    SCOPED_TRACE(s.address);
    EXPECT_EQ(Bs()->FreePages(s.address, s.pages), s.expected);
  }
  // Compared after all the refusals, so a partial free by any of them would show up here.
  EXPECT_EQ(Slice(3, 3), allocated);

  EXPECT_EQ(Bs()->FreePages(0x40401000, 2), EFI_SUCCESS);  // the middle: a split
  EXPECT_EQ(Slice(3, 5), (std::vector<Region>{{EfiConventionalMemory, 0x40200000, 512},
                                           {EfiLoaderData, 0x40400000, 1},
                                           {EfiConventionalMemory, 0x40401000, 2},
                                           {EfiLoaderData, 0x40403000, 1},
                                           {EfiConventionalMemory, 0x40404000, 1020}}));
  EXPECT_EQ(Bs()->FreePages(0x40401000, 1), EFI_NOT_FOUND) << "already free";
  // The page joins the 512 free pages below it and the 2 above it into one run of 515. The page at
  // 0x40403000 still separates that run from the upper 1020.
  EXPECT_EQ(Bs()->FreePages(0x40400000, 1), EFI_SUCCESS);  // merges downwards and upwards
  EXPECT_EQ(Slice(3, 3), (std::vector<Region>{{EfiConventionalMemory, 0x40200000, 515},
                                 {EfiLoaderData, 0x40403000, 1},
                                 {EfiConventionalMemory, 0x40404000, 1020}}));
  // Removes the last separator: 515 + 1 + 1020 gives back the 1536 pages of the initial run.
  EXPECT_EQ(Bs()->FreePages(0x40403000, 1), EFI_SUCCESS);
  EXPECT_EQ(Map(), kInitialMap);
}

TEST_F(PagesTest, AdjacentAllocationsOfOneTypeReadAsOneDescriptorAndFreeTogether) {
  AllocateAt(0x40400000, 2);
  AllocateAt(0x40402000, 2);
  AllocateAt(0x40404000, 1, EfiBootServicesData);
  // Entry 3 is the free memory below, so the allocations start at entry 4. The first two share a
  // type and touch, hence one descriptor of 4 pages, while the third stays apart by its type.
  EXPECT_EQ(Slice(4, 2), (std::vector<Region>{{EfiLoaderData, 0x40400000, 4}, {EfiBootServicesData, 0x40404000, 1}}));
  // The leak report keeps the allocations separate where the map merges them.
  EXPECT_EQ(Fw().Memory().LeakReport(),
            "pages #1: 2 pages at 0x40400000, EfiLoaderData\n"
            "pages #2: 2 pages at 0x40402000, EfiLoaderData\n"
            "pages #3: 1 pages at 0x40404000, EfiBootServicesData\n");
  // Takes the second page of #1, both pages of #2 and the single page of #3, across a change of
  // type. The first page of #1 is left, still under its number.
  EXPECT_EQ(Bs()->FreePages(0x40401000, 4), EFI_SUCCESS);  // across all three
  EXPECT_EQ(Fw().Memory().LeakReport(), "pages #1: 1 pages at 0x40400000, EfiLoaderData\n");
  EXPECT_EQ(Bs()->FreePages(0x40400000, 1), EFI_SUCCESS);
  EXPECT_EQ(Map(), kInitialMap);
}

TEST_F(PagesTest, OverAllocatingAndTrimmingGivesAnAlignedBlock) {
  // 2 MiB is 512 pages. Asking for that much extra guarantees an aligned start with kPages behind
  // it, wherever the block lands.
  constexpr UINTN kAlignPages = (2u << 20) / 4096, kPages = 100;
  EFI_PHYSICAL_ADDRESS base = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, kPages + kAlignPages, &base), EFI_SUCCESS);
  // Rounds up to the next 2 MiB boundary. From the top down, 612 pages start at 0x40D9C000 and
  // round up to 0x40E00000, which gives a head of 100 pages and a tail of 412.
  EFI_PHYSICAL_ADDRESS aligned = (base + (2u << 20) - 1) & ~EFI_PHYSICAL_ADDRESS((2u << 20) - 1);
  UINTN head = (aligned - base) / 4096, tail = kAlignPages - head;
  // Freeing zero pages is an invalid parameter, so an empty head or tail has to be skipped.
  if (head != 0) EXPECT_EQ(Bs()->FreePages(base, head), EFI_SUCCESS);
  if (tail != 0) EXPECT_EQ(Bs()->FreePages(aligned + kPages * 4096, tail), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), kPages);
  EXPECT_EQ(Bs()->FreePages(aligned, kPages), EFI_SUCCESS);
  EXPECT_EQ(Map(), kInitialMap);
}

TEST_F(PagesTest, AllocatedPhysicalAddressesAreRealMemoryFilledWithThePattern) {
  EFI_PHYSICAL_ADDRESS address = AllocateAt(0x40300000, 2);
  auto *bytes = static_cast<uint8_t *>(At(address));
  // Samples 17 bytes over both pages. The odd step lands on a different offset within the page
  // each time.
  for (size_t i = 0; i < 2 * 4096; i += 511) ASSERT_EQ(bytes[i], sim::SimMemory::kNewPageByte) << i;
  std::memset(bytes, 0x5A, 2 * 4096);
  EXPECT_EQ(bytes[0], 0x5A);
  EXPECT_EQ(bytes[2 * 4096 - 1], 0x5A);
  EXPECT_EQ(Bs()->FreePages(address, 2), EFI_SUCCESS);
  // Allocated again, the pages carry the pattern, not what was written.
  address = AllocateAt(0x40300000, 1);
  // The old pointer may be used again because AllocateAt returned the same address. Between the
  // free and this allocation, touching it would fault.
  EXPECT_EQ(bytes[0], sim::SimMemory::kNewPageByte);
  EXPECT_EQ(Bs()->FreePages(address, 1), EFI_SUCCESS);
}

TEST_F(PagesTest, FirmwareRangesWithRamBehindThemAreReadableAndWritable) {
  // The reserved, runtime and ACPI ranges, which nobody has allocated here. The MMIO range is left
  // out.
  for (EFI_PHYSICAL_ADDRESS address : {0x40100000ull, 0x40800000ull, 0x41000000ull}) {
    auto *p = static_cast<volatile uint32_t *>(At(address));
    *p = 0x12345678;
    EXPECT_EQ(*p, 0x12345678u);
  }
}

TEST_F(PagesTest, AllocatingEverythingNeverTouchesFirmwareRanges) {
  std::vector<EFI_PHYSICAL_ADDRESS> pages;
  for (;;) {
    EFI_PHYSICAL_ADDRESS address = 0;
    // Blocks of 16 pages divide the free runs exactly, into 16, 96 and 127 blocks, so all 239 fit
    // and no page is left when the loop ends.
    EFI_STATUS status = Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 16, &address);
    if (status == EFI_OUT_OF_RESOURCES) break;
    ASSERT_EQ(status, EFI_SUCCESS);
    pages.push_back(address);
  }
  EXPECT_EQ(pages.size(), (256u + 1536 + 2032) / 16);
  for (EFI_PHYSICAL_ADDRESS address : pages) {
    ASSERT_TRUE(address >= 0x40000000 && address + 16 * 4096 <= 0x41000000) << std::hex << address;
    // Two half-open ranges overlap when each starts before the other ends. This tests the reserved
    // range, the next line the runtime range.
    ASSERT_FALSE(address < 0x40200000 && address + 16 * 4096 > 0x40100000) << std::hex << address;
    ASSERT_FALSE(address < 0x40810000 && address + 16 * 4096 > 0x40800000) << std::hex << address;
  }
  for (EFI_PHYSICAL_ADDRESS address : pages) ASSERT_EQ(Bs()->FreePages(address, 16), EFI_SUCCESS);
  EXPECT_EQ(Map(), kInitialMap);
}

using PagesDeathTest = PagesTest;

// A write to memory nobody allocated faults on the spot (ASan reports the
// fault itself).
#ifdef MEMORY_TEST_ASAN
#define EXPECT_FAULT(statement) EXPECT_DEATH(statement, "SEGV on unknown address")
#else
// The statement runs in a child process, so the signal ends the child and the test goes on in the
// parent.
#define EXPECT_FAULT(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGSEGV), "")
#endif

TEST_F(PagesDeathTest, TouchingFreeMemoryFaults) {
  // In this style the child starts the test program afresh and runs the test up to the fault, so
  // what comes before must give the same addresses again. The fixed addresses see to that.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FAULT(*static_cast<volatile uint8_t *>(At(0x40200000)) = 1);
  // The same address as in the fault above: allocating makes the page accessible, and freeing it
  // takes the access away again.
  EFI_PHYSICAL_ADDRESS address = AllocateAt(0x40200000, 1);
  *static_cast<volatile uint8_t *>(At(address)) = 1;
  EXPECT_EQ(Bs()->FreePages(address, 1), EFI_SUCCESS);
  EXPECT_FAULT(*static_cast<volatile uint8_t *>(At(address)) = 1);
}

TEST(SimulatedRamDeathTest, ARangeTakenInTheHostIsReportedClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Occupies the first page of the range the firmware will want. MAP_FIXED_NOREPLACE fails if
  // something is mapped there already, where MAP_FIXED would silently replace it.
  void *taken = mmap(At(0x30000000), 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // Kernels that do not know the flag treat the address as a hint and may map elsewhere, so the
  // result is compared.
  ASSERT_EQ(taken, At(0x30000000));
  sim::FirmwareOptions options;
  options.Ram = {{0x30000000, 1u << 20, EfiConventionalMemory}};
  // Constructing the firmware is what dies, so it happens inside the statement. One occupied page
  // is enough to refuse the whole 1 MiB range.
  EXPECT_DEATH(sim::Firmware firmware(options), "cannot map simulated RAM at 0x30000000-0x300fffff");
  munmap(taken, 4096);
}

TEST(SimulatedRamDeathTest, BadRangesAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim::FirmwareOptions options;
  options.Ram = {{0x40000800, 1u << 20, EfiConventionalMemory}};
  EXPECT_DEATH(sim::Firmware firmware(options), "must be page aligned");
  options.Ram = {{0x7FF00000, 1u << 20, EfiConventionalMemory}};  // would reach ASan's shadow
  EXPECT_DEATH(sim::Firmware firmware(options), "lie in \\[0x10000000, 0x7fff8000\\)");
  // The second range starts halfway through the first and ends 512 KiB beyond it. The nested
  // ranges of SmallLayout lie wholly inside theirs and are accepted.
  options.Ram = {{0x40000000, 1u << 20, EfiConventionalMemory}, {0x40080000, 1u << 20, EfiConventionalMemory}};
  EXPECT_DEATH(sim::Firmware firmware(options), "overlaps another range");
}

}  // namespace
