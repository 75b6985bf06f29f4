// The Android boot-image extraction: the kernel at its address, the
// ramdisk, the appended tree installed from pages of its own, the composed
// arguments and their SerialNo, and the header checked against the
// partition's size before anything is copied.
#include <functional>

#include "AndroidTestSupport.h"

namespace imgtest {
namespace {

// Builds boot images in memory, runs ImgLoadAndroidBootImage on them, and compares the memory, the
// configuration table and the argument buffer it leaves with values computed from the same spec.
// Extract stores a successful result in kernel_ and kernelBytes_; the ramdisk and the arguments
// arrive through globals that the base fixture points at ramdisk_ and args_. ReleaseExtraction
// frees by those same fields, so a test whose load fails after the copies were made has to fill
// them by hand. The refusal table and the allocation sweep check instead that page and pool counts
// end where they began.
constexpr char16_t kSerial[] = u"VANTREL0001";

class AndroidBootImageTest : public AndroidTest {
 protected:
  // Only a success is recorded, so after a failure kernelBytes_ stays 0 and the teardown frees no
  // kernel pages. The image is not const because the extraction writes the ramdisk's new address
  // into its header.
  EFI_STATUS Extract(std::vector<uint8_t> &image, const IMG_LOAD_BOOT_OPTION *option = nullptr) {
    EFI_PHYSICAL_ADDRESS address = 0;
    UINTN size = 0;
    EFI_STATUS status = ImgLoadAndroidBootImage(image.data(), image.size(), option, &address, &size);
    if (!EFI_ERROR(status)) {
      kernel_ = address;
      kernelBytes_ = size;
    }
    return status;
  }
  // A snapshot taken by memcpy, so the bytes need no alignment. Call it again after an extraction
  // to see the updated ramdisk address.
  IMG_LOAD_ANDROID_BOOT_HEADER HeaderOf(const std::vector<uint8_t> &image) {
    IMG_LOAD_ANDROID_BOOT_HEADER header;
    std::memcpy(&header, image.data(), sizeof header);
    return header;
  }
};

TEST_F(AndroidBootImageTest, KernelRamdiskTreeAndComposedArguments) {
  SetSerialNo(kSerial);
  BootImageSpec spec;
  auto image = BootImage(spec);
  ASSERT_EQ(Extract(image), EFI_SUCCESS);

  // The kernel area is the code with the tree appended, and the header's kernel size counts both.
  const auto kernel = KernelArea(spec);
  EXPECT_EQ(kernel_, kKernelAddress) << "exactly the header's address";
  EXPECT_EQ(kernelBytes_, kernel.size());
  EXPECT_EQ(Bytes(kernel_, kernel.size()), kernel);
  EXPECT_EQ(MemoryTypeAt(kernel_), UINT32(EfiBootServicesCode));

  ASSERT_EQ(ramdisk_.Size, spec.Ramdisk.size());
  EXPECT_EQ(Bytes(ramdisk_.Base, spec.Ramdisk.size()), spec.Ramdisk);
  EXPECT_LT(ramdisk_.Base, 0x100000000u);
  EXPECT_EQ(MemoryTypeAt(ramdisk_.Base), UINT32(EfiBootServicesCode));
  EXPECT_EQ(HeaderOf(image).RamdiskAddress, ramdisk_.Base) << "the header learns where the ramdisk went";

  const auto *tree = static_cast<const uint8_t *>(InstalledTree());
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(tree, tree + spec.Tree.size()), spec.Tree);
  const auto treeAddress = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(tree);
  // The kernel's size is rounded up to whole pages first, so a tree placed in the unused tail of
  // its last page fails too.
  EXPECT_TRUE(treeAddress >= kernel_ + EfiSizeToPages(kernel.size()) * EFI_PAGE_SIZE || treeAddress < kernel_)
      << "the tree has pages of its own, outside the kernel's";

