// The PE32+ headers and sections elf2pe writes for a well-formed image.
#include <gtest/gtest.h>

#include <functional>

#include "Elf2Pe.h"
#include "ElfBuilder.h"
#include "PeReader.h"

namespace elf2pe::test {
namespace {

// Runs small synthetic ELF images through ConvertElfToPe and checks the PE bytes that come back.
// Convert reports a failed conversion as a non-fatal failure and still returns the image, so the
// calling test decides whether to stop. PeReader then picks out header fields, section entries and
// contents by RVA, while ExpectSections compares a whole section table and hands the image to
// CheckPe. The expected numbers follow from the layout given to ElfBuilder: ELF addresses are kept
// as RVAs, and section sizes are rounded up to pages of 0x1000.
std::vector<uint8_t> Convert(const ElfBuilder &builder, uint16_t subsystem = pe::kSubsystemEfiApplication) {
  ConvertResult result = ConvertElfToPe(builder.Build(), subsystem);
  EXPECT_TRUE(result.Ok()) << result.error;
  return result.image;
}

TEST(ConvertHeadersTest, DescribeAnAArch64Pe32PlusImageBasedAtZero) {
  // The entry point differs from the start of .text, so writing BaseOfCode or the builder's
  // default entry of 0x1000 in its place would fail below.
  std::vector<uint8_t> image = Convert(ElfBuilder::Typical().Entry(0x1010));
  ASSERT_FALSE(image.empty());
  PeReader pe(image);
  EXPECT_EQ(pe.Le(0, 2), pe::kDosMagic);
  EXPECT_EQ(pe.Le(pe.PeHeader(), 4), pe::kPeSignature);
  EXPECT_EQ(pe.Coff(pe::kCoffMachine, 2), 0xaa64u);
  // 112 fixed bytes of a PE32+ optional header plus 16 data directories of 8 bytes: 112 + 128 =
  // 240.
  EXPECT_EQ(pe.Coff(pe::kCoffSizeOfOptionalHeader, 2), 240u);
  uint64_t characteristics = pe.Coff(pe::kCoffCharacteristics, 2);
  EXPECT_TRUE(characteristics & pe::kFileExecutableImage);
  // Must stay clear even with nothing to fix up, since the flag tells a loader that the image
  // cannot be moved from its base.
  EXPECT_FALSE(characteristics & pe::kFileRelocsStripped);
  EXPECT_FALSE(characteristics & pe::kFileDll);

  EXPECT_EQ(pe.Opt(pe::kOptMagic, 2), 0x20bu);
  EXPECT_EQ(pe.Opt(pe::kOptAddressOfEntryPoint, 4), 0x1010u);
  EXPECT_EQ(pe.Opt(pe::kOptBaseOfCode, 4), 0x1000u);
  EXPECT_EQ(pe.Opt(pe::kOptImageBase, 8), 0u);
  EXPECT_EQ(pe.Opt(pe::kOptSectionAlignment, 4), 0x1000u);
  // File and section alignment are equal and this layout has no gaps, so file offsets equal RVAs
  // and the file is as long as SizeOfImage.
  EXPECT_EQ(pe.Opt(pe::kOptFileAlignment, 4), 0x1000u);
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfHeaders, 4), 0x1000u);
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfImage, 4), 0x4000u);  // .text, .data, .reloc, one page each
  EXPECT_EQ(pe.Opt(pe::kOptNumberOfRvaAndSizes, 4), 16u);
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfCode, 4), 0x1000u);
  // One page for .data, which also holds .bss, and one for .reloc.
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfInitializedData, 4), 0x2000u);
  // A directory entry is a 4-byte RVA followed by a 4-byte size, hence the + 4 for the size.
  uint64_t baseReloc = pe::kOptDataDirectories + pe::kDirectoryBaseReloc * pe::kDataDirectorySize;
  EXPECT_EQ(pe.Opt(baseReloc, 4), 0x3000u);
  EXPECT_EQ(pe.Opt(baseReloc + 4, 4), 8u);  // one empty block: no fixups
  EXPECT_EQ(image.size(), 0x4000u);
}

