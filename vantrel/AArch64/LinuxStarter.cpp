// The kernel start with a device tree: kernel, initrd and tree loaded and
// placed, the release routine for the other cores, the tree prepared, the
// other cores woken, the boot services left, caches and MMU off, the jump.
//
// Until the boot services are left every failure returns with this unit's
// pages freed: each load is tracked by the pages it holds, which are what a
// later failure frees (a moved kernel, or a tree whose size changed, holds
// pages of its own size).
#include "AArch64/ArmHw.h"
#include "AArch64/LinuxStarterInternal.h"
#include "KrnLdrMessages.h"
#include "LinuxStarter.h"
#include "VantrelFdt.h"
#include "VantrelHelper.h"
#include "hw/Hardware.h"
#include "imageload/AndroidBootImage.h"
#include "imageload/ImageLoad.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "runtime/Memory.h"
#include "uefi/DeviceTree.h"

namespace {

constexpr UINT32 kLegacyImageMagic = 0x27051956;
constexpr UINTN kGicdSgir = 0xF00;
constexpr UINT32 kSgiToOthers = (1u << 24) | (0x0Eu << 16);

struct HELD_PAGES {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN Pages;  // 0: nothing held
};

struct BOOT_STATE {
  EFI_PHYSICAL_ADDRESS KernelBase;
  UINTN KernelSize;
  HELD_PAGES Kernel;           // the pages the kernel was loaded into
  HELD_PAGES KernelExtension;  // the pages above them that a move needed
  EFI_PHYSICAL_ADDRESS InitrdBase;
  UINTN InitrdSize;
  HELD_PAGES Initrd;
  EFI_PHYSICAL_ADDRESS FdtBase;
  UINTN FdtSize;
  HELD_PAGES Fdt;  // a tree this application loaded; none for the firmware's
  HELD_PAGES SpinPage;
  BOOLEAN SpinTableInstalled;
  HELD_PAGES ImageRamdisk;  // an Android image's ramdisk when -f named another initrd
};

// What an Android boot image's extraction leaves for the kernel start: its
// kernel arguments (ASCII once narrowed) and its ramdisk.
struct IMAGE_EXTRAS {
  CHAR16 Args[kImgLoadKernelArgsChars];
  CHAR8 AsciiArgs[kImgLoadKernelArgsChars];
  IMG_LOAD_RAMDISK Ramdisk;
};

// Points the image-loading library's destinations at Extras while the
// kernel loads, so that an Android image's arguments and ramdisk reach us.
class IMAGE_EXTRAS_CAPTURE {
 public:
  explicit IMAGE_EXTRAS_CAPTURE(IMAGE_EXTRAS &Extras) {
    Extras.Args[0] = 0;
    Extras.AsciiArgs[0] = 0;
    Extras.Ramdisk = {};
    gImgLoadKernelArgs = Extras.Args;
    gImgLoadRamdisk = &Extras.Ramdisk;
  }
  ~IMAGE_EXTRAS_CAPTURE() {
    gImgLoadKernelArgs = nullptr;
    gImgLoadRamdisk = nullptr;
  }
  IMAGE_EXTRAS_CAPTURE(const IMAGE_EXTRAS_CAPTURE &) = delete;
  IMAGE_EXTRAS_CAPTURE &operator=(const IMAGE_EXTRAS_CAPTURE &) = delete;
};

VOID Release(HELD_PAGES &Held) {
  if (Held.Pages != 0) gBS->FreePages(Held.Base, Held.Pages);
  Held = {};
}

HELD_PAGES HeldFor(EFI_PHYSICAL_ADDRESS Base, UINTN Size) { return {Base, EfiSizeToPages(Size)}; }

UINT32 ReadBe32(EFI_PHYSICAL_ADDRESS At) {
  UINT8 B[4];
  CopyMem(B, reinterpret_cast<const VOID *>(At), sizeof(B));
  return (UINT32(B[0]) << 24) | (UINT32(B[1]) << 16) | (UINT32(B[2]) << 8) | B[3];
}

UINT64 AlignUp(UINT64 Value, UINT64 Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

EFI_PHYSICAL_ADDRESS EndOf(const HELD_PAGES &Held) { return Held.Base + Held.Pages * EFI_PAGE_SIZE; }

// Gives back the pages of Held below Until, or from From on; a firmware that
// refuses leaves Held as it was.
VOID ReleaseBelow(HELD_PAGES &Held, EFI_PHYSICAL_ADDRESS Until) {
  if (Held.Pages == 0 || Until <= Held.Base) return;
  if (Until >= EndOf(Held)) return Release(Held);
  const UINTN Pages = (Until - Held.Base) / EFI_PAGE_SIZE;
  if (!EFI_ERROR(gBS->FreePages(Held.Base, Pages))) Held = {Until, Held.Pages - Pages};
}
VOID ReleaseFrom(HELD_PAGES &Held, EFI_PHYSICAL_ADDRESS From) {
  if (Held.Pages == 0 || From >= EndOf(Held)) return;
  if (From <= Held.Base) return Release(Held);
  const UINTN Pages = (EndOf(Held) - From) / EFI_PAGE_SIZE;
  if (!EFI_ERROR(gBS->FreePages(From, Pages))) Held.Pages -= Pages;
}

// Moves the kernel to the first 2 MB boundary at or above its address, plus
// its text offset, into pages the application holds: the pages above the
// loaded ones when they can be had, else a block of its own. The pages the
// moved image no longer covers go back, so that the page below it is free
// for the release routine.
EFI_STATUS PlaceKernel(const KRNLDR_PLATFORM_PROFILE &Profile, EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                       BOOT_STATE &Boot) {
  const UINT64 TextOffset = KrnLdrKernelTextOffset(Boot.KernelBase, Boot.KernelSize);
  if (Boot.KernelBase % kKrnLdrKernelAlignment == TextOffset) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS Destination = AlignUp(Boot.KernelBase, kKrnLdrKernelAlignment) + TextOffset;
  // The loaded pages start at the kernel and the destination lies a whole
  // number of pages above it, so the moved image always needs pages above.
  const EFI_PHYSICAL_ADDRESS HeldEnd = EndOf(Boot.Kernel);
  const EFI_PHYSICAL_ADDRESS ExtensionBase = Destination > HeldEnd ? Destination : HeldEnd;
  HELD_PAGES Extension = {ExtensionBase, EfiSizeToPages(Destination + Boot.KernelSize - ExtensionBase)};
  if (!EFI_ERROR(gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, Extension.Pages, &Extension.Base))) {
    CopyMem(reinterpret_cast<VOID *>(Destination), reinterpret_cast<const VOID *>(Boot.KernelBase), Boot.KernelSize);
    Boot.KernelExtension = Extension;
    ReleaseBelow(Boot.Kernel, Destination);
    Boot.KernelBase = Destination;
    return EFI_SUCCESS;
  }

  HELD_PAGES Block = {KrnLdrSaturatingAdd(SystemMemoryBase, Profile.KernelMaxOffset),
                      EfiSizeToPages(Boot.KernelSize + kKrnLdrKernelAlignment + TextOffset)};
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesCode, Block.Pages, &Block.Base);
  if (EFI_ERROR(Status)) Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Block.Pages, &Block.Base);
  if (EFI_ERROR(Status)) return Status;
  Destination = AlignUp(Block.Base, kKrnLdrKernelAlignment) + TextOffset;
  CopyMem(reinterpret_cast<VOID *>(Destination), reinterpret_cast<const VOID *>(Boot.KernelBase), Boot.KernelSize);
  Release(Boot.Kernel);
  ReleaseBelow(Block, Destination);
  ReleaseFrom(Block, Destination + EfiSizeToPages(Boot.KernelSize) * EFI_PAGE_SIZE);
  Boot.Kernel = Block;
  Boot.KernelBase = Destination;
  return EFI_SUCCESS;
}

