// Android boot images: the kernel, ramdisk and appended device tree copied
// out of a partition's contents, and the kernel arguments composed.
#include <libfdt.h>

#include "imageload/AndroidBootImage.h"
#include "runtime/BootServices.h"
#include "runtime/Format.h"
#include "runtime/Memory.h"
#include "runtime/String.h"
#include "uefi/DeviceTree.h"

CHAR16 *gImgLoadKernelArgs = nullptr;
IMG_LOAD_RAMDISK *gImgLoadRamdisk = nullptr;

namespace {

constexpr UINT32 kFdtMagic = 0xd00dfeed;
constexpr UINTN kFdtHeaderBytes = 40;
// The ramdisk's address goes into a 32-bit header field and the initrd
// argument: it must fit in it.
constexpr EFI_PHYSICAL_ADDRESS kRamdiskMaxAddress = 0xFFFFFFFF;

UINT32 ReadLe32(const UINT8 *At) {
  return UINT32(At[0]) | (UINT32(At[1]) << 8) | (UINT32(At[2]) << 16) | (UINT32(At[3]) << 24);
}
UINT32 ReadBe32(const UINT8 *At) {
  return (UINT32(At[0]) << 24) | (UINT32(At[1]) << 16) | (UINT32(At[2]) << 8) | UINT32(At[3]);
}

// Where each part lies in the buffer, all checked against its size.
struct LAYOUT {
  UINT64 KernelOffset;
  UINT64 RamdiskOffset;
  UINT64 TreeOffset;  // in the buffer
  UINT64 TreeBytes;   // the tree's total size
};

EFI_STATUS CheckLayout(const UINT8 *Buffer, UINT64 BufferSize, const IMG_LOAD_ANDROID_BOOT_HEADER &Header,
                       LAYOUT *Layout) {
  const UINT64 Page = Header.PageSize;
  if (Page == 0 || (Page & (Page - 1)) != 0) return EFI_VOLUME_CORRUPTED;
  // Page and the sizes are 32-bit: none of these sums overflows 64 bits.
  const UINT64 KernelSize = Header.KernelSize;
  if (Page > BufferSize || KernelSize > BufferSize - Page) return EFI_VOLUME_CORRUPTED;
  Layout->KernelOffset = Page;
  Layout->RamdiskOffset = Page + ((KernelSize + Page - 1) & ~(Page - 1));
  if (Header.RamdiskSize != 0 &&
      (Layout->RamdiskOffset > BufferSize || Header.RamdiskSize > BufferSize - Layout->RamdiskOffset))
    return EFI_VOLUME_CORRUPTED;

  // The tree after the kernel's own length, whole inside the kernel area.
  const UINT8 *Kernel = Buffer + Page;
  if (KernelSize < kImgLoadAndroidKernelEndOffsets[1] + sizeof(UINT32)) return EFI_VOLUME_CORRUPTED;
  const UINT64 KernelLength = UINT64(ReadLe32(Kernel + kImgLoadAndroidKernelEndOffsets[0])) +
                              ReadLe32(Kernel + kImgLoadAndroidKernelEndOffsets[1]);
  if (KernelLength >= KernelSize || KernelSize - KernelLength < kFdtHeaderBytes) return EFI_VOLUME_CORRUPTED;
  const UINT8 *Tree = Kernel + KernelLength;
  const UINT64 TreeBytes = ReadBe32(Tree + 4);
  if (ReadBe32(Tree) != kFdtMagic || TreeBytes < kFdtHeaderBytes || TreeBytes > KernelSize - KernelLength)
    return EFI_VOLUME_CORRUPTED;
  Layout->TreeOffset = Page + KernelLength;
  Layout->TreeBytes = TreeBytes;
  return EFI_SUCCESS;
}

// The option's optional data, read as CHAR16 text that ends at its
// terminator or at the end of the data, against Args (terminated).
BOOLEAN OptionalDataMatches(const IMG_LOAD_BOOT_OPTION *Option, const CHAR16 *Args) {
  if (Option == nullptr || Option->OptionalData == nullptr) return FALSE;
  const auto *Data = static_cast<const UINT8 *>(Option->OptionalData);
  const UINTN Chars = Option->OptionalDataLength / sizeof(CHAR16);
  for (UINTN Index = 0; Index < kImgLoadKernelArgsChars; ++Index) {
    CHAR16 Char = 0;
    if (Index < Chars) CopyMem(&Char, Data + Index * sizeof(CHAR16), sizeof(CHAR16));
    if (Char != Args[Index]) return FALSE;
    if (Char == 0) return TRUE;
  }
  return TRUE;
}

// Appends Tail to Args; EFI_BUFFER_TOO_SMALL when the whole would not fit.
EFI_STATUS Append(CHAR16 *Args, const CHAR16 *Tail) {
  const UINTN Length = StrLen(Args);
  const UINTN TailLength = StrLen(Tail);
  if (TailLength > kImgLoadKernelArgsChars - 1 - Length) return EFI_BUFFER_TOO_SMALL;
  CopyMem(Args + Length, Tail, (TailLength + 1) * sizeof(CHAR16));
  return EFI_SUCCESS;
}

// The header's text, then the initrd range and the serial number.
EFI_STATUS ComposeArgs(const IMG_LOAD_ANDROID_BOOT_HEADER &Header, CHAR16 *Args) {
  CHAR16 Initrd[128 / sizeof(CHAR16)];
  FormatString(Initrd, sizeof(Initrd) / sizeof(Initrd[0]), u" initrd=0x%x,0x%x", Header.RamdiskAddress,
               Header.RamdiskSize);
  EFI_STATUS Status = Append(Args, Initrd);
  if (EFI_ERROR(Status)) return Status;

  CHAR16 Serial[kImgLoadSerialNoBytes / sizeof(CHAR16)] = {};
  UINTN SerialBytes = sizeof(Serial);
  EFI_GUID Guid = gImgLoadSerialNoGuid;
  Status = gRT->GetVariable(u"SerialNo", &Guid, nullptr, &SerialBytes, Serial);
  if (EFI_ERROR(Status)) return Status;
  // The last character read gives way to the terminator; a value shorter
  // than one character is empty.
  const UINTN SerialChars = SerialBytes / sizeof(CHAR16);
  Serial[SerialChars > 0 ? SerialChars - 1 : 0] = 0;
  CHAR16 SerialArg[80 / sizeof(CHAR16)] = {};
  FormatString(SerialArg, sizeof(SerialArg) / sizeof(SerialArg[0]), u" androidboot.serialno=%s", Serial);
  return Append(Args, SerialArg);
}

}  // namespace

