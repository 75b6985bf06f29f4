// Device-tree preparation: header checks with their messages, placement,
// chosen, memory node, reservations from the memory map, cpus from the core
// table, and the soft failures that hand the kernel the tree unedited.
#include "BootTestSupport.h"

namespace boottest {
namespace {

// Returned by value, so a test can change settings in its own copy and the global profile stays as
// it is for the next test.
KRNLDR_PLATFORM_PROFILE Defaults() { return gKrnLdrProfile; }

class FdtPrepareTest : public BootTest {
 protected:
  // Fixtures that must put a HOB list or a configuration table in place before the start-up call
  // BootTest::SetUp and Startup themselves, since going through this one would run the start-up
  // too early.
  void SetUp() override {
    BootTest::SetUp();
    Startup();
  }

  // The tree copied into pages, as the kernel start's loader leaves it.
  EFI_PHYSICAL_ADDRESS Load(const std::vector<uint8_t> &tree, size_t loaded = 0) {
    // With 0 the whole tree counts as loaded. A smaller value cuts the copy short (39 gives 39
    // bytes); a larger one sizes the pages for the larger count but still copies no more than the
    // tree holds.
    if (loaded == 0) loaded = tree.size();
    EFI_PHYSICAL_ADDRESS at = 0;
    // Boot services code is the type the tests look for at this address afterwards: still there
    // means the pages were kept, conventional memory means they were freed. The new tree is
    // expected in boot services data, so the two can't be confused.
    EXPECT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesCode, EfiSizeToPages(loaded), &at), EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void *>(at), tree.data(), std::min(loaded, tree.size()));
    return at;
  }

  // Base and Size go in as the loaded tree and come out as the tree the kernel would get, which is
  // the loaded one again after a failure. Pages describes the new allocation, and a page count of
  // 0 means there is none to free.
  struct Result {
    EFI_STATUS Status;
    EFI_PHYSICAL_ADDRESS Base;
    UINTN Size;
    KRNLDR_FDT_PAGES Pages;
  };
  // A successful call with the default origin takes over the loaded tree's pages, so the test then
  // frees just the new ones through FreeNew. After a refusal, a soft failure or a firmware origin
  // the test still owns the pages from Load and must free them, or the leak check in TearDown
  // fails.
  Result Prepare(EFI_PHYSICAL_ADDRESS base, UINTN size, const KRNLDR_PLATFORM_PROFILE &profile = Defaults(),
                 const char *commandLine = nullptr, EFI_PHYSICAL_ADDRESS initrd = 0, UINTN initrdSize = 0,
                 KRNLDR_FDT_ORIGIN origin = KrnLdrFdtLoaded) {
    // Zeroed first, so that FreeNew sees a page count of 0 when the call returns without filling
    // in Pages.
    Result r{};
    r.Base = base;
    r.Size = size;
    r.Status = KrnLdrPrepareFdtWithProfile(profile, kRamBase, commandLine, initrd, initrdSize, &r.Base, &r.Size,
                                           origin, &r.Pages);
    return r;
  }
  // Frees by the allocation record and not by r.Base, because the tree is only required to lie
  // inside the pages, not to start or end with them.
  void FreeNew(const Result &r) {
    if (r.Pages.Pages != 0) Bs()->FreePages(r.Pages.Base, r.Pages.Pages);
  }
  const void *Tree(const Result &r) { return reinterpret_cast<const void *>(r.Base); }
};

// One damaged header. The magic and total size are patched into a good tree, and Message is a
// printf format that receives the loaded size and the patched total, in that order.
struct HeaderCase {
  const char *Name;
  uint32_t Magic;        // 0: keep
  // Added to the tree's real size to give the total the header claims; 0 leaves the claim correct.
  int64_t TotalSizeDelta;
  size_t Loaded;         // 0: the whole tree
  const char *Message;
};

