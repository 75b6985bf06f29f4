// Fixtures for the kernel start and the device-tree preparation: a fresh
// simulated firmware per test with the loader's start-up done, the hardware
// doubles reset, a volume holding the request's files, and device trees
// built with libfdt. A test that reaches the jump leaves the boot services
// gone and the kernel's pages allocated, as on real firmware: those tests
// check the pages they expect instead of the leak report.
#pragma once

#include <gtest/gtest.h>
#include <libfdt.h>
#include <setjmp.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AArch64/ArmHwRecording.h"
#include "AArch64/LinuxStarterInternal.h"
#include "KrnLdrApp.h"
#include "LinuxStarter.h"
#include "VantrelFdt.h"
#include "hw/RecordingHardware.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/SimConsole.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/hob/SimHobList.h"
#include "sim/storage/SimDevicePathBuilder.h"
#include "sim/storage/SimDisk.h"
#include "sim/storage/SimFileSystem.h"
#include "uefi/DeviceTree.h"

namespace boottest {

constexpr EFI_GUID kVolumeGuid = {0xe61d73b9, 0xa384, 0x4acc, {0xae, 0xab, 0x82, 0xe8, 0x28, 0xf3, 0x62, 0x8b}};
constexpr EFI_PHYSICAL_ADDRESS kRamBase = 0x40000000;

inline std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(seed + i * 13 + (i >> 11));
  return data;
}

inline std::vector<uint8_t> WithLegacyHeader(std::vector<uint8_t> data) {
  data[0] = 0x27;
  data[1] = 0x05;
  data[2] = 0x19;
  data[3] = 0x56;
  return data;
}

// An arm64 Linux Image: the header's text_offset, image_size (0 in headers
// older than the field) and magic, over a pattern.
inline std::vector<uint8_t> Arm64Image(size_t bytes, uint64_t textOffset, uint64_t imageSize = 0x400000,
                                       uint32_t magic = 0x644D5241, uint8_t seed = 9) {
  std::vector<uint8_t> data = Pattern(bytes, seed);
  std::memcpy(&data[8], &textOffset, 8);
  std::memcpy(&data[16], &imageSize, 8);
  std::memcpy(&data[56], &magic, 4);
  return data;
}

// A device tree written with libfdt's sequential-write functions.
struct TreeSpec {
  std::optional<std::string> Bootargs;     // a chosen node with these bootargs
  bool Chosen = true;
  std::optional<std::string> MemoryNode;   // "memory" or "memory@80000000"
  bool Cpus = false;                       // a cpus node with a node per CpuIds entry
  std::vector<uint64_t> CpuIds = {0, 1, 2, 3};
  std::string EnableMethod = "spin-table";
  std::optional<std::pair<uint64_t, uint64_t>> Initrd;  // existing initrd range
};

inline std::vector<uint8_t> MakeTree(const TreeSpec &spec) {
  std::vector<uint8_t> buffer(16384);
  void *fdt = buffer.data();
  EXPECT_EQ(fdt_create(fdt, int(buffer.size())), 0);
  EXPECT_EQ(fdt_finish_reservemap(fdt), 0);
  fdt_begin_node(fdt, "");
  fdt_property_u32(fdt, "#address-cells", 2);
  fdt_property_u32(fdt, "#size-cells", 2);
  fdt_property_string(fdt, "model", "boottest");
  if (spec.Chosen) {
    fdt_begin_node(fdt, "chosen");
    if (spec.Bootargs) fdt_property_string(fdt, "bootargs", spec.Bootargs->c_str());
    if (spec.Initrd) {
      fdt_property_u64(fdt, "linux,initrd-start", spec.Initrd->first);
      fdt_property_u64(fdt, "linux,initrd-end", spec.Initrd->second);
    }
    fdt_end_node(fdt);
  }
  if (spec.MemoryNode) {
    fdt_begin_node(fdt, spec.MemoryNode->c_str());
    fdt_property_string(fdt, "device_type", "memory");
    fdt_end_node(fdt);
  }
  if (spec.Cpus) {
    fdt_begin_node(fdt, "cpus");
    fdt_property_u32(fdt, "#address-cells", 2);
    fdt_property_u32(fdt, "#size-cells", 0);
    for (uint64_t id : spec.CpuIds) {
      char name[24];
      snprintf(name, sizeof name, "cpu@%llx", static_cast<unsigned long long>(id));
      fdt_begin_node(fdt, name);
      fdt_property_string(fdt, "device_type", "cpu");
      fdt_property_string(fdt, "enable-method", spec.EnableMethod.c_str());
      fdt_end_node(fdt);
    }
    fdt_end_node(fdt);
  }
  fdt_end_node(fdt);
  EXPECT_EQ(fdt_finish(fdt), 0);
  buffer.resize(fdt_totalsize(fdt));
  return buffer;
}