// VirtualSize is page-rounded: a loader that insists on SizeOfRawData <=
// VirtualSize loads the image.
TEST(ConvertHeadersTest, SectionsKeepTheirAddressesAndProtection) {
  struct Expected {
    const char *name;
    uint32_t rva, virtualSize, rawOffset, characteristics;
  };
  const Expected expected[] = {
      {".text", 0x1000, 0x1000, 0x1000, pe::kScnCntCode | pe::kScnMemExecute | pe::kScnMemRead},
      {".data", 0x2000, 0x1000, 0x2000, pe::kScnCntInitializedData | pe::kScnMemRead | pe::kScnMemWrite},
      {".reloc", 0x3000, 0x1000, 0x3000, pe::kScnCntInitializedData | pe::kScnMemDiscardable | pe::kScnMemRead},
  };
  std::vector<uint8_t> image = Convert(ElfBuilder::Typical());
  PeReader pe(image);
  // Fatal, because the loop below indexes three sections.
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
  // Lengths and seeds here repeat those in ElfBuilder::Typical() and must change with them.
  EXPECT_EQ(pe.AtRva(0x1000, 0x40), ElfBuilder::Pattern(0x40, 0x10));
  EXPECT_EQ(pe.AtRva(0x2000, 0x20), ElfBuilder::Pattern(0x20, 0x80));
  // .bss covers 0x2020 to 0x2050, inside the page .data already occupies, so it gets no PE section
  // of its own.
  EXPECT_EQ(pe.AtRva(0x2020, 0x30), std::vector<uint8_t>(0x30, 0));
}

// Raw size is given apart from virtual size, because a section that closes a gap can be larger in
// memory than in the file.
struct ExpectedSection {
  const char *name;
  uint32_t rva, virtualSize, rawSize, characteristics;
};

// A wrong section count ends this helper only; the calling test carries on after it.
void ExpectSections(const std::vector<uint8_t> &image, const std::vector<ExpectedSection> &expected) {
  PeReader pe(image);
  ASSERT_EQ(pe.SectionCount(), expected.size());
  for (unsigned i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(pe.SectionName(i), expected[i].name);
    EXPECT_EQ(pe.Section(i, pe::kSecVirtualAddress), expected[i].rva);
    EXPECT_EQ(pe.Section(i, pe::kSecVirtualSize), expected[i].virtualSize);
    EXPECT_EQ(pe.Section(i, pe::kSecSizeOfRawData), expected[i].rawSize);
    EXPECT_EQ(pe.Section(i, pe::kSecCharacteristics), expected[i].characteristics);
  }
  CheckResult check = CheckPe(image);
  EXPECT_TRUE(check.Ok()) << check.error;
}

constexpr uint32_t kRdata = pe::kScnCntInitializedData | pe::kScnMemRead;

TEST(ConvertHeadersTest, ReadOnlyDataGetsASectionOfItsOwnThatIsNotExecutable) {
  ElfBuilder b;
  b.Add({.name = ".text", .flags = elf::kFlagAlloc | elf::kFlagExecInstr, .addr = 0x1000, .bytes = ElfBuilder::Pattern(0x10, 1)});
  b.Add({.name = ".rodata", .flags = elf::kFlagAlloc, .addr = 0x2000, .bytes = ElfBuilder::Pattern(0x10, 2)});
  b.Add({.name = ".data", .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = 0x3000, .bytes = ElfBuilder::Pattern(0x8, 3)});
  std::vector<uint8_t> image = Convert(b);
  ExpectSections(image, {{".text", 0x1000, 0x1000, 0x1000, pe::kTextCharacteristics},
                         {".rdata", 0x2000, 0x1000, 0x1000, kRdata},
                         {".data", 0x3000, 0x1000, 0x1000, pe::kDataCharacteristics},
                         {".reloc", 0x4000, 0x1000, 0x1000, pe::kRelocCharacteristics}});
  PeReader pe(image);
  EXPECT_EQ(pe.AtRva(0x2000, 0x10), ElfBuilder::Pattern(0x10, 2));
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfCode, 4), 0x1000u);
  // .rdata, .data and .reloc, one page each; .text counts as code alone.
  EXPECT_EQ(pe.Opt(pe::kOptSizeOfInitializedData, 4), 0x3000u);
}

