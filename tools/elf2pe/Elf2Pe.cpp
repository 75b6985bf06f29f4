// ELF64 (AArch64, ET_DYN) to PE32+ conversion. The input is untrusted: every
// header field is range-checked before it is used, in 64-bit arithmetic, and
// every refusal names what could not be converted.
#include "Elf2Pe.h"

#include <algorithm>
#include <map>
#include <set>

#include "Bytes.h"
#include "ElfFormat.h"
#include "Format.h"
#include "PeFormat.h"

namespace elf2pe {
namespace {

// Named bounds on what a hostile file can make us allocate or walk.
constexpr uint64_t kMaxSections = 4096;
// Besides limiting allocation, this keeps the addresses and sizes of the image well inside 32
// bits, which the narrowing casts in Emit depend on.
constexpr uint64_t kMaxImageSize = 64ull << 20;

constexpr uint64_t kSectionAlignment = 0x1000;
// Equal to the section alignment, so a group's contents rounded up for the file cannot outgrow its
// page-rounded VirtualSize.
constexpr uint64_t kFileAlignment = 0x1000;
// The PE headers fill the first page; the ELF link places code above it.
constexpr uint64_t kHeadersSize = 0x1000;
// The DOS header and stub end here and the PE signature begins; the DOS header's lfanew field
// points to it.
constexpr uint64_t kDosStubEnd = 0x80;

// Used only to word a refusal, so an unknown type yields its number instead of failing.
std::string RelocationName(uint32_t type) {
  switch (type) {
    case elf::kRelNone: return "R_AARCH64_NONE";
    case elf::kRelAbs64: return "R_AARCH64_ABS64";
    case elf::kRelAbs32: return "R_AARCH64_ABS32";
    case elf::kRelAbs16: return "R_AARCH64_ABS16";
    case elf::kRelPrel64: return "R_AARCH64_PREL64";
    case elf::kRelPrel32: return "R_AARCH64_PREL32";
    case elf::kRelCopy: return "R_AARCH64_COPY";
    case elf::kRelGlobDat: return "R_AARCH64_GLOB_DAT";
    case elf::kRelJumpSlot: return "R_AARCH64_JUMP_SLOT";
    case elf::kRelRelative: return "R_AARCH64_RELATIVE";
    case elf::kRelTlsDtpMod64: return "R_AARCH64_TLS_DTPMOD64";
    case elf::kRelTlsDtpRel64: return "R_AARCH64_TLS_DTPREL64";
    case elf::kRelTlsTpRel64: return "R_AARCH64_TLS_TPREL64";
    case elf::kRelTlsDesc: return "R_AARCH64_TLSDESC";
    case elf::kRelIRelative: return "R_AARCH64_IRELATIVE";
    default: return Format("relocation type %u", type);
  }
}

// The section header fields that later steps use, decoded once by ParseSections. Other structures
// point at these objects, so the vector that holds them must not be resized afterwards.
struct Section {
  uint32_t index = 0;
  std::string name;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t entsize = 0;
  uint32_t link = 0;

  // A NOBITS section's size counts memory only; its offset and size say nothing about the file and
  // must not be used to read from it.
  bool HasFileBytes() const { return type != elf::kSectionNoBits; }
  // Subtracts instead of adding, so that huge inputs cannot wrap. With addr 0x2000 and size 0x10,
  // 8 bytes at 0x2008 fit (8 <= 8) and 8 bytes at 0x2009 do not (9 > 8).
  bool Contains(uint64_t address, uint64_t length) const {
    return address >= addr && length <= size && address - addr <= size - length;
  }
};

// One PE section made of ELF sections: a contiguous address range.
struct Group {
  // In ascending address order, because Layout cuts them from the sorted list; the first and last
  // members therefore give the group's bounds.
  std::vector<const Section *> members;
  uint64_t start = 0;
  uint64_t end = 0;    // end of the last member's bytes
  uint64_t limit = 0;  // where the next PE section starts: the end of this one's VirtualSize
  std::vector<uint8_t> bytes;  // file-aligned contents, bss as zeros
};

// Converts one file, once: the steps called by Run pass their results on through the fields, and
// each relies on the checks made by those before it. A step returns an empty string to continue or
// the reason for refusal.
class Converter {
 public:
  // Keeps only a view of the input, so the caller's bytes must outlive the converter.
  Converter(std::span<const uint8_t> elf, uint16_t subsystem) : in_(elf), subsystem_(subsystem) {}

