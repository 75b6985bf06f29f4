// The kernel start's parts behind KrnLdrBootWithFdt (../LinuxStarter.h):
// the form with explicit platform settings, leaving the boot services, and
// the secondary-core release routine.
#pragma once

#include "profiles/KrnLdrProfile.h"
#include "uefi/protocol/DevicePath.h"

// KrnLdrBootWithFdt with the settings of Profile instead of the build's.
EFI_STATUS KrnLdrBootWithFdtProfile(const KRNLDR_PLATFORM_PROFILE &Profile, EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                                    const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                                    const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                                    const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath OPTIONAL,
                                    const CHAR8 *CommandLine OPTIONAL);

// Leaves the boot services: a memory map read into a buffer allocated with
// slack, then ExitBootServices. After an ExitBootServices that failed (the
// map changed) only GetMemoryMap is called before the next try; at most
// kKrnLdrMaxExitAttempts tries. The buffer stays allocated on success.
EFI_STATUS KrnLdrShutdownBootServices();
inline constexpr UINTN kKrnLdrMaxExitAttempts = 8;
// Pages beyond the map's size: room for the descriptors the buffer's own
// allocation and later changes add.
inline constexpr UINTN kKrnLdrMemoryMapSlackPages = 2;

// The arm64 boot protocol's layout: the image goes its text offset above a
// 2 MB boundary. The offset is the arm64 Image header's (Linux's
// Documentation/arch/arm64/booting.rst): "ARM\x64" at byte 56, text_offset
// at 8 and image_size at 16, little-endian. Current kernels say 0.
inline constexpr UINT64 kKrnLdrKernelAlignment = 0x200000;
// The text offset of an image without a usable header (not an arm64 Image,
// a header older than image_size, whose text_offset has no defined byte
// order, or an offset that is no page multiple below 2 MB), and the distance
// of the release routine below the kernel.
inline constexpr UINT64 kKrnLdrKernelTextOffset = 0x80000;

struct KRNLDR_ARM64_IMAGE_HEADER {
  UINT32 Code0;
  UINT32 Code1;
  UINT64 TextOffset;
  UINT64 ImageSize;
  UINT64 Flags;
  UINT64 Reserved2;
  UINT64 Reserved3;
  UINT64 Reserved4;
  UINT32 Magic;
  UINT32 Reserved5;
};
static_assert(sizeof(KRNLDR_ARM64_IMAGE_HEADER) == 64);
static_assert(offsetof(KRNLDR_ARM64_IMAGE_HEADER, TextOffset) == 8);
static_assert(offsetof(KRNLDR_ARM64_IMAGE_HEADER, ImageSize) == 16);
static_assert(offsetof(KRNLDR_ARM64_IMAGE_HEADER, Magic) == 56);
inline constexpr UINT32 kKrnLdrArm64ImageMagic = 0x644D5241;  // "ARM\x64"

// The text offset the image at Image (Size bytes loaded) asks for.
UINT64 KrnLdrKernelTextOffset(EFI_PHYSICAL_ADDRESS Image, UINTN Size);

// A U-Boot legacy image (kernel or initrd) starts with 27 05 19 56 and has a
// 64-byte header before its payload; an image shorter than the header never
// counts as one.
inline constexpr UINTN kKrnLdrLegacyHeaderBytes = 64;
BOOLEAN KrnLdrHasLegacyHeader(EFI_PHYSICAL_ADDRESS Image, UINTN Size);

// The secondary-core release routine: 80 bytes of position-independent
// AArch64 code; its last 8 bytes (offset 72) are the address of the release
// slots, 0xDEADDEADBEEFBEEF until patched. Each core computes its slot from
// MPIDR_EL1 (Aff0 + 4 × Aff1), waits with WFE while the slot is 0 and then
// branches to the address in it with x0..x3 = 0.
inline constexpr UINTN kKrnLdrSpinRoutineBytes = 80;
inline constexpr UINTN kKrnLdrSpinLiteralOffset = 72;
extern const UINT8 gKrnLdrSpinRoutine[kKrnLdrSpinRoutineBytes];

// Installs the routine at Target (one page the caller reserved): copies it,
// patches the literal, releases every core of the platform's core tables to
// Target through its mailbox register and gives it a zeroed slot, and
// cleans the data cache. FALSE, with nothing written, when some core's slot
// (by its array index or by the index the routine computes) would not fit
// the page.
BOOLEAN KrnLdrInstallSpinTable(EFI_PHYSICAL_ADDRESS Target);
