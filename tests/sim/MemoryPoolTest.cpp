// Pool: header checks, fill and poison patterns, accounting and the leak report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "MemoryTestSupport.h"

namespace {

using memtest::ViolationRecorder;

// Exercises AllocatePool and FreePool through the boot services table and checks the bytes, the
// counters, the leak report and the violations that follow. Allocate gives the tests a block, and
// tests that misuse one first install a ViolationRecorder and then take each expected message from
// it. Messages and leak reports name blocks by a serial number that counts allocation attempts, so
// the order of allocations decides the expected text. Two derived fixtures repeat the central
// checks with pool that shows in the memory map and with the fill patterns off.
class PoolTest : public SimFixture {
 protected:
  void *Allocate(UINTN size, EFI_MEMORY_TYPE type = EfiBootServicesData) {
    // Stays null if the call fails. The check is not fatal, so callers may get that null back.
    void *p = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(type, size, &p), EFI_SUCCESS);
    return p;
  }
};

TEST_F(PoolTest, NewBlocksAreEightByteAlignedNotSixteenAndFilledWithThePattern) {
  // 65536 and 65537 lie on either side of the limit between slab blocks and host heap blocks, so
  // the alignment and the fill are checked for both kinds.
  for (UINTN size : {1u, 7u, 8u, 24u, 100u, 4096u, 65536u, 65537u, 200000u}) {
    SCOPED_TRACE(size);
    auto *p = static_cast<uint8_t *>(Allocate(size));
    ASSERT_NE(p, nullptr);
    // A remainder of 8 proves both halves of the rule: the address divides by 8 and not by 16.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 8u);
    for (UINTN i = 0; i < size; ++i) ASSERT_EQ(p[i], sim::SimMemory::kNewPoolByte) << "byte " << i;
    EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
  }
}

TEST_F(PoolTest, ZeroSizeBlockIsARealBlock) {
  void *a = Allocate(0);
  void *b = Allocate(0);
  EXPECT_NE(a, nullptr);
  // Even with no bytes to hold, live blocks need distinct addresses, or FreePool could not tell
  // them apart.
  EXPECT_NE(a, b);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 2u);
  EXPECT_EQ(Bs()->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(b), EFI_SUCCESS);
}

TEST_F(PoolTest, MemoryTypesAreCheckedAsUefiSays) {
  struct Case {
    // A plain number, so that rows can hold values from the OEM and OS ranges and from the gap
    // below them.
    UINT32 type;
    EFI_STATUS expected;
  } cases[] = {
      {EfiReservedMemoryType, EFI_SUCCESS},
      {EfiLoaderData, EFI_SUCCESS},
      {EfiBootServicesData, EFI_SUCCESS},
      {EfiRuntimeServicesData, EFI_SUCCESS},
      {EfiACPIReclaimMemory, EFI_SUCCESS},
      {0x70000000, EFI_SUCCESS},  // OEM range
      {0x7FFFFFFF, EFI_SUCCESS},
      {0x80000000, EFI_SUCCESS},  // OS range
      {0xFFFFFFFF, EFI_SUCCESS},
      {EfiConventionalMemory, EFI_INVALID_PARAMETER},
      {EfiPersistentMemory, EFI_INVALID_PARAMETER},
      {EfiUnacceptedMemoryType, EFI_INVALID_PARAMETER},
      {EfiMaxMemoryType, EFI_INVALID_PARAMETER},
      {0x6FFFFFFF, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(sim::MemoryTypeName(c.type));
    void *p = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(c.type), 16, &p), c.expected);
    if (c.expected == EFI_SUCCESS) EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
  }
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  // Nine rows expect success. The five refused types and the null output pointer add nothing to
  // the count.
  EXPECT_EQ(Fw().Memory().AllocationCount(), 9u) << "invalid calls are not allocation attempts";
}