  ConvertResult Run() {
    ConvertResult result;
    if (subsystem_ != pe::kSubsystemEfiApplication && subsystem_ != pe::kSubsystemEfiBootServiceDriver) {
      result.error = Format("subsystem %u is neither 10 (EFI application) nor 11 (EFI boot-service driver)", subsystem_);
      return result;
    }
    // The order matters. Layout needs the list that Classify builds, and ApplyRelocations must
    // follow Layout because it writes addends into the group contents that Layout creates and
    // fills from the file.
    for (auto step : {&Converter::ParseHeader, &Converter::ParseSections, &Converter::Classify,
                      &Converter::CheckDynamic, &Converter::CheckSymbols, &Converter::Layout,
                      &Converter::ApplyRelocations}) {
      result.error = (this->*step)();
      if (!result.Ok()) return result;
    }
    result.image = Emit();
    return result;
  }

 private:
  std::string ParseHeader() {
    // This one check covers the fixed-offset header reads here and at the start of ParseSections.
    if (!in_.Has(0, elf::kHeaderSize)) return Format("truncated ELF header (%llu bytes)", (unsigned long long)in_.Size());
    // The bytes 7F 45 4C 46 (0x7F, then "ELF") read as a little-endian word.
    if (in_.U32(0) != 0x464c457fu) return "not an ELF file";
    if (in_.U8(elf::kIdentClass) != elf::kClass64) return Format("not a 64-bit ELF file (class %u)", in_.U8(elf::kIdentClass));
    if (in_.U8(elf::kIdentData) != elf::kDataLsb) return "not a little-endian ELF file";
    if (in_.U8(elf::kIdentVersion) != elf::kCurrentVersion || in_.U32(elf::kVersion) != elf::kCurrentVersion)
      return "unknown ELF version";
    uint16_t machine = in_.U16(elf::kMachine);
    if (machine != elf::kMachineAArch64) return Format("ELF machine %u is not AArch64 (%u)", machine, elf::kMachineAArch64);
    uint16_t type = in_.U16(elf::kType);
    // The two common wrong link modes get their own message, which tells the user how to link
    // instead.
    if (type == elf::kTypeRel) return "a relocatable object (ET_REL), not a linked image: link it with ld.lld -pie";
    if (type == elf::kTypeExec) return "a position-dependent executable (ET_EXEC): link it with -pie";
    if (type != elf::kTypeDyn) return Format("ELF type %u is not ET_DYN", type);
    // Only recorded here; Layout checks it once it knows where the code is.
    entry_ = in_.U64(elf::kEntry);
    return "";
  }

  std::string ParseSections() {
    uint64_t offset = in_.U64(elf::kShOff);
    uint64_t count = in_.U16(elf::kShNum);
    uint64_t names = in_.U16(elf::kShStrNdx);
    // A zero count also covers ELF's extended numbering, where the real count sits in section 0,
    // so such files are refused too.
    if (offset == 0 || count == 0) return "no section headers (elf2pe needs them)";
    if (in_.U16(elf::kShEntSize) != elf::kSectionHeaderSize)
      return Format("section header size %u is not %llu", in_.U16(elf::kShEntSize),
                    (unsigned long long)elf::kSectionHeaderSize);
    if (count > kMaxSections) return Format("%llu sections, more than %llu", (unsigned long long)count,
                                            (unsigned long long)kMaxSections);
    // The count is at most 4096 by now, so the product cannot overflow, and the header reads in
    // both loops below stay inside the file.
    if (!in_.Has(offset, count * elf::kSectionHeaderSize)) return "section header table lies outside the file";
    // Index 0 passes this test but is refused below, since the untouched entry 0 does not have the
    // string table type.
    if (names >= count) return "section name table index out of range";

    // Section 0 is the null section whatever its header says: it is never
    // read, so nothing unchecked can come from it.
    sections_.resize(count);
    for (uint64_t i = 1; i < count; ++i) {
      uint64_t at = offset + i * elf::kSectionHeaderSize;
      Section &s = sections_[i];
      s.index = static_cast<uint32_t>(i);
      s.type = in_.U32(at + elf::kShType);
      s.flags = in_.U64(at + elf::kShFlags);
      s.addr = in_.U64(at + elf::kShAddr);
      s.offset = in_.U64(at + elf::kShOffset);
      s.size = in_.U64(at + elf::kShSize);
      s.entsize = in_.U64(at + elf::kShEntSizeField);
      s.link = in_.U32(at + elf::kShLink);
      // Once this holds, offset + size cannot wrap for a section with file bytes; the table walks
      // in later steps rely on that. NOBITS sections are exempt because they take no room in the
      // file.
      if (s.HasFileBytes() && s.type != elf::kSectionNull && !in_.Has(s.offset, s.size))
        return Format("section %llu extends past the end of the file", (unsigned long long)i);
    }
    const Section &table = sections_[names];
    if (table.type != elf::kSectionStrTab) return "section name table is not a string table";
    for (uint64_t i = 1; i < count; ++i) {
      uint64_t at = offset + i * elf::kSectionHeaderSize;
      uint32_t name = in_.U32(at + elf::kShName);
      // The name must start inside the table and also find its NUL there, so a string cannot run
      // on into whatever follows the table.
      if (name >= table.size || !in_.CString(table.offset + name, table.offset + table.size, sections_[i].name))
        return Format("section %llu has a name outside the section name table", (unsigned long long)i);
    }
    return "";
  }

