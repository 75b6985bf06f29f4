// The driver's component names: its own name, and a name per IPv4 child
// saying whether it has a station address in use.
#include "corvane/Ip4Driver.h"
#include "runtime/BootServices.h"
#include "runtime/Format.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "uefi/protocol/Ip4.h"

namespace {

// One name with the ';'-separated languages it is given in.
struct IP4_NAME_ENTRY {
  const CHAR8 *Languages;
  const CHAR16 *Name;
};

constexpr IP4_NAME_ENTRY kDriverNames[] = {{"eng;en", u"IP4 Network Service Driver"}, {nullptr, nullptr}};

// The controller-name table: rebuilt by every controller-name query, freed
// when a service goes. One pool block: the entries, then the name text.
struct IP4_CONTROLLER_NAMES {
  IP4_NAME_ENTRY Entries[3];
  CHAR16 Text[IP4_CONTROLLER_NAME_LENGTH];
};
IP4_CONTROLLER_NAMES *mControllerNames = nullptr;

// Whether Language is one of the ';'-separated codes of List. ISO 639-2
// codes are the first three characters; RFC 4646 codes are whole tokens.
bool LanguageInList(const CHAR8 *Language, const CHAR8 *List, bool Iso639) {
  UINTN LanguageLength = Iso639 ? 3 : AsciiStrLen(Language);
  if (Iso639 && AsciiStrnLen(Language, 3) < 3) return false;
  for (const CHAR8 *Token = List; *Token != 0;) {
    UINTN TokenLength = 0;
    while (Token[TokenLength] != 0 && Token[TokenLength] != ';') TokenLength++;
    if (TokenLength == LanguageLength && AsciiStrnCmp(Token, Language, TokenLength) == 0) return true;
    Token += TokenLength;
    if (*Token == ';') Token++;
  }
  return false;
}

EFI_STATUS LookupName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language, const IP4_NAME_ENTRY *Table,
                      CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  bool Iso639 = This == &gIp4ComponentName;
  if (Table == nullptr || !LanguageInList(Language, This->SupportedLanguages, Iso639)) return EFI_UNSUPPORTED;
  for (const IP4_NAME_ENTRY *Entry = Table; Entry->Languages != nullptr; Entry++) {
    if (LanguageInList(Language, Entry->Languages, Iso639)) {
      *Name = const_cast<CHAR16 *>(Entry->Name);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Whether Child opened the managed-network protocol on Controller as its
// child: an IPv4 child of the service whose MNP child Controller is.
bool IsChildOf(EFI_HANDLE Controller, EFI_HANDLE Child) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, &gEfiManagedNetworkProtocolGuid, &Entries, &Count)))
    return false;
  bool Found = false;
  for (UINTN Index = 0; Index < Count && !Found; Index++)
    Found = Entries[Index].ControllerHandle == Child &&
            (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
  if (Entries != nullptr) FreePool(Entries);
  return Found;
}

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {IpSvcGetDriverName, IpSvcGetControllerName, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {IpSvcGetDriverName, IpSvcGetControllerName, "en"};

EFI_STATUS EFIAPI IpSvcGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, const CHAR8 *Language,
                                     CHAR16 **DriverName) {
  return LookupName(This, Language, kDriverNames, DriverName);
}

VOID IpSvcFreeControllerNameTable() {
  if (mControllerNames != nullptr) FreePool(mControllerNames);
  mControllerNames = nullptr;
}

EFI_STATUS EFIAPI IpSvcGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller,
                                         EFI_HANDLE ChildHandle, const CHAR8 *Language,
                                         CHAR16 **ControllerName) {
  if (ChildHandle == nullptr) return EFI_UNSUPPORTED;
  if (!IsChildOf(Controller, ChildHandle)) return EFI_UNSUPPORTED;

  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4),
                                        gIp4DriverBinding.DriverBindingHandle, ChildHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  EFI_IP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  Status = Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Status;

  IpSvcFreeControllerNameTable();
  mControllerNames = static_cast<IP4_CONTROLLER_NAMES *>(AllocateZeroPool(sizeof(IP4_CONTROLLER_NAMES)));
  if (mControllerNames == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Mode.IsStarted && Mode.IsConfigured) {
    const UINT8 *Ip = Mode.ConfigData.StationAddress.Addr;
    FormatString(mControllerNames->Text, IP4_CONTROLLER_NAME_LENGTH, u"IPv4 (SrcIP=%d.%d.%d.%d)", Ip[0], Ip[1],
                 Ip[2], Ip[3]);
  } else {
    StrCpyS(mControllerNames->Text, IP4_CONTROLLER_NAME_LENGTH, u"IPv4 (Not started)");
  }
  mControllerNames->Entries[0] = {"eng", mControllerNames->Text};
  mControllerNames->Entries[1] = {"en", mControllerNames->Text};
  mControllerNames->Entries[2] = {nullptr, nullptr};
  return LookupName(This, Language, mControllerNames->Entries, ControllerName);
}
