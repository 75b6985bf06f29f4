// Binding a driver image to the controllers already present.
#pragma once

#include "uefi/SystemTable.h"

// Connects the driver image ImageHandle to every handle carrying Protocol
// now: firmware that has no connect pass after loading drivers would leave
// them unserved. A handle another driver already serves refuses; the others
// still bind.
VOID ConnectDriverToHandlesWith(EFI_HANDLE ImageHandle, const EFI_GUID *Protocol);
