// The kernel start with an Android boot image as the kernel: the image's
// arguments become the command line unless -c gives one, and its ramdisk
// the device tree's initrd range unless -f names an initrd.
#include "AndroidBootImageBuilder.h"
#include "BootTestSupport.h"
#include "imageload/BootOption.h"
#include "uefi/GlobalVariable.h"

namespace boottest {
namespace {

using namespace androidimg;

// The same signature goes into the partition and into the Hd node of the kernel's path; the two
// must agree for the path to lead to this partition.
const std::vector<uint8_t> kSignature = {0x11, 0x22, 0x33, 0x44};
// 64 blocks of 512 bytes are 32 KiB, or 8 pages, which is the size the leak calculation in the
// last test expects for the partition's copy.
constexpr UINT64 kPartitionBlocks = 64;
constexpr EFI_GUID kDiskGuid = {0x5ad15c00, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Puts an Android boot image on a disk partition, next to the volume that holds a separate initrd.
// The two ramdisks have different sources, so a test can tell from the bytes which of them reached
// the kernel.
class AndroidBootTest : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    Startup();
    // The volume's partition driver also turns the disk into partitions.
    Volume().AddFile(u"initrd.img", initrd_);
    sim::SimPartition android{1, 0x800, kPartitionBlocks, kSignature};
    // The partition's content is the image built from spec_, so the tests can check the results
    // against the same spec_.
    android.Blocks = BootImage(spec_);
    disk_ = std::make_unique<sim::SimDisk>(Fw(), sim::DevicePathBuilder().VenHw(kDiskGuid).End(),
                                           std::vector<sim::SimPartition>{android});
    // The payload of an offset range node is 4 reserved bytes and two 8-byte offsets, 20 in all.
    // Here they are all zero.
    std::vector<uint8_t> offsets(20, 0);
    kernelPath_ = sim::DevicePathBuilder()
                      .VenHw(kDiskGuid)
                      .Hd(1, 0x800, kPartitionBlocks, kSignature)
                      .Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, offsets.data(), offsets.size())
                      .End();
    // The boot option names the same device path that the tests pass as the kernel.
    SetVariable(u"Boot0000", gEfiGlobalVariableGuid, LoadOption(kernelPath_));
    // The serial number comes back at the end of the composed command line, so the text must match
    // the one in Composed.
    SetVariable(u"SerialNo", gImgLoadSerialNoGuid, Utf16Bytes(u"ANDROID7", true));
  }
  void TearDown() override {
    // After a jump the disk is not taken down here; it goes with the fixture object, once the base
    // TearDown has run.
    if (!jumped_) disk_.reset();
    BootTest::TearDown();
  }
  void SetVariable(const char16_t *name, const EFI_GUID &guid, const std::vector<uint8_t> &bytes) {
    // The service takes a pointer to a non-const GUID, hence the local copy.
    EFI_GUID copy = guid;
    ASSERT_EQ(Fw().RuntimeServices()->SetVariable(
                  name, &copy, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, bytes.size(),
                  const_cast<uint8_t *>(bytes.data())),
              EFI_SUCCESS);
  }
  // Builds the command line expected from the image: its own arguments, then the ramdisk's place
  // and size, then the serial number. A ramdisk of 4096 bytes at 0x48000000 gives "
  // initrd=0x48000000,0x1000" in the middle.
  std::string Composed(UINT64 ramdisk) {
    // With 8 digits for both numbers the tail is 59 characters long, so it fits with its
    // terminator.
    char tail[96];
    snprintf(tail, sizeof tail, " initrd=0x%x,0x%x androidboot.serialno=ANDROID7", unsigned(ramdisk),
             unsigned(spec_.Ramdisk.size()));
    return spec_.Cmdline + tail;
  }

  BootImageSpec spec_;
  std::vector<uint8_t> initrd_ = Pattern(7000, 4);
  std::vector<uint8_t> kernelPath_;
  std::vector<uint8_t> initrdPath_ = PathTo(u"initrd.img");
  std::unique_ptr<sim::SimDisk> disk_;
};

TEST_F(AndroidBootTest, TheImagesArgumentsAndRamdiskReachTheKernel) {
  // Neither an initrd nor a command line is given, so both have to come from the image.
  Outcome o = Boot(gKrnLdrProfile, &kernelPath_, nullptr, nullptr, nullptr);
  ASSERT_TRUE(o.Jumped) << Console();
  const void *fdt = reinterpret_cast<const void *>(o.Fdt);
  ASSERT_EQ(fdt_check_header(fdt), 0);
  EXPECT_EQ(StringProp(fdt, "/", "model"), "android-test") << "the image's own tree";
  const std::optional<uint64_t> start = U64Prop(fdt, "/chosen", "linux,initrd-start");
  ASSERT_TRUE(start.has_value()) << "the ramdisk is the initrd";
  // The end address is exclusive, so the difference between the two properties is exactly the
  // ramdisk's size.
  EXPECT_EQ(U64Prop(fdt, "/chosen", "linux,initrd-end"), *start + spec_.Ramdisk.size());
  // Simulated memory is ordinary process memory, so the address in the tree can be read directly.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(*start), spec_.Ramdisk.data(), spec_.Ramdisk.size()), 0);
  // The expected text is built from the address found in the tree. This also proves that the
  // initrd= argument and the tree name the same copy of the ramdisk.
  EXPECT_EQ(StringProp(fdt, "/chosen", "bootargs"), Composed(*start));
  const auto kernel = KernelArea(spec_);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(o.Entry), kernel.data(), kernel.size()), 0);
}

