// The kernel start on the simulated firmware with the hardware doubles: the
// jump and what it hands over, the order of the last steps, placement and
// the kernel move, the legacy-header rule, the spin table, leaving the boot
// services, and every failure before that with its message and nothing
// left allocated.
#include "BootTestSupport.h"

namespace boottest {
namespace {

// Runs the loader's kernel start against a simulated firmware and checks what it leaves behind:
// the Outcome, the console text, the memory types of pages, the prepared tree and the recorded
// register accesses and processor steps. The fixture swaps five boot-service entries for wrappers
// that note the call in a Watch and forward to the saved originals. A test first adjusts the
// kernel, initrd or tree bytes, then calls Files(), which fills the volume and starts the loader,
// then takes pages it wants occupied, and last calls BootAll(). The parameterised tests run the
// same path over tables of text offsets and of failures.
constexpr UINTN kKernelBytes = 3 * 4096 + 100;
// Not a page multiple, so a range rounded up to whole pages (8192 bytes) would not pass for the
// real length in the checks of linux,initrd-end.
constexpr UINTN kInitrdBytes = 5000;
constexpr UINTN kGicSgir = 0xF6801000 + 0xF00;
constexpr const char *kCommandLine = "console=ttyAMA0 root=/dev/ram0";

KRNLDR_PLATFORM_PROFILE Defaults() { return gKrnLdrProfile; }

// Boot services the tests watch: every call after ExitBootServices failed
// once, and what ExitBootServices saw.
struct Watch {
  // A copy of the table by value, taken before the hooks go in. The wrappers forward through it,
  // and tests call it directly when they take pages for themselves.
  EFI_BOOT_SERVICES Original;
  std::vector<std::string> Log;
  // Stays off until an ExitBootServices call has been made to fail, so Log holds only what the
  // loader calls after that point.
  bool Logging = false;
  unsigned ExitCalls = 0;
  unsigned FailExits = 0;  // this many ExitBootServices calls find the map changed
  // Both counts are overwritten at each ExitBootServices call, so after a retry they describe the
  // last one.
  UINTN HwAccessesAtExit = 0;
  UINTN ArmStepsAtExit = 0;
};
// Boot services are plain function pointers without a context argument, so the wrappers reach the
// running test's Watch through this global.
Watch *gWatch = nullptr;

// Does not invent an error code: it changes the memory map behind the caller's back and forwards
// the old key, so the refusal comes from the simulated firmware itself. With FailExits at 1 the
// first call is refused and the second goes through untouched.
EFI_STATUS EFIAPI WatchedExit(EFI_HANDLE image, UINTN key) {
  ++gWatch->ExitCalls;
  gWatch->HwAccessesAtExit = KrnLdrHwRecordingCount();
  gWatch->ArmStepsAtExit = KrnLdrArmRecordingCount();
  if (gWatch->Logging) gWatch->Log.push_back("ExitBootServices");
  if (gWatch->FailExits > 0) {
    --gWatch->FailExits;
    // Something the firmware did in between: the key is stale now.
    void *block = nullptr;
    // Called through Original so that the test's own pool calls never show up in the log as the
    // loader's.
    gWatch->Original.AllocatePool(EfiBootServicesData, 16, &block);
    gWatch->Original.FreePool(block);
    // Switched on after the push above, so the first refused exit is not in the log; the log
    // begins with the loader's reaction to it.
    gWatch->Logging = true;
  }
  return gWatch->Original.ExitBootServices(image, key);
}
// Like the three wrappers below, notes the name before forwarding, so a call that fails is logged
// too. Arguments and result pass through unchanged.
EFI_STATUS EFIAPI WatchedGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                                      UINT32 *version) {
  if (gWatch->Logging) gWatch->Log.push_back("GetMemoryMap");
  return gWatch->Original.GetMemoryMap(size, map, key, descriptorSize, version);
}
EFI_STATUS EFIAPI WatchedAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS *memory) {
  if (gWatch->Logging) gWatch->Log.push_back("AllocatePages");
  return gWatch->Original.AllocatePages(type, memoryType, pages, memory);
}
EFI_STATUS EFIAPI WatchedFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (gWatch->Logging) gWatch->Log.push_back("FreePages");
  return gWatch->Original.FreePages(memory, pages);
}
EFI_STATUS EFIAPI WatchedAllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (gWatch->Logging) gWatch->Log.push_back("AllocatePool");
  return gWatch->Original.AllocatePool(type, size, buffer);
}

