// The deferred procedure call service: a queue of procedures, each tagged with
// the TPL to run it at, drained by DispatchDpc.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiDpcProtocolGuid = {
    0x480f8ae9, 0x0c46, 0x4aa9, {0xbc, 0x89, 0xdb, 0x9f, 0xba, 0x61, 0x98, 0x06}};

typedef VOID(EFIAPI *EFI_DPC_PROCEDURE)(IN VOID *DpcContext);

struct EFI_DPC_PROTOCOL {
  EFI_STATUS(EFIAPI *QueueDpc)(IN EFI_DPC_PROTOCOL *This, IN EFI_TPL DpcTpl, IN EFI_DPC_PROCEDURE DpcProcedure,
                               IN VOID *DpcContext OPTIONAL);
  EFI_STATUS(EFIAPI *DispatchDpc)(IN EFI_DPC_PROTOCOL *This);
};
static_assert(sizeof(EFI_DPC_PROTOCOL) == 16);
