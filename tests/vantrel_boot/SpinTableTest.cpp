// The secondary-core release routine: its code, its installation below the
// kernel with the mailbox releases and the tree's release addresses, and
// the cases where it is not installed.
#include <cstdio>

#include "BootTestSupport.h"

namespace boottest {
namespace {

constexpr UINT64 kMailbox = 0x0A000000;  // the platform's release registers, one per core

KRNLDR_PLATFORM_PROFILE SpinTableOn() {
  KRNLDR_PLATFORM_PROFILE profile = gKrnLdrProfile;
  profile.SpinTableEnabled = TRUE;
  return profile;
}

class SpinTableTest : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    table_.Set({{0, 0, kMailbox, {}}, {0, 1, kMailbox + 8, {}}, {0, 2, kMailbox + 16, {}}, {0, 3, kMailbox + 24, {}}});
    ASSERT_EQ(Fw().Protocols().InstallConfigurationTable(&gKrnLdrMpCoreTableGuid, table_.Record), EFI_SUCCESS);
    Volume().AddFile(u"Image", Pattern(3 * 4096, 1));
    Volume().AddFile(u"fdt.dtb", MakeTree({.Cpus = true}));
    Startup();
  }
  Outcome BootIt() {
    return Boot(SpinTableOn(), &kernelPath_, nullptr, &treePath_, "quiet");
  }
  std::vector<std::pair<UINTN, UINT32>> MailboxWrites() {
    std::vector<std::pair<UINTN, UINT32>> writes;
    for (UINTN i = 0; i < KrnLdrHwRecordingCount(); ++i) {
      const KRNLDR_HW_ACCESS *a = KrnLdrHwRecordingAccess(i);
      if (a->Kind == KrnLdrHwWrite && a->Address >= kMailbox && a->Address < kMailbox + 0x100)
        writes.push_back({a->Address, a->Value});
    }
    return writes;
  }
  CoreTable table_;
  std::vector<uint8_t> kernelPath_ = PathTo(u"Image"), treePath_ = PathTo(u"fdt.dtb");
};

TEST_F(SpinTableTest, TheRoutineWaitsInAReservedPageBelowTheKernelForItsSlot) {
  Outcome o = BootIt();
  ASSERT_TRUE(o.Jumped) << Console();
  const EFI_PHYSICAL_ADDRESS target = o.Entry - 0x80000;
  EXPECT_EQ(target % 0x200000, 0u) << "the 2 MB boundary itself";
  EXPECT_EQ(MemoryTypeAt(target), UINT32(EfiRuntimeServicesCode));

  const auto *routine = reinterpret_cast<const uint8_t *>(target);
  EXPECT_EQ(std::memcmp(routine, gKrnLdrSpinRoutine, kKrnLdrSpinLiteralOffset), 0);
  const uint64_t slots = target + 80;
  uint64_t literal;
  std::memcpy(&literal, routine + kKrnLdrSpinLiteralOffset, 8);
  EXPECT_EQ(literal, slots);

  // Each core released to the routine, then given its slot, zeroed.
  EXPECT_EQ(MailboxWrites(), (std::vector<std::pair<UINTN, UINT32>>{
                                 {kMailbox, UINT32(target)},
                                 {kMailbox + 8, UINT32(target)},
                                 {kMailbox + 16, UINT32(target)},
                                 {kMailbox + 24, UINT32(target)}}));
  const void *fdt = reinterpret_cast<const void *>(o.Fdt);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(table_.Cores[i].MailboxAddress, slots + 8 * i);
    uint64_t slot;
    std::memcpy(&slot, reinterpret_cast<const void *>(slots + 8 * i), 8);
    EXPECT_EQ(slot, 0u);
    std::string path = "/cpus/cpu@" + std::to_string(i);
    EXPECT_EQ(U64Prop(fdt, path.c_str(), "cpu-release-addr"), slots + 8 * i) << path;
  }
  // The page is a reservation of the tree, and the data cache was cleaned
  // before the tree was prepared (ahead of the last steps).
  std::vector<std::pair<uint64_t, uint64_t>> reserved = Reservations(fdt);
  EXPECT_NE(std::find(reserved.begin(), reserved.end(), std::make_pair(uint64_t(target), uint64_t(4096))),
            reserved.end());
  ASSERT_GE(KrnLdrArmRecordingCount(), 2u);
  EXPECT_EQ(KrnLdrArmRecordingAt(0)->Step, KrnLdrArmStepCleanDataCache);
  EXPECT_EQ(KrnLdrArmRecordingAt(1)->Step, KrnLdrArmStepMaskInterrupts);
}

// A kernel that had to be moved: the page below it was among those the move
// held, and must still become the routine's.
struct MovedKernelCase {
  const char *Name;
  std::vector<uint8_t> Kernel;
  std::vector<EFI_PHYSICAL_ADDRESS> Taken;  // pages held by someone else
};

class SpinTableMovedKernelTest : public SpinTableTest, public ::testing::WithParamInterface<MovedKernelCase> {};

