// Builds small synthetic AArch64 ELF64 images in memory for the elf2pe tests:
// a file header, the sections given, and on request .rela.dyn, .dynsym,
// .symtab and .dynamic made from the relocations and symbols added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ElfFormat.h"

namespace elf2pe::test {

// Collects sections, relocations, symbols and library names through chained setters, then
// serialises them in Build into one ELF64 byte vector. Build works on a copy of the section list
// and appends the link metadata to it, so the builder is unchanged and can build again. Section
// indexes follow the order of Add, starting at 1 after the null section, and link and shndx values
// refer to those indexes. No program headers are written, so a reader has to work from the section
// headers.
struct SectionSpec {
  std::string name;
  uint32_t type = elf::kSectionProgBits;
  uint64_t flags = elf::kFlagAlloc;
  uint64_t addr = 0;
  std::vector<uint8_t> bytes;  // contents; for NOBITS only its size counts
  uint64_t noBitsSize = 0;
  uint32_t link = 0;
  uint64_t entsize = 0;
};

// One entry of .rela.dyn. The symbol is an index into the dynamic symbols, 0 for none, and a
// negative addend is passed as its two's complement.
struct Rela {
  uint64_t offset;
  uint32_t type;
  uint64_t addend;
  uint32_t symbol = 0;
};

class ElfBuilder {
 public:
  // An image like the linker script makes: 0x40 bytes of code at 0x1000,
  // 0x20 bytes of data at 0x2000 and 0x30 bytes of bss after them.
  static ElfBuilder Typical() {
    ElfBuilder b;
    b.Add({.name = ".text", .flags = elf::kFlagAlloc | elf::kFlagExecInstr, .addr = 0x1000, .bytes = Pattern(0x40, 0x10)});
    b.Add({.name = ".data", .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = 0x2000, .bytes = Pattern(0x20, 0x80)});
    b.Add({.name = ".bss", .type = elf::kSectionNoBits, .flags = elf::kFlagAlloc | elf::kFlagWrite, .addr = 0x2020,
           .noBitsSize = 0x30});
    return b;
  }

  // Counts up from the seed and wraps at 256: Pattern(3, 0xfe) gives fe, ff, 00. Different seeds
  // let a test tell which section's bytes it found.
  static std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
  }

  ElfBuilder &Machine(uint16_t machine) { machine_ = machine; return *this; }
  ElfBuilder &Type(uint16_t type) { type_ = type; return *this; }
  ElfBuilder &Entry(uint64_t entry) { entry_ = entry; return *this; }
  // Sections are written in the order added and are neither sorted nor checked for overlap.
  ElfBuilder &Add(SectionSpec section) { sections_.push_back(std::move(section)); return *this; }
  // A single relocation also makes Build emit .dynstr, .dynsym and .dynamic, even with no symbol
  // or library added.
  ElfBuilder &Relocation(Rela rela) { relas_.push_back(rela); return *this; }
  // Symbols numbered from 1 in the order added; shndx 0 is undefined.
  ElfBuilder &DynamicSymbol(std::string name, uint16_t shndx) { dynsyms_.push_back({std::move(name), shndx}); return *this; }
  ElfBuilder &StaticSymbol(std::string name, uint16_t shndx) { syms_.push_back({std::move(name), shndx}); return *this; }
  ElfBuilder &Needed(std::string library) { needed_.push_back(std::move(library)); return *this; }

