// The block-device loader: an Android boot image on a partition, found by
// its relative-offset-range path and the boot option naming that path.
#include "AndroidTestSupport.h"

namespace imgtest {
namespace {

// Puts a boot image on the second partition of a simulated disk and loads it through ImgLoadImage
// by device path, with Boot#### variables naming that path. Disk builds the medium, KernelPath the
// path to it, and Load keeps a successful result where the base fixture frees it. The disk and an
// option with the path must exist before a load can succeed. Success also leaves the pages the
// partition was read into, which the test frees with ReleasePartition. sim::BlockIoLog counts the
// reads, so a test can also show that nothing was read.
const std::vector<uint8_t> kSignature = {0x78, 0x56, 0x34, 0x12};
constexpr UINT64 kPartitionBlocks = 64;

class BlockIoLoaderTest : public AndroidTest {
 protected:
  void SetUp() override {
    AndroidTest::SetUp();
    driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
    // The log is shared by all tests, so it is reset for the read counts to start from 0.
    sim::BlockIoLog() = {};
    SetSerialNo(u"SERIAL42");
  }
  void BeforeTeardown() override {
    // Torn down in the reverse order of creation: the disk, the driver, and then the base fixture,
    // whose firmware both were built on.
    disk_.reset();
    driver_.reset();
    AndroidTest::BeforeTeardown();
  }
  // A disk whose partition 1 holds a file and partition 2 the boot image.
  sim::SimDisk &Disk(std::vector<uint8_t> image, UINT64 blocks = kPartitionBlocks,
                     EFI_STATUS readStatus = EFI_SUCCESS, UINT64 mediaBlocks = 0) {
    // A first partition with ordinary files makes the loader pick the right partition, not simply
    // the first.
    sim::SimPartition files{1, 0x800, 0x800, kSignature};
    files.Files[u"Image"] = Pattern(100, 1);
    sim::SimPartition android{2, 0x1000, blocks, kSignature};
    android.Blocks = std::move(image);
    android.ReadStatus = readStatus;
    android.MediaBlocks = mediaBlocks;
    // The new disk is constructed before the assignment destroys the old one, so a test that calls
    // this again should reset disk_ first.
    disk_ = std::make_unique<sim::SimDisk>(Fw(), VolumePath(7), std::vector<sim::SimPartition>{files, android});
    return *disk_;
  }
  // The kernel's path: the disk, partition 2 (its size as the path gives
  // it), the offset range.
  std::vector<uint8_t> KernelPath(UINT64 pathBlocks = kPartitionBlocks) {
    return sim::DevicePathBuilder()
        .Append(VolumePath(7))
        .Hd(2, 0x1000, pathBlocks, kSignature)
        .Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Offsets().data(), Offsets().size())
        .End();
  }
  // The node's body is 4 reserved bytes, an 8-byte start and an 8-byte end. The start stays 0, and
  // the end at offset 12 is inclusive: 64 * 512 - 1 = 32767.
  static std::vector<uint8_t> Offsets() {
    std::vector<uint8_t> body(20, 0);
    const UINT64 end = kPartitionBlocks * 512 - 1;
    std::memcpy(&body[12], &end, 8);
    return body;
  }
  EFI_STATUS Load(std::vector<uint8_t> path) {
    EFI_PHYSICAL_ADDRESS image = 0;
    UINTN size = 0;
    EFI_STATUS status = ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size);
    if (!EFI_ERROR(status)) {
      kernel_ = image;
      kernelBytes_ = size;
    }
    return status;
  }
  // What a successful load leaves besides the extraction's copies: the
  // partition's pages. Frees them.
  void ReleasePartition(UINT64 bytes) {
    // Load does not report where the partition was read to, so the block is found by memory type
    // and exact page count: 32768 bytes are 8 pages. The kernel and ramdisk copies have type
    // EfiBootServicesCode and cannot be mistaken for it.
    for (const EFI_MEMORY_DESCRIPTOR &d : Fw().Memory().MemoryMap())
      if (d.Type == EfiBootServicesData && d.NumberOfPages == EfiSizeToPages(bytes)) {
        Bs()->FreePages(d.PhysicalStart, d.NumberOfPages);
        return;
      }
    ADD_FAILURE() << "no partition pages";
  }

