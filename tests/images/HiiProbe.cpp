// A probe image for the real-firmware tests: what the firmware's HII
// answers for the IPv4 configuration form. It registers the form's package
// list as Corvane does, then the same list without its form package,
// exports, reads and replaces a string of what was registered, and asks
// the configuration routing and the form browser for what the form uses.
//
// Console lines:   HiiProbe: database yes|no, strings yes|no, routing yes|no, browser yes|no
//                  HiiProbe: form package list: <status>
//                  HiiProbe: strings-only package list: <status>
//                  HiiProbe: export: <status> (size probe), <status> (4096 bytes), get string: <status>, ...
//                  HiiProbe: BlockToConfig: <status>, ConfigToBlock: <status>
//                  HiiProbe: BrowserCallback: <status>
//                  HiiProbe: done
#include "corvane/Ip4Config2NvData.h"
#include "runtime/BootServices.h"
#include "runtime/Format.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

namespace {

EFI_SYSTEM_TABLE *mSt;

void Print(const CHAR16 *Format, ...) {
  CHAR16 Line[160];
  va_list Args;
  va_start(Args, Format);
  VFormatString(Line, sizeof(Line) / sizeof(Line[0]), Format, Args);
  va_end(Args);
  mSt->ConOut->OutputString(mSt->ConOut, Line);
}

template <typename Protocol>
Protocol *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface)) ? nullptr : static_cast<Protocol *>(Interface);
}

UINT32 Read32(const UINT8 *P) { return UINT32(P[0]) | UINT32(P[1]) << 8 | UINT32(P[2]) << 16 | UINT32(P[3]) << 24; }

// The form's list without its form package, in pool.
EFI_HII_PACKAGE_LIST_HEADER *WithoutForms() {
  const auto *List = reinterpret_cast<const UINT8 *>(IpCfgFormPackageList());
  UINTN Size = IpCfgFormPackageListSize();
  auto *Copy = static_cast<UINT8 *>(AllocatePool(Size));
  if (Copy == nullptr) return nullptr;
  UINTN Out = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  CopyMem(Copy, List, Out);
  for (UINTN Pos = Out; Pos + 4 <= Size;) {
    UINT32 Word = Read32(List + Pos);
    UINT32 Length = Word & 0xFFFFFF;
    if (Length < 4) break;
    if ((Word >> 24) != EFI_HII_PACKAGE_FORMS) {
      CopyMem(Copy + Out, List + Pos, Length);
      Out += Length;
    }
    Pos += Length;
  }
  Copy[16] = UINT8(Out);
  Copy[17] = UINT8(Out >> 8);
  Copy[18] = UINT8(Out >> 16);
  Copy[19] = UINT8(Out >> 24);
  return reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Copy);
}

const CHAR16 *YesNo(const VOID *P) { return P != nullptr ? u"yes" : u"no"; }

}  // namespace

extern "C" EFI_STATUS EFIAPI HiiProbeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSt = SystemTable;
  gBS = SystemTable->BootServices;
  auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  auto *Strings = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  auto *Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  auto *Browser = Locate<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
  Print(u"HiiProbe: database %s, strings %s, routing %s, browser %s\r\n", YesNo(Database), YesNo(Strings),
        YesNo(Routing), YesNo(Browser));

  if (Database != nullptr) {
    EFI_HII_HANDLE Handle = nullptr;
    EFI_STATUS Status = Database->NewPackageList(Database, IpCfgFormPackageList(), ImageHandle, &Handle);
    Print(u"HiiProbe: form package list: %r\r\n", Status);
    if (!EFI_ERROR(Status)) Database->RemovePackageList(Database, Handle);

    EFI_HII_PACKAGE_LIST_HEADER *Plain = WithoutForms();
    Handle = nullptr;
    Status = Plain == nullptr ? EFI_OUT_OF_RESOURCES : Database->NewPackageList(Database, Plain, ImageHandle, &Handle);
    Print(u"HiiProbe: strings-only package list: %r\r\n", Status);
    if (!EFI_ERROR(Status)) {
      // A size probe with no buffer, then with a buffer large enough.
      UINTN Size = 0;
      EFI_STATUS Probe = Database->ExportPackageLists(Database, Handle, &Size, nullptr);
      UINTN Large = 4096;
      auto *Buffer = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(AllocatePool(Large));
      EFI_STATUS Export = Buffer == nullptr ? EFI_OUT_OF_RESOURCES
                                            : Database->ExportPackageLists(Database, Handle, &Large, Buffer);
      if (Buffer != nullptr) FreePool(Buffer);
      EFI_STATUS Get = EFI_NOT_STARTED, Set = EFI_NOT_STARTED;
      if (Strings != nullptr) {
        CHAR16 Text[64];
        UINTN TextSize = sizeof(Text);
        Get = Strings->GetString(Strings, IP4_CONFIG2_LANGUAGE, Handle, STR_IP4_CONFIG2_FORM_HELP, Text, &TextSize,
                                 nullptr);
        Set = Strings->SetString(Strings, Handle, STR_IP4_CONFIG2_MAC, IP4_CONFIG2_LANGUAGE, u"MAC:probe", nullptr);
      }
      Print(u"HiiProbe: export: %r (size probe), %r (4096 bytes), get string: %r, set string: %r\r\n", Probe,
            Export, Get, Set);
      Database->RemovePackageList(Database, Handle);
    }
    if (Plain != nullptr) FreePool(Plain);
  }

  if (Routing != nullptr) {
    UINT8 Block[4] = {1, 2, 3, 4};
    CHAR16 Request[] = u"GUID=4727949b4e15294da436bf7100c8b53b&NAME=0041&PATH=7fff0400&OFFSET=0&WIDTH=2";
    EFI_STRING Config = nullptr, Progress = nullptr;
    EFI_STATUS ToConfig = Routing->BlockToConfig(Routing, Request, Block, sizeof(Block), &Config, &Progress);
    if (!EFI_ERROR(ToConfig) && Config != nullptr) gBS->FreePool(Config);
    CHAR16 Response[] = u"GUID=4727949b4e15294da436bf7100c8b53b&NAME=0041&PATH=7fff0400&OFFSET=0&WIDTH=2&VALUE=0201";
    UINTN Size = sizeof(Block);
    EFI_STATUS ToBlock = Routing->ConfigToBlock(Routing, Response, Block, &Size, &Progress);
    Print(u"HiiProbe: BlockToConfig: %r, ConfigToBlock: %r\r\n", ToConfig, ToBlock);
  }
  if (Browser != nullptr) {
    UINTN Size = 0;
    EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, nullptr, TRUE, &gIp4Config2NvDataGuid,
                                                 IP4_CONFIG2_VARSTORE_NAME);
    Print(u"HiiProbe: BrowserCallback: %r\r\n", Status);
  }
  Print(u"HiiProbe: done\r\n");
  gBS = nullptr;
  return EFI_SUCCESS;
}