  std::vector<uint8_t> Build() const {
    std::vector<SectionSpec> all = sections_;
    uint64_t meta = 0x10000;  // allocated link metadata goes above the image
    // Gives allocated sections the next address in 16-byte steps: a 1-byte .dynstr at 0x10000 puts
    // .dynsym at 0x10010. Sections passed to Add must end by 0x10000 if such metadata is made, or
    // the addresses overlap.
    auto addMeta = [&](SectionSpec s) {
      s.addr = (s.flags & elf::kFlagAlloc) ? meta : 0;
      meta += (s.bytes.size() + 15) & ~uint64_t(15);
      all.push_back(std::move(s));
      return static_cast<uint32_t>(all.size());  // index, counting the null section
    };
    bool dynamic = !relas_.empty() || !dynsyms_.empty() || !needed_.empty();
    // Stays 0 only when there are no relocations either, so .rela.dyn always links to a real
    // .dynsym.
    uint32_t dynsym = 0;
    if (dynamic) {
      // The leading NUL makes offset 0 the empty name, as ELF string tables require.
      std::vector<uint8_t> strings{0};
      std::vector<uint8_t> symbols = SymbolTable(dynsyms_, strings);
      std::vector<uint8_t> dyn;
      // Library names must go into the string table before addMeta below takes its copy for
      // .dynstr.
      for (const std::string &library : needed_) {
        AppendLe(dyn, elf::kDynTagNeeded, 8);
        AppendLe(dyn, AddString(strings, library), 8);
      }
      // The terminating entry is a tag and a value, 8 bytes each, written as one 16-byte number.
      AppendLe(dyn, elf::kDynTagNull, 16);
      uint32_t dynstr = addMeta({.name = ".dynstr", .type = elf::kSectionStrTab, .bytes = strings});
      dynsym = addMeta({.name = ".dynsym", .type = elf::kSectionDynSym, .bytes = symbols, .link = dynstr,
                        .entsize = elf::kSymbolSize});
      addMeta({.name = ".dynamic", .type = elf::kSectionDynamic, .flags = elf::kFlagAlloc | elf::kFlagWrite,
               .bytes = dyn, .link = dynstr, .entsize = elf::kDynSize});
    }
    if (!relas_.empty()) {
      std::vector<uint8_t> table;
      for (const Rela &r : relas_) {
        AppendLe(table, r.offset, 8);
        // The symbol fills the upper 32 bits and the type the lower: symbol 2 with type 0x101
        // gives 0x200000101. The cast comes first because a 32-bit value cannot be shifted by 32.
        AppendLe(table, (uint64_t(r.symbol) << 32) | r.type, 8);
        AppendLe(table, r.addend, 8);
      }
      addMeta({.name = ".rela.dyn", .type = elf::kSectionRela, .bytes = table, .link = dynsym,
               .entsize = elf::kRelaSize});
    }
    if (!syms_.empty()) {
      std::vector<uint8_t> strings{0};
      std::vector<uint8_t> symbols = SymbolTable(syms_, strings);
      // Flags of 0 leave both static tables unallocated, so their address is 0.
      uint32_t strtab = addMeta({.name = ".strtab", .type = elf::kSectionStrTab, .flags = 0, .bytes = strings});
      addMeta({.name = ".symtab", .type = elf::kSectionSymTab, .flags = 0, .bytes = symbols, .link = strtab,
               .entsize = elf::kSymbolSize});
    }

    std::vector<uint8_t> names{0};
    std::vector<uint32_t> nameOffsets;
    // nameOffsets and offsets run parallel to all, so no section may be added after this point.
    for (const SectionSpec &s : all) nameOffsets.push_back(AddString(names, s.name));
    uint32_t shstrtabName = AddString(names, ".shstrtab");

    // Space for the file header is reserved now and filled last, once the offset of the section
    // headers is known.
    std::vector<uint8_t> out(elf::kHeaderSize, 0);
    std::vector<uint64_t> offsets;
    for (const SectionSpec &s : all) {
      out.resize((out.size() + 15) & ~size_t(15), 0);
      offsets.push_back(out.size());
      // A NOBITS section gets a file offset but no bytes, so the next contents may start at the
      // same offset.
      if (s.type != elf::kSectionNoBits) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
    }
    uint64_t namesOffset = out.size();
    out.insert(out.end(), names.begin(), names.end());
    out.resize((out.size() + 7) & ~size_t(7), 0);
    uint64_t shoff = out.size();

    // Appends one section header, so the call order sets the index: null first, then all in order,
    // then .shstrtab. Fields not written here, such as sh_info and sh_addralign, stay 0.
    auto header = [&](uint32_t name, uint32_t type, uint64_t flags, uint64_t addr, uint64_t offset, uint64_t size,
                      uint32_t link, uint64_t entsize) {
      size_t at = out.size();
      out.resize(at + elf::kSectionHeaderSize, 0);
      Put(out, at + elf::kShName, name, 4);
      Put(out, at + elf::kShType, type, 4);
      Put(out, at + elf::kShFlags, flags, 8);
      Put(out, at + elf::kShAddr, addr, 8);
      Put(out, at + elf::kShOffset, offset, 8);
      Put(out, at + elf::kShSize, size, 8);
      Put(out, at + elf::kShLink, link, 4);
      Put(out, at + elf::kShEntSizeField, entsize, 8);
    };
    header(0, elf::kSectionNull, 0, 0, 0, 0, 0, 0);
    for (size_t i = 0; i < all.size(); ++i) {
      const SectionSpec &s = all[i];
      uint64_t size = s.type == elf::kSectionNoBits ? s.noBitsSize : s.bytes.size();
      header(nameOffsets[i], s.type, s.flags, s.addr, offsets[i], size, s.link, s.entsize);
    }
    header(shstrtabName, elf::kSectionStrTab, 0, 0, namesOffset, names.size(), 0, 0);

    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', elf::kClass64, elf::kDataLsb, elf::kCurrentVersion};
    std::copy(std::begin(ident), std::end(ident), out.begin());
    Put(out, elf::kType, type_, 2);
    Put(out, elf::kMachine, machine_, 2);
    Put(out, elf::kVersion, 1, 4);
    Put(out, elf::kEntry, entry_, 8);
    Put(out, elf::kShOff, shoff, 8);
    Put(out, 52, elf::kHeaderSize, 2);  // e_ehsize
    Put(out, elf::kShEntSize, elf::kSectionHeaderSize, 2);
    // Two more than the list for the null section and .shstrtab. Three sections give 5 headers,
    // with .shstrtab at index 4.
    Put(out, elf::kShNum, all.size() + 2, 2);
    Put(out, elf::kShStrNdx, all.size() + 1, 2);
    return out;
  }