  std::unique_ptr<sim::SimPartitionDriver> driver_;
  std::unique_ptr<sim::SimDisk> disk_;
};

TEST_F(BlockIoLoaderTest, TheWholePartitionIsReadAndTheMatchingOptionsDataTakesPart) {
  BootImageSpec spec;
  Disk(BootImage(spec));
  auto path = KernelPath();
  // Boot0000 names another path; Boot0001 this one, with optional data that
  // is the image's command line: the arguments are not composed.
  SetBootOption(0, LoadOption(FileOn(7, u"Vantrel.efi"), Utf16Bytes(u"other", true)));
  const std::u16string cmdline(spec.Cmdline.begin(), spec.Cmdline.end());
  SetBootOption(1, LoadOption(path, Utf16Bytes(cmdline, true)));
  // Has the same path as Boot0001 but other data. Were it used, the arguments would be composed
  // and would no longer equal the plain command line.
  SetBootOption(2, LoadOption(path, Utf16Bytes(u"not reached", true)));

  ASSERT_EQ(Load(path), EFI_SUCCESS);
  // Load asks for AllocateAnyPages, yet the kernel still goes to the address in the image's
  // header.
  EXPECT_EQ(kernel_, kKernelAddress);
  EXPECT_EQ(Bytes(kernel_, kernelBytes_), KernelArea(spec));
  EXPECT_EQ(Args(), cmdline);
  EXPECT_EQ(sim::BlockIoLog().Reads, 1u);
  EXPECT_EQ(sim::BlockIoLog().LastLba, 0u);
  EXPECT_EQ(sim::BlockIoLog().LastBytes, kPartitionBlocks * 512) << "the whole partition";
  ReleasePartition(kPartitionBlocks * 512);
}

TEST_F(BlockIoLoaderTest, AnOptionWithOtherDataComposesTheArguments) {
  Disk(BootImage({}));
  auto path = KernelPath();
  // Without optional data nothing equals the image's command line, so SerialNo is read and the
  // arguments are composed.
  SetBootOption(0, LoadOption(path));
  ASSERT_EQ(Load(path), EFI_SUCCESS);
  // Searches for a prefix of SERIAL42, so the check does not depend on what happens to the last
  // character.
  EXPECT_NE(Args().find(u" androidboot.serialno=SERIAL4"), std::u16string::npos);
  ReleasePartition(kPartitionBlocks * 512);
}

TEST_F(BlockIoLoaderTest, TheSearchEndsAtTheFirstMissingOption) {
  Disk(BootImage({}));
  auto path = KernelPath();
  const size_t pages = Fw().Memory().PagesOutstanding();
  EXPECT_EQ(Load(path), EFI_NOT_FOUND) << "no Boot0000 at all";
  SetBootOption(0, LoadOption(FileOn(7, u"Vantrel.efi")));
  // The path is now present in an option, but behind a gap, so the result must stay the same as
  // with no options at all.
  SetBootOption(2, LoadOption(path));
  EXPECT_EQ(Load(path), EFI_NOT_FOUND) << "Boot0002 lies past the missing Boot0001";
  EXPECT_EQ(sim::BlockIoLog().Reads, 0u) << "nothing read without an option";
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u);
}

TEST_F(BlockIoLoaderTest, TheReadStopsAtTheEndOfTheMedium) {
  // The partition table says more than the medium has.
  Disk(BootImage({}), /*blocks=*/kPartitionBlocks * 1000, EFI_SUCCESS, /*mediaBlocks=*/kPartitionBlocks);
  auto path = KernelPath(/*pathBlocks=*/kPartitionBlocks * 1000);
  SetBootOption(0, LoadOption(path));
  ASSERT_EQ(Load(path), EFI_SUCCESS);
  // 64 blocks, 32768 bytes, although the partition entry and the path both claim 64000 blocks.
  EXPECT_EQ(sim::BlockIoLog().LastBytes, kPartitionBlocks * 512);
  ReleasePartition(kPartitionBlocks * 512);
}