VOID ReleaseAll(BOOT_STATE &Boot) {
  Release(Boot.ImageRamdisk);
  Release(Boot.SpinPage);
  Release(Boot.Fdt);
  Release(Boot.Initrd);
  Release(Boot.KernelExtension);
  Release(Boot.Kernel);
}

const VOID *FirmwareDeviceTree() {
  if (gST == nullptr) return nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index)
    if (EfiGuidEqual(gST->ConfigurationTable[Index].VendorGuid, gEfiDeviceTreeTableGuid))
      return gST->ConfigurationTable[Index].VendorTable;
  return nullptr;
}

// Everything before the boot services are left. On failure the message is
// printed and every page of Boot released.
EFI_STATUS PrepareBoot(const KRNLDR_PLATFORM_PROFILE &Profile, EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                       const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                       const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                       const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine, BOOT_STATE &Boot) {
  // Kernel: 0x80000 above the base, else anywhere below the limit; then moved
  // to where its own text offset says.
  IMAGE_EXTRAS Extras;
  EFI_STATUS Status;
  {
    IMAGE_EXTRAS_CAPTURE Capture(Extras);
    Boot.KernelBase = KrnLdrSaturatingAdd(SystemMemoryBase, kKrnLdrKernelTextOffset);
    Status = ImgLoadImage(KernelDevicePath, AllocateAddress, &Boot.KernelBase, &Boot.KernelSize);
    if (EFI_ERROR(Status)) {
      Boot.KernelBase = KrnLdrSaturatingAdd(SystemMemoryBase, Profile.KernelMaxOffset);
      Status = ImgLoadImage(KernelDevicePath, AllocateMaxAddress, &Boot.KernelBase, &Boot.KernelSize);
    }
  }
  if (EFI_ERROR(Status)) {
    KrnLdrConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", Status);
    return Status;
  }
  Boot.Kernel = HeldFor(Boot.KernelBase, Boot.KernelSize);
  // An Android image's ramdisk is the initrd unless -f names one; its
  // arguments are the command line unless -c gives one.
  if (Extras.Ramdisk.Size != 0) {
    if (InitrdDevicePath == nullptr) {
      Boot.InitrdBase = Extras.Ramdisk.Base;
      Boot.InitrdSize = Extras.Ramdisk.Size;
      Boot.Initrd = HeldFor(Boot.InitrdBase, Boot.InitrdSize);
    } else {
      Boot.ImageRamdisk = HeldFor(Extras.Ramdisk.Base, Extras.Ramdisk.Size);
    }
  }
  if (CommandLine == nullptr && Extras.Args[0] != 0) {
    UINTN Index = 0;
    for (; Extras.Args[Index] != 0; ++Index) Extras.AsciiArgs[Index] = CHAR8(Extras.Args[Index] & 0xFF);
    Extras.AsciiArgs[Index] = 0;
    CommandLine = Extras.AsciiArgs;
  }
  Status = PlaceKernel(Profile, SystemMemoryBase, Boot);
  if (EFI_ERROR(Status)) {
    KrnLdrConsolePrint(u"ERROR: Did not find Linux kernel (%r).\n", Status);
    ReleaseAll(Boot);
    return Status;
  }

  if (InitrdDevicePath != nullptr) {
    Boot.InitrdBase = KrnLdrSaturatingAdd(SystemMemoryBase, Profile.KernelMaxOffset);
    Status = ImgLoadImage(InitrdDevicePath, AllocateMaxAddress, &Boot.InitrdBase, &Boot.InitrdSize);
    if (Status == EFI_OUT_OF_RESOURCES)
      Status = ImgLoadImage(InitrdDevicePath, AllocateAnyPages, &Boot.InitrdBase, &Boot.InitrdSize);
    if (EFI_ERROR(Status)) {
      KrnLdrConsolePrint(u"ERROR: Did not find initrd image (%r).\n", Status);
      ReleaseAll(Boot);
      return Status;
    }
    Boot.Initrd = HeldFor(Boot.InitrdBase, Boot.InitrdSize);
  }
  // The range the tree hands over skips a legacy header; the pages stay.
  EFI_PHYSICAL_ADDRESS InitrdStart = Boot.InitrdBase;
  UINTN InitrdBytes = Boot.InitrdSize;
  if (KrnLdrHasLegacyHeader(Boot.InitrdBase, Boot.InitrdSize)) {
    InitrdStart += kKrnLdrLegacyHeaderBytes;
    InitrdBytes -= kKrnLdrLegacyHeaderBytes;
  }

  KRNLDR_FDT_ORIGIN Origin = KrnLdrFdtLoaded;
  if (FdtDevicePath == nullptr) {
    const VOID *Tree = FirmwareDeviceTree();
    if (Tree == nullptr) {
      Status = EFI_NOT_FOUND;
      KrnLdrConsolePrint(u"ERROR: Did not get the Device Tree blob (%r).\n", Status);
      ReleaseAll(Boot);
      return Status;
    }
    Origin = KrnLdrFdtFromFirmware;
    Boot.FdtBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Tree);
    Boot.FdtSize = ReadBe32(Boot.FdtBase + 4);
  } else {
    Boot.FdtBase = KrnLdrSaturatingAdd(SystemMemoryBase, Profile.KernelMaxOffset);
    Status = ImgLoadImage(FdtDevicePath, AllocateMaxAddress, &Boot.FdtBase, &Boot.FdtSize);
    if (EFI_ERROR(Status)) {
      KrnLdrConsolePrint(u"ERROR: Did not find Device Tree blob (%r).\n", Status);
      ReleaseAll(Boot);
      return Status;
    }
    Boot.Fdt = HeldFor(Boot.FdtBase, Boot.FdtSize);
  }

  if (Profile.SpinTableEnabled) {
    // The routine goes only into a page reserved for it, which the kernel
    // keeps (runtime code becomes a memory reservation).
    EFI_PHYSICAL_ADDRESS Target = Boot.KernelBase - kKrnLdrKernelTextOffset;
    Status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, 1, &Target);
    if (EFI_ERROR(Status)) {
      KrnLdrConsolePrint(
          u"Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, Status = %r\n",
          Boot.KernelBase - kKrnLdrKernelTextOffset, Status);
    } else {
      Boot.SpinPage = {Target, 1};
      Boot.SpinTableInstalled = KrnLdrInstallSpinTable(Target);
      if (!Boot.SpinTableInstalled) Release(Boot.SpinPage);
    }
  }

  // Release addresses go into the tree only for a routine that is in place.
  KRNLDR_PLATFORM_PROFILE TreeProfile = Profile;
  TreeProfile.SpinTableEnabled = Boot.SpinTableInstalled;
  KRNLDR_FDT_PAGES NewTree = {};
  const EFI_PHYSICAL_ADDRESS OldTree = Boot.FdtBase;
  Status = KrnLdrPrepareFdtWithProfile(TreeProfile, SystemMemoryBase, CommandLine, InitrdStart, InitrdBytes,
                                       &Boot.FdtBase, &Boot.FdtSize, Origin, &NewTree);
  if (EFI_ERROR(Status)) {
    KrnLdrConsolePrint(u"ERROR: Can not load Linux kernel with Device Tree. Status=0x%lX\n", Status);
    ReleaseAll(Boot);
    return Status;
  }
  if (Boot.FdtBase != OldTree) Boot.Fdt = {NewTree.Base, NewTree.Pages};  // the old pages went with the edit
  return EFI_SUCCESS;
}