  // Sorts the allocated sections into image contents, dynamic relocations
  // and link metadata that the PE image does not need.
  std::string Classify() {
    for (const Section &s : sections_) {
      // Sections without the alloc flag, such as debug data and the static symbol table, are not
      // loaded. CheckSymbols still looks at the latter.
      if (!(s.flags & elf::kFlagAlloc) || s.type == elf::kSectionNull) continue;
      const char *name = s.name.c_str();
      if (s.flags & elf::kFlagTls) return Format("section %s holds thread-local storage, which UEFI images cannot have", name);
      switch (s.type) {
        case elf::kSectionProgBits:
        case elf::kSectionNoBits:
          // An empty section has nothing to place, and keeping it could let it decide where a
          // group starts or trip the overlap test.
          if (s.size == 0) break;
          // Written as a subtraction so that addr + size cannot wrap. Everything in content_ ends
          // at or below the limit, and Layout can then add the two freely.
          if (s.addr > kMaxImageSize || s.size > kMaxImageSize - s.addr)
            return Format("section %s (0x%llx bytes at 0x%llx) lies beyond the %llu MiB image limit", name,
                          (unsigned long long)s.size, (unsigned long long)s.addr,
                          (unsigned long long)(kMaxImageSize >> 20));
          content_.push_back(&s);
          break;
        case elf::kSectionInitArray:
        case elf::kSectionFiniArray:
        case elf::kSectionPreInitArray:
          // Linkers may leave empty arrays behind, which are harmless; only one with entries is
          // refused.
          if (s.size != 0)
            return Format("section %s lists constructors or destructors, which nothing runs in a UEFI image", name);
          break;
        case elf::kSectionRela:
          // Only allocated RELA sections get here. Those that a linker keeps for information,
          // without the alloc flag, are not applied.
          relocations_.push_back(&s);
          break;
        case elf::kSectionRel:
          return Format("section %s holds REL relocations; AArch64 images carry RELA", name);
        case elf::kSectionRelr:
          return Format("section %s holds packed RELR relocations; link without -z pack-relative-relocs", name);
        // These are dropped rather than refused. Where their addresses fall inside a group the
        // image holds zeros, and a relocation that patches one of them is refused by
        // ApplyRelocations.
        case elf::kSectionDynamic:
        case elf::kSectionDynSym:
        case elf::kSectionStrTab:
        case elf::kSectionHash:
        case elf::kSectionGnuHash:
        case elf::kSectionNote:
        case elf::kSectionGnuVerDef:
        case elf::kSectionGnuVerNeed:
        case elf::kSectionGnuVerSym:
          break;
        default:
          return Format("allocated section %s has type 0x%x, which has no place in a PE image", name, s.type);
      }
    }
    return "";
  }

  // Refuses images that need a dynamic loader's work: a shared library to load, or relocations in
  // read-only segments. Entries after the null tag are not looked at.
  std::string CheckDynamic() {
    for (const Section &s : sections_) {
      if (s.type != elf::kSectionDynamic) continue;
      // Takes whole entries only. With 16-byte entries, a 40-byte section yields those at 0 and
      // 16, and the last 8 bytes are ignored.
      for (uint64_t at = s.offset; at + elf::kDynSize <= s.offset + s.size; at += elf::kDynSize) {
        uint64_t tag = in_.U64(at);
        if (tag == elf::kDynTagNull) break;
        if (tag == elf::kDynTagNeeded) {
          // Stays "?" when the link names no string table or the name does not end inside it; the
          // refusal stands either way.
          std::string library = "?";
          if (const Section *strings = StringTable(s.link)) {
            uint64_t name = in_.U64(at + 8);
            if (name < strings->size) in_.CString(strings->offset + name, strings->offset + strings->size, library);
          }
          return Format("the image needs shared library %s; UEFI images link statically", library.c_str());
        }
        if (tag == elf::kDynTagTextRel) return "the image has text relocations";
      }
    }
    return "";
  }

