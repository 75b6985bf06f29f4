// Fixture for the image-loading library: a fresh simulated firmware, an
// application image whose handle the loaders use as their agent, and the
// boot services routed through a table that logs the connection calls
// (LocateDevicePath, ConnectController, Dispatch) in order.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "imageload/ImageLoad.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/storage/SimDevicePathBuilder.h"
#include "sim/storage/SimDisk.h"
#include "sim/storage/SimDxeServices.h"
#include "sim/storage/SimFileSystem.h"
#include "sim/storage/SimFirmwareVolume.h"
#include "sim/storage/SimLoadFile.h"

namespace imgtest {

constexpr EFI_GUID kDiskGuid = {0xe61d73b9, 0xa384, 0x4acc, {0xae, 0xab, 0x82, 0xe8, 0x28, 0xf3, 0x62, 0x8b}};
constexpr EFI_GUID kVolumeGuid = {0x11112222, 0x3333, 0x4444, {0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88}};
constexpr EFI_GUID kNicGuid = {0x0c0c0c0c, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

inline std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(seed + i * 7 + (i >> 9));
  return data;
}

inline std::vector<std::string> &CallLog() {
  static std::vector<std::string> log;
  return log;
}

// Another driver's work that interrupts the loader: periodic timers at
// TPL_CALLBACK and TPL_NOTIFY whose notifies take and give back pool and
// pages, as a network driver's tick and completions do (so the memory map
// changes under the loader). For the preemption sweeps.
class BackgroundDriver {
 public:
  BackgroundDriver() {
    for (auto [tpl, period] : {std::pair{TPL_CALLBACK, UINT64(10'000'000)}, {TPL_NOTIFY, UINT64(100'000)}}) {
      EFI_EVENT event = nullptr;
      EXPECT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, Work, this, &event), EFI_SUCCESS);
      EXPECT_EQ(gBS->SetTimer(event, TimerPeriodic, period), EFI_SUCCESS);
      events_.push_back(event);
    }
  }
  ~BackgroundDriver() {
    for (EFI_EVENT event : events_) gBS->CloseEvent(event);
  }
  BackgroundDriver(const BackgroundDriver &) = delete;
  BackgroundDriver &operator=(const BackgroundDriver &) = delete;
  unsigned Runs() const { return runs_; }

 private:
  static VOID EFIAPI Work(EFI_EVENT, VOID *context) {
    auto *self = static_cast<BackgroundDriver *>(context);
    self->runs_++;
    void *block = nullptr;
    if (!EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, 200, &block))) gBS->FreePool(block);
    EFI_PHYSICAL_ADDRESS page = 0;
    if (!EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page))) gBS->FreePages(page, 1);
  }
  std::vector<EFI_EVENT> events_;
  unsigned runs_ = 0;
};

class ImageLoadTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    realBs_ = Bs();
    logged_ = *Bs();
    logged_.LocateDevicePath = LoggedLocateDevicePath;
    logged_.ConnectController = LoggedConnectController;
    gBS = &logged_;
    gST = St();
    gRT = Rt();
    image_ = Fw().Protocols().CreateImage(ImageEntry);
    gImageHandle = image_;
    CallLog().clear();
    sRealBs = realBs_;
  }

  void BeforeTeardown() override {
    files_.clear();
    if (Fw().Protocols().IsHandle(image_)) Fw().Protocols().UnloadImage(image_);
    gBS = nullptr;
    gST = nullptr;
    gRT = nullptr;
    gImageHandle = nullptr;
  }

  // A file system of its own under VenHw(kDiskGuid, tag).
  sim::SimFileSystem &FileSystem(uint8_t tag = 0) {
    files_.push_back(std::make_unique<sim::SimFileSystem>(Fw(), VolumePath(tag)));
    return *files_.back();
  }
  static std::vector<uint8_t> VolumePath(uint8_t tag = 0) {
    return sim::DevicePathBuilder().VenHw(kDiskGuid, {tag}).End();
  }
  static std::vector<uint8_t> FileOn(uint8_t tag, const std::u16string &name) {
    return sim::DevicePathBuilder().VenHw(kDiskGuid, {tag}).File(name).End();
  }

  // The memory type of the page at Address, from the memory map.
  UINT32 MemoryTypeAt(EFI_PHYSICAL_ADDRESS address) {
    for (const EFI_MEMORY_DESCRIPTOR &d : Fw().Memory().MemoryMap())
      if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return d.Type;
    return ~0u;
  }

  static std::vector<uint8_t> Bytes(EFI_PHYSICAL_ADDRESS address, size_t size) {
    const auto *p = reinterpret_cast<const uint8_t *>(address);
    return std::vector<uint8_t>(p, p + size);
  }

  // Loads the file path names into pages at any address, expects expected
  // there and gives the pages back.
  void ExpectLoadGives(std::vector<uint8_t> path, const std::vector<uint8_t> &expected) {
    EFI_PHYSICAL_ADDRESS image = 0;
    UINTN size = 0;
    ASSERT_EQ(ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size), EFI_SUCCESS);
    EXPECT_EQ(Bytes(image, size), expected);
    EXPECT_EQ(Bs()->FreePages(image, EfiSizeToPages(size)), EFI_SUCCESS);
  }

  EFI_HANDLE image_ = nullptr;

 private:
  static EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI LoggedLocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                                  EFI_HANDLE *device) {
    CallLog().push_back("LocateDevicePath");
    return sRealBs->LocateDevicePath(protocol, path, device);
  }
  static EFI_STATUS EFIAPI LoggedConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers,
                                                   EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
    CallLog().push_back(recursive ? "ConnectController(recursive)" : "ConnectController");
    return sRealBs->ConnectController(controller, drivers, remaining, recursive);
  }

  static inline EFI_BOOT_SERVICES *sRealBs = nullptr;
  EFI_BOOT_SERVICES *realBs_ = nullptr;
  EFI_BOOT_SERVICES logged_{};
  std::vector<std::unique_ptr<sim::SimFileSystem>> files_;
};

// Firmware volumes for the loaders: Volume(tag) adds one under the partition
// driver, FilePathIn(tag) names kKernelFile in it.
constexpr EFI_GUID kKernelFile = {0x99990000, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

class VolumeLoaderTest : public ImageLoadTest {
 protected:
  void SetUp() override {
    ImageLoadTest::SetUp();
    driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
  }
  void BeforeTeardown() override {
    volumes_.clear();
    driver_.reset();
    ImageLoadTest::BeforeTeardown();
  }
  sim::SimFirmwareVolume &Volume(uint8_t tag) {
    volumes_.push_back(
        std::make_unique<sim::SimFirmwareVolume>(Fw(), sim::DevicePathBuilder().VenHw(kVolumeGuid, {tag}).End()));
    return *volumes_.back();
  }
  static std::vector<uint8_t> FilePathIn(uint8_t tag) {
    return sim::DevicePathBuilder().VenHw(kVolumeGuid, {tag}).FvFile(kKernelFile).End();
  }
  std::vector<std::unique_ptr<sim::SimFirmwareVolume>> volumes_;
  std::unique_ptr<sim::SimPartitionDriver> driver_;
};

}  // namespace imgtest
