// The PE checker accepts what elf2pe writes and refuses each way an image
// can be unfit for a UEFI loader, without reading outside the file.
#include <gtest/gtest.h>

#include <functional>

#include "Elf2Pe.h"
#include "ElfBuilder.h"
#include "PeReader.h"

namespace elf2pe::test {
namespace {

// .text at 0x1000, .data at 0x2000 (with bss), .reloc at 0x3000 holding one
// block for fixups at 0x2008 and 0x2010.
std::vector<uint8_t> GoodImage() {
  // The relocations go in with 0x2010 before 0x2008, so the ascending fixups the tests expect also
  // show that the converter puts them in address order.
  ConvertResult result = ConvertElfToPe(ElfBuilder::Typical()
                                            .Entry(0x1020)
                                            .Relocation({.offset = 0x2010, .type = elf::kRelRelative, .addend = 0x1000})
                                            .Relocation({.offset = 0x2008, .type = elf::kRelRelative, .addend = 0x2000})
                                            .Build(),
                                        pe::kSubsystemEfiBootServiceDriver);
  // ASSERT_TRUE needs a function that returns void, so a failed conversion is only recorded here
  // and the calling test goes on with the image it gets.
  EXPECT_TRUE(result.Ok()) << result.error;
  return result.image;
}

TEST(PeCheckTest, SummarisesAGoodImage) {
  CheckResult check = CheckPe(GoodImage());
  ASSERT_TRUE(check.Ok()) << check.error;
  const PeSummary &s = check.summary;
  EXPECT_EQ(s.machine, 0xaa64);
  EXPECT_EQ(s.subsystem, 11);
  EXPECT_EQ(s.entryPoint, 0x1020u);
  EXPECT_EQ(s.entrySection, ".text");
  EXPECT_EQ(s.sectionAlignment, 0x1000u);
  // The last section starts at 0x3000 and spans 0x1000 bytes, which puts the end of the image at
  // 0x4000.
  EXPECT_EQ(s.sizeOfImage, 0x4000u);
  ASSERT_EQ(s.sections.size(), 3u);
  EXPECT_EQ(s.sections[2].name, ".reloc");
  // Both places lie in page 0x2000, so one block covers them: an 8-byte header and two 2-byte
  // entries make 12 bytes, which needs no padding.
  EXPECT_EQ(s.relocBlocks, 1u);
  EXPECT_EQ(s.fixups, (std::vector<uint32_t>{0x2008, 0x2010}));
  EXPECT_EQ(DescribePe(s),
            "PE32+ AArch64 EFI boot-service driver (subsystem 11), image 0x4000 bytes, entry 0x1020 in .text; "
            ".text 0x1000+0x1000 .data 0x2000+0x1000 .reloc 0x3000+0x1000; 2 fixups in 1 blocks");
}

TEST(PeCheckTest, RefusesEachDefect) {
  const std::vector<uint8_t> good = GoodImage();
  // The offsets are taken once from the undamaged image. They hold for each case because the
  // damage goes into a copy with the same layout.
  const PeReader layout(good);
  const uint64_t coff = layout.Coff();
  const uint64_t opt = layout.Opt();
  const uint64_t text = layout.SectionHeader(0);
  const uint64_t data = layout.SectionHeader(1);
  const uint64_t block = 0x3000;  // .reloc raw data: file offsets equal RVAs here
  // A directory entry is a 4-byte RVA followed by a 4-byte size, so writing 4 bytes here moves the
  // directory and leaves its size alone.
  const uint64_t directory = opt + pe::kOptDataDirectories + pe::kDirectoryBaseReloc * pe::kDataDirectorySize;
  auto put = [](std::vector<uint8_t> &image, uint64_t at, uint64_t value, unsigned length) {
    ElfBuilder::Put(image, at, value, length);
  };
  // Some damage breaks more than one rule, so the expected message also pins the order of the
  // checks. With .text moved to 0x2000 the entry point 0x1020 is no longer in code, yet the hole
  // must be reported. With .data moved to 0x3000 it also collides with .reloc, yet the gap after
  // 0x2000 must be reported.
  struct Case {
    const char *what;
    // The lambdas capture the offsets above by reference, so they may run only while the locals of
    // this test are alive.
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *message;
  };
  // A block has its page at +0, its size at +4 and entries from +8, with the type in an entry's
  // top four bits and the page offset in the low twelve. So 0x3008 is type 3 at 0x2008, and 0xaffc
  // is type 10 at 0x2ffc, whose eight bytes would run to 0x3004, past .data. Size 10 is no
  // multiple of 4, size 4 is below the 8-byte header, and 16 passes both rules but exceeds the
  // 12-byte directory.
  const Case cases[] = {
      {"MZ", [&](auto &p) { p[0] = 'X'; }, "no MZ signature"},
      {"PE header outside", [&](auto &p) { put(p, pe::kDosLfanew, 0xfffffff0, 4); }, "lies outside the file"},
      {"PE signature", [&](auto &p) { p[coff - 4] = 'X'; }, "no PE signature"},
      {"machine", [&](auto &p) { put(p, coff + pe::kCoffMachine, 0x8664, 2); }, "machine 0x8664 is not AArch64"},
      {"no sections", [&](auto &p) { put(p, coff + pe::kCoffNumberOfSections, 0, 2); }, "0 sections"},
      {"PE32", [&](auto &p) { put(p, opt + pe::kOptMagic, 0x10b, 2); }, "not PE32+"},
      {"optional header too small", [&](auto &p) { put(p, coff + pe::kCoffSizeOfOptionalHeader, 100, 2); },
       "too small"},
      {"data directories", [&](auto &p) { put(p, opt + pe::kOptNumberOfRvaAndSizes, 17, 4); }, "data directories"},
      {"subsystem", [&](auto &p) { put(p, opt + pe::kOptSubsystem, 3, 2); }, "subsystem 3 is not a UEFI subsystem"},
      {"section alignment", [&](auto &p) { put(p, opt + pe::kOptSectionAlignment, 0x200, 4); },
       "section alignment 0x200"},
      {"file alignment too small", [&](auto &p) { put(p, opt + pe::kOptFileAlignment, 0x100, 4); },
       "file alignment 0x100"},
      {"file alignment not a power of two", [&](auto &p) { put(p, opt + pe::kOptFileAlignment, 0x600, 4); },
       "file alignment 0x600"},
      {"image base", [&](auto &p) { put(p, opt + pe::kOptImageBase, 0x1000, 8); }, "image base"},
      {"image size unaligned", [&](auto &p) { put(p, opt + pe::kOptSizeOfImage, 0x3800, 4); }, "image size 0x3800"},
      {"image size short", [&](auto &p) { put(p, opt + pe::kOptSizeOfImage, 0x3000, 4); },
       "section .reloc ends at 0x4000"},
      {"headers too small", [&](auto &p) { put(p, opt + pe::kOptSizeOfHeaders, 0x200 - 0x200, 4); }, "header size"},
      {"entry in data", [&](auto &p) { put(p, opt + pe::kOptAddressOfEntryPoint, 0x2000, 4); },
       "entry point 0x2000 is not inside an executable section"},
      {"entry past the image", [&](auto &p) { put(p, opt + pe::kOptAddressOfEntryPoint, 0x5000, 4); },
       "entry point 0x5000"},
      {"writable code", [&](auto &p) { put(p, text + pe::kSecCharacteristics, pe::kTextCharacteristics | pe::kScnMemWrite, 4); },
       ".text is both writable and executable"},
      {"section unaligned", [&](auto &p) { put(p, data + pe::kSecVirtualAddress, 0x1800, 4); },
       ".data at 0x1800 is not section-aligned"},
      {"sections overlap", [&](auto &p) { put(p, data + pe::kSecVirtualAddress, 0x1000, 4); },
       ".data at 0x1000 overlaps"},
      {"hole between sections", [&](auto &p) { put(p, data + pe::kSecVirtualAddress, 0x3000, 4); },
       ".data at 0x3000 leaves a hole after 0x2000"},
      {"hole after the headers", [&](auto &p) { put(p, text + pe::kSecVirtualAddress, 0x2000, 4); },
       ".text at 0x2000 leaves a hole after 0x1000"},
      {"raw data above the virtual size", [&](auto &p) { put(p, text + pe::kSecVirtualSize, 0x40, 4); },
       ".text has 0x1000 bytes of raw data, more than its virtual size 0x40"},
      {"section over the headers", [&](auto &p) { put(p, text + pe::kSecVirtualAddress, 0, 4); }, "overlaps the headers"},
      {"raw data outside", [&](auto &p) { put(p, text + pe::kSecPointerToRawData, 0x10000, 4); },
       "raw data of section .text"},
      {"raw data misaligned", [&](auto &p) { put(p, text + pe::kSecPointerToRawData, 0x1100, 4); },
       "raw data of section .text"},
      {"directory outside the sections", [&](auto &p) { put(p, directory, 0x9000, 4); }, "not inside one section"},
      {"block size not a multiple of 4", [&](auto &p) { put(p, block + 4, 10, 4); }, "has size 10"},
      {"block smaller than its header", [&](auto &p) { put(p, block + 4, 4, 4); }, "has size 4"},
      {"block past the directory", [&](auto &p) { put(p, block + 4, 16, 4); }, "has size 16"},
      {"block page unaligned", [&](auto &p) { put(p, block, 0x2008, 4); }, "page 0x2008 is not page-aligned"},
      {"HIGHLOW entry", [&](auto &p) { put(p, block + 8, 0x3008, 2); }, "type 3 at 0x2008"},
      {"fixup outside the image", [&](auto &p) { put(p, block, 0x9000, 4); }, "fixup at 0x9008"},
      {"fixup past the file data", [&](auto &p) { put(p, block + 8, 0xaffc, 2); }, "fixup at 0x2ffc"},
      {"fixup into the relocations", [&](auto &p) { put(p, block, 0x3000, 4); }, "fixup at 0x3008"},
      {"duplicate fixup", [&](auto &p) { put(p, block + 10, 0xa008, 2); }, "two DIR64 fixups at 0x2008"},
  };
  // If the starting image were refused already, the cases below could pass without their damage
  // having any effect.
  ASSERT_TRUE(CheckPe(good).Ok());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so defects do not add up from one case to the next.
    std::vector<uint8_t> image = good;
    c.damage(image);
    CheckResult check = CheckPe(image);
    // A wrongly accepted image ends the whole test here, and the cases after it do not run.
    ASSERT_FALSE(check.Ok());
    // Matching a substring leaves the rest of the wording free, but still proves that the refusal
    // has the intended cause.
    EXPECT_NE(check.error.find(c.message), std::string::npos) << check.error;
  }
}

TEST(PeCheckTest, AnImageWithoutBaseRelocationsIsAccepted) {
  std::vector<uint8_t> image = GoodImage();
  // The variable may share its name with the namespace pe, because lookup of a name before ::
  // ignores variables.
  PeReader pe(image);
  // Only the size half of the directory entry is cleared. The RVA and the .reloc section stay, so
  // a size of 0 alone must count as having no relocations.
  ElfBuilder::Put(image, pe.Opt() + pe::kOptDataDirectories + pe::kDirectoryBaseReloc * pe::kDataDirectorySize + 4, 0, 4);
  CheckResult check = CheckPe(image);
  ASSERT_TRUE(check.Ok()) << check.error;
  EXPECT_TRUE(check.summary.fixups.empty());
}

TEST(PeCheckTest, EveryTruncationIsRefused) {
  const std::vector<uint8_t> good = GoodImage();
  // Lengths from 0, the empty file, up to 0x3ff are tried one by one, then every 0x100 bytes to
  // keep the run short. The full size is left out, since that image is valid.
  for (size_t length = 0; length < good.size(); length += (length < 0x400 ? 1 : 0x100)) {
    std::vector<uint8_t> prefix(good.begin(), good.begin() + length);
    EXPECT_FALSE(CheckPe(prefix).Ok()) << length << " bytes";
  }
}

TEST(PeCheckTest, SurvivesRandomDamage) {
  const std::vector<uint8_t> good = GoodImage();
  // A fixed seed makes each run damage the same bytes, so a failure can be repeated. It must not
  // be zero, because the shifts and XORs below would then yield zero forever.
  uint64_t state = 0x2545f4914f6cdd1dull;
  auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  // Damage aimed at the headers and the relocation block, where the fields are.
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> image = good;
    // One to four bytes are changed in each round.
    for (uint64_t flips = 1 + next() % 4; flips > 0; --flips) {
      // About half of the hits land in the first 0x200 bytes and the rest in the 16 bytes from
      // 0x3000, which hold the 12-byte block and the 4 bytes after it.
      uint64_t at = next() % 2 ? next() % 0x200 : 0x3000 + next() % 16;
      // The mask is 1 to 255 and never 0, so each hit changes its byte, although a second hit on
      // the same byte can undo the first.
      image[at] ^= static_cast<uint8_t>(1 + next() % 255);
    }
    CheckResult check = CheckPe(image);
    // Either verdict is allowed, as damage need not make an image unfit. The undamaged image has
    // two fixups, so the limit of 8 only catches a list that has grown out of proportion.
    if (check.Ok()) EXPECT_LE(check.summary.fixups.size(), 8u);
  }
}

}  // namespace
}  // namespace elf2pe::test
