// Checks a PE32+ UEFI image the way a loader reads it: headers first, then the
// section table against the file and the image size, then the entry point,
// then every base relocation block. The file is untrusted.
#include <algorithm>
#include <set>

#include "Bytes.h"
#include "Elf2Pe.h"
#include "Format.h"
#include "PeFormat.h"

namespace elf2pe {
namespace {

// The PE/COFF specification's limit on the number of sections.
constexpr uint32_t kMaxSections = 96;
// UEFI manages memory in 4 KiB pages, so this alignment lets each section have page permissions of
// its own.
constexpr uint32_t kRequiredSectionAlignment = 0x1000;
// Headers also rejects a file alignment of 0 through this minimum, before any remainder is taken
// by that value.
constexpr uint32_t kMinFileAlignment = 512;

// Returns null for a subsystem that is not a UEFI one. Headers uses that null as its validity
// test, so adding a case here also widens the set of images that pass.
const char *SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case pe::kSubsystemEfiApplication: return "EFI application";
    case pe::kSubsystemEfiBootServiceDriver: return "EFI boot-service driver";
    case pe::kSubsystemEfiRuntimeDriver: return "EFI runtime driver";
    default: return nullptr;
  }
}

// Holds the state of one pass over one image. The steps hand results to each other through the
// fields: Headers finds the tables, Sections fills the summary's section list, and Entry and
// Relocations search that list.
class Checker {
 public:
  explicit Checker(std::span<const uint8_t> image) : in_(image) {}

  CheckResult Run() {
    // The order matters: each step relies on values the earlier ones have validated, and a step
    // returns an empty string to let the next one run. After a failure the summary keeps only what
    // was read up to that point.
    for (auto step : {&Checker::Headers, &Checker::Sections, &Checker::Entry, &Checker::Relocations}) {
      result_.error = (this->*step)();
      if (!result_.Ok()) break;
    }
    return result_;
  }