class FdtHeaderTest : public FdtPrepareTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(FdtHeaderTest, ARefusedTreeIsInvalidWithItsMessage) {
  const HeaderCase &c = GetParam();
  std::vector<uint8_t> tree = MakeTree({});
  if (c.Magic != 0) {
    // Device tree header fields are big-endian, so the value is swapped before it is copied over
    // the magic at offset 0; the total size at offset 4 gets the same treatment below.
    uint32_t be = __builtin_bswap32(c.Magic);
    std::memcpy(tree.data(), &be, 4);
  }
  // The sum is made in 64 bits and then cut to 32. The case with minus 2^30 goes negative and
  // wraps to 0xC0000000 plus the tree's size, a total above INT_MAX; the case with 200 claims 200
  // bytes more than were loaded.
  const uint32_t total = uint32_t(int64_t(tree.size()) + c.TotalSizeDelta);
  uint32_t be = __builtin_bswap32(total);
  std::memcpy(tree.data() + 4, &be, 4);
  const size_t loaded = c.Loaded != 0 ? c.Loaded : tree.size();
  EFI_PHYSICAL_ADDRESS at = Load(tree, loaded);
  char message[160];
  // Both sizes are passed for every case; a format without conversions ignores them.
  snprintf(message, sizeof message, c.Message, unsigned(loaded), unsigned(total));
  Result r = Prepare(at, loaded);
  EXPECT_EQ(r.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), message);
  EXPECT_EQ(r.Base, at);
  EXPECT_EQ(MemoryTypeAt(at), UINT32(EfiBootServicesCode)) << "a refused tree stays where it was";
  // A refused tree is not freed by the preparation, so its pages are released here, with the page
  // count worked out from the same size that Load used.
  Bs()->FreePages(at, EfiSizeToPages(loaded));
}