  char expected[160];
  snprintf(expected, sizeof expected, " initrd=0x%x,0x%x androidboot.serialno=VANTREL000", unsigned(ramdisk_.Base),
           unsigned(spec.Ramdisk.size()));
  // The last character the variable gave (its terminator here... and so the
  // value stored with one keeps every character) gives way to a terminator.
  std::u16string composed(spec.Cmdline.begin(), spec.Cmdline.end());
  // The expected text is plain ASCII, so each char widens to one UTF-16 unit.
  for (const char *c = expected; *c; ++c) composed.push_back(char16_t(*c));
  // SerialNo was stored with its terminator here, so the terminator is what gets replaced and the
  // final 1 survives. The literal above stops one character short to make that visible.
  composed += u"1";
  EXPECT_EQ(Args(), composed);
}

// The ramdisk's address goes into the header's 32-bit field and the initrd
// argument: its pages are asked for below 4 GB.
struct PageRequest {
  EFI_ALLOCATE_TYPE Type;
  EFI_MEMORY_TYPE MemoryType;
  // The value passed in, whose meaning depends on Type: the exact address for AllocateAddress, an
  // upper limit for AllocateMaxAddress, ignored for AllocateAnyPages.
  EFI_PHYSICAL_ADDRESS Address;
};
std::vector<PageRequest> gPageRequests;
// The firmware's own entry while the recording one is in the table. It is a global because the
// service's signature has no room for a context pointer.
decltype(EFI_BOOT_SERVICES::AllocatePages) gRealAllocatePages = nullptr;
EFI_STATUS EFIAPI RecordedAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory) {
  // Recorded before the call: on success the firmware overwrites *memory with the address it
  // chose, and the limit that was asked for would be lost.
  gPageRequests.push_back({type, memoryType, *memory});
  return gRealAllocatePages(type, memoryType, pages, memory);
}

TEST_F(AndroidBootImageTest, TheRamdiskIsAskedForBelow4GB) {
  SetSerialNo(kSerial);
  // Saved before the swap, since the recording function forwards every request through this
  // pointer.
  gRealAllocatePages = gBS->AllocatePages;
  gBS->AllocatePages = RecordedAllocatePages;
  gPageRequests.clear();
  auto image = BootImage({});
  ASSERT_EQ(Extract(image), EFI_SUCCESS);
  gBS->AllocatePages = gRealAllocatePages;
  ASSERT_EQ(gPageRequests.size(), 3u) << "kernel, ramdisk, tree";
  EXPECT_EQ(gPageRequests[0].Type, AllocateAddress);
  EXPECT_EQ(gPageRequests[0].Address, kKernelAddress);
  EXPECT_EQ(gPageRequests[1].Type, AllocateMaxAddress);
  // The limit is inclusive: 0xFFFFFFFF is the last byte address that still fits in 32 bits.
  EXPECT_EQ(gPageRequests[1].Address, 0xFFFFFFFFu);
  EXPECT_EQ(gPageRequests[1].MemoryType, EfiBootServicesCode);
  EXPECT_EQ(gPageRequests[2].Type, AllocateAnyPages);
}

// The 11 characters are stored as 22 bytes with no terminator, so the final 1 is what gets
// replaced. The first search would match the full serial number as well, being a prefix of it;
// only the second shows that the character is gone.
TEST_F(AndroidBootImageTest, SerialNoStoredWithoutTerminatorLosesItsLastCharacter) {
  SetSerialNo(kSerial, /*terminated=*/false);
  auto image = BootImage({.Ramdisk = {}});
  ASSERT_EQ(Extract(image), EFI_SUCCESS);
  EXPECT_NE(Args().find(u" androidboot.serialno=VANTREL000"), std::u16string::npos);
  EXPECT_EQ(Args().find(u"VANTREL0001"), std::u16string::npos);
}

