// EFI_SERVICE_BINDING_PROTOCOL (UEFI specification 2.10, section 11.6). Each
// network service publishes it under its own GUID.
#pragma once

#include "uefi/Base.h"

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_STATUS(EFIAPI *CreateChild)(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN OUT EFI_HANDLE *ChildHandle);
  EFI_STATUS(EFIAPI *DestroyChild)(IN EFI_SERVICE_BINDING_PROTOCOL *This, IN EFI_HANDLE ChildHandle);
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