// The error numbers are libfdt's: -9 is a bad magic and -8 a truncated tree. 0x2ff20112 is the
// complement of the normal magic and marks a tree that the sequential-write functions have not
// finished yet. 39 is one byte short of the 40-byte header.
INSTANTIATE_TEST_SUITE_P(
    Cases, FdtHeaderTest,
    ::testing::Values(
        HeaderCase{"BadMagic", 0x12345678, 0, 0, "ERROR: Device Tree header not valid (err:-9)\n"},
        HeaderCase{"SequentialWriteMagic", 0x2ff20112, 0, 0, "ERROR: Device Tree header not valid (err:-9)\n"},
        HeaderCase{"TotalSizeBelowTheHeader", 0, -int64_t(1 << 30), 0, "ERROR: Device Tree header not valid (err:-8)\n"},
        HeaderCase{"ShorterThanItsHeader", 0, 0, 39, "ERROR: Device Tree header not valid (err:-8)\n"},
        HeaderCase{"LargerThanLoaded", 0, 200, 0, "ERROR: Incomplete FDT. Only %u/%u bytes have been loaded.\n"}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(FdtPrepareTest, AHeaderAtTheEndOfItsPagesIsNotReadBeyond) {
  // The loaded bytes end where the mapped memory ends: the next page is
  // free, so reading past the header faults.
  std::vector<uint8_t> tree = MakeTree({});
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAnyPages, EfiBootServicesCode, 2, &pages), EFI_SUCCESS);
  // Giving back the second page of the pair turns it into a guard page right behind the header.
  ASSERT_EQ(Bs()->FreePages(pages + EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  // The header's 40 bytes take offsets 4056 to 4095 of the first page, so its last byte is the
  // last one mapped.
  const EFI_PHYSICAL_ADDRESS header = pages + EFI_PAGE_SIZE - sizeof(fdt_header);
  std::memcpy(reinterpret_cast<void *>(header), tree.data(), sizeof(fdt_header));
  // Exactly the header size is enough for the header checks to pass, so the refusal comes from
  // comparing the claimed total with the loaded size, as the message shows.
  UINTN size = sizeof(fdt_header);
  EFI_PHYSICAL_ADDRESS base = header;
  EXPECT_EQ(KrnLdrPrepareFdt(kRamBase, nullptr, 0, 0, &base, &size, KrnLdrFdtLoaded), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), "ERROR: Incomplete FDT. Only 40/" + std::to_string(tree.size()) + " bytes have been loaded.\n");
  Bs()->FreePages(pages, 1);
}

TEST_F(FdtPrepareTest, TheNewTreeIsAlignedBelowTheLimitAndTheLoadedOneFreed) {
  std::vector<uint8_t> tree = MakeTree({.Bootargs = "old"});
  EFI_PHYSICAL_ADDRESS at = Load(tree);
  Result r = Prepare(at, tree.size());
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_NE(r.Base, at);
  EXPECT_EQ(r.Base % 0x200000, 0u);
  // The default limit is 512 MiB above the base, so the tree has to start below 0x60000000.
  EXPECT_LT(r.Base, kRamBase + 0x20000000);
  EXPECT_EQ(MemoryTypeAt(r.Base), UINT32(EfiBootServicesData));
  EXPECT_EQ(r.Size, fdt_totalsize(Tree(r)));
  EXPECT_EQ(fdt_check_header(Tree(r)), 0);
  EXPECT_EQ(MemoryTypeAt(at), UINT32(EfiConventionalMemory)) << "the loaded tree's pages went back";
  EXPECT_EQ(Console(), "");
  FreeNew(r);
}

// A tree from the firmware is still copied and edited, and the new command line shows up in the
// copy. What differs is ownership: the original pages are not freed, so the test does it.
TEST_F(FdtPrepareTest, AFirmwareTreeIsLeftAlone) {
  std::vector<uint8_t> tree = MakeTree({});
  EFI_PHYSICAL_ADDRESS at = Load(tree);
  Result r = Prepare(at, tree.size(), Defaults(), "console=ttyAMA0", 0, 0, KrnLdrFdtFromFirmware);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(MemoryTypeAt(at), UINT32(EfiBootServicesCode));
  EXPECT_EQ(StringProp(Tree(r), "/chosen", "bootargs"), "console=ttyAMA0");
  FreeNew(r);
  Bs()->FreePages(at, EfiSizeToPages(tree.size()));
}

// A MaxOffset of 0 means no upper limit, and an Alignment of 0 means no alignment beyond what the
// page allocation gives.
struct PlacementCase {
  const char *Name;
  UINT64 MaxOffset;
  UINT64 Alignment;
};

class FdtPlacementTest : public FdtPrepareTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(FdtPlacementTest, PlacementFollowsTheSettings) {
  KRNLDR_PLATFORM_PROFILE profile = Defaults();
  profile.FdtMaxOffset = GetParam().MaxOffset;
  profile.FdtAlignment = GetParam().Alignment;
  std::vector<uint8_t> tree = MakeTree({});
  Result r = Prepare(Load(tree), tree.size(), profile);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  // The guard also keeps the modulo from dividing by zero in the case without alignment.
  if (profile.FdtAlignment != 0) EXPECT_EQ(r.Base % profile.FdtAlignment, 0u);
  // Checked just for limits that leave free memory under them: with 0x1000000 the whole tree must
  // end below 0x41000000. The 0x1000 case falls back to any address, and 0 sets no limit.
  if (profile.FdtMaxOffset >= 0x1000000) EXPECT_LT(r.Base + r.Size, kRamBase + profile.FdtMaxOffset);
  // The room handed to libfdt stays inside the pages.
  EXPECT_LE(r.Base + fdt_totalsize(Tree(r)), r.Pages.Base + r.Pages.Pages * EFI_PAGE_SIZE);
  FreeNew(r);
}

// 0x3000 is not a power of two, so rounding with a bit mask would miss a multiple of it; the
// remainder check catches that.
INSTANTIATE_TEST_SUITE_P(Cases, FdtPlacementTest,
                         ::testing::Values(PlacementCase{"Defaults", 0x20000000, 0x200000},
                                           PlacementCase{"LowLimit", 0x1000000, 0x200000},
                                           // Nothing free below the base + 4 KiB: any address.
                                           PlacementCase{"LimitBelowRam", 0x1000, 0x200000},
                                           PlacementCase{"NoLimitNoAlignment", 0, 0},
                                           PlacementCase{"OddAlignment", 0, 0x3000}),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(FdtPrepareTest, NoPagesForTheNewTreeHandsOverTheOldOneUnchanged) {
  std::vector<uint8_t> tree = MakeTree({.Bootargs = "old"});
  // The loaded copy holds more bytes than the tree: the size becomes the tree's.
  EFI_PHYSICAL_ADDRESS at = Load(tree, tree.size() + 100);
  // Set after Load, so the test's own allocation succeeds and the one for the new tree is the
  // first to fail.
  Fw().Memory().FailAllocationsAfter(0);
  Result r = Prepare(at, tree.size() + 100, Defaults(), "new");
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Base, at);
  EXPECT_EQ(r.Size, tree.size());
  // The old command line shows that the edit did not reach the loaded tree, although the call
  // reports success and a new one was passed in.
  EXPECT_EQ(StringProp(Tree(r), "/chosen", "bootargs"), "old");
  Bs()->FreePages(at, EfiSizeToPages(tree.size() + 100));
}

TEST_F(FdtPrepareTest, NoPagesForTheMemoryMapIsASoftFailure) {
  std::vector<uint8_t> tree = MakeTree({.Bootargs = "old"});
  EFI_PHYSICAL_ADDRESS at = Load(tree);
  Fw().Memory().FailNthAllocation(2);  // the new tree's pages, then the map's
  Result r = Prepare(at, tree.size(), Defaults(), "new");
  EXPECT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Base, at);
  EXPECT_EQ(StringProp(Tree(r), "/chosen", "bootargs"), "old");
  // The tree fits in one page. A higher count would mean that the new tree's pages were not given
  // back when the memory map's allocation failed.
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 1u) << "only the old tree's page";
  Bs()->FreePages(at, 1);
}