class KernelStartTest : public BootTest {
 protected:
  // The base set-up comes first because it provides the table that Bs() returns. The copy must be
  // taken before the entries are replaced; otherwise Original would hold the wrappers and each
  // would call itself without end.
  void SetUp() override {
    BootTest::SetUp();
    watch_.Original = *Bs();
    gWatch = &watch_;
    Bs()->ExitBootServices = WatchedExit;
    Bs()->GetMemoryMap = WatchedGetMemoryMap;
    Bs()->AllocatePages = WatchedAllocatePages;
    Bs()->FreePages = WatchedFreePages;
    Bs()->AllocatePool = WatchedAllocatePool;
    kernel_ = Pattern(kKernelBytes, 1);
    initrd_ = Pattern(kInitrdBytes, 2);
    tree_ = MakeTree({.Bootargs = "from the tree", .Cpus = true});
  }
  // The table still holds the wrappers while the base tears down, so gWatch is cleared only
  // afterwards; a hooked call during the teardown would otherwise go through a null pointer.
  void TearDown() override {
    BootTest::TearDown();
    gWatch = nullptr;
  }

  // The files on the volume, then the start-up.
  void Files(bool withInitrd = true, bool withTree = true) {
    // Tests that want other contents replace kernel_, initrd_ or tree_ before this point, and
    // those same vectors later serve as the reference for the comparisons.
    Volume().AddFile(u"Image", kernel_);
    if (withInitrd) Volume().AddFile(u"initrd.img", initrd_);
    if (withTree) Volume().AddFile(u"fdt.dtb", tree_);
    Startup();
  }

  // An image left out is passed as a null path, which is a different request from naming a file
  // that does not exist. The two flags should match those given to Files().
  Outcome BootAll(const KRNLDR_PLATFORM_PROFILE &profile = Defaults(), bool withInitrd = true,
                  bool withTree = true, EFI_PHYSICAL_ADDRESS base = kRamBase) {
    return Boot(profile, &kernelPath_, withInitrd ? &initrdPath_ : nullptr, withTree ? &treePath_ : nullptr,
                kCommandLine, base);
  }

  std::vector<KRNLDR_ARM_STEP> ArmSteps() {
    std::vector<KRNLDR_ARM_STEP> steps;
    for (UINTN i = 0; i < KrnLdrArmRecordingCount(); ++i) steps.push_back(KrnLdrArmRecordingAt(i)->Step);
    return steps;
  }

  // Compares the whole file, so entry must be the address where the image begins; it does not suit
  // a kernel entered past a legacy header.
  bool KernelIntactAt(UINTN entry) {
    return std::memcmp(reinterpret_cast<const void *>(entry), kernel_.data(), kernel_.size()) == 0;
  }

  // The initrd's load address, from the pages the firmware holds for it.
  Watch watch_;
  std::vector<uint8_t> kernel_, initrd_, tree_;
  std::vector<uint8_t> kernelPath_ = PathTo(u"Image"), initrdPath_ = PathTo(u"initrd.img"),
                       treePath_ = PathTo(u"fdt.dtb");
};

// The order matters on the hardware: dirty lines must be cleaned to memory before the data cache
// goes off, and invalidated only after that. The first test reads entries 6 (MMU off) and 7 (jump)
// by index, so a step added before them shifts both numbers there.
const std::vector<KRNLDR_ARM_STEP> kLastSteps = {
    KrnLdrArmStepMaskInterrupts,           KrnLdrArmStepCleanDataCache,
    KrnLdrArmStepDisableDataCache,         KrnLdrArmStepInvalidateDataCache,
    KrnLdrArmStepDisableInstructionCache,  KrnLdrArmStepInvalidateInstructionCache,
    KrnLdrArmStepDisableMmu,               KrnLdrArmStepJump,
};

