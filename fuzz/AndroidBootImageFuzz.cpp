// libFuzzer target: the Android boot-image extraction over any header and
// partition size. The first input byte chooses whether SerialNo exists
// (bit 0) and whether the boot option's optional data is the partition's
// cmdline field read as UCS-2 (bit 1); the rest is the partition, exactly
// its bytes on the heap. After every run the pages and pool must be as
// before once the extraction's own leftovers are released: the kernel,
// ramdisk and tree on success, and on a failure only what a composition
// failure keeps (the copies and the installed tree).
#include <libfdt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzFirmware.h"
#include "imageload/AndroidBootImage.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "uefi/DeviceTree.h"

namespace {

struct Harness {
  Harness() {
    firmware = MakeFuzzFirmware();
    gBS = firmware->BootServices();
    gRT = firmware->RuntimeServices();
    gST = firmware->SystemTable();
    gImgLoadKernelArgs = args;
    gImgLoadRamdisk = &ramdisk;
  }
  std::unique_ptr<sim::Firmware> firmware;
  CHAR16 args[kImgLoadKernelArgsChars];
  IMG_LOAD_RAMDISK ramdisk;
};

void Check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "android boot image: %s\n", what);
    std::abort();
  }
}

const void *InstalledTree() {
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i)
    if (EfiGuidEqual(gST->ConfigurationTable[i].VendorGuid, gEfiDeviceTreeTableGuid))
      return gST->ConfigurationTable[i].VendorTable;
  return nullptr;
}

void ReleaseTree() {
  if (const void *tree = InstalledTree()) {
    Check(fdt_check_header(tree) == 0, "installed tree");
    gBS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(tree), EfiSizeToPages(fdt_totalsize(tree)));
    gBS->InstallConfigurationTable(const_cast<EFI_GUID *>(&gEfiDeviceTreeTableGuid), nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness *harness = new Harness();
  sim::Firmware &fw = *harness->firmware;
  if (size < 1 || size > 0x40000) return 0;
  const uint8_t control = data[0];
  std::vector<uint8_t> partition(data + 1, data + size);

  EFI_GUID serialGuid = gImgLoadSerialNoGuid;
  const UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if (control & 1) {
    static const char16_t serial[] = u"FUZZ0001";
    gRT->SetVariable(u"SerialNo", &serialGuid, attributes, sizeof serial, const_cast<char16_t *>(serial));
  }
  std::vector<uint8_t> optional;
  IMG_LOAD_BOOT_OPTION option{};
  if ((control & 2) && partition.size() >= sizeof(IMG_LOAD_ANDROID_BOOT_HEADER)) {
    for (size_t i = 64; i < 64 + 512 && partition[i] != 0; ++i) optional.insert(optional.end(), {partition[i], 0});
    if (!optional.empty()) {
      option.OptionalData = optional.data();
      option.OptionalDataLength = optional.size();
    }
  }

  const size_t pages = fw.Memory().PagesOutstanding();
  const size_t pool = fw.Memory().PoolBlocksOutstanding();
  harness->args[0] = 0;
  harness->ramdisk = {};
  EFI_PHYSICAL_ADDRESS image = 0;
  UINTN imageSize = 0;
  EFI_STATUS status = ImgLoadAndroidBootImage(partition.empty() ? nullptr : partition.data(), partition.size(),
                                              &option, &image, &imageSize);
  IMG_LOAD_ANDROID_BOOT_HEADER header{};
  if (partition.size() >= sizeof header) std::memcpy(&header, partition.data(), sizeof header);
  if (!EFI_ERROR(status)) {
    Check(image == header.KernelAddress && imageSize == header.KernelSize, "kernel");
    Check(harness->ramdisk.Size == header.RamdiskSize, "ramdisk");
    Check(InstalledTree() != nullptr, "no tree installed");
    size_t length = 0;
    while (length < kImgLoadKernelArgsChars && harness->args[length] != 0) ++length;
    Check(length < kImgLoadKernelArgsChars, "arguments not terminated");
    gBS->FreePages(image, EfiSizeToPages(imageSize));
    if (harness->ramdisk.Size != 0) gBS->FreePages(harness->ramdisk.Base, EfiSizeToPages(harness->ramdisk.Size));
  } else if (InstalledTree() != nullptr) {
    // A composition that failed: the copies stay, where the header says.
    Check(status == EFI_NOT_FOUND || status == EFI_BUFFER_TOO_SMALL, "copies kept after another failure");
    gBS->FreePages(header.KernelAddress, EfiSizeToPages(header.KernelSize));
    if (header.RamdiskSize != 0) gBS->FreePages(header.RamdiskAddress, EfiSizeToPages(header.RamdiskSize));
  }
  ReleaseTree();
  Check(fw.Memory().PagesOutstanding() == pages, "pages left");
  Check(fw.Memory().PoolBlocksOutstanding() == pool, "pool blocks left");
  gRT->SetVariable(u"SerialNo", &serialGuid, attributes, 0, nullptr);
  return 0;
}
