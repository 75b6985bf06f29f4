// The firmware-volume, memory-mapped and network-boot loaders.
#include "ImageLoadTestSupport.h"
#include "PreemptionSweep.h"

namespace imgtest {
namespace {

using FvLoaderTest = VolumeLoaderTest;

TEST_F(FvLoaderTest, APe32SectionIsPreferredAndTheVolumesBufferIsFreed) {
  sim::SimFirmwareVolume &fv = Volume(0);
  fv.AddPe32File(kKernelFile, Pattern(5000, 3));
  auto path = FilePathIn(0);
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  ASSERT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(image, size), Pattern(5000, 3));
  // The type comes from the loader, which puts the image in boot-services code pages.
  EXPECT_EQ(MemoryTypeAt(image), UINT32(EfiBootServicesCode));
  // A count of zero shows that the loader did not fall back to the raw file: the section read
  // alone gave the image.
  EXPECT_EQ(fv.ReadFileCalls, 0u);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u) << "the section buffer went back";
  Bs()->FreePages(image, EfiSizeToPages(size));
}

TEST_F(FvLoaderTest, AFileWithoutPe32SectionIsReadRawIntoThePages) {
  sim::SimFirmwareVolume &fv = Volume(0);
  fv.AddRawFile(kKernelFile, Pattern(8192, 5));
  auto path = FilePathIn(0);
  // With AllocateMaxAddress this is an input, the limit the pages must stay below, and the load
  // overwrites it with the address it got. The 8192 bytes take two pages, so the image may start
  // at 0x47FFE000 at the highest.
  EFI_PHYSICAL_ADDRESS image = 0x48000000;
  UINTN size = 0;
  ASSERT_EQ(ImgLoadImage(sim::AsPath(path), AllocateMaxAddress, &image, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(image, size), Pattern(8192, 5));
  EXPECT_LE(image + size, 0x48000000u);
  EXPECT_EQ(fv.ReadFileCalls, 2u) << "size first, then the data";
  Bs()->FreePages(image, EfiSizeToPages(size));
}

// Another driver's timers interrupt the load at every boot-service entry in
// turn: the PE32 section arrives whole, its buffer goes back, nothing stays.
TEST_F(FvLoaderTest, PreemptionSweep) {
  Volume(0).AddPe32File(kKernelFile, Pattern(5000, 3));
  // The timers run before the baselines below are taken, so whatever the volume and this driver
  // hold for the whole test is not counted as a leak.
  BackgroundDriver background;
  auto path = FilePathIn(0);
  const size_t pool = Fw().Memory().PoolBlocksOutstanding();
  const size_t pages = Fw().Memory().PagesOutstanding();
  simtest::SweepPreemptionBothWays(
      Fw(),
      [&] {
        // The body runs many times, so each pass has to end where it began: the helper frees the
        // image before the two counts are compared.
        ExpectLoadGives(path, Pattern(5000, 3));
        EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool);
        EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
      },
      3);
  // Without this check a sweep in which the timers never fired would pass and prove nothing.
  EXPECT_GT(background.Runs(), 0u);
}

TEST_F(FvLoaderTest, AVolumeThatFailsFreesItsPagesAndTheNextGetsTheAddressRequestAfresh) {
  sim::SimFirmwareVolume &bad = Volume(0);
  bad.AddRawFile(kKernelFile, Pattern(4096, 1));
  bad.ReadFileDataError = EFI_DEVICE_ERROR;
  sim::SimFirmwareVolume &good = Volume(1);
  good.AddRawFile(kKernelFile, Pattern(4096, 2));
  // The path names the first volume; the loader searches every volume.
  auto path = FilePathIn(0);
  // Both attempts need this same page. The second can only succeed if the first gave its page back
  // and the requested address is still intact, since the allocation type and address are handed on
  // from one volume to the next.
  EFI_PHYSICAL_ADDRESS image = 0x40100000;
  UINTN size = 0;
  ASSERT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAddress, &image, &size), EFI_SUCCESS);
  EXPECT_EQ(image, 0x40100000u) << "the failed attempt's pages were released before the next";
  EXPECT_EQ(Bytes(image, size), Pattern(4096, 2));
  // 4096 bytes fill one page, so a count of one is the good image alone.
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 1u);
  Bs()->FreePages(image, 1);
}

TEST_F(FvLoaderTest, AFileInNoVolumeIsNotFoundWithNothingAllocated) {
  Volume(0);
  auto path = FilePathIn(0);
  EFI_PHYSICAL_ADDRESS image = 0;
  // The size pointer is null here, so this also covers a caller that does not ask for the size.
  EXPECT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 0u);
}

// Nothing is added to the base fixture because the path itself carries the address range, so no
// simulated device is needed.
class MemMapLoaderTest : public ImageLoadTest {};

// Offsets count from a source block whose address is only known at run time. The end is exclusive:
// 3 to 0x1803 stands for 0x1800 bytes, which start off a page boundary and fill one and a half
// pages.
struct RangeCase {
  const char *Name;
  UINT64 StartOffset;
  UINT64 EndOffset;
  EFI_STATUS Expected;
};