TEST_F(AndroidBootTest, ACommandLineGivenWinsAndTheRamdiskStillGoesIntoTheTree) {
  Outcome o = Boot(gKrnLdrProfile, &kernelPath_, nullptr, nullptr, "console=ttyAMA0 from-the-request");
  ASSERT_TRUE(o.Jumped) << Console();
  const void *fdt = reinterpret_cast<const void *>(o.Fdt);
  // The match is exact: neither the image's arguments nor the initrd= and serial number parts are
  // added to a given command line.
  EXPECT_EQ(StringProp(fdt, "/chosen", "bootargs"), "console=ttyAMA0 from-the-request");
  const std::optional<uint64_t> start = U64Prop(fdt, "/chosen", "linux,initrd-start");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(*start), spec_.Ramdisk.data(), spec_.Ramdisk.size()), 0);
}

// With -f the named initrd is the tree's range; the image's ramdisk stays
// where the composed initrd= argument names it.
TEST_F(AndroidBootTest, AnInitrdGivenIsTheTreesRangeAndTheRamdiskStaysInPlace) {
  Outcome o = Boot(gKrnLdrProfile, &kernelPath_, &initrdPath_, nullptr, nullptr);
  ASSERT_TRUE(o.Jumped) << Console();
  const void *fdt = reinterpret_cast<const void *>(o.Fdt);
  const std::optional<uint64_t> start = U64Prop(fdt, "/chosen", "linux,initrd-start");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(*start), initrd_.data(), initrd_.size()), 0);
  const std::optional<std::string> bootargs = StringProp(fdt, "/chosen", "bootargs");
  ASSERT_TRUE(bootargs.has_value());
  unsigned ramdisk = 0, size = 0;
  // The address isn't known beforehand, as the tree now names the other initrd. It is parsed from
  // the composed arguments, just past the image's own text, and both numbers must be read.
  ASSERT_EQ(sscanf(bootargs->c_str() + spec_.Cmdline.size(), " initrd=0x%x,0x%x", &ramdisk, &size), 2) << *bootargs;
  EXPECT_EQ(size, spec_.Ramdisk.size());
  // The pages must still be allocated when the kernel is entered. Had they been freed, another
  // allocation could have overwritten the ramdisk that the command line points to.
  EXPECT_EQ(MemoryTypeAt(ramdisk), UINT32(EfiBootServicesCode)) << "still held at the jump";
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(uintptr_t(ramdisk)), spec_.Ramdisk.data(), size), 0);
}

// A failure after the image was extracted gives back the kernel and the
// ramdisk; the partition's copy and the installed tree stay, as the
// extraction leaves them.
TEST_F(AndroidBootTest, ALaterFailureReleasesTheKernelAndTheRamdisk) {
  std::vector<uint8_t> missing = PathTo(u"no-such-initrd");
  // Taken after SetUp, so the difference further down counts only what the boot attempt left
  // allocated.
  const size_t pages = Fw().Memory().PagesOutstanding();
  // The missing initrd makes the boot fail late, when the image has already been extracted.
  Outcome o = Boot(gKrnLdrProfile, &kernelPath_, &missing, nullptr, nullptr);
  ASSERT_FALSE(o.Jumped);
  EXPECT_EQ(o.Status, EFI_NOT_FOUND);
  EXPECT_NE(Console().find("Did not find initrd image"), std::string::npos);
  const void *tree = nullptr;
  // The installed tree is looked up in the configuration table, since a failed boot returns no FDT
  // address.
  for (UINTN i = 0; i < Fw().SystemTable()->NumberOfTableEntries; ++i)
    if (EfiGuidEqual(Fw().SystemTable()->ConfigurationTable[i].VendorGuid, gEfiDeviceTreeTableGuid))
      tree = Fw().SystemTable()->ConfigurationTable[i].VendorTable;
  ASSERT_NE(tree, nullptr);
  const UINTN treePages = EfiSizeToPages(fdt_totalsize(tree));
  // Only the 8 pages of the partition's copy and the tree's own pages may remain. A kernel or
  // ramdisk that was not released would raise the figure.
  EXPECT_EQ(Fw().Memory().PagesOutstanding() - pages, EfiSizeToPages(kPartitionBlocks * 512) + treePages);
  // Give back what the extraction keeps, for the leak check.
  Bs()->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(tree), treePages);
  // Installing a null pointer removes the table entry, so that it doesn't go on pointing at the
  // freed tree.
  Bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&gEfiDeviceTreeTableGuid), nullptr);
  // No pointer to the partition's copy is at hand, so it is recognised in the memory map by its
  // type and its exact size of 8 pages. The search stops at the first match.
  for (const EFI_MEMORY_DESCRIPTOR &d : Fw().Memory().MemoryMap())
    if (d.Type == EfiBootServicesData && d.NumberOfPages == EfiSizeToPages(kPartitionBlocks * 512)) {
      Bs()->FreePages(d.PhysicalStart, d.NumberOfPages);
      break;
    }
}

}  // namespace
}  // namespace boottest