// Property access on a finished tree.
inline std::optional<std::string> StringProp(const void *fdt, const char *path, const char *name) {
  int node = fdt_path_offset(fdt, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const char *value = static_cast<const char *>(fdt_getprop(fdt, node, name, &length));
  if (value == nullptr || length < 1) return std::nullopt;
  return std::string(value, size_t(length - 1));
}
inline std::optional<uint64_t> U64Prop(const void *fdt, const char *path, const char *name) {
  int node = fdt_path_offset(fdt, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const void *value = fdt_getprop(fdt, node, name, &length);
  if (value == nullptr || length != 8) return std::nullopt;
  uint64_t raw;
  std::memcpy(&raw, value, 8);
  return __builtin_bswap64(raw);
}
inline std::optional<uint32_t> U32Prop(const void *fdt, const char *path, const char *name) {
  int node = fdt_path_offset(fdt, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const void *value = fdt_getprop(fdt, node, name, &length);
  if (value == nullptr || length != 4) return std::nullopt;
  uint32_t raw;
  std::memcpy(&raw, value, 4);
  return __builtin_bswap32(raw);
}
inline std::vector<std::pair<uint64_t, uint64_t>> Reservations(const void *fdt) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (int i = 0; i < fdt_num_mem_rsv(fdt); ++i) {
    uint64_t address = 0, size = 0;
    fdt_get_mem_rsv(fdt, i, &address, &size);
    out.push_back({address, size});
  }
  return out;
}

// The platform core table: the record the configuration table points at
// (CoreCount at 80, Cores at 88) and its cores.
struct CoreTable {
  uint8_t Record[96] = {};
  std::vector<KRNLDR_CORE_INFO> Cores;
  void Set(std::vector<KRNLDR_CORE_INFO> cores) {
    Cores = std::move(cores);
    uint64_t count = Cores.size();
    KRNLDR_CORE_INFO *array = Cores.data();
    std::memcpy(Record + kKrnLdrCoreTableCountOffset, &count, 8);
    std::memcpy(Record + kKrnLdrCoreTableCoresOffset, &array, 8);
  }
};

class BootTest : public ::testing::Test {
 protected:
  virtual sim::FirmwareOptions Options() { return {}; }

  void SetUp() override {
    sim::FirmwareOptions options = Options();
    // The fixture checks the leak report itself, except after a jump.
    options.ReportLeaksAtTeardown = false;
    firmware_ = std::make_unique<sim::Firmware>(options);
    firmware_->SetViolationHandler([](const std::string &m) { ADD_FAILURE() << "firmware violation: " << m; });
    KrnLdrHwRecordingReset();
    KrnLdrArmRecordingReset();
    image_ = firmware_->Protocols().CreateImage(ImageEntry);
  }

  // Runs the loader's start-up once the test has put its tables in place.
  void Startup() { KrnLdrLibraryStartup(image_, firmware_->SystemTable()); }

  void TearDown() override {
    if (jumped_) {
      // No boot service may run any more: the firmware goes first, and what
      // it held with it.
      firmware_.reset();
    } else {
      KrnLdrLibraryShutdown();
      volume_.reset();
      driver_.reset();
      hobs_.Uninstall();
      if (firmware_->Protocols().IsHandle(image_)) firmware_->Protocols().UnloadImage(image_);
      EXPECT_EQ(firmware_->Memory().LeakReport(), "") << "pool or pages left allocated";
      firmware_.reset();
    }
    volume_.reset();
    driver_.reset();
    gBS = nullptr;
    gST = nullptr;
    gRT = nullptr;
    gImageHandle = nullptr;
  }

  sim::Firmware &Fw() { return *firmware_; }
  EFI_BOOT_SERVICES *Bs() { return firmware_->BootServices(); }

  // The volume with the request's files, under VenHw(kVolumeGuid).
  sim::SimFileSystem &Volume() {
    if (!volume_) {
      driver_ = std::make_unique<sim::SimPartitionDriver>(Fw());
      volume_ = std::make_unique<sim::SimFileSystem>(Fw(), sim::DevicePathBuilder().VenHw(kVolumeGuid).End());
    }
    return *volume_;
  }
  static std::vector<uint8_t> PathTo(const std::u16string &name) {
    return sim::DevicePathBuilder().VenHw(kVolumeGuid).File(name).End();
  }

  std::string Console() { return Fw().Console().Output(); }

  UINT32 MemoryTypeAt(EFI_PHYSICAL_ADDRESS address) {
    for (const EFI_MEMORY_DESCRIPTOR &d : Fw().Memory().MemoryMap())
      if (address >= d.PhysicalStart && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return d.Type;
    return ~0u;
  }

  // Bytes written to the UART's data register, in order.
  static std::string SerialOutput(UINTN serialBase) {
    std::string out;
    for (UINTN i = 0; i < KrnLdrHwRecordingCount(); ++i) {
      const KRNLDR_HW_ACCESS *a = KrnLdrHwRecordingAccess(i);
      if (a->Kind == KrnLdrHwWrite && a->Address == serialBase) out.push_back(char(a->Value));
    }
    return out;
  }

  struct Outcome {
    bool Jumped = false;
    EFI_STATUS Status = EFI_SUCCESS;
    UINTN Entry = 0;
    UINTN Fdt = 0;
  };

  // Runs the kernel start; a jump ends it there (the double returns here).
  Outcome Boot(const KRNLDR_PLATFORM_PROFILE &profile, const std::vector<uint8_t> *kernel,
               const std::vector<uint8_t> *initrd, const std::vector<uint8_t> *fdt, const char *commandLine,
               EFI_PHYSICAL_ADDRESS base = kRamBase) {
    static jmp_buf jump;
    static Outcome outcome;
    outcome = {};
    KrnLdrArmRecordingSetJumpTarget(&jump);
    if (setjmp(jump) == 0) {
      outcome.Status = KrnLdrBootWithFdtProfile(
          profile, base, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(kernel->data()),
          initrd ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(initrd->data()) : nullptr,
          fdt ? reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(fdt->data()) : nullptr, commandLine);
    } else {
      outcome.Jumped = true;
      outcome.Entry = KrnLdrArmRecordingJumpEntry();
      outcome.Fdt = KrnLdrArmRecordingJumpFdt();
      jumped_ = true;
    }
    KrnLdrArmRecordingSetJumpTarget(nullptr);
    return outcome;
  }

  sim::SimHobList hobs_;
  EFI_HANDLE image_ = nullptr;
  bool jumped_ = false;

 private:
  static EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }
  std::unique_ptr<sim::Firmware> firmware_;
  std::unique_ptr<sim::SimPartitionDriver> driver_;
  std::unique_ptr<sim::SimFileSystem> volume_;
};

}  // namespace boottest