  // Returns null for index 0 (no link), an index out of range or a section of another type, so
  // callers can pass a link field straight from the file.
  const Section *StringTable(uint32_t index) const {
    if (index == 0 || index >= sections_.size() || sections_[index].type != elf::kSectionStrTab) return nullptr;
    return &sections_[index];
  }

  // The name of symbol `index` in symbol table `table`, or its number.
  std::string SymbolName(const Section &table, uint64_t index) const {
    std::string name;
    const Section *strings = StringTable(table.link);
    // Used only after the index is known to lie inside the table. A missing table, a bad name
    // offset or an empty name all end in the "#index" form.
    uint64_t at = table.offset + index * elf::kSymbolSize;
    if (strings && index < table.size / elf::kSymbolSize) {
      uint64_t offset = in_.U32(at + elf::kStName);
      if (offset < strings->size && in_.CString(strings->offset + offset, strings->offset + strings->size, name) &&
          !name.empty())
        return name;
    }
    return Format("#%llu", (unsigned long long)index);
  }

  // The link must leave nothing to a dynamic loader: every symbol in the
  // static and dynamic symbol tables must be defined.
  std::string CheckSymbols() {
    constexpr size_t kMaxNamed = 16;  // a hostile table may hold millions
    std::vector<std::string> undefined;
    // A symbol often appears in both the static and the dynamic table; the set makes it appear
    // once in the message.
    std::set<std::string> seen;
    uint64_t unnamed = 0;
    for (const Section &s : sections_) {
      if (s.type != elf::kSectionSymTab && s.type != elf::kSectionDynSym) continue;
      if (s.entsize != elf::kSymbolSize) return Format("symbol table %s has entries of %llu bytes, not %llu",
                                                       s.name.c_str(), (unsigned long long)s.entsize,
                                                       (unsigned long long)elf::kSymbolSize);
      uint64_t count = s.size / elf::kSymbolSize;
      // Entry 0 is the reserved null symbol, which is undefined in every table, so starting there
      // would refuse every image.
      for (uint64_t i = 1; i < count; ++i) {
        // Neither binding nor use is considered, so a weak undefined symbol is refused as well.
        if (in_.U16(s.offset + i * elf::kSymbolSize + elf::kStShNdx) != elf::kSectionUndef) continue;
        // From here on entries are only counted, without fetching names: 20 different undefined
        // symbols in one table give 16 names "and 4 more".
        if (undefined.size() == kMaxNamed) {
          ++unnamed;
          continue;
        }
        std::string name = SymbolName(s, i);
        if (seen.insert(name).second) undefined.push_back(name);
      }
    }
    if (undefined.empty()) return "";
    std::string list;
    for (const std::string &name : undefined) list += (list.empty() ? "" : ", ") + name;
    if (unnamed > 0) list += Format(" and %llu more", (unsigned long long)unnamed);
    return Format("undefined symbol%s: %s", undefined.size() > 1 ? "s" : "", list.c_str());
  }

