// Device-tree preparation: the tree the kernel start loaded (or took from
// the firmware) is copied into new, larger pages and edited with libfdt —
// command line and initrd range in "chosen", a "memory" node when the tree
// has none, a memory reservation for every firmware region the kernel must
// not use, and the "cpus" node completed from the platform's core table.
//
// The tree is untrusted: its header is checked, within the bytes loaded,
// before libfdt reads anything else.
#pragma once

#include "profiles/KrnLdrProfile.h"
#include "uefi/SystemTable.h"

// The platform's core table in the configuration table: only CoreCount (at
// byte 80) and Cores (at byte 88) are read.
inline constexpr EFI_GUID gKrnLdrMpCoreTableGuid = {
    0xa4ee0728, 0xe5d7, 0x4ac5, {0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34}};
inline constexpr UINTN kKrnLdrCoreTableCountOffset = 80;
inline constexpr UINTN kKrnLdrCoreTableCoresOffset = 88;

// One core of the table (40 bytes; the fields at 16, 24 and 32 are the
// platform's). A core's MPID here is (ClusterId << 8) | CoreId.
struct KRNLDR_CORE_INFO {
  UINT32 ClusterId;
  UINT32 CoreId;
  UINT64 MailboxAddress;  // the platform's release register, then the core's release slot
  UINT64 PlatformReserved[3];
};
static_assert(sizeof(KRNLDR_CORE_INFO) == 40 && offsetof(KRNLDR_CORE_INFO, MailboxAddress) == 8);

// Room given to the tree for the edits.
inline constexpr UINTN kKrnLdrFdtExtraRoom = 0x300;
// Memory types whose ranges become memory reservations: reserved, runtime
// code and data, unusable, ACPI reclaim and NVS (types 0, 5, 6, 8, 9, 10).
inline constexpr UINT32 kKrnLdrReservedTypeMask = 0x761;

// Whose pages the old tree is in: a tree the kernel start loaded is freed
// once replaced; the firmware's own tree is left alone.
enum KRNLDR_FDT_ORIGIN : UINT32 { KrnLdrFdtLoaded, KrnLdrFdtFromFirmware };

// The pages of a new tree (its address may be above their start, for the
// alignment), for a caller that must free them.
struct KRNLDR_FDT_PAGES {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN Pages;
};

// Prepares the tree at *FdtBlobBase, of which *FdtBlobSize bytes are
// available. On success *FdtBlobBase and *FdtBlobSize describe the new tree
// (pages of EfiBootServicesData owned by the caller, described by
// *NewTreePages when given) or, after a soft failure, still the old tree
// with *FdtBlobSize = its total size: the kernel then receives it unedited.
// EFI_INVALID_PARAMETER for a tree whose header is not valid or that is
// larger than the bytes loaded (each with its message on the console).
EFI_STATUS KrnLdrPrepareFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine OPTIONAL,
                            EFI_PHYSICAL_ADDRESS InitrdImage, UINTN InitrdImageSize,
                            EFI_PHYSICAL_ADDRESS *FdtBlobBase, UINTN *FdtBlobSize, KRNLDR_FDT_ORIGIN Origin);

// The same with the settings of Profile instead of the build's.
EFI_STATUS KrnLdrPrepareFdtWithProfile(const KRNLDR_PLATFORM_PROFILE &Profile, EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                                       const CHAR8 *CommandLine OPTIONAL, EFI_PHYSICAL_ADDRESS InitrdImage,
                                       UINTN InitrdImageSize, EFI_PHYSICAL_ADDRESS *FdtBlobBase, UINTN *FdtBlobSize,
                                       KRNLDR_FDT_ORIGIN Origin, KRNLDR_FDT_PAGES *NewTreePages OPTIONAL);

// The first core-table entry of the configuration table, or null.
const VOID *KrnLdrFindCoreTable();

// a + b, or all ones when that overflows: an address limit past the top of
// the address space means no limit.
inline constexpr UINT64 KrnLdrSaturatingAdd(UINT64 A, UINT64 B) { return A > ~UINT64(0) - B ? ~UINT64(0) : A + B; }
