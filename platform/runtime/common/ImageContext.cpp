// Constant-initialised: no global constructor in either build.
#include "runtime/ImageContext.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
