// ATAG kernels: AArch64 Linux boots with a device tree only.
#include "LinuxStarter.h"

EFI_STATUS KrnLdrBootWithAtag(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                              EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine,
                              UINT64 MachineType) {
  return EFI_UNSUPPORTED;
}