class MemMapRangeTest : public MemMapLoaderTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(MemMapRangeTest, RangeBounds) {
  const RangeCase &c = GetParam();
  EFI_PHYSICAL_ADDRESS source = 0;
  // Two pages, 0x2000 bytes, cover the largest offset of the cases, 0x1803.
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &source), EFI_SUCCESS);
  std::vector<uint8_t> data = Pattern(0x2000, 11);
  std::memcpy(reinterpret_cast<void *>(source), data.data(), data.size());
  auto path = sim::DevicePathBuilder().MemMap(EfiLoaderData, source + c.StartOffset, source + c.EndOffset).End();
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  EXPECT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), c.Expected);
  // A refused range yields no image, so only the source pages are left to free in those cases.
  if (c.Expected == EFI_SUCCESS) {
    EXPECT_EQ(size, c.EndOffset - c.StartOffset);
    EXPECT_EQ(Bytes(image, size), std::vector<uint8_t>(data.begin() + c.StartOffset, data.begin() + c.EndOffset));
    // The copy does not take over EfiLoaderData, the type of both the source pages and the path
    // node.
    EXPECT_EQ(MemoryTypeAt(image), UINT32(EfiBootServicesCode));
    Bs()->FreePages(image, EfiSizeToPages(size));
  }
  Bs()->FreePages(source, 2);
}

// In EndBelowStart an unchecked unsigned subtraction, 0x10 - 0x1000, would wrap to an enormous
// size, so the order of the bounds has to be tested before the size is computed.
INSTANTIATE_TEST_SUITE_P(Cases, MemMapRangeTest,
                         ::testing::Values(RangeCase{"OnePage", 0, 0x1000, EFI_SUCCESS},
                                           RangeCase{"Unaligned", 3, 0x1803, EFI_SUCCESS},
                                           RangeCase{"Empty", 0x10, 0x10, EFI_INVALID_PARAMETER},
                                           RangeCase{"EndBelowStart", 0x1000, 0x10, EFI_INVALID_PARAMETER}),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(MemMapLoaderTest, AMemoryMappedPathArrivesWholeAsTheRemainingPath) {
  auto path = sim::DevicePathBuilder().MemMap(EfiLoaderData, 0x40000000, 0x40001000).End();
  EFI_DEVICE_PATH_PROTOCOL *devicePath = sim::AsPath(path);
  // A non-null start value makes the null check below meaningful: it passes only if the call wrote
  // the handle.
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(1);
  EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
  EXPECT_EQ(ImgLoadConnectDevicePath(&devicePath, &handle, &remaining), EFI_SUCCESS);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(remaining, sim::AsPath(path));
  // The caller's pointer has not been moved past any node, so it still equals the start of the
  // path.
  EXPECT_EQ(devicePath, sim::AsPath(path));
}

class PxeLoaderTest : public ImageLoadTest {
 protected:
  void SetUp() override {
    ImageLoadTest::SetUp();
    driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
    nic_ = std::make_unique<sim::SimLoadFile>(Fw(), sim::DevicePathBuilder().VenHw(kNicGuid).End(),
                                              Pattern(6000, 4));
  }
  void BeforeTeardown() override {
    // The devices go in reverse order of creation and before the base class, which clears gBS and
    // the other globals.
    nic_.reset();
    driver_.reset();
    ImageLoadTest::BeforeTeardown();
  }
  EFI_STATUS Load(EFI_PHYSICAL_ADDRESS *image, UINTN *size) {
    auto path = sim::DevicePathBuilder().VenHw(kNicGuid).End();
    return ImgLoadImage(sim::AsPath(path), AllocateAnyPages, image, size);
  }
  std::unique_ptr<sim::SimPartitionDriver> driver_;
  std::unique_ptr<sim::SimLoadFile> nic_;
};

TEST_F(PxeLoaderTest, LoadsWithTheBootPolicyIntoPagesOfTheReportedSize) {
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  ASSERT_EQ(Load(&image, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(image, size), Pattern(6000, 4));
  EXPECT_TRUE(nic_->LastBootPolicy);
  // The first call asks for the size and the second fills the pages; 6000 bytes need two of them.
  EXPECT_EQ(nic_->LoadFileCalls, 2u);
  EXPECT_EQ(MemoryTypeAt(image), UINT32(EfiBootServicesCode));
  Bs()->FreePages(image, EfiSizeToPages(size));
}

TEST_F(PxeLoaderTest, ABaseCodeAlreadyStartedIsStoppedAndTheLoadRetried) {
  nic_->BaseCodeStarted = true;
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  ASSERT_EQ(Load(&image, &size), EFI_SUCCESS);
  EXPECT_EQ(nic_->StopCalls, 1u);
  // One call is refused because the base code runs; after the single Stop come the size query and
  // the read.
  EXPECT_EQ(nic_->LoadFileCalls, 3u);
  Bs()->FreePages(image, EfiSizeToPages(size));
}

TEST_F(PxeLoaderTest, ABaseCodeThatNeverStopsEndsAfterTheBoundedRetries) {
  nic_->BaseCodeStarted = true;
  nic_->StopKeepsRunning = true;
  EFI_PHYSICAL_ADDRESS image = 0;
  EXPECT_EQ(Load(&image, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(nic_->StopCalls, kImgLoadMaxPxeRestarts);
  // The first try comes before any Stop and each Stop is followed by one more try, hence one load
  // call more than there are stops.
  EXPECT_EQ(nic_->LoadFileCalls, kImgLoadMaxPxeRestarts + 1);
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 0u);
}

}  // namespace
}  // namespace imgtest
