// Boot options and Android boot images for the tests: EFI_LOAD_OPTION bytes,
// boot images laid out as mkbootimg writes them (a kernel whose end is named
// at 0x12C/0x130, a device tree appended), and a fixture that cleans up what
// a successful extraction leaves (the kernel, the ramdisk, the tree and its
// table entry).
#pragma once

#include <libfdt.h>

#include <cstring>
#include <string>
#include <vector>

#include "ImageLoadTestSupport.h"
#include "imageload/AndroidBootImage.h"
#include "imageload/BootOption.h"
#include "uefi/DeviceTree.h"
#include "uefi/GlobalVariable.h"

namespace imgtest {

inline std::vector<uint8_t> Utf16Bytes(const std::u16string &text, bool terminated) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  if (terminated) out.insert(out.end(), {0, 0});
  return out;
}

// Attributes, the path list's length, the terminated description, the list,
// the optional data.
inline std::vector<uint8_t> LoadOption(const std::vector<uint8_t> &filePathList,
                                       const std::vector<uint8_t> &optionalData = {},
                                       const std::u16string &description = u"Android", uint32_t attributes = 1) {
  std::vector<uint8_t> out(6);
  std::memcpy(&out[0], &attributes, 4);
  const uint16_t length = uint16_t(filePathList.size());
  std::memcpy(&out[4], &length, 2);
  auto text = Utf16Bytes(description, true);
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), filePathList.begin(), filePathList.end());
  out.insert(out.end(), optionalData.begin(), optionalData.end());
  return out;
}

inline std::vector<uint8_t> SmallTree(const char *model = "android-test") {
  std::vector<uint8_t> tree(512);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), int(tree.size())), 0);
  EXPECT_EQ(fdt_setprop_string(tree.data(), 0, "model", model), 0);
  EXPECT_EQ(fdt_pack(tree.data()), 0);
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

constexpr uint32_t kKernelAddress = 0x48000000;

struct BootImageSpec {
  uint32_t PageSize = 2048;
  uint32_t KernelCodeBytes = 5000 - 0;  // the kernel before the tree
  std::vector<uint8_t> Tree = SmallTree();
  uint32_t KernelAddress = kKernelAddress;
  std::vector<uint8_t> Ramdisk = Pattern(3000, 9);
  uint32_t RamdiskAddress = 0x4a000000;
  std::string Cmdline = "console=ttyAMA0 androidboot.hardware=test";
};

// The kernel area: code whose end (0x12C + 0x130) is KernelCodeBytes, then the tree.
inline std::vector<uint8_t> KernelArea(const BootImageSpec &spec) {
  std::vector<uint8_t> kernel = Pattern(spec.KernelCodeBytes, 3);
  const uint32_t first = spec.KernelCodeBytes / 3, second = spec.KernelCodeBytes - first;
  std::memcpy(&kernel[0x12C], &first, 4);
  std::memcpy(&kernel[0x130], &second, 4);
  kernel.insert(kernel.end(), spec.Tree.begin(), spec.Tree.end());
  return kernel;
}

inline std::vector<uint8_t> BootImage(const BootImageSpec &spec) {
  const std::vector<uint8_t> kernel = KernelArea(spec);
  const size_t page = spec.PageSize;
  auto round = [page](size_t n) { return (n + page - 1) / page * page; };
  std::vector<uint8_t> image(page + round(kernel.size()) + round(spec.Ramdisk.size()), 0);
  IMG_LOAD_ANDROID_BOOT_HEADER header{};
  std::memcpy(header.Magic, kImgLoadAndroidMagic, 8);
  header.KernelSize = uint32_t(kernel.size());
  header.KernelAddress = spec.KernelAddress;
  header.RamdiskSize = uint32_t(spec.Ramdisk.size());
  header.RamdiskAddress = spec.RamdiskAddress;
  header.PageSize = spec.PageSize;
  std::memcpy(header.Cmdline, spec.Cmdline.data(), std::min<size_t>(spec.Cmdline.size(), 512));
  std::memcpy(image.data(), &header, std::min<size_t>(sizeof(header), image.size()));
  std::memcpy(&image[page], kernel.data(), kernel.size());
  if (!spec.Ramdisk.empty()) std::memcpy(&image[page + round(kernel.size())], spec.Ramdisk.data(), spec.Ramdisk.size());
  return image;
}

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
