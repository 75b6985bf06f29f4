// Constant-initialised: no global constructor in either build.
#include "runtime/BootServices.h"

EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;