TEST_F(FdtPrepareTest, ChosenGetsTheCommandLineAndTheExclusiveInitrdRange) {
  std::vector<uint8_t> tree = MakeTree({.Bootargs = "old", .Chosen = true});
  Result r = Prepare(Load(tree), tree.size(), Defaults(), "console=ttyAMA0 root=/dev/ram", 0x48000000, 0x123456);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(StringProp(Tree(r), "/chosen", "bootargs"), "console=ttyAMA0 root=/dev/ram");
  EXPECT_EQ(U64Prop(Tree(r), "/chosen", "linux,initrd-start"), 0x48000000u);
  // The end is the first address after the initrd, not rounded to a page: 0x48000000 + 0x123456 =
  // 0x48123456. An inclusive end would be 0x48123455.
  EXPECT_EQ(U64Prop(Tree(r), "/chosen", "linux,initrd-end"), 0x48123456u);
  FreeNew(r);
}

TEST_F(FdtPrepareTest, AnEmptyCommandLineAndNoInitrdLeaveWhatTheTreeHad) {
  std::vector<uint8_t> tree = MakeTree({.Bootargs = "old", .Initrd = std::make_pair(0x1000ull, 0x2000ull)});
  // A null and an empty command line must behave the same. Each round loads a fresh copy, because
  // a successful call frees the loaded pages.
  for (const char *commandLine : {static_cast<const char *>(nullptr), ""}) {
    Result r = Prepare(Load(tree), tree.size(), Defaults(), commandLine);
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(StringProp(Tree(r), "/chosen", "bootargs"), "old");
    EXPECT_EQ(U64Prop(Tree(r), "/chosen", "linux,initrd-start"), 0x1000u);
    EXPECT_EQ(U64Prop(Tree(r), "/chosen", "linux,initrd-end"), 0x2000u);
    FreeNew(r);
  }
}