// Caches and MMU off, back to back: nothing of this function lives in
// memory between the clean and the invalidation.
VOID CachesAndMmuOff() {
  KrnLdrArmMaskInterrupts();
  KrnLdrArmCleanDataCache();
  KrnLdrArmDisableDataCache();
  KrnLdrArmInvalidateDataCache();
  KrnLdrArmDisableInstructionCache();
  KrnLdrArmInvalidateInstructionCache();
  KrnLdrArmDisableMmu();
}

}  // namespace

UINT64 KrnLdrKernelTextOffset(EFI_PHYSICAL_ADDRESS Image, UINTN Size) {
  if (Image == 0 || Size < sizeof(KRNLDR_ARM64_IMAGE_HEADER)) return kKrnLdrKernelTextOffset;
  KRNLDR_ARM64_IMAGE_HEADER Header;
  CopyMem(&Header, reinterpret_cast<const VOID *>(Image), sizeof(Header));
  if (Header.Magic != kKrnLdrArm64ImageMagic || Header.ImageSize == 0) return kKrnLdrKernelTextOffset;
  if (Header.TextOffset >= kKrnLdrKernelAlignment || Header.TextOffset % EFI_PAGE_SIZE != 0)
    return kKrnLdrKernelTextOffset;
  return Header.TextOffset;
}