TEST_F(AndroidBootImageTest, NoRamdiskKeepsTheHeadersAddressAndSizeZero) {
  SetSerialNo(kSerial);
  auto image = BootImage({.Ramdisk = {}, .RamdiskAddress = 0x4a000000});
  const size_t pagesBefore = Fw().Memory().PagesOutstanding();
  ASSERT_EQ(Extract(image), EFI_SUCCESS);
  EXPECT_EQ(ramdisk_.Size, 0u);
  // The space after 0x0 belongs to the serial number argument that follows, so the match also pins
  // the end of the size.
  EXPECT_NE(Args().find(u" initrd=0x4a000000,0x0 "), std::u16string::npos) << std::string(Args().begin(), Args().end());
  // The kernel and the tree, nothing for a ramdisk.
  EXPECT_EQ(Fw().Memory().PagesOutstanding() - pagesBefore,
            EfiSizeToPages(kernelBytes_) + EfiSizeToPages(SmallTree().size()));
}

TEST_F(AndroidBootImageTest, TheRamdiskIsReadFromTheKernelAreaRoundedToThePageSize) {
  SetSerialNo(kSerial);
  BootImageSpec spec;
  spec.PageSize = 2048;
  // The builder appends the tree to the code, so its size is taken off to make the header's kernel
  // size exactly 5000.
  spec.KernelCodeBytes = uint32_t(5000 - spec.Tree.size());
  auto image = BootImage(spec);
  ASSERT_EQ(HeaderOf(image).KernelSize, 5000u);
  // The kernel starts one page in, at 2048, and its 5000 bytes round up to three pages, 6144; 2048
  // + 6144 = 8192. Checking the image first makes sure the builder and this test agree on the
  // layout.
  std::vector<uint8_t> ramdiskAt8192(image.begin() + 8192, image.begin() + 8192 + spec.Ramdisk.size());
  ASSERT_EQ(ramdiskAt8192, spec.Ramdisk);
  ASSERT_EQ(Extract(image), EFI_SUCCESS);
  EXPECT_EQ(Bytes(ramdisk_.Base, ramdisk_.Size), spec.Ramdisk);
}