// PE sections follow each other without holes: a gap in the ELF layout
// becomes part of the section before it, zeros the loader provides.
TEST(ConvertHeadersTest, GapsAreClosedByTheSectionBeforeThem) {
  struct Case {
    const char *what;
    std::function<ElfBuilder()> build;
    std::vector<ExpectedSection> sections;
    uint64_t contentRva;  // where the last ELF section's bytes must land
  };
  const auto code = [](uint64_t addr, size_t size) {
    return SectionSpec{.name = ".text", .flags = elf::kFlagAlloc | elf::kFlagExecInstr, .addr = addr,
                       .bytes = ElfBuilder::Pattern(size, 1)};
  };
  const auto data = [](uint64_t addr) {
    return SectionSpec{.name = ".data", .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = addr,
                       .bytes = ElfBuilder::Pattern(0x20, 5)};
  };
  // In the first case .text reaches up to .data, 0x10000 - 0x1000 = 0xf000 in memory, while its
  // 0x14 bytes take one page in the file. In the last case the gap lies before the code: .text
  // still starts at 0x1000, the code sits 0x2000 into it, and the zeros ahead of it are stored, so
  // the raw size is 0x4000 - 0x1000 = 0x3000.
  const Case cases[] = {
      {"a 64 KiB-aligned array puts the data at 0x10000 after 0x14 bytes of code",
       [&] { return ElfBuilder().Add(code(0x1000, 0x14)).Add(data(0x10000)); },
       {{".text", 0x1000, 0xf000, 0x1000, pe::kTextCharacteristics},
        {".data", 0x10000, 0x1000, 0x1000, pe::kDataCharacteristics},
        {".reloc", 0x11000, 0x1000, 0x1000, pe::kRelocCharacteristics}},
       0x10000},
      {"read-only data after a gap",
       [&] {
         return ElfBuilder().Add(code(0x1000, 0x14)).Add(
             {.name = ".rodata", .flags = elf::kFlagAlloc, .addr = 0x5000, .bytes = ElfBuilder::Pattern(0x20, 5)});
       },
       {{".text", 0x1000, 0x4000, 0x1000, pe::kTextCharacteristics},
        {".rdata", 0x5000, 0x1000, 0x1000, kRdata},
        {".reloc", 0x6000, 0x1000, 0x1000, pe::kRelocCharacteristics}},
       0x5000},
      {"code above the first page after the headers",
       [&] { return ElfBuilder().Add(code(0x3000, 0x20)).Entry(0x3000); },
       {{".text", 0x1000, 0x3000, 0x3000, pe::kTextCharacteristics},
        {".reloc", 0x4000, 0x1000, 0x1000, pe::kRelocCharacteristics}},
       0x3000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = Convert(c.build());
    ASSERT_FALSE(image.empty());
    ExpectSections(image, c.sections);
    // Only the last case ends with code, which has seed 1; the others end with data of seed 5. The
    // 0x14 bytes compared are a prefix of the 0x20 bytes those sections hold.
    EXPECT_EQ(PeReader(image).AtRva(c.contentRva, 0x14), ElfBuilder::Pattern(0x14, c.contentRva == 0x3000 ? 1 : 5));
  }
}

TEST(ConvertHeadersTest, SubsystemIsWrittenForApplicationsAndDriversOnly) {
  struct Case {
    uint16_t subsystem;
    bool accepted;
  };
  // 9 and 12 are the neighbours of the accepted range, so a bound that is off by one shows up.
  for (Case c : {Case{10, true}, Case{11, true}, Case{0, false}, Case{9, false}, Case{12, false}}) {
    SCOPED_TRACE(c.subsystem);
    ConvertResult result = ConvertElfToPe(ElfBuilder::Typical().Build(), c.subsystem);
    // Fatal, because the outcome decides whether the image or the error text is worth reading
    // below.
    ASSERT_EQ(result.Ok(), c.accepted) << result.error;
    if (c.accepted)
      EXPECT_EQ(PeReader(result.image).Opt(pe::kOptSubsystem, 2), c.subsystem);
    else
      EXPECT_NE(result.error.find("subsystem"), std::string::npos) << result.error;
  }
}

TEST(ConvertHeadersTest, OutputPassesTheChecker) {
  // Uses the driver subsystem, not Convert's default, so the summary's 11 has to come from the
  // value passed in.
  ConvertResult result = ConvertElfToPe(ElfBuilder::Typical().Build(), pe::kSubsystemEfiBootServiceDriver);
  ASSERT_TRUE(result.Ok()) << result.error;
  CheckResult check = CheckPe(result.image);
  ASSERT_TRUE(check.Ok()) << check.error;
  EXPECT_EQ(check.summary.subsystem, 11);
  EXPECT_EQ(check.summary.entrySection, ".text");
  // A find result of 0 means the description starts with this text; whatever follows it is left
  // unchecked.
  EXPECT_EQ(DescribePe(check.summary).find("PE32+ AArch64 EFI boot-service driver (subsystem 11)"), 0u);
}

}  // namespace
}  // namespace elf2pe::test
