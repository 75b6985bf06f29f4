// Driver-wide helpers of the network drivers: the random seed, the default
// unload routine and the thin wrapper over the deferred procedure call
// (DPC) service.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/Dpc.h"

// A seed mixed from the time of day (GetTime; its status is not looked at)
// and the boot services' monotonic count. Not for anything secret.
UINT32 NetUtilRandomInitSeed();

// Unload for a driver image: every driver binding the image installed is
// disconnected from every handle and withdrawn with its component names.
// The first failing DisconnectController is answered and that binding
// stays installed with its names (the image must not go while it still
// manages a controller); a failing withdrawal is answered too.
EFI_STATUS EFIAPI NetUtilDefaultUnload(IN EFI_HANDLE ImageHandle);

// Locates the DPC protocol once, at image load, and keeps it for the life
// of the image; its error is answered when the protocol is absent. The
// two wrappers below need it done.
EFI_STATUS NetUtilDpcInit();

// Queues Procedure(Context) to run at Tpl (usually TPL_CALLBACK) at the
// next dispatch; for notify functions at TPL_NOTIFY.
EFI_STATUS NetUtilQueueDpc(IN EFI_TPL Tpl, IN EFI_DPC_PROCEDURE Procedure, IN VOID *Context OPTIONAL);

// Runs, inside the call, the procedures queued so far at or above the
// caller's TPL, of any driver.
EFI_STATUS NetUtilDispatchDpc();
