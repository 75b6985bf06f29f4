// GetMemoryMap: descriptor stride, sizes, order, attributes and the map key.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "MemoryTestSupport.h"

namespace {

using memtest::Region;

// Reads the memory map of a small fixed RAM layout through the boot services table and checks its
// bytes, its sizes and its key. Read does the two-call sequence and returns the raw buffer, which
// the tests walk by the firmware's stride or discard when they need just the key. The key ties the
// tests together: page and pool changes make an earlier one stale, and ExitBootServices accepts
// the current one alone. The last test builds a firmware without options to check the default RAM.
class MemoryMapTest : public SimFixture {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    // The ranges are given out of address order, and the runtime range lies inside the 8 MiB one.
    // The map sorts them and cuts the big range in two: 512 + 16 + 1520 pages make the 2048 pages
    // of 8 MiB.
    options.Ram = {
        {0x40000000, 8u << 20, EfiConventionalMemory},
        {0x40200000, 64u << 10, EfiRuntimeServicesCode},
        {0x40000000 + (8u << 20), 1u << 20, EfiACPIMemoryNVS},
        {0x10000000, 4096, EfiMemoryMappedIO, EFI_MEMORY_UC},
    };
    return options;
  }

  // Reads the map the way careful system code must: twice if needed, with
  // the firmware's stride.
  std::vector<uint8_t> Read(UINTN *key, UINTN *descriptorSize) {
    // A size of 0 with a null buffer is a query: the call fails but fills in the size to allocate.
    UINTN size = 0;
    UINT32 version = 0;
    EXPECT_EQ(Bs()->GetMemoryMap(&size, nullptr, key, descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> buffer(size);
    EXPECT_EQ(Bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), key,
                                 descriptorSize, &version),
              EFI_SUCCESS);
    EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
    // The vector takes host memory, not simulated pool, so the map does not grow between the two
    // calls and both sizes agree.
    EXPECT_EQ(size, buffer.size());
    return buffer;
  }
};

TEST_F(MemoryMapTest, DescriptorsAreLargerThanTheRecordSortedAndTyped) {
  UINTN key = 0, stride = 0;
  std::vector<uint8_t> buffer = Read(&key, &stride);
  // EFI_MEMORY_DESCRIPTOR itself takes 40 bytes, so code that steps by sizeof reads wrong fields
  // from the second entry on.
  EXPECT_EQ(stride, 48u);
  ASSERT_EQ(buffer.size() % stride, 0u);
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (size_t offset = 0; offset < buffer.size(); offset += stride) {
    EFI_MEMORY_DESCRIPTOR d;
    // Copies the record alone and skips the 8 spare bytes that follow it in each stride.
    std::memcpy(&d, buffer.data() + offset, sizeof d);
    map.push_back(d);
  }
  ASSERT_EQ(map.size(), 5u);
  struct Expected {
    UINT32 type;
    EFI_PHYSICAL_ADDRESS start;
    UINT64 pages;
    UINT64 attribute;
  } expected[] = {
      {EfiMemoryMappedIO, 0x10000000, 1, EFI_MEMORY_UC},
      {EfiConventionalMemory, 0x40000000, 512, EFI_MEMORY_WB},
      {EfiRuntimeServicesCode, 0x40200000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiConventionalMemory, 0x40210000, 1520, EFI_MEMORY_WB},
      {EfiACPIMemoryNVS, 0x40800000, 256, EFI_MEMORY_WB},
  };
  for (size_t i = 0; i < map.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(map[i].Type, expected[i].type);
    EXPECT_EQ(map[i].PhysicalStart, expected[i].start);
    EXPECT_EQ(map[i].NumberOfPages, expected[i].pages);
    EXPECT_EQ(map[i].Attribute, expected[i].attribute);
    // Gaps between ranges are allowed, overlaps are not. The runtime range ends at 0x40200000 + 16
    // * 4096 = 0x40210000, exactly where the next one starts.
    if (i > 0) EXPECT_LE(map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * 4096, map[i].PhysicalStart);
  }
}