EFI_STATUS ImgLoadAndroidBootImage(VOID *Buffer, UINTN BufferSize, const IMG_LOAD_BOOT_OPTION *Option,
                                   EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (Buffer == nullptr || Image == nullptr || ImageSize == nullptr) return EFI_INVALID_PARAMETER;
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  if (BufferSize < sizeof(kImgLoadAndroidMagic) || CompareMem(Bytes, kImgLoadAndroidMagic, sizeof(kImgLoadAndroidMagic)) != 0)
    return EFI_INVALID_PARAMETER;
  if (BufferSize < sizeof(IMG_LOAD_ANDROID_BOOT_HEADER)) return EFI_VOLUME_CORRUPTED;
  IMG_LOAD_ANDROID_BOOT_HEADER Header;
  CopyMem(&Header, Bytes, sizeof(Header));
  if (Header.KernelSize == 0) return EFI_NOT_FOUND;
  LAYOUT Layout;
  EFI_STATUS Status = CheckLayout(Bytes, BufferSize, Header, &Layout);
  if (EFI_ERROR(Status)) return Status;

  // Kernel: exactly at the header's address.
  const UINTN KernelPages = EfiSizeToPages(Header.KernelSize);
  EFI_PHYSICAL_ADDRESS Kernel = Header.KernelAddress;
  Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, KernelPages, &Kernel);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(reinterpret_cast<VOID *>(Kernel), Bytes + Layout.KernelOffset, Header.KernelSize);

  // Ramdisk: wherever there is room below 4 GB; the header learns where.
  EFI_PHYSICAL_ADDRESS Ramdisk = 0;
  const UINTN RamdiskPages = EfiSizeToPages(Header.RamdiskSize);
  if (Header.RamdiskSize != 0) {
    Ramdisk = kRamdiskMaxAddress;
    Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, RamdiskPages, &Ramdisk);
    if (EFI_ERROR(Status)) {
      gBS->FreePages(Kernel, KernelPages);
      return Status;
    }
    CopyMem(reinterpret_cast<VOID *>(Ramdisk), Bytes + Layout.RamdiskOffset, Header.RamdiskSize);
    if (Ramdisk != Header.RamdiskAddress) {
      Header.RamdiskAddress = UINT32(Ramdisk);
      CopyMem(Bytes + offsetof(IMG_LOAD_ANDROID_BOOT_HEADER, RamdiskAddress), &Header.RamdiskAddress,
              sizeof(UINT32));
    }
  }

  // Tree: a copy of its own, since the kernel start may move the kernel's
  // pages (and the tree in them) before it reads the table.
  const UINTN TreePages = EfiSizeToPages(Layout.TreeBytes);
  EFI_PHYSICAL_ADDRESS Tree = 0;
  Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, TreePages, &Tree);
  const BOOLEAN TreeHeld = !EFI_ERROR(Status);
  if (TreeHeld) {
    CopyMem(reinterpret_cast<VOID *>(Tree), Bytes + Layout.TreeOffset, Layout.TreeBytes);
    if (fdt_check_header(reinterpret_cast<const VOID *>(Tree)) != 0) Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status)) {
    if (TreeHeld) gBS->FreePages(Tree, TreePages);
    if (Header.RamdiskSize != 0) gBS->FreePages(Ramdisk, RamdiskPages);
    gBS->FreePages(Kernel, KernelPages);
    return Status;
  }
  if (EFI_ERROR(gBS->InstallConfigurationTable(&gEfiDeviceTreeTableGuid, reinterpret_cast<VOID *>(Tree))))
    gBS->FreePages(Tree, TreePages);

  // Arguments: the header's text, composed unless the option's data is it.
  CHAR16 Args[kImgLoadKernelArgsChars];
  UINTN Length = 0;
  while (Length < kImgLoadKernelArgsChars - 1 && Header.Cmdline[Length] != 0) {
    Args[Length] = Header.Cmdline[Length];
    ++Length;
  }
  Args[Length] = 0;
  if (!OptionalDataMatches(Option, Args)) {
    Status = ComposeArgs(Header, Args);
    if (EFI_ERROR(Status)) return Status;
  }
  if (gImgLoadKernelArgs != nullptr) CopyMem(gImgLoadKernelArgs, Args, StrSize(Args));
  if (gImgLoadRamdisk != nullptr) *gImgLoadRamdisk = {Ramdisk, Header.RamdiskSize};

  *Image = Kernel;
  *ImageSize = Header.KernelSize;
  return EFI_SUCCESS;
}