TEST_F(KernelStartTest, JumpsToTheKernelWithThePreparedTreeAfterTheStepsInOrder) {
  Files();
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(Console(), "");

  // A kernel whose load at the base + 0x80000 succeeds is not moved.
  EXPECT_EQ(o.Entry, kRamBase + 0x80000);
  EXPECT_TRUE(KernelIntactAt(o.Entry));
  EXPECT_EQ(MemoryTypeAt(o.Entry), UINT32(EfiBootServicesCode));

  const void *fdt = reinterpret_cast<const void *>(o.Fdt);
  ASSERT_EQ(fdt_check_header(fdt), 0);
  // The tree is expected to start on a 2 MB boundary.
  EXPECT_EQ(o.Fdt % 0x200000, 0u);
  EXPECT_EQ(MemoryTypeAt(o.Fdt), UINT32(EfiBootServicesData));
  EXPECT_EQ(StringProp(fdt, "/chosen", "bootargs"), kCommandLine);
  const std::optional<uint64_t> start = U64Prop(fdt, "/chosen", "linux,initrd-start");
  ASSERT_TRUE(start.has_value());
  // The end is exclusive and counts bytes: start + 5000, not the end of the second page.
  EXPECT_EQ(U64Prop(fdt, "/chosen", "linux,initrd-end"), *start + kInitrdBytes);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(*start), initrd_.data(), kInitrdBytes), 0);
  EXPECT_EQ(MemoryTypeAt(*start), UINT32(EfiBootServicesCode));
  EXPECT_LT(*start, kRamBase + 0x08000000) << "the initrd goes below the kernel limit";

  // The wake interrupt first, then the boot services left, then the caches
  // and MMU, the timing report on the UART, and the jump.
  const KRNLDR_HW_ACCESS *first = KrnLdrHwRecordingAccess(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Kind, KrnLdrHwWrite);
  EXPECT_EQ(first->Address, kGicSgir);
  EXPECT_EQ(first->Value, 0x010E0000u);
  EXPECT_EQ(watch_.ExitCalls, 1u);
  // One register access before the exit, the wake interrupt, and no processor step yet: masking
  // interrupts and the cache work begin only once the boot services are gone.
  EXPECT_EQ(watch_.HwAccessesAtExit, 1u);
  EXPECT_EQ(watch_.ArmStepsAtExit, 0u);
  EXPECT_TRUE(Fw().BootServicesExited());
  EXPECT_EQ(ArmSteps(), kLastSteps);
  const UINTN mmuOff = KrnLdrArmRecordingAt(6)->RegisterAccessesBefore;
  // Must be larger than the count at MMU off, because the timing report is written to the UART
  // between those two steps.
  const UINTN jump = KrnLdrArmRecordingAt(7)->RegisterAccessesBefore;
  EXPECT_EQ(mmuOff, 1u) << "nothing touches a register between the wake interrupt and the MMU";
  EXPECT_GT(jump, mmuOff);
  EXPECT_EQ(SerialOutput(gKrnLdrProfile.SerialBase), "Total Time = 0 ms\n\n");
  // With the spin table off nothing is reserved below the kernel.
  EXPECT_EQ(MemoryTypeAt(o.Entry - 0x80000), UINT32(EfiConventionalMemory));
  EXPECT_EQ(U64Prop(fdt, "/cpus/cpu@0", "cpu-release-addr"), std::nullopt);
}

TEST_F(KernelStartTest, AKernelLoadedBelowTheLimitIsMovedIntoPagesItHolds) {
  // The exact place is taken, and a kernel of 2 MB less a page lands just
  // below the limit, 0x1000 above a 2 MB boundary.
  kernel_ = Pattern(0x200000 - 0x1000, 7);
  Files();
  EFI_PHYSICAL_ADDRESS busy = kRamBase + 0x80000;
  // One occupied page is enough to make the load at the fixed address fail.
  ASSERT_EQ(watch_.Original.AllocatePages(AllocateAddress, EfiLoaderData, 1, &busy), EFI_SUCCESS);
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(o.Entry, 0x48000000u + 0x80000) << "the next 2 MB boundary + 0x80000";
  EXPECT_TRUE(KernelIntactAt(o.Entry));
  EXPECT_EQ(MemoryTypeAt(o.Entry), UINT32(EfiBootServicesCode));
  // The destination runs from 0x48080000 to 0x4827F000, wholly outside the pages first loaded, so
  // the types of its first and last byte show that the move allocated it.
  EXPECT_EQ(MemoryTypeAt(o.Entry + kernel_.size() - 1), UINT32(EfiBootServicesCode));
}

