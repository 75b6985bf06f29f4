/*
 * Creates and destroys service children in two steps: look up the service binding on the
 * controller, then call its member function. OpenServiceBinding serves both directions, with the
 * image as agent and the controller as controller handle. A failed lookup is returned before
 * Binding is used.
 */
#include "netbuf/NetUtilServiceChild.h"

#include "runtime/BootServices.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

EFI_STATUS OpenServiceBinding(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                              EFI_SERVICE_BINDING_PROTOCOL **Binding) {
  // A GET_PROTOCOL open needs no matching CloseProtocol, so neither caller closes the binding.
  return gBS->OpenProtocol(Controller, ServiceBindingGuid, reinterpret_cast<VOID **>(Binding), Image, Controller,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

}  // namespace

EFI_STATUS NetUtilCreateServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                                     EFI_HANDLE *ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = OpenServiceBinding(Controller, Image, ServiceBindingGuid, &Binding);
  if (EFI_ERROR(Status)) return Status;
  return Binding->CreateChild(Binding, ChildHandle);
}

EFI_STATUS NetUtilDestroyServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID *ServiceBindingGuid,
                                      EFI_HANDLE ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = OpenServiceBinding(Controller, Image, ServiceBindingGuid, &Binding);
  if (EFI_ERROR(Status)) return Status;
  return Binding->DestroyChild(Binding, ChildHandle);
}