 private:
  // Reads from the outside in, testing that a structure lies in the file before reading its
  // fields. Leaves opt_, table_, sectionCount_, directories_ and headersEnd_ for the later steps.
  std::string Headers() {
    PeSummary &s = result_.summary;
    if (!in_.Has(0, pe::kDosHeaderSize)) return "truncated: no MS-DOS header";
    if (in_.U16(0) != pe::kDosMagic) return "no MZ signature";
    // Widened to 64 bits because the offset comes from the file: adding header sizes to a value
    // near 0xffffffff must not wrap to a small offset.
    uint64_t signature = in_.U32(pe::kDosLfanew);
    if (!in_.Has(signature, 4 + pe::kCoffHeaderSize)) return Format("PE header offset 0x%llx lies outside the file",
                                                                    (unsigned long long)signature);
    if (in_.U32(signature) != pe::kPeSignature) return "no PE signature";
    uint64_t coff = signature + 4;
    s.machine = in_.U16(coff + pe::kCoffMachine);
    if (s.machine != pe::kMachineArm64) return Format("machine 0x%04x is not AArch64 (0xaa64)", s.machine);
    sectionCount_ = in_.U16(coff + pe::kCoffNumberOfSections);
    if (sectionCount_ == 0 || sectionCount_ > kMaxSections)
      return Format("%u sections: an image has 1 to %u", sectionCount_, kMaxSections);

    uint64_t optSize = in_.U16(coff + pe::kCoffSizeOfOptionalHeader);
    opt_ = coff + pe::kCoffHeaderSize;
    // The fixed fields up to the data directories take 112 bytes, so this one test covers every
    // fixed-field read below.
    if (optSize < pe::kOptDataDirectories || !in_.Has(opt_, optSize))
      return "optional header is too small for PE32+ or runs past the end of the file";
    uint16_t magic = in_.U16(opt_ + pe::kOptMagic);
    if (magic != pe::kOptMagicPe32Plus) return Format("optional header magic 0x%x is not PE32+ (0x20b)", magic);
    directories_ = in_.U32(opt_ + pe::kOptNumberOfRvaAndSizes);
    // The count must agree with the header's own size: 16 directories need 112 + 16 * 8 = 240
    // bytes. Relocations depends on this when it reads its directory entry without another bounds
    // test.
    if (directories_ > pe::kNumberOfDataDirectories ||
        optSize < pe::kOptDataDirectories + uint64_t(directories_) * pe::kDataDirectorySize)
      return Format("%u data directories do not fit the optional header", directories_);

    s.subsystem = in_.U16(opt_ + pe::kOptSubsystem);
    if (!SubsystemName(s.subsystem)) return Format("subsystem %u is not a UEFI subsystem (10, 11 or 12)", s.subsystem);
    s.imageBase = in_.U64(opt_ + pe::kOptImageBase);
    s.entryPoint = in_.U32(opt_ + pe::kOptAddressOfEntryPoint);
    s.sectionAlignment = in_.U32(opt_ + pe::kOptSectionAlignment);
    s.fileAlignment = in_.U32(opt_ + pe::kOptFileAlignment);
    s.sizeOfImage = in_.U32(opt_ + pe::kOptSizeOfImage);
    if (s.sectionAlignment != kRequiredSectionAlignment)
      return Format("section alignment 0x%x is not 4 KiB", s.sectionAlignment);
    // A power of two shares no bit with the value below it: 0x200 & 0x1ff is 0, while 0x600 &
    // 0x5ff is 0x400 and is refused.
    if (s.fileAlignment < kMinFileAlignment || s.fileAlignment > s.sectionAlignment ||
        (s.fileAlignment & (s.fileAlignment - 1)) != 0)
      return Format("file alignment 0x%x is not a power of two from 512 to the section alignment", s.fileAlignment);
    if (s.imageBase % 0x10000 != 0) return Format("image base 0x%llx is not a multiple of 64 KiB",
                                                  (unsigned long long)s.imageBase);
    if (s.sizeOfImage % s.sectionAlignment != 0)
      return Format("image size 0x%x is not a multiple of the section alignment", s.sizeOfImage);

    // The section table follows the optional header at its stated size, not at a fixed 240 bytes,
    // so a shorter directory list moves the table forward.
    table_ = opt_ + optSize;
    uint64_t tableEnd = table_ + uint64_t(sectionCount_) * pe::kSectionHeaderSize;
    uint32_t headers = in_.U32(opt_ + pe::kOptSizeOfHeaders);
    if (!in_.Has(table_, tableEnd - table_)) return "section table runs past the end of the file";
    // With the PE header at 64 and a 240-byte optional header, the table starts at 328. Four
    // sections end it at 488, so a header size of 0x200 is enough; five end it at 528, which needs
    // 0x400 at a file alignment of 512.
    if (headers < tableEnd || headers % s.fileAlignment != 0 || !in_.Has(0, headers))
      return Format("header size 0x%x does not cover the section table in whole file-alignment units", headers);
    headersEnd_ = headers;
    return "";
  }