TEST_F(KernelStartTest, AMoveWhosePagesAboveAreTakenGoesToABlockOfItsOwn) {
  kernel_ = Pattern(0x200000 - 0x1000, 7);
  Files();
  EFI_PHYSICAL_ADDRESS busy = kRamBase + 0x80000;
  ASSERT_EQ(watch_.Original.AllocatePages(AllocateAddress, EfiLoaderData, 1, &busy), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS above = 0x48080000;  // where the move would go
  ASSERT_EQ(watch_.Original.AllocatePages(AllocateAddress, EfiLoaderData, 1, &above), EFI_SUCCESS);
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  // Where the block lies is up to the allocator, so only the position within 2 MB is fixed.
  EXPECT_EQ(o.Entry % 0x200000, 0x80000u);
  EXPECT_TRUE(KernelIntactAt(o.Entry));
  EXPECT_EQ(MemoryTypeAt(o.Entry + kernel_.size() - 1), UINT32(EfiBootServicesCode));
  EXPECT_NE(o.Entry, 0x48080000u);
  // 0x47E01000 is the first load address, the limit 0x48000000 less 0x1FF000.
  EXPECT_EQ(MemoryTypeAt(0x47E01000), UINT32(EfiConventionalMemory)) << "the first pages went back";
}

TEST_F(KernelStartTest, AnImageWithTextOffsetZeroRunsFromTheNextTwoMegabyteBoundary) {
  // Current kernels: loaded 0x80000 above the base, moved up to the
  // boundary; the pages the move left are given back.
  kernel_ = Arm64Image(kKernelBytes, 0);
  Files();
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(o.Entry, kRamBase + 0x200000);
  EXPECT_TRUE(KernelIntactAt(o.Entry));
  EXPECT_EQ(MemoryTypeAt(o.Entry), UINT32(EfiBootServicesCode));
  EXPECT_EQ(MemoryTypeAt(o.Entry + kernel_.size() - 1), UINT32(EfiBootServicesCode));
  // The four loaded pages end at 0x40084000, well below the new entry at 0x40200000, so none of
  // them is still in use after the move.
  EXPECT_EQ(MemoryTypeAt(kRamBase + 0x80000), UINT32(EfiConventionalMemory));
  EXPECT_EQ(MemoryTypeAt(o.Entry - 0x1000), UINT32(EfiConventionalMemory));
}

TEST_F(KernelStartTest, AMoveToABlockOfItsOwnKeepsOnlyThePagesTheImageCovers) {
  kernel_ = Arm64Image(kKernelBytes, 0);
  Files();
  // The boundary above the loaded kernel is taken.
  EFI_PHYSICAL_ADDRESS above = kRamBase + 0x200000;
  ASSERT_EQ(watch_.Original.AllocatePages(AllocateAddress, EfiLoaderData, 1, &above), EFI_SUCCESS);
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(o.Entry % 0x200000, 0u);
  EXPECT_NE(o.Entry, kRamBase + 0x200000);
  EXPECT_TRUE(KernelIntactAt(o.Entry));
  EXPECT_EQ(MemoryTypeAt(kRamBase + 0x80000), UINT32(EfiConventionalMemory)) << "the loaded pages went back";
  EXPECT_EQ(MemoryTypeAt(o.Entry - 0x1000), UINT32(EfiConventionalMemory));
  // 12388 bytes take four pages: the last byte of the fourth is still held, and the very next byte
  // is free again, as is the page before the entry.
  EXPECT_EQ(MemoryTypeAt(o.Entry + 4 * 0x1000 - 1), UINT32(EfiBootServicesCode));
  EXPECT_EQ(MemoryTypeAt(o.Entry + 4 * 0x1000), UINT32(EfiConventionalMemory));
}

// Where the header's text offset puts the image: honoured when it is a page
// multiple below 2 MB in a header that has image_size; otherwise 0x80000.
struct TextOffsetCase {
  const char *Name;
  uint64_t TextOffset, ImageSize;
  uint32_t Magic;
  UINTN Entry;  // above the base
};

class KernelTextOffsetTest : public KernelStartTest, public ::testing::WithParamInterface<TextOffsetCase> {};

TEST_P(KernelTextOffsetTest, TheImageLandsAtItsTextOffsetAboveATwoMegabyteBoundary) {
  const TextOffsetCase &c = GetParam();
  kernel_ = Arm64Image(kKernelBytes, c.TextOffset, c.ImageSize, c.Magic);
  Files();
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(o.Entry, kRamBase + c.Entry);
  EXPECT_TRUE(KernelIntactAt(o.Entry));
  const EFI_PHYSICAL_ADDRESS header = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(kernel_.data());
  // Entry counts from the base and may include a whole 2 MB step; the remainder is the text offset
  // itself. For 0x201000 that is 0x1000, for 0x200000 it is 0, and for 0x80000 it is unchanged.
  EXPECT_EQ(KrnLdrKernelTextOffset(header, kernel_.size()), c.Entry % 0x200000);
  EXPECT_EQ(KrnLdrKernelTextOffset(header, 63), 0x80000u) << "too short for a header";
}

// Each of the last four rows breaks one condition and falls back to 0x80000: no image size, 0x800
// below a page, exactly 2 MB (the first value out of range), and a magic that differs in its
// lowest bit. The third row lands at 0x201000 because 0x1000 above the base lies below the load
// address.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelTextOffsetTest,
    ::testing::Values(TextOffsetCase{"Zero", 0, 0x400000, 0x644D5241, 0x200000},
                      TextOffsetCase{"TheOldOffset", 0x80000, 0x400000, 0x644D5241, 0x80000},
                      TextOffsetCase{"APageMultiple", 0x1000, 0x400000, 0x644D5241, 0x201000},
                      TextOffsetCase{"NoImageSize", 0, 0, 0x644D5241, 0x80000},
                      TextOffsetCase{"NotAPageMultiple", 0x800, 0x400000, 0x644D5241, 0x80000},
                      TextOffsetCase{"TwoMegabytes", 0x200000, 0x400000, 0x644D5241, 0x80000},
                      TextOffsetCase{"NoMagic", 0, 0x400000, 0x644D5240, 0x80000}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(KernelStartTest, NoSystemMemoryKnownTakesTheProfilesRamOrAnyPlaceWithoutWrapping) {
  Files();
  KRNLDR_PLATFORM_PROFILE qemu = Defaults();
  qemu.RamBase = kRamBase;
  // All ones stands for an unknown base. Adding 0x80000 to it would wrap to 0x7FFFF, so the place
  // must come from the profile's RamBase instead.
  Outcome o = BootAll(qemu, true, true, ~EFI_PHYSICAL_ADDRESS(0));
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(o.Entry, kRamBase + 0x80000);
}

TEST_F(KernelStartTest, NoSystemMemoryAndNoRamInTheProfileStillPlacesTheKernel) {
  Files();
  Outcome o = BootAll(Defaults(), true, true, ~EFI_PHYSICAL_ADDRESS(0));
  ASSERT_TRUE(o.Jumped) << Console();
  // With no base given, the address itself is left open; only its offset within 2 MB and the bytes
  // are checked.
  EXPECT_EQ(o.Entry % 0x200000, 0x80000u);
  EXPECT_TRUE(KernelIntactAt(o.Entry));
}

TEST_F(KernelStartTest, ALegacyInitrdHandsOverItsPayloadAndALegacyKernelIsEnteredPastItsHeader) {
  initrd_ = WithLegacyHeader(initrd_);
  kernel_ = WithLegacyHeader(kernel_);
  Files();
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  // The image is loaded with its header at the usual place and only the entry skips the 64 bytes:
  // 0x40080040.
  EXPECT_EQ(o.Entry, kRamBase + 0x80000 + 64);
  const void *fdt = reinterpret_cast<const void *>(o.Fdt);
  const uint64_t start = U64Prop(fdt, "/chosen", "linux,initrd-start").value_or(0);
  const uint64_t end = U64Prop(fdt, "/chosen", "linux,initrd-end").value_or(0);
  // The header counts as part of the 5000 bytes, which leaves a payload of 4936.
  EXPECT_EQ(end - start, kInitrdBytes - 64);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(start - 64), initrd_.data(), kInitrdBytes), 0)
      << "the range starts 64 bytes into the loaded image and ends with it";
}

