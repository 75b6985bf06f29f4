// R_AARCH64_RELATIVE relocations become DIR64 fixups in page blocks, each
// padded to a multiple of 4 bytes, and their places hold the addends.
#include <gtest/gtest.h>

#include "Elf2Pe.h"
#include "ElfBuilder.h"
#include "PeReader.h"

namespace elf2pe::test {
namespace {

// Puts type 10 in the top four bits and the offset within the page below it, so 0x2ff0 becomes
// 0xaff0. The page itself is given by the block.
constexpr uint16_t Dir64(uint32_t place) { return static_cast<uint16_t>(0xa000 | (place & 0xfff)); }
// An entry of type 0, which a PE loader skips.
constexpr uint16_t kPadding = 0;

// Code at 0x1000 and three pages of data from 0x2000.
ElfBuilder ThreeDataPages() {
  ElfBuilder b;
  b.Add({.name = ".text", .flags = elf::kFlagAlloc | elf::kFlagExecInstr, .addr = 0x1000, .bytes = ElfBuilder::Pattern(0x20, 1)});
  // The section runs from 0x2000 to 0x4800. The 0xee fill makes a place that was never patched
  // differ from its expected addend.
  b.Add({.name = ".data", .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = 0x2000, .bytes = std::vector<uint8_t>(0x2800, 0xee)});
  // Starts exactly where .data ends and so shares page 0x4000 with it.
  b.Add({.name = ".bss", .type = elf::kSectionNoBits, .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = 0x4800,
         .noBitsSize = 0x800});
  return b;
}

struct Case {
  // Also becomes the suffix of the test's name, so it may hold only letters, digits and
  // underscores.
  const char *name;
  std::vector<uint32_t> places;  // in the order the ELF lists them
  std::vector<RelocBlock> blocks;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class RelocationBlocksTest : public ::testing::TestWithParam<Case> {};

TEST_P(RelocationBlocksTest, BlocksPerPageWithPadding) {
  const Case &c = GetParam();
  ElfBuilder b = ThreeDataPages();
  // The addend depends on the place, so a value written to the wrong address is noticed. Listing a
  // place twice gives equal addends, which is what allows the duplicates to merge.
  for (uint32_t place : c.places) b.Relocation({.offset = place, .type = elf::kRelRelative, .addend = 0x1000 + place});
  ConvertResult result = ConvertElfToPe(b.Build(), pe::kSubsystemEfiApplication);
  ASSERT_TRUE(result.Ok()) << result.error;
  PeReader pe(result.image);
  EXPECT_EQ(pe.RelocBlocks(), c.blocks);
  for (uint32_t place : c.places) EXPECT_EQ(pe.U64AtRva(place), 0x1000u + place) << std::hex << place;

  CheckResult check = CheckPe(result.image);
  ASSERT_TRUE(check.Ok()) << check.error;
  std::vector<uint32_t> sorted = c.places;
  // The checker reports fixups once each in ascending order, so the expected list is sorted first;
  // unique removes only neighbouring duplicates.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(check.summary.fixups, sorted);
}

// A block takes 8 bytes plus 2 for each fixup, rounded up to a multiple of 4: one fixup gives 10
// and so 12, two give 12 exactly, three give 14 and so 16. The place 0x4ff8 is the last one whose
// eight bytes still fit, ending at 0x5000.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelocationBlocksTest,
    ::testing::Values(
        Case{"NoFixupsLeaveOneEmptyBlock", {}, {{0x1000, 8, {}}}},
        Case{"OneFixupIsPadded", {0x2008}, {{0x2000, 12, {Dir64(0x2008), kPadding}}}},
        Case{"TwoFixupsNeedNoPadding", {0x2010, 0x2008}, {{0x2000, 12, {Dir64(0x2008), Dir64(0x2010)}}}},
        Case{"IdenticalDuplicatesMerge", {0x2008, 0x2008}, {{0x2000, 12, {Dir64(0x2008), kPadding}}}},
        Case{"SeveralPagesInAddressOrder",
             {0x4ff8, 0x2000, 0x3100, 0x2ff0, 0x3108, 0x2010},
             {{0x2000, 16, {Dir64(0x2000), Dir64(0x2010), Dir64(0x2ff0), kPadding}},
              {0x3000, 12, {Dir64(0x3100), Dir64(0x3108)}},
              {0x4000, 12, {Dir64(0x4ff8), kPadding}}}},
        Case{"FixupInBssIsWrittenIntoItsZeros", {0x4800}, {{0x4000, 12, {Dir64(0x4800), kPadding}}}},
        Case{"FixupInCode", {0x1008}, {{0x1000, 12, {Dir64(0x1008), kPadding}}}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST(RelocationDirectoryTest, SizeIsTheSumOfTheBlocks) {
  ElfBuilder b = ThreeDataPages();
  // Pages 0x2000, 0x3000 and 0x4000 get one, two and one fixups. Each block still comes to 12
  // bytes, the first and last through padding, which makes 36 in total.
  for (uint32_t place : {0x2000u, 0x3000u, 0x3008u, 0x4000u})
    b.Relocation({.offset = place, .type = elf::kRelRelative, .addend = place});
  ConvertResult result = ConvertElfToPe(b.Build(), pe::kSubsystemEfiApplication);
  ASSERT_TRUE(result.Ok()) << result.error;
  PeReader pe(result.image);
  // Relative to the optional header, because Opt with arguments adds that header's offset itself.
  uint64_t directory = pe::kOptDataDirectories + pe::kDirectoryBaseReloc * pe::kDataDirectorySize;
  EXPECT_EQ(pe.Opt(directory + 4, 4), 12u + 12u + 12u);
  int reloc = pe.FindSection(".reloc");
  // Stops on -1, which would turn into a huge section index in the calls below.
  ASSERT_GE(reloc, 0);
  // The section is page-rounded; the directory gives the exact size.
  EXPECT_EQ(pe.Section(reloc, pe::kSecVirtualSize), 0x1000u);
  // The first block has to lie at the very start of the section.
  EXPECT_EQ(pe.Opt(directory, 4), pe.Section(reloc, pe::kSecVirtualAddress));
}

}  // namespace
}  // namespace elf2pe::test
