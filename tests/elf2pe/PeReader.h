// Reads the fields of a PE32+ file that the elf2pe tests look at, straight
// from the bytes at their fixed offsets, independently of the checker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PeFormat.h"

namespace elf2pe::test {

// Blocks compare equal only when page, size and entries all match, so padding and entry order
// count in a test's comparison.
struct RelocBlock {
  uint32_t page;
  // Counts the 8-byte header as well as the entries: two entries give 8 + 2 * 2 = 12.
  uint32_t size;
  // Entries are kept raw, padding included, with the type in the top four bits and the page offset
  // in the low twelve.
  std::vector<uint16_t> entries;
  bool operator==(const RelocBlock &) const = default;
};

class PeReader {
 public:
  // Nothing is read or checked here. Only a reference is kept, so the vector must outlive the
  // reader, and later changes to its bytes show in later reads.
  explicit PeReader(const std::vector<uint8_t> &file) : file_(file) {}

  // Builds the value from the lowest byte up, so the bytes 64 aa give 0xaa64. The length may be at
  // most 8, and at() throws std::out_of_range for a byte beyond the file.
  uint64_t Le(uint64_t at, unsigned length) const {
    uint64_t value = 0;
    for (unsigned i = 0; i < length; ++i) value |= uint64_t(file_.at(at + i)) << (8 * i);
    return value;
  }
  uint64_t PeHeader() const { return Le(pe::kDosLfanew, 4); }
  // Skips the 4-byte PE signature.
  uint64_t Coff() const { return PeHeader() + 4; }
  uint64_t Opt() const { return Coff() + pe::kCoffHeaderSize; }
  // With arguments, Coff and Opt return a field's value; without, they return the header's file
  // offset.
  uint64_t Coff(uint64_t field, unsigned length) const { return Le(Coff() + field, length); }
  uint64_t Opt(uint64_t field, unsigned length) const { return Le(Opt() + field, length); }
  // Uses the optional header size stored in the file, so the table is found whatever number of
  // directories precedes it.
  uint64_t SectionTable() const { return Opt() + Le(Coff() + pe::kCoffSizeOfOptionalHeader, 2); }
  uint64_t SectionHeader(unsigned index) const { return SectionTable() + index * pe::kSectionHeaderSize; }
  unsigned SectionCount() const { return static_cast<unsigned>(Coff(pe::kCoffNumberOfSections, 2)); }

  std::string SectionName(unsigned index) const {
    std::string name;
    // A name that fills the whole field has no terminating zero, so the loop is bounded by the
    // field size too.
    for (uint64_t i = 0; i < pe::kSecNameSize && file_.at(SectionHeader(index) + i); ++i)
      name.push_back(static_cast<char>(file_[SectionHeader(index) + i]));
    return name;
  }
  // Reads four bytes, so it suits only fields of that width.
  uint32_t Section(unsigned index, uint64_t field) const {
    return static_cast<uint32_t>(Le(SectionHeader(index) + field, 4));
  }
  // Returns the first match or -1, which callers must rule out before using the result as an
  // index.
  int FindSection(const std::string &name) const {
    for (unsigned i = 0; i < SectionCount(); ++i)
      if (SectionName(i) == name) return static_cast<int>(i);
    return -1;
  }
  // The file bytes at an RVA, through the section that maps it.
  std::vector<uint8_t> AtRva(uint32_t rva, size_t length) const {
    for (unsigned i = 0; i < SectionCount(); ++i) {
      uint32_t va = Section(i, pe::kSecVirtualAddress);
      // Comparing rva with va first keeps the subtraction from wrapping. The whole range must lie
      // in one section's raw data: with va 0x2000 and 0x1000 raw bytes, 8 bytes at 0x2ffc need
      // 0x1004 and do not match.
      if (rva >= va && rva - va + length <= Section(i, pe::kSecSizeOfRawData)) {
        uint64_t at = Section(i, pe::kSecPointerToRawData) + (rva - va);
        return std::vector<uint8_t>(file_.begin() + at, file_.begin() + at + length);
      }
    }
    return {};
  }
  uint64_t U64AtRva(uint32_t rva) const {
    // An unmapped RVA gives no bytes and thus 0, the same as a stored zero.
    std::vector<uint8_t> bytes = AtRva(rva, 8);
    uint64_t value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
  }

  std::vector<RelocBlock> RelocBlocks() const {
    uint64_t directory = Opt() + pe::kOptDataDirectories + pe::kDirectoryBaseReloc * pe::kDataDirectorySize;
    uint32_t rva = static_cast<uint32_t>(Le(directory, 4));
    uint32_t size = static_cast<uint32_t>(Le(directory + 4, 4));
    std::vector<uint8_t> bytes = AtRva(rva, size);
    std::vector<RelocBlock> blocks;
    for (size_t at = 0; at + 8 <= bytes.size();) {
      RelocBlock block{};
      for (int i = 0; i < 4; ++i) block.page |= uint32_t(bytes[at + i]) << (8 * i);
      for (int i = 0; i < 4; ++i) block.size |= uint32_t(bytes[at + 4 + i]) << (8 * i);
      // A size below 8 could keep the loop from advancing, and a larger one than remains would
      // read past the end. Either ends the walk with the blocks found so far.
      if (block.size < 8 || at + block.size > bytes.size()) break;
      for (size_t e = at + 8; e < at + block.size; e += 2) block.entries.push_back(uint16_t(bytes[e] | bytes[e + 1] << 8));
      blocks.push_back(block);
      at += block.size;
    }
    return blocks;
  }

 private:
  const std::vector<uint8_t> &file_;
};

}  // namespace elf2pe::test
