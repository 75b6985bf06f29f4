// The kernel start with a device tree. Loading, placement, device-tree
// preparation and the jump come with the image-loading library; until then
// the hand-off answers that booting is not supported yet, so the front end
// reports it and returns to its caller with everything freed.
#include "LinuxStarter.h"

EFI_STATUS KrnLdrBootWithFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                             EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath,
                             const CHAR8 *CommandLine) {
  return EFI_UNSUPPORTED;
}