TEST_P(SpinTableMovedKernelTest, TheReleaseRoutineStillGoesBelowTheKernel) {
  const MovedKernelCase &c = GetParam();
  Volume().AddFile(u"Image", c.Kernel);
  for (EFI_PHYSICAL_ADDRESS page : c.Taken)
    ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &page), EFI_SUCCESS);
  Outcome o = BootIt();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(Console(), "");
  EXPECT_NE(o.Entry, kRamBase + 0x80000) << "the kernel was moved";
  const EFI_PHYSICAL_ADDRESS target = o.Entry - 0x80000;
  EXPECT_EQ(MemoryTypeAt(target), UINT32(EfiRuntimeServicesCode));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(target), gKrnLdrSpinRoutine, kKrnLdrSpinLiteralOffset), 0);
  EXPECT_EQ(MailboxWrites().size(), 4u);
  EXPECT_EQ(U64Prop(reinterpret_cast<const void *>(o.Fdt), "/cpus/cpu@1", "cpu-release-addr"), target + 80 + 8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinTableMovedKernelTest,
    ::testing::Values(
        // Text offset 0: a kernel larger than the move, from 0x80000 above
        // the base up to the boundary, inside the pages it was loaded into.
        MovedKernelCase{"TextOffsetZero", Arm64Image(0x300000, 0), {}},
        // The first place taken: loaded just below the limit, 0x1000 above a
        // boundary, and moved into the pages above.
        MovedKernelCase{"LoadedBelowTheLimit", Pattern(0x200000 - 0x1000, 7), {kRamBase + 0x80000}},
        // The destination taken too: a block of its own.
        MovedKernelCase{"IntoABlockOfItsOwn", Pattern(0x200000 - 0x1000, 7), {kRamBase + 0x80000, 0x48080000}}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST_F(SpinTableTest, APageThatCannotBeReservedIsReportedAndNothingIsInstalled) {
  EFI_PHYSICAL_ADDRESS taken = kRamBase;
  ASSERT_EQ(Bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_SUCCESS);
  std::vector<uint8_t> before(reinterpret_cast<const uint8_t *>(taken), reinterpret_cast<const uint8_t *>(taken) + 80);
  Outcome o = BootIt();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(Console(),
            "Warning: Failed to reserve the memory required for the secondary cores at 0x40000000, Status = Not Found\n");
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(taken), reinterpret_cast<const uint8_t *>(taken) + 80),
            before);
  EXPECT_TRUE(MailboxWrites().empty());
  EXPECT_EQ(U64Prop(reinterpret_cast<const void *>(o.Fdt), "/cpus/cpu@0", "cpu-release-addr"), std::nullopt);
  EXPECT_EQ(table_.Cores[0].MailboxAddress, kMailbox);
}

TEST_F(SpinTableTest, SlotsThatWouldNotFitThePageSkipTheSpinTable) {
  // Cluster 250: the routine would compute slot 1000, past the page.
  table_.Cores[3].ClusterId = 250;
  Outcome o = BootIt();
  ASSERT_TRUE(o.Jumped) << Console();
  EXPECT_EQ(MemoryTypeAt(o.Entry - 0x80000), UINT32(EfiConventionalMemory)) << "the page went back";
  EXPECT_TRUE(MailboxWrites().empty());
  EXPECT_EQ(U64Prop(reinterpret_cast<const void *>(o.Fdt), "/cpus/cpu@0", "cpu-release-addr"), std::nullopt);
  // The wake interrupt goes out all the same.
  EXPECT_EQ(KrnLdrHwRecordingAccess(0)->Address, 0xF6801000u + 0xF00);
}

TEST(SpinRoutineTest, TheCodeIsEightyBytesEndingInItsPlaceholder) {
  static_assert(kKrnLdrSpinRoutineBytes == 80 && kKrnLdrSpinLiteralOffset == 72);
  uint64_t literal;
  std::memcpy(&literal, gKrnLdrSpinRoutine + kKrnLdrSpinLiteralOffset, 8);
  EXPECT_EQ(literal, 0xDEADDEADBEEFBEEFull);
}

TEST(SpinRoutineTest, TheCodeDisassemblesToTheReleaseLoop) {
  // LLVM's disassembler comes with the toolchain the images are built with.
  std::string command = "llvm-mc --disassemble -triple=aarch64 2>/dev/null <<'EOF'\n";
  for (UINTN i = 0; i < kKrnLdrSpinLiteralOffset; ++i) {
    char byte[8];
    snprintf(byte, sizeof byte, "0x%02x ", gKrnLdrSpinRoutine[i]);
    command += byte;
  }
  command += "\nEOF\n";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char line[256];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string l(line);
    if (l.find('\t') == 0 || l.find("\t") != std::string::npos) {
      // "\tmov\tx0, #0" -> "mov x0, #0"
      std::string clean;
      for (char c : l) clean += (c == '\t') ? ' ' : c;
      size_t first = clean.find_first_not_of(' ');
      if (first != std::string::npos && clean[first] != '.') text += clean.substr(first);
    }
  }
  if (pclose(pipe) != 0 || text.empty()) GTEST_SKIP() << "llvm-mc is not installed";
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  EXPECT_EQ(text,
            "mov x0, #0\n"
            "mov x1, #0\n"
            "mov x2, #0\n"
            "mov x3, #0\n"
            "mrs x4, mpidr_el1\n"
            "and x5, x4, #0xff\n"
            "ubfx x6, x4, #8, #8\n"
            "add x5, x5, x6, lsl #2\n"
            "ldr x6, #40\n"
            "add x6, x6, x5, lsl #3\n"
            "ldr x7, [x6]\n"
            "cbnz x7, #12\n"
            "wfe\n"
            "b #-12\n"
            "br x7\n"
            "nop\n"
            "nop\n"
            "nop\n");
}

}  // namespace
}  // namespace boottest
