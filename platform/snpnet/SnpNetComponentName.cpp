// SnpNet's component names: the driver, each bound controller, and the MNP
// and ARP children made on it.
#include "SnpNetInternal.h"
#include "runtime/BootServices.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace {

constexpr CHAR16 kDriverName[] = u"MNP and ARP over Simple Network";
constexpr CHAR16 kControllerName[] = u"MNP and ARP services";
constexpr CHAR16 kMnpChildName[] = u"MNP child";
constexpr CHAR16 kArpChildName[] = u"ARP child";

// The one language of each protocol: ISO 639-2 for the older, RFC 4646 for
// the newer; a code matches only as a whole.
bool Speaks(const EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language) {
  return AsciiStrCmp(Language, This->SupportedLanguages) == 0;
}

EFI_STATUS Answer(const EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, const CHAR16 *Name,
                  CHAR16 **Result) {
  if (!Speaks(This, Language)) return EFI_UNSUPPORTED;
  *Result = const_cast<CHAR16 *>(Name);
  return EFI_SUCCESS;
}

// Whether Child opened the service binding Guid on Controller as a child:
// a child the service made, tied to its service handle.
bool IsChildOf(EFI_HANDLE Controller, const EFI_GUID *Guid, EFI_HANDLE Child) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, Guid, &Entries, &Count))) return false;
  bool Found = false;
  for (UINTN Index = 0; Index < Count && !Found; Index++) {
    Found = Entries[Index].ControllerHandle == Child &&
            Entries[Index].AgentHandle == gSnpNetDriverBinding.DriverBindingHandle &&
            (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
  }
  if (Entries != nullptr) FreePool(Entries);
  return Found;
}

EFI_STATUS EFIAPI GetDriverName(IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN const CHAR8 *Language,
                                OUT CHAR16 **DriverName) {
  if (This == nullptr || Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  return Answer(This, Language, kDriverName, DriverName);
}

EFI_STATUS EFIAPI GetControllerName(IN EFI_COMPONENT_NAME2_PROTOCOL *This, IN EFI_HANDLE ControllerHandle,
                                    IN EFI_HANDLE ChildHandle OPTIONAL, IN const CHAR8 *Language,
                                    OUT CHAR16 **ControllerName) {
  if (This == nullptr || ControllerHandle == nullptr || Language == nullptr || ControllerName == nullptr)
    return EFI_INVALID_PARAMETER;
  if (SnpNetFindController(ControllerHandle) == nullptr) return EFI_UNSUPPORTED;
  if (ChildHandle == nullptr) return Answer(This, Language, kControllerName, ControllerName);
  if (IsChildOf(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, ChildHandle))
    return Answer(This, Language, kMnpChildName, ControllerName);
  if (IsChildOf(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, ChildHandle))
    return Answer(This, Language, kArpChildName, ControllerName);
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL gSnpNetComponentName = {GetDriverName, GetControllerName, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL gSnpNetComponentName2 = {GetDriverName, GetControllerName, "en"};
