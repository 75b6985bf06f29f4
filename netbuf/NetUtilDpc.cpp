/*
 * Holds one DPC protocol pointer for the whole image; queueing and dispatching go straight through
 * it, so NetUtilDpcInit must have succeeded before either.
 */
#include "netbuf/NetUtilDriver.h"

#include "runtime/BootServices.h"

namespace {

// Constant-initialised; set once by NetUtilDpcInit at image load.
EFI_DPC_PROTOCOL *mDpc = nullptr;

}  // namespace

EFI_STATUS NetUtilDpcInit() {
  return gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mDpc));
}

EFI_STATUS NetUtilQueueDpc(EFI_TPL Tpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
  return mDpc->QueueDpc(mDpc, Tpl, Procedure, Context);
}

EFI_STATUS NetUtilDispatchDpc() { return mDpc->DispatchDpc(mDpc); }
