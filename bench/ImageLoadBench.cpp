// Loading a 32 MB kernel through the file-system loader (connection,
// loader table, open, information, pages, one Read into them) against a
// plain 32 MB memory copy. The loader copies the payload once, from the
// file system's buffer straight into the pages; the rest is per-file cost.
// The simulated firmware fills fresh pages with a pattern, which real
// firmware does not: that is part of the loader's figure here.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "imageload/ImageLoad.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/SimFirmware.h"
#include "sim/SimProtocolDb.h"
#include "sim/storage/SimDevicePathBuilder.h"
#include "sim/storage/SimDisk.h"
#include "sim/storage/SimFileSystem.h"

namespace {

constexpr size_t kKernelBytes = 32u << 20;
constexpr EFI_GUID kVolume = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

void BM_FileSystemLoader32MB(benchmark::State &state) {
  sim::FirmwareOptions options;
  options.ReportLeaksAtTeardown = false;
  sim::Firmware firmware(options);
  gBS = firmware.BootServices();
  gST = firmware.SystemTable();
  gImageHandle = firmware.Protocols().CreateImage(Entry);
  {
    sim::SimPartitionDriver driver(firmware);
    sim::SimFileSystem volume(firmware, sim::DevicePathBuilder().VenHw(kVolume).End());
    volume.AddFile(u"Image", std::vector<uint8_t>(kKernelBytes, 0x5a));
    std::vector<uint8_t> path = sim::DevicePathBuilder().VenHw(kVolume).File(u"Image").End();
    for (auto _ : state) {
      EFI_PHYSICAL_ADDRESS image = 0;
      UINTN size = 0;
      if (ImgLoadImage(sim::AsPath(path), AllocateAnyPages, &image, &size) != EFI_SUCCESS || size != kKernelBytes) {
        state.SkipWithError("load failed");
        break;
      }
      benchmark::DoNotOptimize(image);
      gBS->FreePages(image, EfiSizeToPages(size));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kKernelBytes));
  gBS = nullptr;
  gST = nullptr;
  gImageHandle = nullptr;
}
BENCHMARK(BM_FileSystemLoader32MB)->Unit(benchmark::kMillisecond);

// The same pages from the same firmware and one copy into them: what the
// loader costs beyond its allocation and its one payload copy.
void BM_PagesAndCopy32MB(benchmark::State &state) {
  sim::FirmwareOptions options;
  options.ReportLeaksAtTeardown = false;
  sim::Firmware firmware(options);
  std::vector<uint8_t> source(kKernelBytes, 0x5a);
  for (auto _ : state) {
    EFI_PHYSICAL_ADDRESS image = 0;
    if (firmware.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesCode, EfiSizeToPages(kKernelBytes),
                                               &image) != EFI_SUCCESS) {
      state.SkipWithError("no pages");
      break;
    }
    std::memcpy(reinterpret_cast<void *>(image), source.data(), kKernelBytes);
    benchmark::DoNotOptimize(image);
    firmware.BootServices()->FreePages(image, EfiSizeToPages(kKernelBytes));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kKernelBytes));
}
BENCHMARK(BM_PagesAndCopy32MB)->Unit(benchmark::kMillisecond);

void BM_PlainCopy32MB(benchmark::State &state) {
  std::vector<uint8_t> source(kKernelBytes, 0x5a);
  std::unique_ptr<uint8_t[]> destination(new uint8_t[kKernelBytes]);
  std::memset(destination.get(), 0, kKernelBytes);
  for (auto _ : state) {
    std::memcpy(destination.get(), source.data(), kKernelBytes);
    benchmark::DoNotOptimize(destination.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kKernelBytes));
}
BENCHMARK(BM_PlainCopy32MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