// The option's optional data decides whether SerialNo is read at all; the
// comparison stops at the data's length even without a terminator.
TEST_F(AndroidBootImageTest, OptionalDataEqualToTheCommandLineSkipsComposition) {
  const std::string cmdline = "console=ttyAMA0 androidboot.hardware=test";
  const std::u16string text(cmdline.begin(), cmdline.end());
  struct Case {
    const char *Name;
    std::vector<uint8_t> Data;
    bool Matches;
  };
  // The text has 41 characters, 82 bytes unterminated. The odd case has 83 bytes and must still
  // match, so a trailing half character does not count. The prefix and the longer text must both
  // miss: equality has to hold over the whole text, not just the shorter side.
  const Case cases[] = {
      {"terminated", Utf16Bytes(text, true), true},
      {"unterminated, exactly the text", Utf16Bytes(text, false), true},
      {"a prefix", Utf16Bytes(text.substr(0, 10), false), false},
      {"longer", Utf16Bytes(text + u" quiet", true), false},
      {"odd trailing byte", [&] { auto d = Utf16Bytes(text, false); d.push_back('x'); return d; }(), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // Exactly the data's bytes on the heap: a read past them is caught.
    std::vector<uint8_t> data = c.Data;
    IMG_LOAD_BOOT_OPTION option{};
    option.OptionalData = data.data();
    option.OptionalDataLength = data.size();
    auto image = BootImage({.Cmdline = cmdline});
    // No SerialNo: only a composition needs one.
    EXPECT_EQ(Extract(image, &option), c.Matches ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (c.Matches) {
      EXPECT_EQ(Args(), text);
    } else {
      // A failed composition leaves the copies: ours to free here.
      kernel_ = kKernelAddress;
      kernelBytes_ = HeaderOf(image).KernelSize;
      // After the failure the address is taken from the header, which the extraction updated when
      // it copied the ramdisk.
      ramdisk_ = {HeaderOf(image).RamdiskAddress, HeaderOf(image).RamdiskSize};
    }
    // Each case loads its kernel at the same fixed address, so the pages must be free again before
    // the next one.
    ReleaseExtraction();
  }
}

TEST_F(AndroidBootImageTest, SerialNoFailuresFailTheLoadAndLeaveTheCopiesInPlace) {
  struct Case {
    const char *Name;
    std::u16string Serial;  // empty: no variable
    EFI_STATUS Expected;
  };
  // The second serial number has 17 characters, 36 bytes with its terminator, two more than the 34
  // that 16 characters and a terminator take.
  const Case cases[] = {
      {"missing", u"", EFI_NOT_FOUND},
      {"longer than 34 bytes", u"0123456789ABCDEFG", EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Serial.empty()) SetSerialNo(c.Serial);
    BootImageSpec spec;
    auto image = BootImage(spec);
    const size_t pagesBefore = Fw().Memory().PagesOutstanding();
    EXPECT_EQ(Extract(image), c.Expected);
    EXPECT_NE(InstalledTree(), nullptr) << "the table stays";
    EXPECT_EQ(Args(), u"") << "nothing reaches the destination";
    // Kernel, ramdisk and tree pages stay as the extraction left them.
    const UINTN kernelBytes = KernelArea(spec).size();
    EXPECT_EQ(Fw().Memory().PagesOutstanding() - pagesBefore,
              EfiSizeToPages(kernelBytes) + EfiSizeToPages(spec.Ramdisk.size()) + EfiSizeToPages(spec.Tree.size()));
    kernel_ = kKernelAddress;
    kernelBytes_ = kernelBytes;
    ramdisk_ = {HeaderOf(image).RamdiskAddress, spec.Ramdisk.size()};
    ReleaseExtraction();
    EFI_GUID guid = gImgLoadSerialNoGuid;
    // Writing no data with no attributes deletes the variable, so a case's serial number does not
    // outlast it. The result is ignored because the first case never set one.
    Rt()->SetVariable(u"SerialNo", &guid, 0, 0, nullptr);
  }
}

// A firmware that answers a SerialNo of no bytes (or one) gives an empty
// serial number; nothing is written before the buffer.
UINTN gShortSerialBytes = 0;
// Answers every variable name alike and leaves the buffer untouched; only the reported size
// matters to the test.
EFI_STATUS EFIAPI ShortSerialNo(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *size, VOID *) {
  *size = gShortSerialBytes;
  return EFI_SUCCESS;
}

TEST_F(AndroidBootImageTest, ASerialNoOfNoBytesIsEmpty) {
  // The replacement goes into a copy of the table, so the fixture's own runtime services stay as
  // they were.
  EFI_RUNTIME_SERVICES runtime = *Rt();
  runtime.GetVariable = ShortSerialNo;
  gRT = &runtime;
  // Neither 0 nor 1 byte holds a whole CHAR16, so there is no last character to replace with a
  // terminator.
  for (UINTN bytes : {0u, 1u}) {
    gShortSerialBytes = bytes;
    auto image = BootImage({.Ramdisk = {}});
    ASSERT_EQ(Extract(image), EFI_SUCCESS);
    // The searched text is 22 characters long, so the arguments must end right after the equals
    // sign.
    EXPECT_EQ(Args().substr(Args().size() - 22), u" androidboot.serialno=");
    ReleaseExtraction();
  }
  gRT = Rt();
}

// The 500 characters would fit alone, but the serial number argument's name adds 22 more, past the
// 511 that the next test gets out of a full field.
TEST_F(AndroidBootImageTest, ArgumentsThatWouldPassTheLimitFailTheLoad) {
  SetSerialNo(kSerial);
  auto image = BootImage({.Ramdisk = {}, .Cmdline = std::string(500, 'a')});
  EXPECT_EQ(Extract(image), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Args(), u"");
  // The kernel was copied before the composition failed; these two fields let the teardown free
  // it. There is no ramdisk to hand over.
  kernel_ = kKernelAddress;
  kernelBytes_ = HeaderOf(image).KernelSize;
}

// The 512-character field is cut to 511 so that a terminator fits. The optional data holds the cut
// text, and no SerialNo is set, so a comparison against anything else would lead to composition
// and EFI_NOT_FOUND.
TEST_F(AndroidBootImageTest, AFullCommandLineFieldIsCutAtTheBuffer) {
  const std::string full(512, 'b');  // no terminator in the field
  std::vector<uint8_t> data = Utf16Bytes(std::u16string(511, u'b'), true);
  IMG_LOAD_BOOT_OPTION option{};
  option.OptionalData = data.data();
  option.OptionalDataLength = data.size();
  auto image = BootImage({.Cmdline = full});
  ASSERT_EQ(Extract(image, &option), EFI_SUCCESS);
  EXPECT_EQ(Args(), std::u16string(511, u'b'));
}

// Refusals: each before anything is allocated or installed.
struct Refusal {
  const char *Name;
  // Damages an otherwise valid image in place, so that each case has a single cause. It takes the
  // vector itself because some cases shorten it.
  std::function<void(std::vector<uint8_t> &)> Break;
  EFI_STATUS Expected;
};

void SetU32(std::vector<uint8_t> &image, size_t offset, uint32_t value) { std::memcpy(&image[offset], &value, 4); }
// Device tree headers are big-endian, unlike the boot header and kernel fields that SetU32 writes
// in the host's order.
void SetBe32(std::vector<uint8_t> &image, size_t offset, uint32_t value) {
  uint32_t be = __builtin_bswap32(value);
  std::memcpy(&image[offset], &be, 4);
}
// 7048: the kernel starts one page in, and the tree follows its code directly.
constexpr size_t kTreeAt = 2048 + 5000;  // page size + the default kernel code

// Offsets 8, 12, 16 and 36 are the boot header's kernel size, kernel address, ramdisk size and
// page size; kTreeAt + 4 and + 8 are the tree's total size and structure offset. The huge sizes
// catch sums done in 32 bits: a ramdisk of 0xFFFFF000 bytes starting at 8192 would seem to end at
// 4096, well inside the partition.
const Refusal kRefusals[] = {
    {"magic", [](auto &i) { i[7] = '?'; }, EFI_INVALID_PARAMETER},
    {"shorter than the magic", [](auto &i) { i.resize(7); }, EFI_INVALID_PARAMETER},
    {"shorter than the header", [](auto &i) { i.resize(100); }, EFI_VOLUME_CORRUPTED},
    {"no kernel", [](auto &i) { SetU32(i, 8, 0); }, EFI_NOT_FOUND},
    {"page size 0", [](auto &i) { SetU32(i, 36, 0); }, EFI_VOLUME_CORRUPTED},
    {"page size not a power of two", [](auto &i) { SetU32(i, 36, 3000); }, EFI_VOLUME_CORRUPTED},
    {"page size past the partition", [](auto &i) { SetU32(i, 36, 0x80000000); }, EFI_VOLUME_CORRUPTED},
    {"kernel past the partition", [](auto &i) { SetU32(i, 8, 0xFFFFFFFF); }, EFI_VOLUME_CORRUPTED},
    {"ramdisk past the partition", [](auto &i) { SetU32(i, 16, uint32_t(i.size())); }, EFI_VOLUME_CORRUPTED},
    {"ramdisk size wraps", [](auto &i) { SetU32(i, 16, 0xFFFFF000); }, EFI_VOLUME_CORRUPTED},
    {"kernel too short for its length fields", [](auto &i) { SetU32(i, 8, 0x100); }, EFI_VOLUME_CORRUPTED},
    {"kernel length at the kernel size", [](auto &i) { SetU32(i, 2048 + 0x130, 0xFFFFFFFF); }, EFI_VOLUME_CORRUPTED},
    {"no tree magic", [](auto &i) { i[kTreeAt] = 0; }, EFI_VOLUME_CORRUPTED},
    {"tree larger than the kernel area", [](auto &i) { SetBe32(i, kTreeAt + 4, 0x10000); }, EFI_VOLUME_CORRUPTED},
    {"tree smaller than its header", [](auto &i) { SetBe32(i, kTreeAt + 4, 8); }, EFI_VOLUME_CORRUPTED},
    {"tree header inconsistent", [](auto &i) { SetBe32(i, kTreeAt + 8, 0x7FFFFFFF); }, EFI_VOLUME_CORRUPTED},
    {"kernel address busy", [](auto &i) { SetU32(i, 12, 0); }, EFI_NOT_FOUND},
    {"kernel address not page aligned", [](auto &i) { SetU32(i, 12, kKernelAddress + 8); }, EFI_INVALID_PARAMETER},
};

// Value-parameterized tests need a fixture with the parameter interface. This one still derives
// from AndroidTest, so the globals and the cleanup are the same.
class AndroidRefusalTest : public AndroidTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AndroidRefusalTest, NothingIsAllocatedOrInstalled) {
  // Set so that a missing variable cannot be what produces EFI_NOT_FOUND, which two of the cases
  // expect for other reasons.
  SetSerialNo(kSerial);
  auto image = BootImage({});
  GetParam().Break(image);
  const size_t pages = Fw().Memory().PagesOutstanding();
  const size_t pool = Fw().Memory().PoolBlocksOutstanding();
  EFI_PHYSICAL_ADDRESS address = 0;
  UINTN size = 0;
  EXPECT_EQ(ImgLoadAndroidBootImage(image.data(), image.size(), nullptr, &address, &size), GetParam().Expected);
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool);
  EXPECT_EQ(InstalledTree(), nullptr);
  EXPECT_EQ(Args(), u"");
}