TEST_F(KernelStartTest, ImagesShorterThanALegacyHeaderAreNeverAdjusted) {
  initrd_ = WithLegacyHeader(Pattern(40, 3));
  kernel_ = WithLegacyHeader(Pattern(40, 4));
  Files();
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(o.Entry, kRamBase + 0x80000);
  const void *fdt = reinterpret_cast<const void *>(o.Fdt);
  // Missing properties read as 0 and give a difference of 0, which cannot pass for the 40 bytes
  // expected.
  EXPECT_EQ(U64Prop(fdt, "/chosen", "linux,initrd-end").value_or(0) -
                U64Prop(fdt, "/chosen", "linux,initrd-start").value_or(0),
            40u);
  // The same bytes are refused at 63 and accepted at 64, so the size passed in decides before the
  // contents count.
  EXPECT_FALSE(KrnLdrHasLegacyHeader(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(initrd_.data()), 63));
  EXPECT_TRUE(KrnLdrHasLegacyHeader(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(initrd_.data()), 64));
}

TEST_F(KernelStartTest, WithoutATreePathTheFirmwaresTreeIsEditedInACopy) {
  Files(true, false);
  // A second copy, so that tree_ stays as the reference. The configuration table keeps only the
  // pointer, so this vector has to outlive the boot.
  std::vector<uint8_t> firmwareTree = tree_;
  ASSERT_EQ(Fw().Protocols().InstallConfigurationTable(&gEfiDeviceTreeTableGuid, firmwareTree.data()), EFI_SUCCESS);
  Outcome o = BootAll(Defaults(), true, false);
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_NE(o.Fdt, reinterpret_cast<UINTN>(firmwareTree.data()));
  EXPECT_EQ(StringProp(reinterpret_cast<const void *>(o.Fdt), "/chosen", "bootargs"), kCommandLine);
  EXPECT_EQ(firmwareTree, tree_) << "the firmware's tree is not touched";
}