  // Overwrites bytes in little-endian order: 0xaa64 with length 2 becomes 64, aa. The vector must
  // already be long enough, since at() throws past its end, and length may be at most 8.
  static void Put(std::vector<uint8_t> &out, uint64_t at, uint64_t value, unsigned length) {
    for (unsigned i = 0; i < length; ++i) out.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
  }

 private:
  struct Symbol {
    std::string name;
    uint16_t shndx;
  };

  static void AppendLe(std::vector<uint8_t> &out, uint64_t value, unsigned length) {
    // Bytes past the eighth are written as 0, because shifting a 64-bit value by 64 or more is
    // undefined.
    for (unsigned i = 0; i < length; ++i) out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
  }
  // Returns the offset at which the text starts; equal names are stored again, not shared.
  static uint32_t AddString(std::vector<uint8_t> &table, const std::string &text) {
    uint32_t at = static_cast<uint32_t>(table.size());
    table.insert(table.end(), text.begin(), text.end());
    table.push_back(0);
    return at;
  }
  // Adds each name to strings as it goes, so the caller must store strings after this call. Symbol
  // values and sizes stay 0.
  static std::vector<uint8_t> SymbolTable(const std::vector<Symbol> &symbols, std::vector<uint8_t> &strings) {
    std::vector<uint8_t> table(elf::kSymbolSize, 0);  // symbol 0
    for (const Symbol &s : symbols) {
      size_t at = table.size();
      table.resize(at + elf::kSymbolSize, 0);
      Put(table, at + elf::kStName, AddString(strings, s.name), 4);
      table[at + elf::kStInfo] = 0x12;  // global function
      Put(table, at + elf::kStShNdx, s.shndx, 2);
    }
    return table;
  }

  uint16_t machine_ = elf::kMachineAArch64;
  uint16_t type_ = elf::kTypeDyn;
  // Matches the start of .text in Typical(); images with code elsewhere set their own through
  // Entry.
  uint64_t entry_ = 0x1000;
  std::vector<SectionSpec> sections_;
  std::vector<Rela> relas_;
  std::vector<Symbol> dynsyms_;
  std::vector<Symbol> syms_;
  std::vector<std::string> needed_;
};

}  // namespace elf2pe::test