  // The non-writable sections from the lowest address up to the last
  // executable one are the code, the non-writable ones after it the
  // read-only data, the rest the data; each starts on a page so that it can
  // be its own PE section with its own protection. A PE section starts where
  // the one before it ends (rounded up to the section alignment), so a gap
  // between two groups, or between the headers and the code, is closed by
  // the section before it: zeros that the loader provides.
  std::string Layout() {
    if (content_.empty()) return "no allocated sections";
    std::sort(content_.begin(), content_.end(), [](const Section *a, const Section *b) { return a->addr < b->addr; });
    // After sorting, comparing neighbours is enough. Since empty sections were dropped, two
    // sections at the same address also count as overlapping.
    for (size_t i = 1; i < content_.size(); ++i) {
      const Section &prev = *content_[i - 1];
      if (prev.addr + prev.size > content_[i]->addr)
        return Format("sections %s and %s overlap", prev.name.c_str(), content_[i]->name.c_str());
    }
    // Here split is the index of the first writable section and codeEnd is one past the last
    // executable section below it. For .rodata, .text, .eh_frame, .data they are 3 and 2: the
    // first two form the code group, .eh_frame the read-only data and .data the data.
    size_t split = 0;
    while (split < content_.size() && !(content_[split]->flags & elf::kFlagWrite)) ++split;
    size_t codeEnd = split;
    while (codeEnd > 0 && !(content_[codeEnd - 1]->flags & elf::kFlagExecInstr)) --codeEnd;
    if (codeEnd == 0) return "no executable section below the first writable one";
    text_.members.assign(content_.begin(), content_.begin() + codeEnd);
    rodata_.members.assign(content_.begin() + codeEnd, content_.begin() + split);
    data_.members.assign(content_.begin() + split, content_.end());
    // Everything from the first writable section up is in this group, so a read-only section there
    // simply becomes data. An executable one cannot, because it would lose its execute right.
    for (const Section *s : data_.members)
      if (s->flags & elf::kFlagExecInstr)
        return Format("executable section %s lies above writable data; code must come first", s->name.c_str());

    for (Group *group : Groups()) {
      const Section &first = *group->members.front();
      const Section &last = *group->members.back();
      group->start = first.addr;
      group->end = last.addr + last.size;
      if (group->start % kSectionAlignment != 0 || group->start < kHeadersSize)
        return Format("section %s starts a PE section at 0x%llx, which is not a 4 KiB boundary at or above 0x%llx",
                      first.name.c_str(), (unsigned long long)group->start, (unsigned long long)kHeadersSize);
    }
    // Moves the start down to the end of the headers, after the linked address was checked and
    // before the contents are sized. Code linked at 0x3000 to 0x3800 gets 0x2800 bytes, rounded up
    // to 0x3000, of which the first 0x2000 are zeros.
    text_.start = kHeadersSize;
    std::vector<Group *> groups = Groups();
    for (size_t i = 0; i < groups.size(); ++i) {
      Group *group = groups[i];
      // If the read-only data ends at 0x5234 and the data starts at 0x8000, the limit is 0x8000. A
      // last group ending at 0x8234 gets 0x9000.
      group->limit = i + 1 < groups.size() ? groups[i + 1]->start : AlignUp(group->end, kSectionAlignment);
      // Zero-filled first, so bss and the gaps between members need no further work; the loop
      // copies only sections with file bytes.
      group->bytes.assign(AlignUp(group->end - group->start, kFileAlignment), 0);
      for (const Section *s : group->members) {
        if (!s->HasFileBytes()) continue;
        std::span<const uint8_t> bytes = in_.Slice(s->offset, s->size);
        std::copy(bytes.begin(), bytes.end(), group->bytes.begin() + (s->addr - group->start));
      }
    }

    // The code group may also hold read-only data, so belonging to the group is not enough: the
    // entry must lie in a section marked executable.
    bool entryInCode = std::any_of(text_.members.begin(), text_.members.end(), [this](const Section *s) {
      return (s->flags & elf::kFlagExecInstr) && s->Contains(entry_, 1);
    });
    if (!entryInCode) return Format("entry point 0x%llx is not inside an executable section", (unsigned long long)entry_);
    return "";
  }

  // The groups that have sections, in address order.
  std::vector<Group *> Groups() {
    // Points at the converter's own groups, so what Layout sets through these pointers lasts.
    std::vector<Group *> groups;
    for (Group *group : {&text_, &rodata_, &data_})
      if (!group->members.empty()) groups.push_back(group);
    return groups;
  }

  // Looks at the member sections rather than the group's range, so a place in a gap, in dropped
  // metadata or across the end of a section gives null.
  Group *GroupHolding(uint64_t address, uint64_t length) {
    for (Group *group : {&text_, &rodata_, &data_})
      for (const Section *s : group->members)
        if (s->Contains(address, length)) return group;
    return nullptr;
  }

