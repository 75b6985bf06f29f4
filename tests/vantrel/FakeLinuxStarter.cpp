/*
 * Implements KrnLdrBootWithFdt by copying its arguments into a KernelStartCall, adding that to one
 * shared recorder and returning either the status set there or the result of shutting down the
 * boot services. Tests reach the same recorder through KernelStart(), so they choose the answer
 * before a run and read the calls after it.
 */
#include "FakeLinuxStarter.h"

#include "AArch64/LinuxStarterInternal.h"
#include "LinuxStarter.h"

namespace vantreltest {

FakeKernelStart &KernelStart() {
  static FakeKernelStart fake;
  return fake;
}

std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // The path must have an end node, as nothing else stops the walk; the end node's own header is
  // then added to the length.
  const auto *node = path;
  while (!IsDevicePathEnd(node)) node = NextDevicePathNode(node);
  const auto *begin = reinterpret_cast<const uint8_t *>(path);
  const auto *end = reinterpret_cast<const uint8_t *>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  return std::vector<uint8_t>(begin, end);
}

}  // namespace vantreltest

EFI_STATUS KrnLdrBootWithFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                             EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath,
                             const CHAR8 *CommandLine) {
  using namespace vantreltest;
  KernelStartCall call;
  call.SystemMemoryBase = SystemMemoryBase;
  call.Kernel = DevicePathBytes(KernelDevicePath);
  if (InitrdDevicePath != nullptr) call.Initrd = DevicePathBytes(InitrdDevicePath);
  if (FdtDevicePath != nullptr) call.Fdt = DevicePathBytes(FdtDevicePath);
  if (CommandLine != nullptr) call.CommandLine = std::string(CommandLine);
  if (KernelStart().MessagesRegistered != nullptr) call.MessagesRegistered = KernelStart().MessagesRegistered();
  KernelStart().Calls.push_back(std::move(call));
  if (KernelStart().LeaveBootServices) return KrnLdrShutdownBootServices();
  return KernelStart().Status;
}
