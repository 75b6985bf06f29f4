// Stands in for the kernel start with a device tree: records what the front
// end hands over and answers a status the test chose. The ATAG refusal is
// the real one (linked from the starter library).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/protocol/DevicePath.h"

namespace vantreltest {

struct KernelStartCall {
  EFI_PHYSICAL_ADDRESS SystemMemoryBase = 0;
  std::vector<uint8_t> Kernel;
  std::optional<std::vector<uint8_t>> Initrd;
  std::optional<std::vector<uint8_t>> Fdt;
  std::optional<std::string> CommandLine;
  // Whether the message package was registered, for the image, at the time.
  bool MessagesRegistered = false;
};

struct FakeKernelStart {
  std::vector<KernelStartCall> Calls;
  EFI_STATUS Status = EFI_LOAD_ERROR;
  // Leave the boot services as the real start does and answer how that went
  // instead of Status.
  bool LeaveBootServices = false;
  // Asked at each call; set by the fixture.
  bool (*MessagesRegistered)() = nullptr;
};

FakeKernelStart &KernelStart();

// The bytes of a device path, its end node included.
std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path);

}  // namespace vantreltest