TEST_F(FdtPrepareTest, AMissingChosenNodeIsCreated) {
  std::vector<uint8_t> tree = MakeTree({.Chosen = false});
  Result r = Prepare(Load(tree), tree.size(), Defaults(), "quiet");
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(StringProp(Tree(r), "/chosen", "bootargs"), "quiet");
  FreeNew(r);
}

// Adds a HOB list with two system memory regions and a device region. The list has to be installed
// before Startup, so this set-up goes around FdtPrepareTest::SetUp.
class FdtMemoryNodeTest : public FdtPrepareTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    // The device region has the lowest address and the last region is a second piece of RAM, so
    // the values expected in the test can come from nothing but the first system memory entry.
    hobs_.Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x8000000)
        .Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x9000000, 0x1000)
        .Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x60000000, 0x1000000);
    ASSERT_EQ(hobs_.Install(Fw()), EFI_SUCCESS);
    Startup();
  }
};

TEST_F(FdtMemoryNodeTest, ATreeWithoutMemoryGetsTheFirstSystemMemoryRegion) {
  std::vector<uint8_t> tree = MakeTree({});
  Result r = Prepare(Load(tree), tree.size());
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  // In this tree format the node's name is not stored as a property, so the lookup succeeds only
  // because the preparation writes a name property as well.
  EXPECT_EQ(StringProp(Tree(r), "/memory", "name"), "memory");
  EXPECT_EQ(StringProp(Tree(r), "/memory", "device_type"), "memory");
  int node = fdt_path_offset(Tree(r), "/memory");
  int length = 0;
  const auto *reg = static_cast<const uint64_t *>(fdt_getprop(Tree(r), node, "reg", &length));
  // The root node asks for two address cells and two size cells of 4 bytes each, which makes one
  // 16-byte pair: start, then length, both big-endian.
  ASSERT_EQ(length, 16);
  EXPECT_EQ(__builtin_bswap64(reg[0]), 0x40000000u);
  EXPECT_EQ(__builtin_bswap64(reg[1]), 0x8000000u);
  FreeNew(r);
}

TEST_F(FdtMemoryNodeTest, AnExistingMemoryNodeWithOrWithoutUnitAddressIsKept) {
  for (const char *name : {"memory", "memory@80000000"}) {
    std::vector<uint8_t> tree = MakeTree({.MemoryNode = std::string(name)});
    Result r = Prepare(Load(tree), tree.size());
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    std::vector<std::string> memoryNodes;
    int child;
    // Looking up "/memory" would also match "memory@80000000", as libfdt lets a path leave out the
    // unit address. Walking the root's children by name prefix instead reveals a second memory
    // node if one was added.
    fdt_for_each_subnode(child, Tree(r), 0) {
      std::string node = fdt_get_name(Tree(r), child, nullptr);
      if (node.rfind("memory", 0) == 0) memoryNodes.push_back(node);
    }
    EXPECT_EQ(memoryNodes, std::vector<std::string>{name});
    // The existing node had no reg property, and it gets none even though the HOB list could
    // supply a region.
    EXPECT_EQ(StringProp(Tree(r), (std::string("/") + name).c_str(), "reg"), std::nullopt);
    FreeNew(r);
  }
}

TEST_F(FdtPrepareTest, WithoutAnySystemMemoryRegionNoMemoryNodeIsMade) {
  std::vector<uint8_t> tree = MakeTree({});
  Result r = Prepare(Load(tree), tree.size());
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  // No HOB list is installed in this fixture. The missing region does not stop the rest of the
  // preparation: the call succeeds and just the memory node is absent.
  EXPECT_LT(fdt_path_offset(Tree(r), "/memory"), 0);
  FreeNew(r);
}

// RAM with a range of every memory type inside it.
class FdtReservationTest : public FdtPrepareTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.Ram = {{0x40000000, 256ull << 20, EfiConventionalMemory}};
    // Every type gets its own address and size, so a mixed-up range shows: type 5 lies at
    // 0x4f050000 with 0x7000 bytes. The slots are 0x10000 apart, and up to type 14 no range runs
    // into the next.
    for (UINT32 type = 0; type < EfiMaxMemoryType; ++type) {
      if (type == EfiConventionalMemory) continue;
      options.Ram.push_back({0x4f000000 + type * 0x10000ull, 0x2000 + type * 0x1000ull, EFI_MEMORY_TYPE(type)});
    }
    return options;
  }
};

