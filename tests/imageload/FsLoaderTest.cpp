// The file-system loader through ImgLoadImage: contents, page type, the
// allocation types passed through, each failing step, and the bounds of the
// name it copies from the path.
#include "ImageLoadTestSupport.h"
#include "PreemptionSweep.h"

namespace imgtest {
namespace {

// Loads files from one simulated volume through ImgLoadImage and checks the bytes, the memory they
// land in and what is left behind. The fixture puts two files on the volume and installs a
// partition driver; each test then builds a path, may set a fault or a read limit on the file
// system, and calls the loader. Successful loads hand pages to the caller, who frees them by the
// returned size. Failed loads must leave no pages allocated and no files open, and the tables
// check that the caller's address is unchanged as well.
class FsLoaderTest : public ImageLoadTest {
 protected:
  void SetUp() override {
    ImageLoadTest::SetUp();
    fs_ = &FileSystem();
    // 12305 bytes, so the last of the four pages is only partly used: this catches a loader that
    // reports whole pages as the size or allocates by rounding down.
    fs_->AddFile(u"Image", Pattern(3 * 4096 + 17, 1));
    fs_->AddFile(u"boot\\initrd.img", Pattern(100, 9));
    // Real firmware has drivers; a connect with nothing left to start then succeeds.
    driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
  }
  void BeforeTeardown() override {
    // The driver was built on the simulated firmware and so has to go before the base class tears
    // that down.
    driver_.reset();
    ImageLoadTest::BeforeTeardown();
  }
  // Not owned; it points to the file system that the base fixture hands out.
  sim::SimFileSystem *fs_ = nullptr;
  std::unique_ptr<sim::SimPartitionDriver> driver_;
};

TEST_F(FsLoaderTest, LoadsTheWholeFileIntoBootServicesCodePagesAndClosesEverything) {
  auto path = FileOn(0, u"\\Image");
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  ASSERT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 3u * 4096 + 17);
  EXPECT_EQ(Bytes(image, size), Pattern(size, 1));
  EXPECT_EQ(image % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(MemoryTypeAt(image), UINT32(EfiBootServicesCode));
  EXPECT_EQ(fs_->OpenFiles(), 0u) << "file and root closed";
  EXPECT_TRUE(Fw().Protocols().OpenRecords(fs_->Handle(), gEfiSimpleFileSystemProtocolGuid).empty())
      << "the file system opened by driver is closed again";
  // The name reaches the volume exactly as the path spells it, leading backslash included.
  EXPECT_EQ(fs_->OpenedNames(), std::vector<std::u16string>{u"\\Image"});
  EXPECT_EQ(Bs()->FreePages(image, EfiSizeToPages(size)), EFI_SUCCESS);
}

// Another driver's timers interrupt the load at every boot-service entry in
// turn: the same bytes, nothing left open or allocated.
TEST_F(FsLoaderTest, PreemptionSweep) {
  auto path = FileOn(0, u"\\Image");
  BackgroundDriver background;
  // The counts are taken after the background driver exists, so whatever it allocated on creation
  // belongs to the baseline. Each run is compared with these numbers and not with zero.
  const size_t pool = Fw().Memory().PoolBlocksOutstanding();
  const size_t pages = Fw().Memory().PagesOutstanding();
  simtest::SweepPreemptionBothWays(
      Fw(),
      [&] {
        ExpectLoadGives(path, Pattern(3 * 4096 + 17, 1));
        EXPECT_EQ(fs_->OpenFiles(), 0u);
        EXPECT_TRUE(Fw().Protocols().OpenRecords(fs_->Handle(), gEfiSimpleFileSystemProtocolGuid).empty());
        EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool);
        EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
      },
      5);
  // Without this check, a sweep in which the background driver never ran would pass and prove
  // nothing.
  EXPECT_GT(background.Runs(), 0u);
}

TEST_F(FsLoaderTest, AFileAlreadyConnectedTakesOneLocateAndOneConnect) {
  auto path = FileOn(0, u"Image");
  EFI_HANDLE handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *devicePath = sim::AsPath(path);
  EFI_DEVICE_PATH_PROTOCOL *remaining = nullptr;
  ASSERT_EQ(ImgLoadConnectDevicePath(&devicePath, &handle, &remaining), EFI_SUCCESS);
  // The log must match exactly, so an extra connect or dispatch on this common path fails the
  // test.
  EXPECT_EQ(CallLog(), (std::vector<std::string>{"LocateDevicePath", "ConnectController"}));
  EXPECT_EQ(handle, fs_->Handle());
  EXPECT_EQ(devicePath, sim::AsPath(path)) << "nothing resolved, nothing replaced";
  ASSERT_NE(remaining, nullptr);
  EXPECT_EQ(remaining->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(remaining->SubType, MEDIA_FILEPATH_DP);
}

struct PlacementCase {
  const char *Name;
  EFI_ALLOCATE_TYPE Type;
  // The address asked for or the upper limit, depending on Type; it is also what the caller's
  // variable must still hold after a failed load.
  EFI_PHYSICAL_ADDRESS Request;
  bool Busy;  // the requested page is taken beforehand
  EFI_STATUS Expected;
  // Read only when the load succeeds. "anywhere" adds no check on the address, so on a failing row
  // the text has no effect.
  const char *Where;  // "exact", "below", "anywhere"
};

class FsPlacementTest : public FsLoaderTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(FsPlacementTest, AllocateTypeIsPassedThrough) {
  const PlacementCase &c = GetParam();
  // A separate copy keeps the address of the blocking page for the FreePages at the end, while
  // image is handed to the loader.
  EFI_PHYSICAL_ADDRESS busy = c.Request;
  if (c.Busy) ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &busy), EFI_SUCCESS);
  auto path = FileOn(0, u"Image");
  EFI_PHYSICAL_ADDRESS image = c.Request;
  UINTN size = 0;
  EXPECT_EQ(ImgLoadImage(sim::AsPath(path), c.Type, &image, &size), c.Expected);
  if (c.Expected == EFI_SUCCESS) {
    if (std::string(c.Where) == "exact") EXPECT_EQ(image, c.Request);
    // The limit is the highest usable byte, hence the 1: with 0x47FFFFFF the image may end just
    // before 0x48000000.
    if (std::string(c.Where) == "below") EXPECT_LE(image + size, c.Request + 1);
    EXPECT_EQ(MemoryTypeAt(image), UINT32(EfiBootServicesCode));
    Bs()->FreePages(image, EfiSizeToPages(size));
  } else {
    EXPECT_EQ(image, c.Request) << "a failed load leaves the address as given";
  }
  if (c.Busy) Bs()->FreePages(busy, 1);
}

