// The boot-services table of the running image.
//
// System code reaches the pool, events and the protocol database through
// gBS. The image entry point sets it from the system table it is handed,
// before anything else runs; host tests and tools set it from the simulated
// firmware (sim::Firmware::BootServices()) and put it back to null when that
// firmware goes. It is a plain pointer, null until set: no constructor runs.
#pragma once

#include "uefi/SystemTable.h"

extern EFI_BOOT_SERVICES *gBS;

// The runtime-services table of the running image (time, variables), set
// beside gBS by the same code and under the same rules.
extern EFI_RUNTIME_SERVICES *gRT;