TEST_F(FdtReservationTest, ExactlyTheReservedTypesBecomeReservations) {
  std::vector<uint8_t> tree = MakeTree({});
  Result r = Prepare(Load(tree), tree.size());
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  std::vector<std::pair<uint64_t, uint64_t>> expected;
  // These are reserved memory, runtime services code and data, unusable memory, and the two ACPI
  // types. Loader and boot services memory is absent from the list, as the kernel may reuse it.
  // Addresses rise with the type, so the comparison also checks the order.
  for (UINT32 type : {0u, 5u, 6u, 8u, 9u, 10u})
    expected.push_back({0x4f000000 + type * 0x10000ull, 0x2000 + type * 0x1000ull});
  EXPECT_EQ(Reservations(Tree(r)), expected);
  FreeNew(r);
}

TEST_F(FdtReservationTest, AMapThatGrewByItsOwnBufferStillGivesTheReservations) {
  // The new tree goes low, so the map buffer is carved out of the free top
  // of RAM: one descriptor more than the size the first call reported.
  KRNLDR_PLATFORM_PROFILE profile = Defaults();
  profile.FdtMaxOffset = 0x1000000;
  std::vector<uint8_t> tree = MakeTree({});
  Result r = Prepare(Load(tree), tree.size(), profile);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  // The same six types as in the test above; a map call that failed on the larger size would not
  // give them.
  EXPECT_EQ(Reservations(Tree(r)).size(), 6u);
  FreeNew(r);
}

class FdtCrowdedReservationTest : public FdtPrepareTest {
 protected:
  // A reservation entry takes 16 bytes, so 300 of them need 4800 bytes, more than a 4096-byte
  // page.
  static constexpr int kRanges = 300;
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    // Each reserved page is followed by a free one, which keeps the ranges from merging into fewer
    // descriptors.
    options.Ram = {{0x40000000, 256ull << 20, EfiConventionalMemory}};
    // More reserved ranges than the tree's page holds reservations for.
    for (int i = 0; i < kRanges; ++i)
      options.Ram.push_back({0x4e000000 + i * 0x2000ull, 0x1000, EfiReservedMemoryType});
    return options;
  }
};

TEST_F(FdtCrowdedReservationTest, AReservationThatDoesNotFitIsReportedAndTheRestGoOn) {
  // Without alignment the tree gets its own size and the extra room,
  // rounded up to a page.
  KRNLDR_PLATFORM_PROFILE profile = Defaults();
  profile.FdtAlignment = 0;
  std::vector<uint8_t> tree = MakeTree({});
  Result r = Prepare(Load(tree), tree.size(), profile);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  // How many fit depends on the room left in the pages, so the test takes the count from the tree
  // and derives the warnings from it: with 180 added, 120 warnings are expected. Error -3 is
  // libfdt's lack of space.
  const size_t added = Reservations(Tree(r)).size();
  EXPECT_GT(added, 100u);
  EXPECT_LT(added, size_t(kRanges));
  std::string expected;
  for (size_t i = added; i < size_t(kRanges); ++i) expected += "Warning: Fail to add 'memreserve' (err:-3)\n";
  EXPECT_EQ(Console(), expected);
  FreeNew(r);
}