TEST_F(MemoryMapTest, BufferTooSmallTellsTheSizeNeeded) {
  UINTN key = 0, stride = 0;
  UINT32 version = 0;
  std::vector<uint8_t> buffer(5 * 48);
  auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
  // One byte short of the five descriptors, 239 instead of 240. The failing call corrects size, so
  // the retry can pass it straight on.
  UINTN size = 5 * 48 - 1;
  EXPECT_EQ(Bs()->GetMemoryMap(&size, map, &key, &stride, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u * 48);
  EXPECT_EQ(stride, 48u) << "the stride is given with the size so the caller can add slack";
  EXPECT_EQ(Bs()->GetMemoryMap(&size, map, &key, &stride, &version), EFI_SUCCESS);
  size = 1000;
  EXPECT_EQ(Bs()->GetMemoryMap(&size, map, &key, &stride, &version), EFI_SUCCESS);
  EXPECT_EQ(size, 5u * 48) << "the size returned is what was written";
}

TEST_F(MemoryMapTest, MissingArgumentsAreInvalid) {
  UINTN key = 0, stride = 0, size = 4096;
  UINT32 version = 0;
  std::vector<uint8_t> buffer(size);
  auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data());
  EXPECT_EQ(Bs()->GetMemoryMap(nullptr, map, &key, &stride, &version), EFI_INVALID_PARAMETER);
  // A null buffer is invalid here because size claims 4096 bytes. With size 0, as in Read, the
  // same null gets EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(Bs()->GetMemoryMap(&size, nullptr, &key, &stride, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->GetMemoryMap(&size, map, nullptr, &stride, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->GetMemoryMap(&size, map, &key, nullptr, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->GetMemoryMap(&size, map, &key, &stride, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryMapTest, KeyChangesWithEveryChangeOfPagesAndPool) {
  UINTN stride = 0, key = 0, previous = 0;
  Read(&previous, &stride);
  // Compares with the key of the preceding step, then moves previous on, so each use judges just
  // the calls made since the last one. A change needs a new key, the old one refused and the new
  // one accepted.
  auto changed = [&] {
    Read(&key, &stride);
    bool result = key != previous && !Fw().Memory().MapKeyIsCurrent(previous) && Fw().Memory().MapKeyIsCurrent(key);
    previous = key;
    return result;
  };
  EXPECT_FALSE(changed()) << "reading the map is no change";
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page), EFI_SUCCESS);
  EXPECT_TRUE(changed()) << "AllocatePages";
  ASSERT_EQ(Bs()->FreePages(page, 1), EFI_SUCCESS);
  EXPECT_TRUE(changed()) << "FreePages";
  void *block = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 16, &block), EFI_SUCCESS);
  EXPECT_TRUE(changed()) << "AllocatePool";
  ASSERT_EQ(Bs()->FreePool(block), EFI_SUCCESS);
  EXPECT_TRUE(changed()) << "FreePool";
  // Lies in the runtime range, so it cannot be allocated. The page freed next is conventional
  // memory that was never allocated.
  page = 0x40200000;
  EXPECT_EQ(Bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &page), EFI_NOT_FOUND);
  EXPECT_EQ(Bs()->FreePages(0x40300000, 1), EFI_NOT_FOUND);
  EXPECT_FALSE(changed()) << "failed calls";
}

// Gives CreateImage an entry point. The test needs the image handle alone and does not start the
// image.
EFI_STATUS EFIAPI UnusedEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

// The loader's last steps: the key of a map read before an allocation is
// stale, so ExitBootServices refuses it until the map is read again.
TEST_F(MemoryMapTest, ExitBootServicesTakesOnlyTheCurrentKey) {
  EFI_HANDLE image = Fw().Protocols().CreateImage(UnusedEntry);
  ASSERT_NE(image, nullptr);
  UINTN stale = 0, key = 0, stride = 0;
  Read(&stale, &stride);
  void *block = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiLoaderData, 64, &block), EFI_SUCCESS);
  // A refused exit leaves boot services running: the FreePool below still works, and it changes
  // the key once more before the final read.
  EXPECT_EQ(Bs()->ExitBootServices(image, stale), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Fw().BootServicesExited());
  ASSERT_EQ(Bs()->FreePool(block), EFI_SUCCESS);
  Read(&key, &stride);
  EXPECT_EQ(Bs()->ExitBootServices(image, key), EFI_SUCCESS);
  EXPECT_TRUE(Fw().BootServicesExited());
}

TEST(DefaultRamTest, IsOneConventionalRangeOf256MiBAt1GiB) {
  sim::Firmware firmware;
  // 256 MiB is 65536 pages, so the last page starts at 0x40000000 + 0x10000000 - 0x1000 =
  // 0x4FFFF000.
  EXPECT_EQ(memtest::Regions(firmware.Memory()),
            (std::vector<Region>{{EfiConventionalMemory, 0x40000000, (256u << 20) / 4096}}));
  // The top of the default RAM is usable host memory once allocated.
  EFI_PHYSICAL_ADDRESS top = 0x4FFFF000;
  ASSERT_EQ(firmware.Memory().AllocatePages(AllocateAddress, EfiLoaderData, 1, &top), EFI_SUCCESS);
  // Element 511 is the last 8 bytes of the page, at offset 4088. The volatile access keeps the
  // compiler from dropping the write.
  reinterpret_cast<volatile uint64_t *>(static_cast<uintptr_t>(top))[511] = 42;
  EXPECT_EQ(firmware.Memory().FreePages(top, 1), EFI_SUCCESS);
}

}  // namespace