  // Walks the table in file order, carrying the address where the next section must start.
  // Sections are therefore sorted, disjoint and adjacent once this succeeds, and the summary lists
  // them in that order.
  std::string Sections() {
    PeSummary &s = result_.summary;
    // Headers of 0x200 bytes still occupy a whole page in memory, so the first section must start
    // at 0x1000.
    uint64_t previousEnd = AlignUp(headersEnd_, s.sectionAlignment);
    for (uint32_t i = 0; i < sectionCount_; ++i) {
      uint64_t at = table_ + uint64_t(i) * pe::kSectionHeaderSize;
      PeSection section;
      // A name that fills all 8 bytes has no terminating zero, so the loop stops at the field's
      // size as well as at a zero.
      for (uint64_t c = 0; c < pe::kSecNameSize && in_.U8(at + c) != 0; ++c)
        section.name.push_back(static_cast<char>(in_.U8(at + c)));
      section.virtualSize = in_.U32(at + pe::kSecVirtualSize);
      section.virtualAddress = in_.U32(at + pe::kSecVirtualAddress);
      section.rawSize = in_.U32(at + pe::kSecSizeOfRawData);
      section.rawOffset = in_.U32(at + pe::kSecPointerToRawData);
      section.characteristics = in_.U32(at + pe::kSecCharacteristics);
      const char *name = section.name.c_str();

      if (section.virtualAddress % s.sectionAlignment != 0)
        return Format("section %s at 0x%x is not section-aligned", name, section.virtualAddress);
      // Tested apart from the hole below so that the message tells an overlap from a gap.
      if (section.virtualAddress < previousEnd)
        return Format("section %s at 0x%x overlaps the headers or the section before it", name, section.virtualAddress);
      if (section.virtualAddress != previousEnd)
        return Format("section %s at 0x%x leaves a hole after 0x%llx: sections must be adjacent", name,
                      section.virtualAddress, (unsigned long long)previousEnd);
      if (section.virtualSize != 0 && section.rawSize > section.virtualSize)
        return Format("section %s has 0x%x bytes of raw data, more than its virtual size 0x%x", name, section.rawSize,
                      section.virtualSize);
      // A virtual size of 0 falls back to the raw size, which is why the comparison above leaves
      // that case out.
      uint64_t extent = section.virtualSize ? section.virtualSize : section.rawSize;
      // Computed in 64 bits so an address near 4 GiB cannot wrap past the image size test. A
      // section at 0x1000 with size 0x1234 ends at 0x3000, where the next one must start.
      uint64_t end = uint64_t(section.virtualAddress) + AlignUp(extent, s.sectionAlignment);
      if (end > s.sizeOfImage)
        return Format("section %s ends at 0x%llx, beyond the image size 0x%x", name, (unsigned long long)end,
                      s.sizeOfImage);
      // Without raw data the file offset is meaningless and is not tested.
      if (section.rawSize != 0 &&
          (section.rawOffset % s.fileAlignment != 0 || !in_.Has(section.rawOffset, section.rawSize)))
        return Format("raw data of section %s (0x%x bytes at 0x%x) is misaligned or outside the file", name,
                      section.rawSize, section.rawOffset);
      if ((section.characteristics & pe::kScnMemWrite) && (section.characteristics & pe::kScnMemExecute))
        return Format("section %s is both writable and executable", name);
      previousEnd = end;
      s.sections.push_back(section);
    }
    return "";
  }

  // Needs the list built by Sections. A section that is not executable is passed over even if it
  // contains the entry address.
  std::string Entry() {
    PeSummary &s = result_.summary;
    for (const PeSection &section : s.sections) {
      if (!(section.characteristics & pe::kScnMemExecute)) continue;
      // The first comparison keeps the unsigned subtraction from wrapping, and subtracting avoids
      // a 32-bit sum of address and size that could overflow.
      if (s.entryPoint >= section.virtualAddress && s.entryPoint - section.virtualAddress < section.virtualSize) {
        s.entrySection = section.name;
        return "";
      }
    }
    return Format("entry point 0x%x is not inside an executable section", s.entryPoint);
  }

  // The section whose file-backed bytes hold [rva, rva + length), if any.
  const PeSection *FileBacked(uint64_t rva, uint64_t length) const {
    for (const PeSection &section : result_.summary.sections) {
      // Bytes beyond the raw size are zero fill with no place in the file, and bytes beyond the
      // virtual size are not part of the section, so the smaller size counts.
      uint64_t backed = std::min(section.virtualSize, section.rawSize);
      // length <= backed must come before backed - length, which would wrap otherwise. With 0x200
      // backed bytes and a length of 8, the last offset accepted is 0x1f8.
      if (rva >= section.virtualAddress && length <= backed && rva - section.virtualAddress <= backed - length)
        return &section;
    }
    return nullptr;
  }

