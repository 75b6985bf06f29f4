// EFI_FORM_BROWSER2_PROTOCOL (UEFI specification 2.10, section 35.6): the
// setup browser. Drivers use BrowserCallback to read the browser's copy of
// their storage while a form is shown (the data the user has edited but
// not yet submitted).
#pragma once

#include "uefi/Base.h"
#include "uefi/HiiIfr.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiDatabase.h"

inline constexpr EFI_GUID gEfiFormBrowser2ProtocolGuid = {
    0xb9d4c360, 0xbcfb, 0x4f9b, {0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58}};

struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_STATUS(EFIAPI *SendForm)(IN const EFI_FORM_BROWSER2_PROTOCOL *This, IN EFI_HII_HANDLE *Handle,
                               IN UINTN HandleCount, IN EFI_GUID *FormSetGuid OPTIONAL,
                               IN EFI_FORM_ID FormId OPTIONAL,
                               IN const EFI_SCREEN_DESCRIPTOR *ScreenDimensions OPTIONAL,
                               OUT EFI_BROWSER_ACTION_REQUEST *ActionRequest OPTIONAL);
  // RetrieveData TRUE: the browser's data of the storage named by
  // VariableGuid and VariableName (both null: the storage of the form shown)
  // as a configuration string without its header (OFFSET/WIDTH/VALUE
  // elements) into ResultsData, *ResultsDataSize bytes long;
  // EFI_BUFFER_TOO_SMALL sets the size needed. EFI_NOT_FOUND: no form with
  // that storage is being shown.
  EFI_STATUS(EFIAPI *BrowserCallback)(IN const EFI_FORM_BROWSER2_PROTOCOL *This, IN OUT UINTN *ResultsDataSize,
                                      IN OUT EFI_STRING ResultsData, IN BOOLEAN RetrieveData,
                                      IN const EFI_GUID *VariableGuid OPTIONAL,
                                      IN const CHAR16 *VariableName OPTIONAL);
};
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
