// A fixture for boot options and Android boot images that cleans up what a
// successful extraction leaves (the kernel, the ramdisk, the tree and its
// table entry), and sets SerialNo and Boot#### variables.
#pragma once

#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "AndroidBootImageBuilder.h"
#include "ImageLoadTestSupport.h"
#include "imageload/AndroidBootImage.h"
#include "imageload/BootOption.h"
#include "uefi/DeviceTree.h"
#include "uefi/GlobalVariable.h"

namespace imgtest {

using namespace androidimg;

class AndroidTest : public ImageLoadTest {
 protected:
  void SetUp() override {
    ImageLoadTest::SetUp();
    gImgLoadKernelArgs = args_;
    gImgLoadRamdisk = &ramdisk_;
    args_[0] = 0;
    ramdisk_ = {};
  }
  void BeforeTeardown() override {
    gImgLoadKernelArgs = nullptr;
    gImgLoadRamdisk = nullptr;
    ReleaseExtraction();
    ImageLoadTest::BeforeTeardown();
  }

  // The device tree the configuration table holds, or null.
  static const void *InstalledTree() {
    for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i)
      if (EfiGuidEqual(gST->ConfigurationTable[i].VendorGuid, gEfiDeviceTreeTableGuid))
        return gST->ConfigurationTable[i].VendorTable;
    return nullptr;
  }
  // Frees what an extraction left: kernel pages (when kernel_ is set), the
  // ramdisk reported, the installed tree.
  void ReleaseExtraction() {
    if (kernelBytes_ != 0) Bs()->FreePages(kernel_, EfiSizeToPages(kernelBytes_));
    kernelBytes_ = 0;
    if (ramdisk_.Size != 0) Bs()->FreePages(ramdisk_.Base, EfiSizeToPages(ramdisk_.Size));
    ramdisk_ = {};
    if (const void *tree = InstalledTree()) {
      Bs()->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(tree), EfiSizeToPages(fdt_totalsize(tree)));
      Bs()->InstallConfigurationTable(const_cast<EFI_GUID *>(&gEfiDeviceTreeTableGuid), nullptr);
    }
  }
  void SetSerialNo(const std::u16string &serial, bool terminated = true) {
    auto bytes = Utf16Bytes(serial, terminated);
    EFI_GUID guid = gImgLoadSerialNoGuid;
    ASSERT_EQ(Rt()->SetVariable(u"SerialNo", &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                bytes.size(), bytes.data()),
              EFI_SUCCESS);
  }
  void SetBootOption(uint16_t index, const std::vector<uint8_t> &option) {
    char16_t name[9];
    const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text = u"Boot";
    for (int shift = 12; shift >= 0; shift -= 4) text.push_back(digits[(index >> shift) & 0xF]);
    std::copy(text.begin(), text.end(), name);
    name[8] = 0;
    EFI_GUID guid = gEfiGlobalVariableGuid;
    ASSERT_EQ(Rt()->SetVariable(name, &guid,
                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS,
                                option.size(), option.data()),
              EFI_SUCCESS);
  }
  std::u16string Args() const { return std::u16string(args_); }

  CHAR16 args_[kImgLoadKernelArgsChars];
  IMG_LOAD_RAMDISK ramdisk_{};
  EFI_PHYSICAL_ADDRESS kernel_ = 0;
  UINTN kernelBytes_ = 0;
};

}  // namespace imgtest