struct FailureCase {
  const char *Name;
  // Kernel, Initrd and Tree say which files are on the volume; the kernel and initrd are requested
  // either way. FirmwareTree leaves the tree path out of the request, so the loader turns to the
  // firmware's table, where this test installs nothing.
  bool Kernel, Initrd, Tree, FirmwareTree, BadTree, MovedKernel;
  EFI_STATUS Status;
  const char *Message;
};

class KernelStartFailureTest : public KernelStartTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(KernelStartFailureTest, FailsWithItsMessageAndFreesWhatItHeld) {
  const FailureCase &c = GetParam();
  // Damages the first byte of the header's magic, which libfdt reports as -9 (bad magic).
  if (c.BadTree) tree_[0] ^= 0xFF;
  // Together with the page taken below, forces the kernel move, so the failure in the tree step
  // comes when the moved pages have to be released as well.
  if (c.MovedKernel) kernel_ = Pattern(0x200000 - 0x1000, 7);
  if (c.Kernel) Volume().AddFile(u"Image", kernel_);
  if (c.Initrd) Volume().AddFile(u"initrd.img", initrd_);
  if (c.Tree) Volume().AddFile(u"fdt.dtb", tree_);
  Startup();
  EFI_PHYSICAL_ADDRESS busy = kRamBase + 0x80000;
  if (c.MovedKernel) ASSERT_EQ(watch_.Original.AllocatePages(AllocateAddress, EfiLoaderData, 1, &busy), EFI_SUCCESS);
  Outcome o = Boot(Defaults(), &kernelPath_, &initrdPath_, c.FirmwareTree ? nullptr : &treePath_, kCommandLine);
  EXPECT_FALSE(o.Jumped);
  EXPECT_EQ(o.Status, c.Status);
  EXPECT_EQ(Console(), c.Message);
  // Each failure must come while the boot services still work, and before the wake interrupt has
  // reached the other cores.
  EXPECT_EQ(watch_.ExitCalls, 0u);
  EXPECT_EQ(KrnLdrHwRecordingCount(), 0u) << "no wake interrupt";
  // Gives back the test's own page, so that pages still outstanding are the start's.
  if (c.MovedKernel) watch_.Original.FreePages(busy, 1);
}