// Installs a core table before the start-up. A test may call Set again later without reinstalling
// it, because the configuration table points at the record, which Set rewrites in place.
class FdtCpusTest : public FdtPrepareTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    // Each entry starts with the cluster, the core within it and the address expected as its
    // cpu-release-addr.
    table_.Set({{0, 0, 0x1000, {}}, {0, 1, 0x1008, {}}, {0, 2, 0x1010, {}}, {0, 3, 0x1018, {}}});
    ASSERT_EQ(Fw().Protocols().InstallConfigurationTable(&gKrnLdrMpCoreTableGuid, table_.Record), EFI_SUCCESS);
    Startup();
  }
  // Installing a null pointer removes the entry. This has to come before the base TearDown, which
  // destroys the firmware that Fw() refers to.
  void TearDown() override {
    Fw().Protocols().InstallConfigurationTable(&gKrnLdrMpCoreTableGuid, nullptr);
    FdtPrepareTest::TearDown();
  }
  CoreTable table_;
};

TEST_F(FdtCpusTest, WithoutACpusNodeOneIsBuiltFromTheCoreTable) {
  std::vector<uint8_t> tree = MakeTree({});
  Result r = Prepare(Load(tree), tree.size());
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(StringProp(Tree(r), "/cpus", "name"), "cpus");
  EXPECT_EQ(U32Prop(Tree(r), "/cpus", "#address-cells"), 2u);
  EXPECT_EQ(U32Prop(Tree(r), "/cpus", "#size-cells"), 0u);
  for (int i = 0; i < 4; ++i) {
    std::string path = "/cpus/cpu@" + std::to_string(i);
    EXPECT_EQ(StringProp(Tree(r), path.c_str(), "device_type"), "cpu") << path;
    // The value is the cluster shifted left by 8 with the core in the low bits; in cluster 0 that
    // is just the core number.
    EXPECT_EQ(U64Prop(Tree(r), path.c_str(), "reg"), uint64_t(i)) << path;
    EXPECT_EQ(U64Prop(Tree(r), path.c_str(), "cpu-release-addr"), std::nullopt);
  }
  FreeNew(r);
}

TEST_F(FdtCpusTest, SpinTableCoresGetTheirReleaseAddressAndTheOthersAreDisabled) {
  KrnLdrArmRecordingSetMpidr(0x80000001);  // the boot processor is core 1 of cluster 0
  KRNLDR_PLATFORM_PROFILE profile = Defaults();
  profile.SpinTableEnabled = TRUE;
  std::vector<uint8_t> tree = MakeTree({.Cpus = true});
  Result r = Prepare(Load(tree), tree.size(), profile);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  for (int i = 0; i < 4; ++i) {
    std::string path = "/cpus/cpu@" + std::to_string(i);
    // The boot processor's node gets its address too, 0x1008 for core 1; it differs from the
    // others by having no status property.
    EXPECT_EQ(U64Prop(Tree(r), path.c_str(), "cpu-release-addr"), 0x1000u + 8 * i) << path;
    EXPECT_EQ(StringProp(Tree(r), path.c_str(), "status"),
              i == 1 ? std::nullopt : std::optional<std::string>("disabled"))
        << path;
  }
  FreeNew(r);
}

TEST_F(FdtCpusTest, TheBootProcessorsClusterComesFromMpidr) {
  // Two clusters of two cores; the boot processor is core 1 of cluster 1
  // (MPIDR Aff1 = 1, Aff0 = 1), and cluster 0 has a core 1 too.
  table_.Set({{0, 0, 0x1000, {}}, {0, 1, 0x1008, {}}, {1, 0, 0x1010, {}}, {1, 1, 0x1018, {}}});
  KrnLdrArmRecordingSetMpidr(0x80000101);
  KRNLDR_PLATFORM_PROFILE profile = Defaults();
  profile.SpinTableEnabled = TRUE;
  // The node ids follow the same rule as reg: core 0 of cluster 1 is 0x100, core 1 of cluster 1 is
  // 0x101.
  std::vector<uint8_t> tree = MakeTree({.Cpus = true, .CpuIds = {0x0, 0x1, 0x100, 0x101}});
  Result r = Prepare(Load(tree), tree.size(), profile);
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  const std::pair<const char *, uint64_t> nodes[] = {
      {"/cpus/cpu@0", 0x1000}, {"/cpus/cpu@1", 0x1008}, {"/cpus/cpu@100", 0x1010}, {"/cpus/cpu@101", 0x1018}};
  for (const auto &[path, release] : nodes) {
    EXPECT_EQ(U64Prop(Tree(r), path, "cpu-release-addr"), release) << path;
    // Comparing the core number alone would also take cpu@1 for the boot processor and leave it
    // without the disabled status.
    EXPECT_EQ(StringProp(Tree(r), path, "status"),
              std::string(path) == "/cpus/cpu@101" ? std::nullopt : std::optional<std::string>("disabled"))
        << path;
  }
  FreeNew(r);
}

