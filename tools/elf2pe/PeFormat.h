// PE32+ layout and constants that elf2pe writes and checks, from the
// Microsoft PE/COFF specification and the UEFI specification's image rules.
// Offsets, not overlaid structs, so the checker can read untrusted files.
#pragma once

#include <cstdint>

namespace elf2pe::pe {

// MS-DOS header: only the signature and the offset of the PE header matter.
inline constexpr uint64_t kDosHeaderSize = 64;
inline constexpr uint64_t kDosLfanew = 0x3c;
inline constexpr uint16_t kDosMagic = 0x5a4d;  // "MZ"
inline constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"

// COFF file header, following the signature.
inline constexpr uint64_t kCoffHeaderSize = 20;
inline constexpr uint64_t kCoffMachine = 0;
inline constexpr uint64_t kCoffNumberOfSections = 2;
inline constexpr uint64_t kCoffTimeDateStamp = 4;
inline constexpr uint64_t kCoffSizeOfOptionalHeader = 16;
inline constexpr uint64_t kCoffCharacteristics = 18;

inline constexpr uint16_t kMachineArm64 = 0xaa64;
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutableImage = 0x0002;
inline constexpr uint16_t kFileLineNumsStripped = 0x0004;
inline constexpr uint16_t kFileLocalSymsStripped = 0x0008;
inline constexpr uint16_t kFileLargeAddressAware = 0x0020;
inline constexpr uint16_t kFileDebugStripped = 0x0200;
inline constexpr uint16_t kFileDll = 0x2000;

// PE32+ optional header.
inline constexpr uint64_t kOptMagic = 0;
inline constexpr uint64_t kOptSizeOfCode = 4;
inline constexpr uint64_t kOptSizeOfInitializedData = 8;
inline constexpr uint64_t kOptSizeOfUninitializedData = 12;
inline constexpr uint64_t kOptAddressOfEntryPoint = 16;
inline constexpr uint64_t kOptBaseOfCode = 20;
inline constexpr uint64_t kOptImageBase = 24;
inline constexpr uint64_t kOptSectionAlignment = 32;
inline constexpr uint64_t kOptFileAlignment = 36;
inline constexpr uint64_t kOptSizeOfImage = 56;
inline constexpr uint64_t kOptSizeOfHeaders = 60;
inline constexpr uint64_t kOptCheckSum = 64;
inline constexpr uint64_t kOptSubsystem = 68;
inline constexpr uint64_t kOptDllCharacteristics = 70;
inline constexpr uint64_t kOptNumberOfRvaAndSizes = 108;
inline constexpr uint64_t kOptDataDirectories = 112;
inline constexpr uint64_t kDataDirectorySize = 8;
inline constexpr uint32_t kNumberOfDataDirectories = 16;
inline constexpr uint64_t kOptionalHeaderSize = kOptDataDirectories + kNumberOfDataDirectories * kDataDirectorySize;
static_assert(kOptionalHeaderSize == 240);

inline constexpr uint16_t kOptMagicPe32Plus = 0x20b;
inline constexpr uint32_t kDirectoryBaseReloc = 5;

inline constexpr uint16_t kSubsystemEfiApplication = 10;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;

inline constexpr uint16_t kDllDynamicBase = 0x0040;
inline constexpr uint16_t kDllNxCompat = 0x0100;

// Section header.
inline constexpr uint64_t kSectionHeaderSize = 40;
inline constexpr uint64_t kSecName = 0;
inline constexpr uint64_t kSecNameSize = 8;
inline constexpr uint64_t kSecVirtualSize = 8;
inline constexpr uint64_t kSecVirtualAddress = 12;
inline constexpr uint64_t kSecSizeOfRawData = 16;
inline constexpr uint64_t kSecPointerToRawData = 20;
inline constexpr uint64_t kSecCharacteristics = 36;

inline constexpr uint32_t kScnCntCode = 0x00000020;
inline constexpr uint32_t kScnCntInitializedData = 0x00000040;
inline constexpr uint32_t kScnCntUninitializedData = 0x00000080;
inline constexpr uint32_t kScnMemDiscardable = 0x02000000;
inline constexpr uint32_t kScnMemExecute = 0x20000000;
inline constexpr uint32_t kScnMemRead = 0x40000000;
inline constexpr uint32_t kScnMemWrite = 0x80000000;

inline constexpr uint32_t kTextCharacteristics = kScnCntCode | kScnMemExecute | kScnMemRead;
inline constexpr uint32_t kReadOnlyDataCharacteristics = kScnCntInitializedData | kScnMemRead;
inline constexpr uint32_t kDataCharacteristics = kScnCntInitializedData | kScnMemRead | kScnMemWrite;
inline constexpr uint32_t kRelocCharacteristics = kScnCntInitializedData | kScnMemDiscardable | kScnMemRead;

// Base relocation blocks: a page RVA and the block size, then 16-bit entries
// of a 4-bit type and a 12-bit offset within the page.
inline constexpr uint64_t kRelocBlockHeaderSize = 8;
inline constexpr uint32_t kRelocPageSize = 0x1000;
inline constexpr uint16_t kRelBasedAbsolute = 0;
inline constexpr uint16_t kRelBasedDir64 = 10;

}  // namespace elf2pe::pe
