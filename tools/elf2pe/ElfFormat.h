// ELF64 field offsets and constants that elf2pe reads, from the System V ABI
// and the ELF for the Arm 64-bit Architecture (AArch64) supplement. Offsets,
// not overlaid structs: the input is untrusted and read field by field.
#pragma once

#include <cstdint>

namespace elf2pe::elf {

// File header.
inline constexpr uint64_t kHeaderSize = 64;
// Offsets 4 to 6 are single bytes inside the 16-byte identification field that opens the file,
// which is why the next field, kType, starts at 16.
inline constexpr uint64_t kIdentClass = 4;
inline constexpr uint64_t kIdentData = 5;
inline constexpr uint64_t kIdentVersion = 6;
inline constexpr uint64_t kType = 16;
inline constexpr uint64_t kMachine = 18;
inline constexpr uint64_t kVersion = 20;
inline constexpr uint64_t kEntry = 24;
inline constexpr uint64_t kShOff = 40;
// Size of one section header as the file states it. This is a file header field, as are kShNum and
// kShStrNdx, although the section header offsets below share the kSh prefix. kShEntSizeField is
// the different one: the entry size of a table held in a section.
inline constexpr uint64_t kShEntSize = 58;
inline constexpr uint64_t kShNum = 60;
inline constexpr uint64_t kShStrNdx = 62;

inline constexpr uint8_t kClass64 = 2;
inline constexpr uint8_t kDataLsb = 1;
inline constexpr uint8_t kCurrentVersion = 1;

inline constexpr uint16_t kTypeRel = 1;
inline constexpr uint16_t kTypeExec = 2;
inline constexpr uint16_t kTypeDyn = 3;
inline constexpr uint16_t kMachineAArch64 = 183;

// Section header.
inline constexpr uint64_t kSectionHeaderSize = 64;
inline constexpr uint64_t kShName = 0;
inline constexpr uint64_t kShType = 4;
inline constexpr uint64_t kShFlags = 8;
inline constexpr uint64_t kShAddr = 16;
inline constexpr uint64_t kShOffset = 24;
inline constexpr uint64_t kShSize = 32;
inline constexpr uint64_t kShLink = 40;
inline constexpr uint64_t kShEntSizeField = 56;

inline constexpr uint16_t kSectionUndef = 0;
// Indices from here up are reserved and select no entry of the section table, so a symbol's
// section index must be compared with this before it is used as one.
inline constexpr uint16_t kSectionLoReserve = 0xff00;
inline constexpr uint16_t kSectionXIndex = 0xffff;

inline constexpr uint32_t kSectionNull = 0;
inline constexpr uint32_t kSectionProgBits = 1;
inline constexpr uint32_t kSectionSymTab = 2;
inline constexpr uint32_t kSectionStrTab = 3;
inline constexpr uint32_t kSectionRela = 4;
inline constexpr uint32_t kSectionHash = 5;
inline constexpr uint32_t kSectionDynamic = 6;
inline constexpr uint32_t kSectionNote = 7;
// Takes up memory but no bytes in the file, so its size says nothing about file extent.
inline constexpr uint32_t kSectionNoBits = 8;
inline constexpr uint32_t kSectionRel = 9;
inline constexpr uint32_t kSectionDynSym = 11;
inline constexpr uint32_t kSectionInitArray = 14;
inline constexpr uint32_t kSectionFiniArray = 15;
inline constexpr uint32_t kSectionPreInitArray = 16;
inline constexpr uint32_t kSectionGroup = 17;
inline constexpr uint32_t kSectionRelr = 19;
inline constexpr uint32_t kSectionGnuHash = 0x6ffffff6;
inline constexpr uint32_t kSectionGnuVerDef = 0x6ffffffd;
inline constexpr uint32_t kSectionGnuVerNeed = 0x6ffffffe;
inline constexpr uint32_t kSectionGnuVerSym = 0x6fffffff;

// Flags are bits that combine: writable data carries 0x3 (write and alloc), code carries 0x6
// (alloc and exec).
inline constexpr uint64_t kFlagWrite = 0x1;
inline constexpr uint64_t kFlagAlloc = 0x2;
inline constexpr uint64_t kFlagExecInstr = 0x4;
inline constexpr uint64_t kFlagTls = 0x400;

// Symbol.
inline constexpr uint64_t kSymbolSize = 24;
inline constexpr uint64_t kStName = 0;
// One byte holding two values: binding in the high four bits, type in the low four. 0x12 is a
// global (1) function (2).
inline constexpr uint64_t kStInfo = 4;
inline constexpr uint64_t kStShNdx = 6;

// RELA entry.
inline constexpr uint64_t kRelaSize = 24;
inline constexpr uint64_t kRelaOffset = 0;
// Symbol index in the upper 32 bits, relocation type in the lower 32. 0x0000000500000101 means
// symbol 5, type 257 (kRelAbs64).
inline constexpr uint64_t kRelaInfo = 8;
inline constexpr uint64_t kRelaAddend = 16;

// Dynamic section entry.
inline constexpr uint64_t kDynSize = 16;
// Ends the table: entries after the first null tag carry no meaning.
inline constexpr uint64_t kDynTagNull = 0;
inline constexpr uint64_t kDynTagNeeded = 1;
inline constexpr uint64_t kDynTagTextRel = 22;

// AArch64 dynamic relocation types.
inline constexpr uint32_t kRelNone = 0;
inline constexpr uint32_t kRelAbs64 = 257;
inline constexpr uint32_t kRelAbs32 = 258;
inline constexpr uint32_t kRelAbs16 = 259;
inline constexpr uint32_t kRelPrel64 = 260;
inline constexpr uint32_t kRelPrel32 = 261;
inline constexpr uint32_t kRelCopy = 1024;
inline constexpr uint32_t kRelGlobDat = 1025;
inline constexpr uint32_t kRelJumpSlot = 1026;
// Load base plus addend, with no symbol to look up.
inline constexpr uint32_t kRelRelative = 1027;
inline constexpr uint32_t kRelTlsDtpMod64 = 1028;
inline constexpr uint32_t kRelTlsDtpRel64 = 1029;
inline constexpr uint32_t kRelTlsTpRel64 = 1030;
inline constexpr uint32_t kRelTlsDesc = 1031;
inline constexpr uint32_t kRelIRelative = 1032;

}  // namespace elf2pe::elf