// The two rows without a tree file differ only in whether a path was named, and each has its own
// message. The status in the last two texts is EFI_INVALID_PARAMETER, 2 with the top bit of a
// 64-bit status set.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelStartFailureTest,
    ::testing::Values(
        FailureCase{"NoKernel", false, true, true, false, false, false, EFI_NOT_FOUND,
                    "ERROR: Did not find Linux kernel (Not Found).\n"},
        FailureCase{"NoInitrd", true, false, true, false, false, false, EFI_NOT_FOUND,
                    "ERROR: Did not find initrd image (Not Found).\n"},
        FailureCase{"NoTreeAnywhere", true, true, false, true, false, false, EFI_NOT_FOUND,
                    "ERROR: Did not get the Device Tree blob (Not Found).\n"},
        FailureCase{"NoTreeFile", true, true, false, false, false, false, EFI_NOT_FOUND,
                    "ERROR: Did not find Device Tree blob (Not Found).\n"},
        FailureCase{"BadTree", true, true, true, false, true, false, EFI_INVALID_PARAMETER,
                    "ERROR: Device Tree header not valid (err:-9)\n"
                    "ERROR: Can not load Linux kernel with Device Tree. Status=0x8000000000000002\n"},
        FailureCase{"BadTreeAfterAMove", true, true, true, false, true, true, EFI_INVALID_PARAMETER,
                    "ERROR: Device Tree header not valid (err:-9)\n"
                    "ERROR: Can not load Linux kernel with Device Tree. Status=0x8000000000000002\n"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(KernelStartTest, AnExitThatFindsTheMapChangedIsRetriedWithOnlyAFreshMapInBetween) {
  Files();
  watch_.FailExits = 1;
  Outcome o = BootAll();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(watch_.ExitCalls, 2u);
  // After a refused exit the firmware may be partly shut down, so only the memory map may be asked
  // for again. An allocation or a page release in between would appear here as an extra entry.
  EXPECT_EQ(watch_.Log, (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
}

TEST_F(KernelStartTest, AnExitThatKeepsFailingEndsAfterTheBoundedTries) {
  Files();
  // More refusals than the loader has tries, so it is the loader's own bound that ends the loop.
  watch_.FailExits = 100;
  Outcome o = BootAll();
  EXPECT_FALSE(o.Jumped);
  EXPECT_EQ(o.Status, EFI_INVALID_PARAMETER);
  // One of the attempts goes into getting the buffer and does not reach ExitBootServices, hence
  // one call fewer than the bound.
  EXPECT_EQ(watch_.ExitCalls, kKrnLdrMaxExitAttempts - 1) << "the first try also allocated the map buffer";
  for (const std::string &call : watch_.Log) EXPECT_TRUE(call == "GetMemoryMap" || call == "ExitBootServices") << call;
  // Caches and MMU are left alone when the exit fails, since control returns to the caller.
  EXPECT_TRUE(KrnLdrArmRecordingCount() == 0);
  // What the start held stays held: nothing but the map may be touched now.
  jumped_ = true;
}

TEST_F(KernelStartTest, AnAtagRequestLoadsNothing) {
  Files();
  EXPECT_EQ(KrnLdrBootWithAtag(kRamBase, sim::AsPath(kernelPath_), sim::AsPath(initrdPath_), kCommandLine, 2272),
            EFI_UNSUPPORTED);
  // The files are on the volume, so an empty list of opened names shows that the request is turned
  // down before any load, not for want of an image.
  EXPECT_TRUE(Volume().OpenedNames().empty());
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 0u);
}

}  // namespace
}  // namespace boottest
