// Builders of EFI_LOAD_OPTION bytes and of Android boot images laid out as
// mkbootimg writes them: a header page, a kernel whose end is named at
// 0x12C/0x130 with a device tree appended, a ramdisk, each on a page boundary.
#pragma once

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imageload/AndroidBootImage.h"

namespace androidimg {

inline std::vector<uint8_t> BuilderPattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(seed + i * 7 + (i >> 9));
  return data;
}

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
  std::vector<uint8_t> Ramdisk = BuilderPattern(3000, 9);
  uint32_t RamdiskAddress = 0x4a000000;
  std::string Cmdline = "console=ttyAMA0 androidboot.hardware=test";
};

// The kernel area: code whose end (0x12C + 0x130) is KernelCodeBytes, then the tree.
inline std::vector<uint8_t> KernelArea(const BootImageSpec &spec) {
  std::vector<uint8_t> kernel = BuilderPattern(spec.KernelCodeBytes, 3);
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

}  // namespace androidimg
