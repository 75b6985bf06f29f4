// Pool memory for system code: EfiBootServicesData blocks from gBS.
//
// Each allocation answers a block or null; the caller handles null on the
// spot. FreePool takes only what these functions handed out.
#pragma once

#include "runtime/BootServices.h"
#include "runtime/Memory.h"

inline VOID *AllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  return Buffer;
}

inline VOID *AllocateZeroPool(UINTN Size) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) ZeroMem(Buffer, Size);
  return Buffer;
}

inline VOID FreePool(VOID *Buffer) { gBS->FreePool(Buffer); }
