// The PE32+ headers and sections elf2pe writes for a well-formed image.
#include <gtest/gtest.h>

#include "Elf2Pe.h"
#include "ElfBuilder.h"
#include "PeReader.h"

namespace elf2pe::test {
namespace {

std::vector<uint8_t> Convert(const ElfBuilder &builder, uint16_t subsystem = pe::kSubsystemEfiApplication) {
  ConvertResult result = ConvertElfToPe(builder.Build(), subsystem);
  EXPECT_TRUE(result.Ok()) << result.error;
  return result.image;
}

TEST(ConvertHeadersTest, DescribeAnAArch64Pe32PlusImageBasedAtZero) {
  std::vector<uint8_t> image = Convert(ElfBuilder::Typical().Entry(0x1010));
  ASSERT_FALSE(image.empty());
  PeReader pe(image);
  EXPECT_EQ(pe.Le(0, 2), pe::kDosMagic);
  EXPECT_EQ(pe.Le(pe.PeHeader(), 4), pe::kPeSignature);
  EXPECT_EQ(pe.Coff(pe::kCoffMachine, 2), 0xaa64u);
  EXPECT_EQ(pe.Coff(pe::kCoffSizeOfOptionalHeader, 2), 240u);
  uint64_t characteristics = pe.Coff(pe::kCoffCharacteristics, 2);
  EXPECT_TRUE(characteristics & pe::kFileExecutableImage);
  EXPECT_FALSE(characteristics & pe::kFileRelocsStripped);
  EXPECT_FALSE(characteristics & pe::kFileDll);

  EXPECT_EQ(pe.Opt(pe::kOptMagic, 2), 0x20bu);
  EXPECT_EQ(pe.Opt(pe::kOptAddressOfEntryPoint, 4), 0x1010u);
  EXPECT_EQ(pe.Opt(pe::kOptBaseOfCode, 4), 0x1000u);
  EXPECT_EQ(pe.Opt(pe::kOptImageBase, 8), 0u);
  EXPECT_EQ(pe.Opt(pe::kOptSectionAlignment, 4), 0x1000u);
  EXPECT_EQ(pe.Opt(pe::kOptFileAlignment, 4), 0x1000u);
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfHeaders, 4), 0x1000u);
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfImage, 4), 0x4000u);  // .text, .data, .reloc, one page each
  EXPECT_EQ(pe.Opt(pe::kOptNumberOfRvaAndSizes, 4), 16u);
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfCode, 4), 0x1000u);
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfInitializedData, 4), 0x2000u);
  uint64_t baseReloc = pe::kOptDataDirectories + pe::kDirectoryBaseReloc * pe::kDataDirectorySize;
  EXPECT_EQ(pe.Opt(baseReloc, 4), 0x3000u);
  EXPECT_EQ(pe.Opt(baseReloc + 4, 4), 8u);  // one empty block: no fixups
  EXPECT_EQ(image.size(), 0x4000u);
}

TEST(ConvertHeadersTest, SectionsKeepTheirAddressesAndProtection) {
  struct Expected {
    const char *name;
    uint32_t rva, virtualSize, rawOffset, characteristics;
  };
  const Expected expected[] = {
      {".text", 0x1000, 0x40, 0x1000, pe::kScnCntCode | pe::kScnMemExecute | pe::kScnMemRead},
      {".data", 0x2000, 0x50, 0x2000, pe::kScnCntInitializedData | pe::kScnMemRead | pe::kScnMemWrite},
      {".reloc", 0x3000, 0x8, 0x3000, pe::kScnCntInitializedData | pe::kScnMemDiscardable | pe::kScnMemRead},
  };
  std::vector<uint8_t> image = Convert(ElfBuilder::Typical());
  PeReader pe(image);
  ASSERT_EQ(pe.SectionCount(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(pe.SectionName(i), expected[i].name);
    EXPECT_EQ(pe.Section(i, pe::kSecVirtualAddress), expected[i].rva);
    EXPECT_EQ(pe.Section(i, pe::kSecVirtualSize), expected[i].virtualSize);
    EXPECT_EQ(pe.Section(i, pe::kSecPointerToRawData), expected[i].rawOffset);
    EXPECT_EQ(pe.Section(i, pe::kSecSizeOfRawData), 0x1000u);
    EXPECT_EQ(pe.Section(i, pe::kSecCharacteristics), expected[i].characteristics);
  }
}

TEST(ConvertHeadersTest, ContentsLandAtTheirRvasWithBssAsZeros) {
  std::vector<uint8_t> image = Convert(ElfBuilder::Typical());
  PeReader pe(image);
  EXPECT_EQ(pe.AtRva(0x1000, 0x40), ElfBuilder::Pattern(0x40, 0x10));
  EXPECT_EQ(pe.AtRva(0x2000, 0x20), ElfBuilder::Pattern(0x20, 0x80));
  EXPECT_EQ(pe.AtRva(0x2020, 0x30), std::vector<uint8_t>(0x30, 0));
}

TEST(ConvertHeadersTest, ReadOnlyDataBelowTheDataJoinsTheCode) {
  ElfBuilder b;
  b.Add({.name = ".text", .flags = elf::kFlagAlloc | elf::kFlagExecInstr, .addr = 0x1000, .bytes = ElfBuilder::Pattern(0x10, 1)});
  b.Add({.name = ".rodata", .flags = elf::kFlagAlloc, .addr = 0x1400, .bytes = ElfBuilder::Pattern(0x10, 2)});
  std::vector<uint8_t> image = Convert(b);
  PeReader pe(image);
  ASSERT_EQ(pe.SectionCount(), 2u);  // no writable data: .text and .reloc only
  EXPECT_EQ(pe.SectionName(0), ".text");
  EXPECT_EQ(pe.Section(0, pe::kSecVirtualSize), 0x410u);
  EXPECT_EQ(pe.AtRva(0x1400, 0x10), ElfBuilder::Pattern(0x10, 2));
  EXPECT_EQ(pe.SectionName(1), ".reloc");
  EXPECT_EQ(pe.Section(1, pe::kSecVirtualAddress), 0x2000u);
}

TEST(ConvertHeadersTest, SubsystemIsWrittenForApplicationsAndDriversOnly) {
  struct Case {
    uint16_t subsystem;
    bool accepted;
  };
  for (Case c : {Case{10, true}, Case{11, true}, Case{0, false}, Case{9, false}, Case{12, false}}) {
    SCOPED_TRACE(c.subsystem);
    ConvertResult result = ConvertElfToPe(ElfBuilder::Typical().Build(), c.subsystem);
    ASSERT_EQ(result.Ok(), c.accepted) << result.error;
    if (c.accepted)
      EXPECT_EQ(PeReader(result.image).Opt(pe::kOptSubsystem, 2), c.subsystem);
    else
      EXPECT_NE(result.error.find("subsystem"), std::string::npos) << result.error;
  }
}

TEST(ConvertHeadersTest, OutputPassesTheChecker) {
  ConvertResult result = ConvertElfToPe(ElfBuilder::Typical().Build(), pe::kSubsystemEfiBootServiceDriver);
  ASSERT_TRUE(result.Ok()) << result.error;
  CheckResult check = CheckPe(result.image);
  ASSERT_TRUE(check.Ok()) << check.error;
  EXPECT_EQ(check.summary.subsystem, 11);
  EXPECT_EQ(check.summary.entrySection, ".text");
  EXPECT_EQ(DescribePe(check.summary).find("PE32+ AArch64 EFI boot-service driver (subsystem 11)"), 0u);
}

}  // namespace
}  // namespace elf2pe::test
