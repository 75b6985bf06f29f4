// The kernel start: loads the kernel, initrd and device tree, prepares the
// tree, leaves the boot services and jumps. Returns only on failure.
#pragma once

#include "uefi/protocol/DevicePath.h"

EFI_STATUS KrnLdrBootWithFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                             EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL,
                             EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath OPTIONAL, const CHAR8 *CommandLine OPTIONAL);

// ATAG kernels are not supported on AArch64: always EFI_UNSUPPORTED, nothing done.
EFI_STATUS KrnLdrBootWithAtag(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                              EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath OPTIONAL, const CHAR8 *CommandLine OPTIONAL,
                              UINT64 MachineType);

// TRUE once this run has called ExitBootServices, whether or not the call
// succeeded. A firmware may shut its services down in part on the first
// call, so after it nothing but GetMemoryMap and ExitBootServices may be
// used: no pool, no console, no protocol. The library start-up clears it.
BOOLEAN KrnLdrExitBootServicesCalled();
VOID KrnLdrClearExitBootServicesCalled();