TEST_F(FdtCpusTest, NothingIsWrittenForOtherEnableMethodsOrWithTheSpinTableOff) {
  KRNLDR_PLATFORM_PROFILE on = Defaults();
  on.SpinTableEnabled = TRUE;
  std::vector<uint8_t> psci = MakeTree({.Cpus = true, .EnableMethod = "psci"});
  std::vector<uint8_t> spin = MakeTree({.Cpus = true});
  // Each pair fails one of the two conditions: the first has the spin table on but another enable
  // method, the second has the right method but the setting off.
  for (auto [tree, profile] : {std::make_pair(&psci, on), std::make_pair(&spin, Defaults())}) {
    Result r = Prepare(Load(*tree), tree->size(), profile);
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    EXPECT_EQ(U64Prop(Tree(r), "/cpus/cpu@0", "cpu-release-addr"), std::nullopt);
    EXPECT_EQ(StringProp(Tree(r), "/cpus/cpu@2", "status"), std::nullopt);
    FreeNew(r);
  }
}

TEST_F(FdtCpusTest, NamesHoldAnyThirtyTwoBitClusterAndCore) {
  // The shift by 8 needs 64 bits: 0x12345678 and 0x9A give 0x123456789A, where 32 bits would keep
  // just 0x3456789A. In the first entry the core overlaps the cluster's bits, and combining them
  // with OR gives 0xFFFFFFFFFF.
  table_.Set({{0xFFFFFFFF, 0xFFFFFFFF, 0, {}}, {0x12345678, 0x9A, 0, {}}});
  std::vector<uint8_t> tree = MakeTree({});
  Result r = Prepare(Load(tree), tree.size());
  ASSERT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(U64Prop(Tree(r), "/cpus/cpu@ffffffffff", "reg"), 0xFFFFFFFFFFull);
  EXPECT_EQ(U64Prop(Tree(r), "/cpus/cpu@123456789a", "reg"), 0x123456789Aull);
  FreeNew(r);
}

TEST_F(FdtCpusTest, ACpuNodeThatCannotBeMadeHandsOverTheOldTree) {
  std::vector<KRNLDR_CORE_INFO> many;
  // Four cores per cluster, so the last entry, 199, is core 3 of cluster 49. That is more nodes
  // than the new tree has room for once the alignment is set to 0.
  for (UINT32 i = 0; i < 200; ++i) many.push_back({i / 4, i % 4, 0, {}});
  table_.Set(many);
  KRNLDR_PLATFORM_PROFILE profile = Defaults();
  profile.FdtAlignment = 0;
  std::vector<uint8_t> tree = MakeTree({.Bootargs = "old"});
  EFI_PHYSICAL_ADDRESS at = Load(tree);
  Result r = Prepare(at, tree.size(), profile, "new");
  EXPECT_EQ(r.Status, EFI_SUCCESS);
  EXPECT_EQ(r.Base, at);
  EXPECT_EQ(r.Size, tree.size());
  // Unlike a reservation that does not fit, a failed cpu node drops the whole edited copy,
  // including the command line already meant for it, and the loaded tree is handed over as it was.
  EXPECT_EQ(StringProp(Tree(r), "/chosen", "bootargs"), "old");
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 1u) << "the new tree's pages went back";
  Bs()->FreePages(at, 1);
}

}  // namespace
}  // namespace boottest
