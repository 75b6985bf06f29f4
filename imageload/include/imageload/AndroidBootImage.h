// Android boot images: a partition holding a header page, then the kernel
// (an arm64 Image with a flattened device tree appended), then the ramdisk,
// each area starting on a page boundary of the image's own page size.
//
// The extraction copies the kernel to exactly the header's kernel address
// and the ramdisk to pages below 4 GB, installs the appended tree (from
// pages of its own) as the firmware's device-tree configuration table, and
// composes the kernel arguments the image and its boot option call for. The
// partition's bytes are untrusted: the header is checked against their
// size before anything is read from or copied out of them.
#pragma once

#include "imageload/BootOption.h"
#include "uefi/SystemTable.h"

// The boot image header (version 0; later versions add fields after these).
struct IMG_LOAD_ANDROID_BOOT_HEADER {
  UINT8 Magic[8];  // "ANDROID!"
  UINT32 KernelSize;
  UINT32 KernelAddress;
  UINT32 RamdiskSize;
  UINT32 RamdiskAddress;  // rewritten with the address the ramdisk was copied to
  UINT32 SecondSize;
  UINT32 SecondAddress;
  UINT32 TagsAddress;
  UINT32 PageSize;
  UINT32 HeaderVersion;
  UINT32 OsVersion;
  UINT8 Name[16];
  UINT8 Cmdline[512];  // ASCII, NUL-terminated unless it fills the field
};
static_assert(offsetof(IMG_LOAD_ANDROID_BOOT_HEADER, KernelSize) == 8 &&
              offsetof(IMG_LOAD_ANDROID_BOOT_HEADER, RamdiskAddress) == 20 &&
              offsetof(IMG_LOAD_ANDROID_BOOT_HEADER, PageSize) == 36 &&
              offsetof(IMG_LOAD_ANDROID_BOOT_HEADER, Cmdline) == 64 && sizeof(IMG_LOAD_ANDROID_BOOT_HEADER) == 576);

inline constexpr UINT8 kImgLoadAndroidMagic[8] = {'A', 'N', 'D', 'R', 'O', 'I', 'D', '!'};

// The kernel's own length is the sum of the 32-bit values at these offsets
// of the kernel (in an arm64 Image with an EFI stub: the VirtualAddress and
// SizeOfRawData of its second PE section); the tree follows it.
inline constexpr UINTN kImgLoadAndroidKernelEndOffsets[2] = {0x12C, 0x130};

// "SerialNo" under this vendor GUID, read into 34 bytes at most.
inline constexpr EFI_GUID gImgLoadSerialNoGuid = {
    0x66b8d063, 0x1daa, 0x4c60, {0xb9, 0xf2, 0x55, 0x0d, 0x7e, 0xe1, 0x2f, 0x38}};
inline constexpr UINTN kImgLoadSerialNoBytes = 34;

// Kernel arguments, the terminator included.
inline constexpr UINTN kImgLoadKernelArgsChars = 512;

// Where a successful extraction leaves the kernel arguments: null (nothing
// is left) or a buffer of kImgLoadKernelArgsChars CHAR16 that the host sets
// before a load. It receives the composed arguments, or the header's text
// alone when the boot option's optional data matched it.
extern CHAR16 *gImgLoadKernelArgs;

// Where a successful extraction reports the ramdisk it copied (Size 0:
// none): null, or a record the host sets before a load. The pages (Size
// bytes at Base, EfiBootServicesCode) belong to the host then.
struct IMG_LOAD_RAMDISK {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Size;
};
extern IMG_LOAD_RAMDISK *gImgLoadRamdisk;

// Extracts the boot image in the BufferSize bytes at Buffer (a partition's
// contents), with the optional data of Option (null: no boot option data).
// *Image = the kernel address, *ImageSize = the header's kernel size; the
// kernel's pages belong to the caller.
//
// EFI_INVALID_PARAMETER: not "ANDROID!". EFI_NOT_FOUND: no kernel.
// EFI_VOLUME_CORRUPTED: a page size that is not a power of two, an area
// outside the buffer, no well-formed tree after the kernel. An allocation's
// status when the kernel's exact pages, the ramdisk's or the tree's can't
// be had. These failures leave nothing allocated and nothing installed.
// When the arguments are composed, "SerialNo"'s read status (and
// EFI_BUFFER_TOO_SMALL for arguments past kImgLoadKernelArgsChars): the
// kernel and ramdisk copies and the installed tree then stay in place.
EFI_STATUS ImgLoadAndroidBootImage(VOID *Buffer, UINTN BufferSize, const IMG_LOAD_BOOT_OPTION *Option OPTIONAL,
                                   EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);