  // Each R_AARCH64_RELATIVE sets its place to image base + addend. With image
  // base 0 the place holds the addend and a DIR64 fixup adds the load address.
  std::string ApplyRelocations() {
    for (const Section *table : relocations_) {
      // With the size a whole number of entries, the loop below cannot read a partial one.
      if (table->entsize != elf::kRelaSize || table->size % elf::kRelaSize != 0)
        return Format("relocation section %s does not hold %llu-byte RELA entries", table->name.c_str(),
                      (unsigned long long)elf::kRelaSize);
      for (uint64_t at = table->offset; at < table->offset + table->size; at += elf::kRelaSize) {
        uint64_t place = in_.U64(at + elf::kRelaOffset);
        uint64_t info = in_.U64(at + elf::kRelaInfo);
        uint64_t addend = in_.U64(at + elf::kRelaAddend);
        // The low half of info is the type and the high half the symbol: 0x0000000500000401 is
        // type 0x401 (GLOB_DAT) against symbol 5.
        uint32_t type = static_cast<uint32_t>(info);
        uint64_t symbol = info >> 32;
        if (type == elf::kRelNone) continue;
        if (type != elf::kRelRelative) {
          std::string against;
          // The link comes from the file and is checked before it indexes sections_; without a
          // usable one, the message leaves out the symbol.
          if (symbol != 0 && table->link < sections_.size())
            against = " against symbol " + SymbolName(sections_[table->link], symbol);
          return Format("%s relocation at 0x%llx%s: only R_AARCH64_RELATIVE can become a PE base relocation",
                        RelocationName(type).c_str(), (unsigned long long)place, against.c_str());
        }
        if (symbol != 0)
          return Format("R_AARCH64_RELATIVE relocation at 0x%llx names symbol %llu", (unsigned long long)place,
                        (unsigned long long)symbol);
        // All 8 bytes of the patched word must fit in one section, which also keeps the Put64
        // below inside the group's contents.
        Group *group = GroupHolding(place, 8);
        if (!group)
          return Format("R_AARCH64_RELATIVE relocation at 0x%llx patches no section of the image",
                        (unsigned long long)place);
        // A repeated place with the same addend is kept as one fixup, since two would make the
        // loader add the load address twice. Different addends leave no right value to store.
        auto [it, inserted] = fixups_.emplace(place, addend);
        if (!inserted && it->second != addend)
          return Format("two R_AARCH64_RELATIVE relocations at 0x%llx disagree", (unsigned long long)place);
        // A place at 0x8010 in a group starting at 0x8000 is written at offset 0x10. Places in bss
        // work too, because the contents include it.
        Put64(group->bytes, place - group->start, addend);
      }
    }
    return "";
  }

  // Blocks of DIR64 entries, one block per 4 KiB page, each padded with an
  // ABSOLUTE entry to a multiple of 4 bytes. An image without fixups still
  // gets one empty block so that it reads as relocatable.
  std::vector<uint8_t> RelocationBlocks() const {
    std::vector<uint8_t> out;
    // Returns the block's offset rather than a pointer, since out may reallocate as entries are
    // added. The size field stays zero until finishBlock fills it in.
    auto startBlock = [&out](uint32_t page) {
      size_t at = out.size();
      out.resize(at + pe::kRelocBlockHeaderSize);
      Put32(out, at, page);
      return at;
    };
    auto finishBlock = [&out](size_t at) {
      // Entries are 2 bytes each, so an odd number needs one more: 8 header bytes and 3 entries
      // make 14, padded to 16. The stored size includes the padding.
      if ((out.size() - at) % 4 != 0) out.push_back(0), out.push_back(0);  // ABSOLUTE padding
      Put32(out, at + 4, static_cast<uint32_t>(out.size() - at));
    };
    if (fixups_.empty()) {
      finishBlock(startBlock(static_cast<uint32_t>(text_.start)));
      return out;
    }
    size_t block = 0;
    // Means that no block is open yet. It cannot equal a real page address, whose low 12 bits are
    // zero.
    uint64_t page = UINT64_MAX;
    // The map iterates in address order, so all fixups of a page come together and each page gets
    // exactly one block.
    for (const auto &[place, addend] : fixups_) {
      uint64_t placePage = place & ~uint64_t(pe::kRelocPageSize - 1);
      if (placePage != page) {
        if (page != UINT64_MAX) finishBlock(block);
        page = placePage;
        block = startBlock(static_cast<uint32_t>(page));
      }
      // The type goes in the top 4 bits and the offset within the page in the low 12. DIR64 is
      // type 10, so place 0x8010 becomes 0xA010 in the block for page 0x8000.
      uint16_t entry = static_cast<uint16_t>((pe::kRelBasedDir64 << 12) | (place & (pe::kRelocPageSize - 1)));
      out.push_back(static_cast<uint8_t>(entry));
      out.push_back(static_cast<uint8_t>(entry >> 8));
    }
    finishBlock(block);
    return out;
  }