  // Finds the directory's bytes through the section holding them, then walks the blocks by their
  // stated sizes and records each DIR64 target. An image with no such directory, or an empty one,
  // passes with no fixups.
  std::string Relocations() {
    PeSummary &s = result_.summary;
    if (directories_ <= pe::kDirectoryBaseReloc) return "";
    uint64_t directory = opt_ + pe::kOptDataDirectories + pe::kDirectoryBaseReloc * pe::kDataDirectorySize;
    uint32_t rva = in_.U32(directory);
    uint32_t size = in_.U32(directory + 4);
    if (size == 0) return "";
    const PeSection *holder = FileBacked(rva, size);
    if (!holder)
      return Format("base relocations (0x%x bytes at 0x%x) are not inside one section's file data", size, rva);
    // The directory gives an RVA, but the reader works on file offsets. FileBacked has shown that
    // the whole range lies in one section's raw data, so one translation serves for all of it.
    uint64_t file = holder->rawOffset + (rva - holder->virtualAddress);

    std::set<uint64_t> targets;
    for (uint64_t offset = 0; offset < size;) {
      if (size - offset < pe::kRelocBlockHeaderSize)
        return Format("truncated base relocation block at 0x%llx", (unsigned long long)(rva + offset));
      uint32_t page = in_.U32(file + offset);
      uint32_t blockSize = in_.U32(file + offset + 4);
      // The minimum of 8 also guarantees progress, since a block size of 0 would keep the loop at
      // the same offset for ever. The upper bound keeps entry reads inside the directory.
      if (blockSize < pe::kRelocBlockHeaderSize || blockSize % 4 != 0 || blockSize > size - offset)
        return Format("base relocation block for page 0x%x has size %u: it must be a multiple of 4, at least 8, "
                      "inside the directory",
                      page, blockSize);
      if (page % pe::kRelocPageSize != 0) return Format("base relocation block page 0x%x is not page-aligned", page);
      for (uint64_t e = pe::kRelocBlockHeaderSize; e < blockSize; e += 2) {
        uint16_t entry = in_.U16(file + offset + e);
        uint16_t type = entry >> 12;
        // Entry 0xa018 in the block for page 0x3000 has type 10 and offset 0x018, so it patches
        // 0x3018.
        uint64_t target = uint64_t(page) + (entry & (pe::kRelocPageSize - 1));
        // ABSOLUTE entries patch nothing; they pad a block with an odd number of entries to a
        // multiple of 4 bytes.
        if (type == pe::kRelBasedAbsolute) continue;
        if (type != pe::kRelBasedDir64)
          return Format("base relocation of type %u at 0x%llx: only DIR64 (10) and ABSOLUTE (0) are expected", type,
                        (unsigned long long)target);
        const PeSection *patched = FileBacked(target, 8);
        // A target in the section that holds the table is refused too, as applying it could alter
        // the entries still being read.
        if (!patched || patched == holder)
          return Format("DIR64 fixup at 0x%llx does not patch 8 file-backed bytes of a section",
                        (unsigned long long)target);
        if (!targets.insert(target).second)
          return Format("two DIR64 fixups at 0x%llx would add the load offset twice", (unsigned long long)target);
        // The cast loses nothing: the target lies in a section, and Sections keeps those below the
        // 32-bit image size.
        s.fixups.push_back(static_cast<uint32_t>(target));
      }
      ++s.relocBlocks;
      offset += blockSize;
    }
    return "";
  }

  ByteReader in_;
  CheckResult result_;
  uint32_t sectionCount_ = 0;
  // Number of data directories the image declares; Relocations must not read an entry at or past
  // it.
  uint32_t directories_ = 0;
  uint64_t opt_ = 0;
  uint64_t table_ = 0;
  // The header size stated by the image, which may exceed the end of the section table.
  uint64_t headersEnd_ = 0;
};

}  // namespace

CheckResult CheckPe(std::span<const uint8_t> image) { return Checker(image).Run(); }

std::string DescribePe(const PeSummary &summary) {
  const char *kind = SubsystemName(summary.subsystem);
  std::string text = Format("PE32+ AArch64 %s (subsystem %u), image 0x%x bytes, entry 0x%x in %s;",
                            kind ? kind : "image", summary.subsystem, summary.sizeOfImage, summary.entryPoint,
                            summary.entrySection.c_str());
  // Each section is formatted by its own call because Format cuts its result at 511 characters,
  // which a long section table would exceed in one call.
  for (const PeSection &section : summary.sections)
    text += Format(" %s 0x%x+0x%x", section.name.c_str(), section.virtualAddress, section.virtualSize);
  text += Format("; %zu fixups in %u blocks", summary.fixups.size(), summary.relocBlocks);
  return text;
}

}  // namespace elf2pe
