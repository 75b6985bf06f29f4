// Driver binding and component name protocols (UEFI specification 2.10,
// sections 11.1 and 11.5).
#pragma once

#include "uefi/SystemTable.h"

// Declares the table through which the firmware matches a driver to controllers, and the tables
// that name both for people. For a controller the firmware calls Supported first, Start only if
// that succeeds, and Stop to undo Start.
inline constexpr EFI_GUID gEfiDriverBindingProtocolGuid = {
    0x18a031ab, 0xb443, 0x4d1a, {0xa5, 0xc0, 0x0c, 0x09, 0x26, 0x1e, 0x9f, 0x71}};
inline constexpr EFI_GUID gEfiComponentNameProtocolGuid = {
    0x107a772c, 0xd5e1, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID gEfiComponentName2ProtocolGuid = {
    0x6a7a5cff, 0xe8d9, 0x4f70, {0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14}};

struct EFI_DRIVER_BINDING_PROTOCOL {
  // A probe that may run many times on one controller, so it must leave the controller's state as
  // it found it.
  EFI_STATUS(EFIAPI *Supported)(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
  EFI_STATUS(EFIAPI *Start)(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                            IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath OPTIONAL);
  // For a bus driver, called first with the children to destroy, then with NumberOfChildren 0 to
  // release the controller itself.
  EFI_STATUS(EFIAPI *Stop)(IN EFI_DRIVER_BINDING_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                           IN UINTN NumberOfChildren, IN EFI_HANDLE *ChildHandleBuffer OPTIONAL);
  // Among drivers that support a controller, higher versions are tried first when nothing else
  // ranks them.
  UINT32 Version;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DriverBindingHandle;
};
static_assert(sizeof(EFI_DRIVER_BINDING_PROTOCOL) == 48 && offsetof(EFI_DRIVER_BINDING_PROTOCOL, Version) == 24 &&
              offsetof(EFI_DRIVER_BINDING_PROTOCOL, ImageHandle) == 32);

// The two component name protocols share one layout; they differ in the
// language codes they speak (ISO 639-2 "eng" versus RFC 4646 "en").
struct EFI_COMPONENT_NAME2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetDriverName)(IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN const CHAR8 *Language,
                                    OUT CHAR16 **DriverName);
  EFI_STATUS(EFIAPI *GetControllerName)(IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                        IN EFI_HANDLE ChildHandle OPTIONAL, IN const CHAR8 *Language,
                                        OUT CHAR16 **ControllerName);
  // The older protocol runs three-letter codes together ("engfra"), the newer one separates tags
  // with semicolons ("en;fr").
  const CHAR8 *SupportedLanguages;
};
static_assert(sizeof(EFI_COMPONENT_NAME2_PROTOCOL) == 24);
// An alias, not a new type: the compiler cannot tell the two apart, so the GUID installed must
// match the language format.
typedef EFI_COMPONENT_NAME2_PROTOCOL EFI_COMPONENT_NAME_PROTOCOL;
