// The running image's handle and system table, for libraries that act on
// the image's behalf (opening protocols as its agent, reading the
// configuration table). The image entry point sets them, with gBS and gRT
// (runtime/BootServices.h), before anything else runs, and clears them
// before it returns; host tests set them from the simulated firmware. Plain
// pointers, null until set: no constructor runs.
#pragma once

#include "runtime/BootServices.h"
#include "uefi/SystemTable.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
