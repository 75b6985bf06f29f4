// What elf2pe refuses: relocations a PE loader cannot apply, undefined
// symbols, layouts a PE image cannot express, and malformed files, each with
// a message naming the cause and without reading outside the input.
#include <gtest/gtest.h>

#include <functional>

#include "Elf2Pe.h"
#include "ElfBuilder.h"
#include "PeFormat.h"

namespace elf2pe::test {
namespace {

// Checks inside are non-fatal because the function returns a value. The message goes back to the
// caller, which decides what cause it must name.
std::string Refusal(const std::vector<uint8_t> &elf) {
  ConvertResult result = ConvertElfToPe(elf, pe::kSubsystemEfiApplication);
  EXPECT_FALSE(result.Ok()) << "converted although it should be refused";
  // A refusal must not hand out a partly built image along with its error.
  EXPECT_TRUE(result.image.empty());
  return result.error;
}

// Pairs a relocation type with the text the error must contain for it.
struct RelocationCase {
  uint32_t type;
  const char *name;
};

// GoogleTest finds this by argument-dependent lookup and prints the name, where it would otherwise
// dump the bytes of the struct.
void PrintTo(const RelocationCase &c, std::ostream *os) { *os << c.name; }

class RefusedRelocationTest : public ::testing::TestWithParam<RelocationCase> {};

// Place 0x2008 is one where a relative relocation converts without trouble, so the type alone
// causes the refusal. The message must give both the type and the place, since either alone would
// not lead a user to the spot.
TEST_P(RefusedRelocationTest, IsNamedWithItsPlace) {
  std::string error = Refusal(
      ElfBuilder::Typical().Relocation({.offset = 0x2008, .type = GetParam().type, .addend = 0x1000}).Build());
  EXPECT_NE(error.find(GetParam().name), std::string::npos) << error;
  EXPECT_NE(error.find("0x2008"), std::string::npos) << error;
}

// The last entry is a type with no name in the list, for which the message must fall back to the
// number. Without a name generator the instances are numbered from 0 in this order, so inserting a
// type in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Types, RefusedRelocationTest,
                         ::testing::Values(RelocationCase{elf::kRelAbs64, "R_AARCH64_ABS64"},
                                           RelocationCase{elf::kRelGlobDat, "R_AARCH64_GLOB_DAT"},
                                           RelocationCase{elf::kRelJumpSlot, "R_AARCH64_JUMP_SLOT"},
                                           RelocationCase{elf::kRelCopy, "R_AARCH64_COPY"},
                                           RelocationCase{elf::kRelTlsTpRel64, "R_AARCH64_TLS_TPREL64"},
                                           RelocationCase{elf::kRelTlsDesc, "R_AARCH64_TLSDESC"},
                                           RelocationCase{elf::kRelIRelative, "R_AARCH64_IRELATIVE"},
                                           RelocationCase{9999, "relocation type 9999"}));

// A plain TEST does not use the fixture of the same name. The instantiated tests run under the
// prefix Types/, so the two suites do not clash. The symbol is defined in section 1, which keeps
// the check for undefined symbols from answering first, and index 1 refers to it because entry 0
// of an ELF symbol table is reserved.
TEST(RefusedRelocationTest, NamesTheSymbolItIsAgainst) {
  std::string error = Refusal(ElfBuilder::Typical()
                                  .DynamicSymbol("fdt_getprop", 1)
                                  .Relocation({.offset = 0x2010, .type = elf::kRelGlobDat, .addend = 0, .symbol = 1})
                                  .Build());
  EXPECT_NE(error.find("R_AARCH64_GLOB_DAT relocation at 0x2010 against symbol fdt_getprop"), std::string::npos)
      << error;
}

TEST(RefusedRelocationTest, RelativeRelocationsThatCannotBeFixups) {
  struct Case {
    const char *what;
    // The values stand for offset, type, addend and symbol index in that order; only the first
    // case gives the symbol.
    std::vector<Rela> relas;
    const char *message;
  };
  // The type is right in all four cases, so the refusal must come from the other fields. An
  // eight-byte patch at 0x204c would end at 0x2054, which shows that the whole range has to fit
  // and not just its first byte. The duplicates patch 0x2008 with 0x1000 and with 0x1008, and no
  // single stored value could satisfy both.
  const Case cases[] = {
      {"names a symbol", {{0x2008, elf::kRelRelative, 0x1000, 1}}, "names symbol 1"},
      {"outside every section", {{0x9000, elf::kRelRelative, 0x1000}}, "patches no section"},
      {"runs past the last section", {{0x204c, elf::kRelRelative, 0x1000}}, "patches no section"},
      {"duplicates disagree", {{0x2008, elf::kRelRelative, 0x1000}, {0x2008, elf::kRelRelative, 0x1008}}, "disagree"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own builder, so relocations do not carry over. The defined symbol makes
    // index 1 a real entry, so that case is refused for naming a symbol and not for a bad index.
    ElfBuilder b = ElfBuilder::Typical().DynamicSymbol("defined", 1);
    for (const Rela &r : c.relas) b.Relocation(r);
    std::string error = Refusal(b.Build());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// No relocation uses the symbol here: its presence in the table is enough for a refusal. The whole
// message is compared, which fixes the singular form for one name.
TEST(UndefinedSymbolTest, InTheDynamicSymbolTableIsNamed) {
  std::string error = Refusal(ElfBuilder::Typical().DynamicSymbol("printf", elf::kSectionUndef).Build());
  EXPECT_EQ(error, "undefined symbol: printf");
}

// The defined symbol sits between the two undefined ones, so the message proves that the scan goes
// on after the first find, skips defined symbols, keeps table order and switches to the plural.
TEST(UndefinedSymbolTest, InTheStaticSymbolTableAllAreNamed) {
  std::string error = Refusal(ElfBuilder::Typical()
                                  .StaticSymbol("malloc", elf::kSectionUndef)
                                  .StaticSymbol("ImageEntry", 1)
                                  .StaticSymbol("free", elf::kSectionUndef)
                                  .Build());
  EXPECT_EQ(error, "undefined symbols: malloc, free");
}

// Section indices 1 and 2 are ordinary. 0xfff1 is a reserved value that marks an absolute symbol,
// so it must be taken neither as undefined nor as an index beyond the section table.
TEST(UndefinedSymbolTest, DefinedSymbolsPass) {
  ConvertResult result = ConvertElfToPe(
      ElfBuilder::Typical().DynamicSymbol("a", 1).StaticSymbol("b", 2).StaticSymbol("c", 0xfff1 /* SHN_ABS */).Build(),
      pe::kSubsystemEfiApplication);
  EXPECT_TRUE(result.Ok()) << result.error;
}

// The section is 0x40 bytes long, so code at 0x1000 ends at 0x1040 and leaves the rest of its page
// free.
SectionSpec Code(uint64_t addr) {
  return {.name = ".text", .flags = elf::kFlagAlloc | elf::kFlagExecInstr, .addr = addr, .bytes = ElfBuilder::Pattern(0x40, 1)};
}
// The section is 0x20 bytes long. In the overlap case .data therefore covers 0x2000 to 0x2020, and
// .data2 at 0x2010 starts inside it.
SectionSpec Data(const char *name, uint64_t addr) {
  return {.name = name, .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = addr, .bytes = ElfBuilder::Pattern(0x20, 2)};
}

TEST(RefusedLayoutTest, IsExplained) {
  struct Case {
    const char *what;
    // A function and not a finished builder, so each input is made only when its case runs.
    std::function<ElfBuilder()> build;
    const char *message;
  };
  // Most cases change one property of a layout that converts, and the rest build a small layout
  // from nothing. Address 0 for code is a multiple of 4 KiB, yet it must get the boundary message
  // too, because the headers take up the start of the image.
  const Case cases[] = {
      {"position-dependent executable", [] { return ElfBuilder::Typical().Type(elf::kTypeExec); }, "ET_EXEC"},
      {"relocatable object", [] { return ElfBuilder::Typical().Type(elf::kTypeRel); }, "ET_REL"},
      {"x86-64", [] { return ElfBuilder::Typical().Machine(62); }, "machine 62 is not AArch64"},
      {"entry in data", [] { return ElfBuilder::Typical().Entry(0x2000); }, "entry point 0x2000"},
      {"entry nowhere", [] { return ElfBuilder::Typical().Entry(0x5000); }, "entry point 0x5000"},
      {"code off a page boundary",
       [] { return ElfBuilder().Add(Code(0x1800)).Entry(0x1800); }, "not a 4 KiB boundary"},
      {"code over the headers", [] { return ElfBuilder().Add(Code(0)).Entry(0); }, "not a 4 KiB boundary"},
      {"data off a page boundary",
       [] { return ElfBuilder().Add(Code(0x1000)).Add(Data(".data", 0x2800)); }, "section .data starts"},
      {"read-only data off a page boundary",
       [] {
         // The code ends at 0x1040, so nothing overlaps at 0x1400. The data is not executable and
         // has to start a PE section of its own, which is possible only on a page boundary.
         return ElfBuilder().Add(Code(0x1000)).Add(
             {.name = ".rodata", .flags = elf::kFlagAlloc, .addr = 0x1400, .bytes = ElfBuilder::Pattern(0x10, 2)});
       },
       "section .rodata starts a PE section at 0x1400"},
      {"code above data",
       [] {
         // The copy is renamed so that the message can be told apart from one about the first code
         // section.
         SectionSpec late = Code(0x3000);
         late.name = ".text.late";
         return ElfBuilder().Add(Code(0x1000)).Add(Data(".data", 0x2000)).Add(late);
       },
       "executable section .text.late lies above writable data"},
      {"overlap",
       [] { return ElfBuilder().Add(Code(0x1000)).Add(Data(".data", 0x2000)).Add(Data(".data2", 0x2010)); },
       "sections .data and .data2 overlap"},
      {"no code", [] { return ElfBuilder().Add(Data(".data", 0x1000)).Entry(0x1000); }, "no executable section"},
      {"no sections", [] { return ElfBuilder(); }, "no allocated sections"},
      {"constructors",
       [] {
         // The single 8-byte slot holds zero, so the refusal cannot depend on finding a real
         // constructor address in it.
         return ElfBuilder::Typical().Add({.name = ".init_array", .type = elf::kSectionInitArray,
                                           .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = 0x3000,
                                           .bytes = std::vector<uint8_t>(8, 0)});
       },
       ".init_array lists constructors"},
      {"thread-local storage",
       [] {
         // Apart from the TLS flag this is ordinary writable data, so the flag has to be what
         // causes the refusal.
         return ElfBuilder::Typical().Add({.name = ".tdata", .flags = elf::kFlagAlloc | elf::kFlagWrite | elf::kFlagTls,
                                           .addr = 0x3000, .bytes = std::vector<uint8_t>(8, 0)});
       },
       ".tdata holds thread-local storage"},
      {"REL relocations",
       [] {
         // REL entries are 16 bytes and carry no addend; it would have to be read from the patched
         // place.
         return ElfBuilder::Typical().Add({.name = ".rel.dyn", .type = elf::kSectionRel, .addr = 0x3000,
                                           .bytes = std::vector<uint8_t>(16, 0), .entsize = 16});
       },
       ".rel.dyn holds REL relocations"},
      {"RELR relocations",
       [] {
         // RELR packs relative relocations into 8-byte words of addresses and bitmaps, so a single
         // word is already a table.
         return ElfBuilder::Typical().Add({.name = ".relr.dyn", .type = elf::kSectionRelr, .addr = 0x3000,
                                           .bytes = std::vector<uint8_t>(8, 0), .entsize = 8});
       },
       ".relr.dyn holds packed RELR relocations"},
      {"unknown allocated type",
       [] {
         return ElfBuilder::Typical().Add({.name = ".odd", .type = 0x70000001, .addr = 0x3000,
                                           .bytes = std::vector<uint8_t>(8, 0)});
       },
       ".odd has type 0x70000001"},
      {"needed library", [] { return ElfBuilder::Typical().Needed("libc.so.6"); }, "needs shared library libc.so.6"},
      {"beyond the image limit",
       [] { return ElfBuilder().Add(Code(0x1000)).Add(Data(".far", 0x40000000)); }, "image limit"},
      {"huge bss",
       [] {
         // The size is chosen to wrap: 0x3000 plus 2^64 - 0x1001 comes to 0x1fff in 64 bits, below
         // the section's own start. An end computed without care for overflow would look small and
         // pass the limit.
         return ElfBuilder::Typical().Add({.name = ".big", .type = elf::kSectionNoBits,
                                           .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = 0x3000,
                                           .noBitsSize = ~uint64_t(0) - 0x1000});
       },
       "image limit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string error = Refusal(c.build().Build());
    // Looks for a part of the message, so the exact wording around the cause may change.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Field offsets of section header `index` in a file made by ElfBuilder.
uint64_t SectionHeaderAt(const std::vector<uint8_t> &elf, unsigned index) {
  // Assembles the 8-byte table offset from the ELF header, lowest byte first. Indexing is
  // unchecked, so the file must hold at least a whole ELF header. Index 0 is the null header, and
  // real sections start at 1.
  uint64_t shoff = 0;
  for (int i = 0; i < 8; ++i) shoff |= uint64_t(elf[elf::kShOff + i]) << (8 * i);
  return shoff + index * elf::kSectionHeaderSize;
}

TEST(MalformedElfTest, IsRefusedWithoutReadingOutside) {
  struct Case {
    const char *what;
    // Edits a copy of a valid file in place. Cases that depend on the file's size or table offset
    // work them out from that copy when they run.
    std::function<void(std::vector<uint8_t> &)> damage;
    const char *message;
  };
  auto put = [](std::vector<uint8_t> &elf, uint64_t at, uint64_t value, unsigned length) {
    ElfBuilder::Put(elf, at, value, length);
  };
  // Several values aim at bounds checks that add before comparing. A table offset of 2^64 - 17
  // plus one 64-byte header wraps to 47, which looks like a position inside the file. A content
  // size of 2^64 - 0x21 wraps in the same way with an offset above 0x20. The milder cases stay in
  // range but leave too little room: 8 bytes for a table, or 4 bytes for a section's contents.
  const Case cases[] = {
      {"magic", [](auto &e) { e[1] = 'X'; }, "not an ELF file"},
      {"32-bit", [](auto &e) { e[elf::kIdentClass] = 1; }, "not a 64-bit ELF file"},
      {"big-endian", [](auto &e) { e[elf::kIdentData] = 2; }, "not a little-endian"},
      {"version", [](auto &e) { e[elf::kIdentVersion] = 0; }, "unknown ELF version"},
      {"section header size", [&](auto &e) { put(e, elf::kShEntSize, 40, 2); }, "section header size 40"},
      {"no section headers", [&](auto &e) { put(e, elf::kShNum, 0, 2); }, "no section headers"},
      {"section table past the end", [&](auto &e) { put(e, elf::kShOff, e.size() - 8, 8); }, "outside the file"},
      {"section table offset overflows", [&](auto &e) { put(e, elf::kShOff, ~uint64_t(0) - 16, 8); },
       "outside the file"},
      {"name table index", [&](auto &e) { put(e, elf::kShStrNdx, 0xffff, 2); }, "name table index out of range"},
      {"name table is not strings", [&](auto &e) { put(e, elf::kShStrNdx, 1, 2); }, "not a string table"},
      {"contents past the end", [&](auto &e) { put(e, SectionHeaderAt(e, 1) + elf::kShOffset, e.size() - 4, 8); },
       "section 1 extends past the end"},
      {"contents size overflows",
       [&](auto &e) { put(e, SectionHeaderAt(e, 1) + elf::kShSize, ~uint64_t(0) - 0x20, 8); },
       "section 1 extends past the end"},
      {"name outside the name table", [&](auto &e) { put(e, SectionHeaderAt(e, 2) + elf::kShName, 0x7fffffff, 4); },
       "section 2 has a name outside"},
  };
  const std::vector<uint8_t> good = ElfBuilder::Typical().Build();
  // Confirms that the file converts before it is damaged, so each refusal below is owed to the
  // damage.
  ASSERT_TRUE(ConvertElfToPe(good, pe::kSubsystemEfiApplication).Ok());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> elf = good;
    c.damage(elf);
    std::string error = Refusal(elf);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Entry 0 is made to look like a symbol table with a valid entry size and a length of 2^63 - 1.
// Code that treated it as a section would run past the file or refuse it, so a successful
// conversion shows it is skipped.
TEST(MalformedElfTest, TheNullSectionHeaderIsNeverRead) {
  std::vector<uint8_t> elf = ElfBuilder::Typical().Build();
  uint64_t null = SectionHeaderAt(elf, 0);
  ElfBuilder::Put(elf, null + elf::kShType, elf::kSectionSymTab, 4);
  ElfBuilder::Put(elf, null + elf::kShOffset, 0x40, 8);
  ElfBuilder::Put(elf, null + elf::kShSize, ~uint64_t(0) / 2, 8);
  ElfBuilder::Put(elf, null + elf::kShEntSizeField, elf::kSymbolSize, 8);
  ConvertResult result = ConvertElfToPe(elf, pe::kSubsystemEfiApplication);
  EXPECT_TRUE(result.Ok()) << result.error;
}

// Adds both kinds of symbol table and two relocations, so that truncation and random damage reach
// the code that reads those as well.
ElfBuilder Rich() {
  return ElfBuilder::Typical()
      .DynamicSymbol("defined", 1)
      .StaticSymbol("local", 2)
      .Relocation({.offset = 0x2008, .type = elf::kRelRelative, .addend = 0x1010})
      .Relocation({.offset = 0x2020, .type = elf::kRelRelative, .addend = 0x2000});
}

TEST(MalformedElfTest, EveryTruncationIsRefused) {
  const std::vector<uint8_t> good = Rich().Build();
  ASSERT_TRUE(ConvertElfToPe(good, pe::kSubsystemEfiApplication).Ok());
  // Goes through all lengths from the empty file to one byte short. Even the last byte therefore
  // has to belong to something the converter insists on.
  for (size_t length = 0; length < good.size(); ++length) {
    std::vector<uint8_t> prefix(good.begin(), good.begin() + length);
    // A non-fatal check lets one run list all the lengths that were wrongly accepted.
    EXPECT_FALSE(ConvertElfToPe(prefix, pe::kSubsystemEfiApplication).Ok()) << length << " bytes";
  }
}

// Random damage must be refused or give an image the checker accepts.
TEST(MalformedElfTest, DamagedFilesNeverYieldABrokenImage) {
  const std::vector<uint8_t> good = Rich().Build();
  // The seed is fixed, so a round number in a failure message is enough to repeat it, and nonzero,
  // as the generator would stay at zero otherwise.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> elf = good;
    // Changes one to four bytes anywhere in the file. Since C++17 the right side of an assignment
    // is evaluated first, so the mask is drawn before the position and the sequence is the same
    // with each compiler.
    for (uint64_t flips = 1 + next() % 4; flips > 0; --flips) elf[next() % elf.size()] ^= static_cast<uint8_t>(1 + next() % 255);
    ConvertResult result = ConvertElfToPe(elf, pe::kSubsystemEfiApplication);
    // A refusal is a valid outcome here, so only conversions that succeed are examined further.
    if (!result.Ok()) continue;
    // The checker serves as the judge: whatever the converter makes of a damaged file must still
    // meet the rules for a loadable image.
    CheckResult check = CheckPe(result.image);
    ASSERT_TRUE(check.Ok()) << "round " << round << ": " << check.error;
  }
}

}  // namespace
}  // namespace elf2pe::test