BOOLEAN KrnLdrHasLegacyHeader(EFI_PHYSICAL_ADDRESS Image, UINTN Size) {
  return Image != 0 && Size >= kKrnLdrLegacyHeaderBytes && ReadBe32(Image) == kLegacyImageMagic;
}

EFI_STATUS KrnLdrBootWithFdtProfile(const KRNLDR_PLATFORM_PROFILE &Profile, EFI_PHYSICAL_ADDRESS SystemMemoryBase,
                                    const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                                    const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                                    const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine) {
  if (KernelDevicePath == nullptr) return EFI_INVALID_PARAMETER;
  // No system memory known at all: where the platform's RAM starts.
  if (SystemMemoryBase == ~EFI_PHYSICAL_ADDRESS(0) && Profile.RamBase != 0) SystemMemoryBase = Profile.RamBase;
  if (Profile.PerformanceMeasurement) KrnLdrPerformance()->StartMeasurement("BDS");

  BOOT_STATE Boot = {};
  EFI_STATUS Status =
      PrepareBoot(Profile, SystemMemoryBase, KernelDevicePath, InitrdDevicePath, FdtDevicePath, CommandLine, Boot);
  if (EFI_ERROR(Status)) return Status;

  // Wake the other cores, whether or not a release routine waits for them.
  KrnLdrHwMmioWrite32(Profile.GicDistributorBase + kGicdSgir, kSgiToOthers | Profile.WakeSgiId);

  Status = KrnLdrShutdownBootServices();
  if (EFI_ERROR(Status)) {
    // No pages for the memory map: the boot services are still there, and
    // the caller may boot something else, so what the start holds goes
    // back. Once ExitBootServices was called nothing may be freed.
    if (!KrnLdrExitBootServicesCalled()) ReleaseAll(Boot);
    return Status;
  }

  // From here on: registers, the stack and memory-mapped registers only.
  const UINTN Entry =
      Boot.KernelBase + (KrnLdrHasLegacyHeader(Boot.KernelBase, Boot.KernelSize) ? kKrnLdrLegacyHeaderBytes : 0);
  const UINTN Fdt = Boot.FdtBase;
  CachesAndMmuOff();
  if (Profile.PerformanceMeasurement) {
    KrnLdrPerformance()->EndMeasurement("BDS");
    KrnLdrPrintPerformance();
  }
  KrnLdrArmJumpToKernel(Entry, Fdt);
}

EFI_STATUS KrnLdrBootWithFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                             EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath,
                             const CHAR8 *CommandLine) {
  return KrnLdrBootWithFdtProfile(gKrnLdrProfile, SystemMemoryBase, KernelDevicePath, InitrdDevicePath, FdtDevicePath,
                                  CommandLine);
}
