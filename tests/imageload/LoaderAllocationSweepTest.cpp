// The file-system and firmware-volume loaders with every allocation failing
// in turn: each failure is answered with a failing status (the file system's
// or the volume's own errors pass through as they came) with no page, pool
// block, open file or open protocol left behind, and the same load works
// right after.
#include <functional>

#include "ImageLoadTestSupport.h"

namespace imgtest {
namespace {

class LoaderSweepTest : public VolumeLoaderTest {
 protected:
  // Walks the load of Path with the Nth allocation failing for N = 1, 2, ...
  // until the load no longer reaches the Nth allocation; Expected are the
  // bytes a load gives. Clean checks what the load must have put back.
  void Sweep(std::vector<uint8_t> Path, const std::vector<uint8_t> &Expected, const std::function<void()> &Clean) {
    const size_t Pool = Fw().Memory().PoolBlocksOutstanding(), Pages = Fw().Memory().PagesOutstanding();
    for (unsigned N = 1;; N++) {
      ASSERT_LT(N, 1000u) << "never succeeds";
      unsigned Attempts = Fw().Memory().AllocationCount();
      Fw().Memory().FailNthAllocation(N);
      EFI_PHYSICAL_ADDRESS Image = 0;
      UINTN Size = 0;
      EFI_STATUS Status = ImgLoadImage(sim::AsPath(Path), AllocateAnyPages, &Image, &Size);
      bool Reached = Fw().Memory().AllocationCount() - Attempts >= N;
      Fw().Memory().ClearFaultInjection();
      if (!EFI_ERROR(Status)) {
        EXPECT_EQ(Bytes(Image, Size), Expected) << N;
        EXPECT_EQ(Bs()->FreePages(Image, EfiSizeToPages(Size)), EFI_SUCCESS) << N;
      } else {
        EXPECT_TRUE(Reached) << "failed without a failing allocation at N=" << N << ": " << Status;
        EXPECT_EQ(Image, 0u) << N;
      }
      Clean();
      EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Pool) << N;
      EXPECT_EQ(Fw().Memory().PagesOutstanding(), Pages) << N;
      if (EFI_ERROR(Status)) {
        ASSERT_EQ(ImgLoadImage(sim::AsPath(Path), AllocateAnyPages, &Image, &Size), EFI_SUCCESS) << "after N=" << N;
        EXPECT_EQ(Bs()->FreePages(Image, EfiSizeToPages(Size)), EFI_SUCCESS);
        Clean();
      }
      if (HasFailure() || !Reached) break;
    }
  }
};

TEST_F(LoaderSweepTest, FileSystemLoad) {
  sim::SimFileSystem &Fs = FileSystem();
  Fs.AddFile(u"boot\\Image", Pattern(3 * 4096 + 17, 1));
  Sweep(FileOn(0, u"\\boot\\Image"), Pattern(3 * 4096 + 17, 1), [&] {
    EXPECT_EQ(Fs.OpenFiles(), 0u);
    EXPECT_TRUE(Fw().Protocols().OpenRecords(Fs.Handle(), gEfiSimpleFileSystemProtocolGuid).empty());
  });
}

struct VolumeCase {
  const char *Name;
  bool Pe32;  // a PE32 section, else the raw file
};

class FvSweepTest : public LoaderSweepTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(FvSweepTest, FirmwareVolumeLoad) {
  // The file is in the second volume: the first one's search fails on the way.
  Volume(0);
  sim::SimFirmwareVolume &Second = Volume(1);
  if (GetParam().Pe32)
    Second.AddPe32File(kKernelFile, Pattern(5000, 3));
  else
    Second.AddRawFile(kKernelFile, Pattern(5000, 3));
  Sweep(FilePathIn(1), Pattern(5000, 3), [] {});
}

INSTANTIATE_TEST_SUITE_P(Sections, FvSweepTest, ::testing::Values(VolumeCase{"Pe32Section", true}, VolumeCase{"RawFile", false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace imgtest
