// elf2pe: turns a position-independent AArch64 ELF64 executable (ET_DYN,
// linked at address 0) into a PE32+ UEFI image, and checks PE32+ images.
//
// The ELF's allocated sections keep their addresses as RVAs with image base 0:
// the non-writable sections from the first one up to the last executable one
// form .text, the non-writable ones after it .rdata, the writable ones after
// them .data (bss included as file-backed zeros), and .reloc follows. Each
// section's VirtualSize runs to the next one's start, page-rounded, so the
// sections are adjacent and no SizeOfRawData exceeds its VirtualSize. Every R_AARCH64_RELATIVE relocation becomes an
// IMAGE_REL_BASED_DIR64 fixup whose place holds the addend. Anything the UEFI
// loader could not reproduce (another dynamic relocation, an undefined symbol,
// constructors, thread-local storage, a needed shared library) is refused
// with a message naming it. Input and checked files are untrusted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace elf2pe {

struct ConvertResult {
  std::vector<uint8_t> image;  // the PE32+ file; empty when refused
  std::string error;           // why the input was refused; empty on success
  bool Ok() const { return error.empty(); }
};

// subsystem: 10 (EFI application) or 11 (EFI boot-service driver).
ConvertResult ConvertElfToPe(std::span<const uint8_t> elf, uint16_t subsystem);

struct PeSection {
  std::string name;
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
};

struct PeSummary {
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint64_t imageBase = 0;
  uint32_t entryPoint = 0;
  std::string entrySection;  // name of the executable section holding the entry
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t relocBlocks = 0;
  std::vector<PeSection> sections;
  std::vector<uint32_t> fixups;  // RVAs of the DIR64 fixups, in file order
};

struct CheckResult {
  PeSummary summary;
  std::string error;  // first problem found; empty when the image is sound
  bool Ok() const { return error.empty(); }
};

// Checks what a UEFI loader relies on: AArch64 PE32+ with an EFI subsystem,
// 4 KiB section alignment, sections inside the file and the image, each
// starting where the one before it (or the headers) ends rounded up to the
// section alignment, no SizeOfRawData above its VirtualSize, none both
// writable and executable, the entry inside an executable section, and
// base relocations that parse and only patch 64-bit values inside the image.
CheckResult CheckPe(std::span<const uint8_t> image);

// One line describing a checked image, for the command-line tool.
std::string DescribePe(const PeSummary &summary);

}  // namespace elf2pe
