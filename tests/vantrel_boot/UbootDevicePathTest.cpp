// The from-text conversion that DevicePathFromText.efi serves must give
// U-Boot's exact bytes for the paths U-Boot itself prints, or
// LocateDevicePath finds nothing. The bytes here were read from U-Boot's
// UEFI (virtio disk, one FAT partition at sector 0x800) under QEMU.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SimFixture.h"
#include "devpath/DevicePathFromText.h"
#include "imageload/ImageLoad.h"
#include "runtime/BootServices.h"

namespace {

std::vector<uint8_t> Hex(const char *text) {
  std::vector<uint8_t> out;
  for (const char *p = text; p[0] && p[1]; p += 2) out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

class UbootDevicePathTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gBS = Bs();
  }
  void BeforeTeardown() override { gBS = nullptr; }
  std::vector<uint8_t> Convert(const char16_t *text) {
    EFI_DEVICE_PATH_PROTOCOL *path = DevPathConvertTextToDevicePath(text);
    if (path == nullptr) return {};
    const auto *bytes = reinterpret_cast<const uint8_t *>(path);
    size_t size = 0;
    for (;;) {
      size_t length = bytes[size + 2] | (bytes[size + 3] << 8);
      bool end = bytes[size] == 0x7f && bytes[size + 1] == 0xff;
      size += length;
      if (end) break;
    }
    std::vector<uint8_t> out(bytes, bytes + size);
    Bs()->FreePool(path);
    return out;
  }
};

TEST_F(UbootDevicePathTest, ThePartitionPathAsUbootPrintsItGivesUbootsBytes) {
  EXPECT_EQ(Convert(u"/VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/VenHw(63293792-adf5-9325-b99f-4e0e455c1b1e,00)"
                    u"/HD(1,0x01,0,0x800,0x1f800)"),
            Hex("01041400b9731de684a3cc4aaeab82e828f3628b"
                "0104150092372963f5ad2593b99f4e0e455c1b1e00"
                "04012a0001000000000800000000000000f8010000000000"
                "00000000000000000000000000000000"
                "0100"
                "7fff0400"));
}

TEST_F(UbootDevicePathTest, TheUefiFormsKeepTheirMeaning) {
  // MBR: partition-map type 1 with an MBR signature; a number is the map
  // type of a partition without signature.
  std::vector<uint8_t> mbr = Convert(u"HD(1,MBR,0x12345678,0x800,0x1f800)");
  ASSERT_EQ(mbr.size(), 42u + 4);
  EXPECT_EQ(mbr[40], 0x01);
  EXPECT_EQ(mbr[41], 0x01);
  EXPECT_EQ(mbr[24], 0x78);
  std::vector<uint8_t> numeric = Convert(u"HD(1,0x02,0,0x800,0x1f800)");
  ASSERT_EQ(numeric.size(), 42u + 4);
  EXPECT_EQ(numeric[40], 0x02);
  EXPECT_EQ(numeric[41], 0x00);
  EXPECT_TRUE(Convert(u"HD(1,0x100,0,0x800,0x1f800)").empty()) << "a map type is one byte";
  EXPECT_TRUE(Convert(u"/").empty());
}

}  // namespace