// The rows separate two kinds of failure. Only a limit that cannot be met falls back to any
// address; an exact address that cannot be had gives EFI_NOT_FOUND and is not retried. The exact
// and the busy row use the same address, so the page taken beforehand is the only difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, FsPlacementTest,
    ::testing::Values(PlacementCase{"Any", AllocateAnyPages, 0, false, EFI_SUCCESS, "anywhere"},
                      PlacementCase{"ExactAddress", AllocateAddress, 0x40080000, false, EFI_SUCCESS, "exact"},
                      PlacementCase{"MaxAddress", AllocateMaxAddress, 0x48000000 - 1, false, EFI_SUCCESS, "below"},
                      // Nothing below the limit: out of resources, so any address.
                      PlacementCase{"MaxAddressBelowRamRetriesAnywhere", AllocateMaxAddress, 0x1000, false,
                                    EFI_SUCCESS, "anywhere"},
                      // An exact address outside RAM is not a shortage either.
                      PlacementCase{"AddressOutsideRamFails", AllocateAddress, 0x20000000, false,
                                    EFI_NOT_FOUND, "anywhere"},
                      // A busy exact address is not a shortage: the load fails.
                      PlacementCase{"BusyAddressFails", AllocateAddress, 0x40080000, true, EFI_NOT_FOUND, ""}),
    [](const auto &info) { return std::string(info.param.Name); });

struct StepFailure {
  const char *Name;
  // Points to one of the file system's error fields, so a single test body can make a different
  // step fail for each row.
  EFI_STATUS sim::SimFileSystem::*Fault;
  EFI_STATUS Injected;
  EFI_STATUS Expected;
};

