// Creating and destroying a child of a network service through the service
// binding protocol the controller carries. Built into every image that
// uses a network service (the IPv4 driver and the Linux loader alike).
#pragma once

#include "uefi/Base.h"

// Opens the service binding named by ServiceBindingGuid on Controller
// (GET_PROTOCOL, agent Image) and answers the open's error, else the
// binding's CreateChild(ChildHandle): a null *ChildHandle makes a new handle.
EFI_STATUS NetUtilCreateServiceChild(IN EFI_HANDLE Controller, IN EFI_HANDLE Image,
                                     IN const EFI_GUID *ServiceBindingGuid, IN OUT EFI_HANDLE *ChildHandle);

// The same open, then the binding's DestroyChild(ChildHandle).
EFI_STATUS NetUtilDestroyServiceChild(IN EFI_HANDLE Controller, IN EFI_HANDLE Image,
                                      IN const EFI_GUID *ServiceBindingGuid, IN EFI_HANDLE ChildHandle);