TEST_F(PoolTest, MisusedPointersAreViolationsAnsweredWithInvalidParameter) {
  ViolationRecorder violations;
  // Has to come before the first misuse, so that the reports reach this recorder.
  violations.Install(Fw());
  auto *block = static_cast<uint8_t *>(Allocate(64));
  uint64_t onStack = 0;
  void *hostHeap = std::malloc(32);

  // An address inside a live block is traced back to it, and the message gives the offset. The
  // stack and host heap pointers below belong to no block and get the general message.
  EXPECT_EQ(Bs()->FreePool(block + 8), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(violations.TakeOne("8 bytes into pool block #1 (64 bytes)"));
  EXPECT_EQ(Bs()->FreePool(&onStack), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(violations.TakeOne("not allocated by AllocatePool"));
  EXPECT_EQ(Bs()->FreePool(hostHeap), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(violations.TakeOne("not allocated by AllocatePool"));

  EXPECT_EQ(Bs()->FreePool(block), EFI_SUCCESS);
  // The freed block is still known by its number, so the second free is told apart from a foreign
  // pointer.
  EXPECT_EQ(Bs()->FreePool(block), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(violations.TakeOne("pool block #1 freed twice"));
  // Three bad pointers and one double free. The valid free adds none.
  EXPECT_EQ(Fw().ViolationCount(), 4u);
  std::free(hostHeap);
}

// Small blocks live in slabs, large ones on the host heap: the same checks
// hold for both.
TEST_F(PoolTest, MisusedPointersAreCaughtForSmallAndLargeBlocksAlike) {
  ViolationRecorder violations;
  violations.Install(Fw());
  for (UINTN size : {1u, 256u, 65536u, 65537u, 300000u}) {
    SCOPED_TRACE(size);
    // The next attempt gets the next number, so this must be read before the allocation. No
    // attempt in this test fails, and the sizes get the numbers 1 to 5.
    const unsigned serial = Fw().Memory().AllocationCount() + 1;
    auto *block = static_cast<uint8_t *>(Allocate(size));
    const std::string name = "pool block #" + std::to_string(serial);
    // With one byte, size - 1 is 0 and the pointer would be the block's proper start.
    if (size > 1) {
      EXPECT_EQ(Bs()->FreePool(block + size - 1), EFI_INVALID_PARAMETER);
      EXPECT_TRUE(violations.TakeOne(std::to_string(size - 1) + " bytes into " + name + " (" + std::to_string(size) +
                                     " bytes), not its start"));
    }
    // Just before the block is its header, which is not part of what the caller was given, so no
    // block is named.
    EXPECT_EQ(Bs()->FreePool(block - 8), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(violations.TakeOne("not allocated by AllocatePool"));
#ifndef MEMORY_TEST_ASAN
    // Writes the first byte after the requested size. With ASan the write itself would end the
    // test, so it is left out there, together with the check for its report.
    block[size] = 0;
#endif
    // An overrun is reported but does not stop the free: the status is success and the block
    // counts as freed.
    EXPECT_EQ(Bs()->FreePool(block), EFI_SUCCESS);
#ifndef MEMORY_TEST_ASAN
    EXPECT_TRUE(violations.TakeOne(name + " (" + std::to_string(size) + " bytes) was written past its end"));
#endif
    EXPECT_EQ(Bs()->FreePool(block), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(violations.TakeOne(name + " freed twice"));
  }
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u);
}

TEST_F(PoolTest, AFreedBlockIsNotHandedOutAgainWhileManyOthersAreFreed) {
  // A stale pointer keeps reading poison, and a second free of it is still
  // known as one, for at least the next 63 frees of blocks of its size.
  auto *first = static_cast<uint8_t *>(Allocate(48));
  EXPECT_EQ(Bs()->FreePool(first), EFI_SUCCESS);
  // Before the last comparison 62 other blocks have been freed, and that pass frees one more. The
  // double free below therefore comes after exactly 63.
  for (int i = 0; i < 63; ++i) {
    void *other = Allocate(48);
    EXPECT_NE(other, first) << "after " << i << " frees";
    EXPECT_EQ(Bs()->FreePool(other), EFI_SUCCESS);
  }
  ViolationRecorder violations;
  violations.Install(Fw());
  EXPECT_EQ(Bs()->FreePool(first), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(violations.TakeOne("pool block #1 freed twice"));
}

TEST_F(PoolTest, LeakReportListsSmallAndLargeBlocksInAllocationOrder) {
  void *small = Allocate(16);
  void *large = Allocate(100000, EfiLoaderData);
  void *later = Allocate(2000);
  // The middle block is above the 65536-byte slab limit and the others below it, so the order
  // follows the serial numbers and not the place where a block is stored.
  EXPECT_EQ(Fw().Memory().LeakReport(),
            "pool #1: 16 bytes, EfiBootServicesData\n"
            "pool #2: 100000 bytes, EfiLoaderData\n"
            "pool #3: 2000 bytes, EfiBootServicesData\n");
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 3u);
  // The sum of the requested sizes, 16 + 100000 + 2000, without headers or rounding.
  EXPECT_EQ(Fw().Memory().PoolBytesOutstanding(), 102016u);
  for (void *p : {small, large, later}) EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
}

TEST_F(PoolTest, FreeingNullIsRefusedQuietly) { EXPECT_EQ(Bs()->FreePool(nullptr), EFI_INVALID_PARAMETER); }

TEST_F(PoolTest, FreedBlockIsPoisoned) {
  auto *p = static_cast<uint8_t *>(Allocate(40));
  EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
#ifdef MEMORY_TEST_ASAN
  // The quarantined block is poisoned for ASan: any read is reported.
  EXPECT_TRUE(__asan_address_is_poisoned(p));
  // Offset 39 is the last byte of the block, so both ends are covered.
  EXPECT_TRUE(__asan_address_is_poisoned(p + 39));
#else
  // Still in quarantine: nothing reuses it, so the poison is what a stale
  // reader sees.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(p[i], sim::SimMemory::kFreedPoolByte) << "byte " << i;
#endif
}

TEST_F(PoolTest, WritingPastTheEndIsCaught) {
  auto *p = static_cast<uint8_t *>(Allocate(20));
#ifdef MEMORY_TEST_ASAN
  // The guard after the block and the header before it are poisoned, so
  // ASan reports the stray write itself.
  EXPECT_TRUE(__asan_address_is_poisoned(p + 20));
  EXPECT_TRUE(__asan_address_is_poisoned(p - 1));
  // The last valid byte must stay accessible: poisoning starts right after the 20 bytes asked for,
  // although 20 is no multiple of 8.
  EXPECT_FALSE(__asan_address_is_poisoned(p + 19));
  EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
#else
  ViolationRecorder violations;
  violations.Install(Fw());
  // Overwrites one guard byte. Nothing is reported at the write; FreePool finds the damage when it
  // checks the block.
  p[20] = 0;
  EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
  EXPECT_TRUE(violations.TakeOne("pool block #1 (20 bytes) was written past its end"));
#endif
}

TEST_F(PoolTest, AccountingFollowsAllocateAndFree) {
  void *a = Allocate(100);
  void *b = Allocate(28, EfiRuntimeServicesData);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 2u);
  // 100 + 28 requested bytes. The memory type makes no difference to the totals.
  EXPECT_EQ(Fw().Memory().PoolBytesOutstanding(), 128u);
  EXPECT_EQ(Bs()->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 1u);
  EXPECT_EQ(Fw().Memory().PoolBytesOutstanding(), 28u);
  EXPECT_EQ(Bs()->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBytesOutstanding(), 0u);
}

TEST_F(PoolTest, LeakReportNamesEachOutstandingBlockUntilFreed) {
  void *first = Allocate(24);
  void *second = Allocate(3, EfiLoaderData);
  EXPECT_EQ(Fw().Memory().LeakReport(),
            "pool #1: 24 bytes, EfiBootServicesData\n"
            "pool #2: 3 bytes, EfiLoaderData\n");
  EXPECT_EQ(Bs()->FreePool(first), EFI_SUCCESS);
  // The remaining block keeps its number; the list is not renumbered after a free.
  EXPECT_EQ(Fw().Memory().LeakReport(), "pool #2: 3 bytes, EfiLoaderData\n");
  EXPECT_EQ(Bs()->FreePool(second), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().LeakReport(), "");
}

TEST_F(PoolTest, AllocationAndFreeChangeTheMapKey) {
  UINTN key = Fw().Memory().MapKey();
  void *p = Allocate(8);
  EXPECT_NE(Fw().Memory().MapKey(), key);
  // Read again because the allocation has already changed the key. Against the first value, a free
  // that changed nothing would pass.
  key = Fw().Memory().MapKey();
  EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
  EXPECT_NE(Fw().Memory().MapKey(), key);
}

TEST_F(PoolTest, PoolCannotOutgrowTheSimulatedRam) {
  void *p = reinterpret_cast<void *>(1);
  // One byte more than the 256 MiB of default RAM. The pointer starts non-null to show that the
  // failure clears it.
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, (256u << 20) + 1, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(p, nullptr);
}

TEST_F(PoolTest, AllocatingAboveNotifyIsAViolation) {
  EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  // Where the TPL stays as it was, the violations below cannot occur. The level is restored before
  // GTEST_SKIP leaves the test.
  if (Fw().Events().CurrentTpl() != TPL_HIGH_LEVEL) {
    Bs()->RestoreTPL(old);
    GTEST_SKIP() << "the event service does not raise the TPL yet";
  }
  ViolationRecorder violations;
  violations.Install(Fw());
  void *p = nullptr;
  // The call at too high a TPL is reported but still carried out, so the block is real and has to
  // be freed.
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_TRUE(violations.TakeOne("AllocatePool at TPL 31 (allowed up to TPL_NOTIFY)"));
  EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
  EXPECT_TRUE(violations.TakeOne("FreePool at TPL 31 (allowed up to TPL_NOTIFY)"));
  Bs()->RestoreTPL(old);
  // Back at the old level, the same two calls succeed.
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
}

// Pool growing by pages of its own: every block shows in the memory map.
class PoolInRamTest : public PoolTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    // 1 MiB is 256 pages, few enough to write out the whole map.
    options.Ram = {{0x40000000, 1u << 20, EfiConventionalMemory}};
    options.PoolGrowsMemoryMap = true;
    return options;
  }
};

TEST_F(PoolInRamTest, EachBlockAddsADescriptorOfItsTypeAndFreeRemovesIt) {
  using memtest::Region;
  auto *a = static_cast<uint8_t *>(Allocate(5000, EfiLoaderData));
  auto *b = static_cast<uint8_t *>(Allocate(16));
  // Blocks take whole pages from the top down: 5000 bytes need 2 pages at 0x400FE000, and 16 bytes
  // still take a page of their own at 0x400FD000. That leaves 256 - 3 = 253 free.
  EXPECT_EQ(memtest::Regions(Fw().Memory()), (std::vector<Region>{{EfiConventionalMemory, 0x40000000, 253},
                                                                  {EfiBootServicesData, 0x400FD000, 1},
                                                                  {EfiLoaderData, 0x400FE000, 2}}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 8u);
  EXPECT_EQ(a[4999], sim::SimMemory::kNewPoolByte);
  EXPECT_EQ(Bs()->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(b), EFI_SUCCESS);
  // With both blocks gone their pages merge back into the single free range.
  EXPECT_EQ(memtest::Regions(Fw().Memory()), (std::vector<Region>{{EfiConventionalMemory, 0x40000000, 256}}));
}

TEST_F(PoolInRamTest, TheBufferForTheMapGrowsTheMap) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(Bs()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  // Allocating the buffer adds a descriptor of its own, so the size just returned is one entry too
  // small by the time it is used.
  void *buffer = Allocate(size);
  // Kept because the next call overwrites size with the new need.
  UINTN offered = size;
  EXPECT_EQ(Bs()->GetMemoryMap(&size, static_cast<EFI_MEMORY_DESCRIPTOR *>(buffer), &key, &descriptorSize, &version),
            EFI_BUFFER_TOO_SMALL);
  // Exactly one descriptor more. A caller has to ask for some slack or repeat the query and the
  // allocation.
  EXPECT_EQ(size, offered + descriptorSize);
  EXPECT_EQ(Bs()->FreePool(buffer), EFI_SUCCESS);
}

TEST_F(PoolInRamTest, MisusedPointersAreStillViolations) {
  ViolationRecorder violations;
  violations.Install(Fw());
  auto *p = static_cast<uint8_t *>(Allocate(64));
  // Pages of its own do not change the naming: the pointer is still traced to its block and
  // offset.
  EXPECT_EQ(Bs()->FreePool(p + 16), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(violations.TakeOne("16 bytes into pool block #1"));
  EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(p), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(violations.TakeOne("freed twice"));
}

// Benchmarks skip the fill patterns; every check stays.
class PoolWithoutFillsTest : public PoolTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.FillPoolBlocks = false;
    return options;
  }
};

TEST_F(PoolWithoutFillsTest, ChecksAndTheLeakReportStayWithoutTheFills) {
  ViolationRecorder violations;
  violations.Install(Fw());
  // One slab block and one host heap block.
  for (UINTN size : {40u, 100000u}) {
    SCOPED_TRACE(size);
    auto *p = static_cast<uint8_t *>(Allocate(size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 8u);
    EXPECT_NE(Fw().Memory().LeakReport(), "");
#ifndef MEMORY_TEST_ASAN
    // The guard after the block is checked with the fills off as well, so this single byte is
    // still found by FreePool.
    p[size] = 0;
#endif
    EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
#ifndef MEMORY_TEST_ASAN
    EXPECT_TRUE(violations.TakeOne("was written past its end"));
#endif
    EXPECT_EQ(Bs()->FreePool(p), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(violations.TakeOne("freed twice"));
    // Once the block is freed, a pointer into its middle is no longer traced to it, while its
    // exact start is still known as freed twice.
    EXPECT_EQ(Bs()->FreePool(p + 8), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(violations.TakeOne("not allocated by AllocatePool"));
  }
  EXPECT_EQ(Fw().Memory().LeakReport(), "");
}

}  // namespace