class FsStepFailureTest : public FsLoaderTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(FsStepFailureTest, StopsAtTheFirstFailingStepWithNothingLeftOpenOrAllocated) {
  const StepFailure &c = GetParam();
  fs_->*(c.Fault) = c.Injected;
  auto path = FileOn(0, u"Image");
  // Recognizable values for address and size, so that any write to them by a failed load shows.
  EFI_PHYSICAL_ADDRESS image = 0x1234000;
  UINTN size = 77;
  EXPECT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), c.Expected);
  EXPECT_EQ(image, 0x1234000u);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(fs_->OpenFiles(), 0u);
  EXPECT_TRUE(Fw().Protocols().OpenRecords(fs_->Handle(), gEfiSimpleFileSystemProtocolGuid).empty());
  // This matters most for the Read row, the step that needs a buffer to read into.
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FsStepFailureTest,
    ::testing::Values(StepFailure{"OpenVolume", &sim::SimFileSystem::OpenVolumeError, EFI_VOLUME_CORRUPTED,
                                  EFI_VOLUME_CORRUPTED},
                      StepFailure{"Open", &sim::SimFileSystem::OpenError, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED},
                      StepFailure{"GetInfo", &sim::SimFileSystem::GetInfoError, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
                      StepFailure{"Read", &sim::SimFileSystem::ReadError, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(FsLoaderTest, AMissingFileIsNotFoundAndNoReadHappens) {
  auto path = FileOn(0, u"vmlinuz");
  EFI_PHYSICAL_ADDRESS image = 0;
  // A null size pointer is allowed, for callers that do not need the length.
  EXPECT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fs_->Reads(), 0u);
}

TEST_F(FsLoaderTest, AReadShorterThanTheFileFailsAndFreesThePages) {
  // The volume delivers at most 4096 of the 12305 bytes. The loader has to compare the count with
  // the file size, since a partial image must not be returned as a success.
  fs_->ReadLimit = 4096;
  auto path = FileOn(0, u"Image");
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  EXPECT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), EFI_END_OF_FILE);
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 0u);
  EXPECT_EQ(fs_->OpenFiles(), 0u);
}

TEST_F(FsLoaderTest, SeveralFilePathNodesOpenOnlyTheFirstName) {
  auto path = sim::DevicePathBuilder().VenHw(kDiskGuid, {0}).File(u"Image").File(u"ignored").End();
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  ASSERT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), EFI_SUCCESS);
  EXPECT_EQ(fs_->OpenedNames(), std::vector<std::u16string>{u"Image"});
  Bs()->FreePages(image, EfiSizeToPages(size));
}

TEST_F(FsLoaderTest, ANameWithoutTerminatorIsBoundedByItsNode) {
  // "Image" fills its node with no NUL; the bytes that follow belong to the
  // next node and must not become part of the name.
  auto path = sim::DevicePathBuilder().VenHw(kDiskGuid, {0}).File(u"Image", false).File(u"XYZ").End();
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  ASSERT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), EFI_SUCCESS);
  // The header of the next node follows the last letter directly, so a copy that looked for a NUL
  // would run into it and open some longer name.
  EXPECT_EQ(fs_->OpenedNames(), std::vector<std::u16string>{u"Image"});
  Bs()->FreePages(image, EfiSizeToPages(size));
}

TEST_F(FsLoaderTest, ANameAtAnOddAddressIsCopiedBeforeOpening) {
  // A one-byte vendor data field puts the file node's text at an odd offset.
  auto path = FileOn(0, u"boot\\initrd.img");
  // The vendor node takes 4 + 16 + 1 = 21 bytes and the file node's header 4, so the text starts
  // at offset 25. The assertion guards the setup: if the path's layout changed, the test would no
  // longer cover an odd address.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(path.data() + 21 + 4) % 2, 1u);
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN size = 0;
  ASSERT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(image, size), Pattern(100, 9));
  Bs()->FreePages(image, EfiSizeToPages(size));
}

TEST_F(FsLoaderTest, APathNoLoaderAcceptsIsUnsupported) {
  // A USB port node below the volume: neither a file nor anything else known.
  auto path = sim::DevicePathBuilder().VenHw(kDiskGuid, {0}).Usb(1, 0).End();
  EFI_PHYSICAL_ADDRESS image = 0;
  EXPECT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, nullptr), EFI_UNSUPPORTED);
}

TEST_F(FsLoaderTest, NullOrMalformedPathsAreInvalid) {
  EFI_PHYSICAL_ADDRESS image = 0;
  EXPECT_EQ(ImgLoadImage(nullptr, AllocateAnyPages, &image, nullptr), EFI_INVALID_PARAMETER);
  // Here the pointer to the path pointer is valid and the path itself is null, a different case
  // from the call above.
  EFI_DEVICE_PATH_PROTOCOL *null = nullptr;
  EXPECT_EQ(ImgLoadImageFromDevicePath(&null, AllocateAnyPages, &image, nullptr), EFI_INVALID_PARAMETER);
  // A node claiming two bytes: shorter than its own header.
  auto broken = sim::DevicePathBuilder().Raw({HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 2, 0}).End();
  EXPECT_EQ(ImgLoadImage(sim::AsPath(broken), AllocateAnyPages, &image, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace imgtest