INSTANTIATE_TEST_SUITE_P(Cases, AndroidRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) {
                           std::string name;
                           // Test names may not contain spaces, so only letters and digits are
                           // kept: "page size 0" becomes pagesize0. Case names must stay distinct
                           // after this. The cast matters because isalnum is undefined for
                           // negative values.
                           for (const char *c = info.param.Name; *c; ++c)
                             if (isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
                           return name;
                         });

// Every allocation the extraction makes, failed in turn: the failure is
// returned and nothing stays allocated or installed.
TEST_F(AndroidBootImageTest, AllocationFailureSweep) {
  SetSerialNo(kSerial);
  // The loop has no end condition of its own: it stops at the first n larger than the number of
  // allocations made, when the load succeeds.
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Built afresh each round, since an earlier round may have changed the header.
    auto image = BootImage({});
    const size_t pages = Fw().Memory().PagesOutstanding();
    const size_t pool = Fw().Memory().PoolBlocksOutstanding();
    Fw().Memory().FailNthAllocation(n);
    EFI_STATUS status = Extract(image);
    // Disarmed before anything is checked, so a failure that was not reached cannot hit a later
    // allocation.
    Fw().Memory().FailNthAllocation(0);
    if (!EFI_ERROR(status)) {
      // Success at n means that only n - 1 allocations were made, so n above 3 stands for at least
      // three.
      EXPECT_GT(n, 3u) << "kernel, ramdisk and tree pages at least";
      break;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    // Unlike a SerialNo failure, which leaves the copies in place, a failed allocation has to give
    // back everything taken before it.
    EXPECT_EQ(Fw().Memory().PagesOutstanding(), pages);
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), pool);
    EXPECT_EQ(InstalledTree(), nullptr);
    // Ends the sweep if the load keeps failing for a reason that n does not change.
    ASSERT_LT(n, 50u);
  }
}

}  // namespace
}  // namespace imgtest
