// The kernel loader application: its entry, its main flow and the state the
// library start-up keeps for the whole run.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiServices.h"
#include "uefi/protocol/HiiString.h"

// What the library start-up found; any of it may be missing (null), which
// the start-up neither reports nor stops for.
struct KRNLDR_APP_SERVICES {
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase;
  EFI_HII_STRING_PROTOCOL *HiiString;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *HiiConfigRouting;
  EFI_HII_FONT_PROTOCOL *HiiFont;
  EFI_HII_IMAGE_PROTOCOL *HiiImage;
  VOID *HobList;      // the first HOB, from the configuration table
  VOID *DxeServices;  // the DXE services table, from the configuration table
};

const KRNLDR_APP_SERVICES &KrnLdrServices();

// Start-up: keeps the image handle and the tables (gImageHandle, gST, gBS,
// gRT), locates the HII services, finds the HOB list and the DXE services
// table, and lets the shell support look for the shell. Shut-down: the shell
// support closes what it opened, and everything kept is forgotten.
VOID KrnLdrLibraryStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID KrnLdrLibraryShutdown();

// The main flow: messages registered, request parsed (shell parameters or
// load options), paths converted, system-memory base found, kernel started.
// Returns only on failure (after message 3), or with the two start failures
// (no device-path-from-text service, messages not registered) as
// EFI_NOT_FOUND without a message. A failure after ExitBootServices was
// called (its bounded retries ran out) frees nothing and prints message 3's
// English text on the serial port instead of the console.
EFI_STATUS KrnLdrMain(EFI_HANDLE ImageHandle);

// The image entry point: start-up, KrnLdrMain, shut-down.
extern "C" EFI_STATUS EFIAPI VantrelEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The system-memory base handed to the kernel start: the lowest start of the
// platform's system-memory regions (HOB list); when the platform publishes
// none (firmware without a HOB list), the lowest start among the UEFI memory
// map's RAM descriptors. EFI_NOT_FOUND when there is no RAM at all;
// EFI_OUT_OF_RESOURCES when the region list could not be built whole.
EFI_STATUS KrnLdrGetSystemMemoryBase(EFI_PHYSICAL_ADDRESS *Base);