  // Writes the headers page and then each section's contents back to back. It has no way to report
  // failure, so it counts on the earlier steps having checked all it uses.
  std::vector<uint8_t> Emit() const {
    struct Out {
      const char *name;
      uint64_t rva, virtualSize;
      const std::vector<uint8_t> *bytes;
      uint32_t characteristics;
    };
    std::vector<uint8_t> relocs = RelocationBlocks();
    // The padded copy goes into the file; the unpadded one is kept because the data directory must
    // give the exact size of the blocks, not the zeros after them.
    std::vector<uint8_t> relocBytes = relocs;
    relocBytes.resize(AlignUp(relocs.size(), kFileAlignment), 0);

    // Every VirtualSize runs to the next section (page-rounded), so that no
    // SizeOfRawData exceeds it and the sections are adjacent.
    std::vector<Out> out;
    // Always present, since Layout refuses an image without code. The code size below is taken
    // from the front of this list for that reason.
    out.push_back({".text", text_.start, text_.limit - text_.start, &text_.bytes, pe::kTextCharacteristics});
    if (!rodata_.members.empty())
      out.push_back({".rdata", rodata_.start, rodata_.limit - rodata_.start, &rodata_.bytes,
                     pe::kReadOnlyDataCharacteristics});
    if (!data_.members.empty())
      out.push_back({".data", data_.start, data_.limit - data_.start, &data_.bytes, pe::kDataCharacteristics});
    // Follows directly on the last section, whose virtual size already ends on a page boundary.
    uint64_t relocRva = out.back().rva + out.back().virtualSize;
    uint64_t relocVirtualSize = AlignUp(relocs.size(), kSectionAlignment);
    out.push_back({".reloc", relocRva, relocVirtualSize, &relocBytes, pe::kRelocCharacteristics});
    uint64_t sizeOfImage = relocRva + relocVirtualSize;

    uint64_t fileSize = kHeadersSize;
    // Adds up the stored contents, not the virtual sizes, so gaps between groups take no space in
    // the file.
    for (const Out &s : out) fileSize += s.bytes->size();
    std::vector<uint8_t> image(fileSize, 0);

    // MS-DOS header and stub: prints a message and exits when run under DOS.
    static constexpr uint8_t kDosStub[] = {0x0e, 0x1f, 0xba, 0x0e, 0x00, 0xb4, 0x09, 0xcd, 0x21, 0xb8, 0x01, 0x4c,
                                           0xcd, 0x21, 'T',  'h',  'i',  's',  ' ',  'p',  'r',  'o',  'g',  'r',
                                           'a',  'm',  ' ',  'c',  'a',  'n',  'n',  'o',  't',  ' ',  'b',  'e',
                                           ' ',  'r',  'u',  'n',  ' ',  'i',  'n',  ' ',  'D',  'O',  'S',  ' ',
                                           'm',  'o',  'd',  'e',  '.',  '\r', '\r', '\n', '$'};
    Put16(image, 0x00, pe::kDosMagic);
    // 0x80 % 512 is 128: the DOS part is a single 512-byte page of which 128 bytes are used.
    Put16(image, 0x02, kDosStubEnd % 512);  // bytes in the last page
    Put16(image, 0x04, 1);                  // pages
    Put16(image, 0x08, 4);                  // header paragraphs
    Put16(image, 0x0c, 0xffff);             // maximum extra paragraphs
    Put16(image, 0x10, 0xb8);               // initial SP
    Put16(image, 0x18, pe::kDosHeaderSize); // relocation table offset
    Put32(image, pe::kDosLfanew, kDosStubEnd);
    std::copy(std::begin(kDosStub), std::end(kDosStub), image.begin() + pe::kDosHeaderSize);

    // The signature takes 4 bytes, so the COFF header is at 0x84 and, being 20 bytes long, puts
    // the optional header at 0x98. With at most four sections, the section table ends well inside
    // the headers page.
    uint64_t coff = kDosStubEnd + 4;
    uint64_t opt = coff + pe::kCoffHeaderSize;
    uint64_t table = opt + pe::kOptionalHeaderSize;
    Put32(image, kDosStubEnd, pe::kPeSignature);
    Put16(image, coff + pe::kCoffMachine, pe::kMachineArm64);
    Put16(image, coff + pe::kCoffNumberOfSections, static_cast<uint16_t>(out.size()));
    Put16(image, coff + pe::kCoffSizeOfOptionalHeader, pe::kOptionalHeaderSize);
    Put16(image, coff + pe::kCoffCharacteristics,
          pe::kFileExecutableImage | pe::kFileLineNumsStripped | pe::kFileLocalSymsStripped |
              pe::kFileLargeAddressAware | pe::kFileDebugStripped);

    uint64_t codeSize = out.front().bytes->size();
    Put16(image, opt + pe::kOptMagic, pe::kOptMagicPe32Plus);
    Put32(image, opt + pe::kOptSizeOfCode, static_cast<uint32_t>(codeSize));
    // All that is neither headers nor code counts as initialized data, including bss, which is
    // stored as zeros. The field for uninitialized data therefore stays zero.
    Put32(image, opt + pe::kOptSizeOfInitializedData, static_cast<uint32_t>(fileSize - kHeadersSize - codeSize));
    // ELF addresses are used unchanged as RVAs, so the entry point needs no translation.
    Put32(image, opt + pe::kOptAddressOfEntryPoint, static_cast<uint32_t>(entry_));
    Put32(image, opt + pe::kOptBaseOfCode, static_cast<uint32_t>(text_.start));
    // Must stay 0 to match the addends stored by ApplyRelocations: the loader adds load address
    // minus image base to each fixup.
    Put64(image, opt + pe::kOptImageBase, 0);
    Put32(image, opt + pe::kOptSectionAlignment, kSectionAlignment);
    Put32(image, opt + pe::kOptFileAlignment, kFileAlignment);
    Put32(image, opt + pe::kOptSizeOfImage, static_cast<uint32_t>(sizeOfImage));
    Put32(image, opt + pe::kOptSizeOfHeaders, kHeadersSize);
    Put16(image, opt + pe::kOptSubsystem, subsystem_);
    // Code is never writable and data never executable, so the firmware may
    // enforce both.
    Put16(image, opt + pe::kOptDllCharacteristics, pe::kDllDynamicBase | pe::kDllNxCompat);
    Put32(image, opt + pe::kOptNumberOfRvaAndSizes, pe::kNumberOfDataDirectories);
    uint64_t baseReloc = opt + pe::kOptDataDirectories + pe::kDirectoryBaseReloc * pe::kDataDirectorySize;
    Put32(image, baseReloc, static_cast<uint32_t>(relocRva));
    Put32(image, baseReloc + 4, static_cast<uint32_t>(relocs.size()));

    // The file offset advances by stored size and may fall behind the RVA. With 0x3000 bytes of
    // .text, the next section is at file offset 0x4000 even if its RVA is 0x8000.
    uint64_t raw = kHeadersSize;
    for (size_t i = 0; i < out.size(); ++i) {
      const Out &s = out[i];
      uint64_t at = table + i * pe::kSectionHeaderSize;
      // Copies no terminator: the image starts out as zeros, which pad the 8-byte name field. A
      // longer name would run into the fields after it.
      std::copy(s.name, s.name + std::char_traits<char>::length(s.name), image.begin() + at + pe::kSecName);
      Put32(image, at + pe::kSecVirtualSize, static_cast<uint32_t>(s.virtualSize));
      Put32(image, at + pe::kSecVirtualAddress, static_cast<uint32_t>(s.rva));
      Put32(image, at + pe::kSecSizeOfRawData, static_cast<uint32_t>(s.bytes->size()));
      Put32(image, at + pe::kSecPointerToRawData, static_cast<uint32_t>(raw));
      Put32(image, at + pe::kSecCharacteristics, s.characteristics);
      std::copy(s.bytes->begin(), s.bytes->end(), image.begin() + raw);
      raw += s.bytes->size();
    }
    return image;
  }

  ByteReader in_;
  uint16_t subsystem_;
  uint64_t entry_ = 0;
  // Indexed by ELF section number, so link fields can be used as indices; entry 0 stays
  // default-constructed.
  std::vector<Section> sections_;
  // Non-empty program sections to load, in file order until Layout sorts them by address.
  std::vector<const Section *> content_;
  std::vector<const Section *> relocations_;
  Group text_;
  Group rodata_;
  Group data_;
  std::map<uint64_t, uint64_t> fixups_;  // place -> addend, in address order
};

}  // namespace

// Uses a fresh converter for each call, so no state carries over, and reads the input only while
// the call runs.
ConvertResult ConvertElfToPe(std::span<const uint8_t> elf, uint16_t subsystem) {
  return Converter(elf, subsystem).Run();
}

}  // namespace elf2pe