TEST_F(BlockIoLoaderTest, FailuresAfterTheReadFreeThePartitionsPages) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Image;
    EFI_STATUS ReadStatus;
    EFI_STATUS Expected;
  };
  auto broken = BootImage({});
  // One wrong byte in the magic lets the read succeed and the extraction refuse the image.
  broken[0] = 'X';
  const Case cases[] = {
      {"read error", BootImage({}), EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"not a boot image", broken, EFI_SUCCESS, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    Disk(c.Image, kPartitionBlocks, c.ReadStatus);
    auto path = KernelPath();
    SetBootOption(0, LoadOption(path));
    // Counted after the disk and the option are set up, so that only the load's own pages can make
    // a difference.
    const size_t pages = Fw().Memory().PagesOutstanding();
    EXPECT_EQ(Load(path), c.Expected);
    EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u);
    // Removed before the next case builds its disk; otherwise two disks with the same path would
    // exist for a moment.
    disk_.reset();
  }
}

TEST_F(BlockIoLoaderTest, TheNodeBeforeTheOffsetMustBeAWholeHardDriveNode) {
  Disk(BootImage({}));
  struct Case {
    const char *Name;
    std::vector<uint8_t> Path;
  };
  // The second path has its hard-drive node, but its offset node carries only 4 of the 20 body
  // bytes.
  const Case cases[] = {
      {"no hard-drive node",
       sim::DevicePathBuilder()
           .Append(VolumePath(7))
           .Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Offsets().data(), Offsets().size())
           .End()},
      {"short offset node", sim::DevicePathBuilder()
                                .Append(VolumePath(7))
                                .Hd(2, 0x1000, kPartitionBlocks, kSignature)
                                .Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Offsets().data(), 4)
                                .End()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    auto path = c.Path;
    // The option names the malformed path itself, so the refusal comes from the path's nodes and
    // not from a missing option.
    SetBootOption(0, LoadOption(path));
    EXPECT_EQ(Load(path), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(sim::BlockIoLog().Reads, 0u);
}

TEST_F(BlockIoLoaderTest, SupportWantsTheOffsetNodeFirstBelowTheHandle) {
  auto offset = sim::DevicePathBuilder()
                    .Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Offsets().data(), Offsets().size())
                    .End();
  auto file = sim::DevicePathBuilder().File(u"Image").End();
  auto end = sim::DevicePathBuilder().End();
  // The null handle arguments show that the answer comes from the remaining path alone: its first
  // node decides, and a null path gives false.
  EXPECT_TRUE(ImgLoadBlockIoSupport(nullptr, nullptr, sim::AsPath(offset)));
  EXPECT_FALSE(ImgLoadBlockIoSupport(nullptr, nullptr, sim::AsPath(file)));
  EXPECT_FALSE(ImgLoadBlockIoSupport(nullptr, nullptr, sim::AsPath(end)));
  EXPECT_FALSE(ImgLoadBlockIoSupport(nullptr, nullptr, nullptr));
}

// Every allocation of the load (the connection's, the options', the
// partition's, the extraction's) failed in turn: nothing stays behind.
TEST_F(BlockIoLoaderTest, AllocationFailureSweep) {
  Disk(BootImage({}));
  auto path = KernelPath();
  // An option that does not match comes first, so the sweep also covers the allocations made for
  // one that is passed over.
  SetBootOption(0, LoadOption(FileOn(7, u"Vantrel.efi")));
  SetBootOption(1, LoadOption(path));
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Counted anew each round and before the failure is armed, so a round answers only for what it
    // allocated itself.
    const size_t pages = Fw().Memory().PagesOutstanding();
    const size_t pool = Fw().Memory().PoolBlocksOutstanding();
    Fw().Memory().FailNthAllocation(n);
    EFI_STATUS status = Load(path);
    Fw().Memory().FailNthAllocation(0);
    if (!EFI_ERROR(status)) break;
    // Which of the two statuses comes back depends on the allocation that failed; any other error
    // would mean the load broke for another reason.
    EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_BUFFER_TOO_SMALL) << status;
    EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool);
    EXPECT_EQ(InstalledTree(), nullptr);
    ASSERT_LT(n, 100u);
  }
  // Only the last round succeeded, so there is one partition block to free; the teardown frees the
  // extraction's copies.
  ReleasePartition(kPartitionBlocks * 512);
}

}  // namespace
}  // namespace imgtest
