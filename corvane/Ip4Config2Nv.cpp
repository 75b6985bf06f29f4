// The configuration form's life with the context and its access protocol:
// the page's handle, device path and package list; ExtractConfig and
// RouteConfig over the configuration routing; Callback for the browser's
// changes; and the conversions between the 608-byte buffer and the
// configuration (GetData/SetData of the service's own protocol).
//
// Configuration strings come from the browser or any caller of the
// routing: untrusted. RouteConfig refuses one whose elements reach past
// the buffer before anything is converted, and converts with the buffer's
// true size, so the block is never written past its end.
#include "corvane/Ip4Config2Nv.h"

#include "corvane/Ip4Config2Impl.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "netbuf/NetUtilIp4.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/Format.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "runtime/String.h"
#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiString.h"

namespace {

// Room for string 3 and 5 after the MAC text is added (longer is cut).
inline constexpr UINTN IP4_FORM_HELP_CHARS = 64;

// The tail that BuildFormPath appends to the controller's path: one vendor node and the end node
// that closes the whole path. Both are copied in one piece, so they must lie next to each other in
// memory.
struct IP4_FORM_VENDOR_NODE {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
// 20 bytes of vendor node (a 4-byte header and a 16-byte GUID) plus 4 bytes of end node. A reader
// finds the next node by adding the length of the current one, so padding between the two would
// make it land off the end node.
static_assert(sizeof(IP4_FORM_VENDOR_NODE) == 24);

// Goes from the protocol pointer a caller holds back to the form that contains it. The signature
// is written by IpCfgFormInit and tells a real form from some other structure; callers turn a null
// answer into EFI_INVALID_PARAMETER.
IP4_CFG2_FORM *FormOf(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  auto *Form = CONTAINER_OF(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This), IP4_CFG2_FORM, ConfigAccess);
  if (Form == nullptr || Form->FormSignature != IP4_FORM_CALLBACK_INFO_SIGNATURE) return nullptr;
  return Form;
}

// The form is a member of the context and the context a member of the service, so both steps are
// plain pointer arithmetic with no back pointer stored. Either member turned into a separately
// allocated block would break this.
IP4_CFG2_CONTEXT *ContextOf(IP4_CFG2_FORM *Form) { return CONTAINER_OF(Form, IP4_CFG2_CONTEXT, Form); }
IP4_SERVICE_DATA *ServiceOf(IP4_CFG2_CONTEXT *Context) { return CONTAINER_OF(Context, IP4_SERVICE_DATA, CfgContext); }

// Finds a protocol that exists once in the system. The callers look it up at each use and keep no
// pointer to it; null means that nobody has installed it.
template <typename Protocol>
Protocol *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return static_cast<Protocol *>(Interface);
}

// ---- Device paths ---------------------------------------------------------------------

UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The length field is two separate bytes, low byte first: 0x14, 0x00 gives 20.
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}

// Bytes of Path before its end node; 0 for a malformed path (a node shorter
// than its header, or a path that runs on past a sane size).
UINTN PathSizeWithoutEnd(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  constexpr UINTN kMaxPath = 0x10000;
  UINTN Size = 0;
  // The loop ends only through its two returns. Each pass adds at least 4 bytes, so the limit of
  // 0x10000 bytes stops it after at most 16384 nodes, even on a path without an end node.
  for (const auto *Node = Path;;) {
    // Only the end of the entire path matches. A node that merely ends one instance of a
    // multi-instance path has another subtype and is stepped over and counted like an ordinary
    // node.
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Size;
    UINT16 Length = NodeLength(Node);
    // A length below 4 has to be refused before the step: with a length of 0 the walk would stay
    // on the same node forever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Size + Length > kMaxPath) return 0;
    Size += Length;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
}

UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The end node is a bare header, so its size is added here. For a path of one 20-byte vendor
  // node the result is 24.
  return PathSizeWithoutEnd(Path) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// The controller's path with the form's vendor node, in pool.
EFI_DEVICE_PATH_PROTOCOL *BuildFormPath(const EFI_DEVICE_PATH_PROTOCOL *Controller) {
  // The controller's end node is left out of the copy, because the vendor node must follow the
  // last real node directly; the only end node is the one in the appended tail. A malformed
  // controller path counts as 0 bytes, and the result is then the vendor node alone.
  UINTN Prefix = PathSizeWithoutEnd(Controller);
  auto *Path = static_cast<UINT8 *>(AllocatePool(Prefix + sizeof(IP4_FORM_VENDOR_NODE)));
  if (Path == nullptr) return nullptr;
  CopyMem(Path, Controller, Prefix);
  // Zeroed first: only the low length bytes are set below, and the high ones must be 0.
  IP4_FORM_VENDOR_NODE Node{};
  Node.Vendor.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Vendor.Header.SubType = HW_VENDOR_DP;
  Node.Vendor.Header.Length[0] = sizeof(VENDOR_DEVICE_PATH);
  Node.Vendor.Guid = gIp4Config2FormNodeGuid;
  Node.End.Type = END_DEVICE_PATH_TYPE;
  Node.End.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Node.End.Length[0] = sizeof(EFI_DEVICE_PATH_PROTOCOL);
  CopyMem(Path + Prefix, &Node, sizeof(Node));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// ---- Configuration strings --------------------------------------------------------------

CHAR16 HexDigit(UINTN Value) {
  // The mask lets TextBuilder::Byte pass a whole byte for its low digit: for 0xA7 it passes 0x0A
  // and then 0xA7, which gives "a7".
  Value &= 0xF;
  return static_cast<CHAR16>(Value < 10 ? u'0' + Value : u'a' + Value - 10);
}

// Accepts both cases, although HexDigit writes lower case, so a header written by someone else
// with capital digits still matches. The terminator gives -1 like any other character that is no
// digit.
int HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Writes text into a fixed array and goes on counting once the array is full. The same writing
// code can therefore run twice, first to measure and then to write. Capacity counts the terminator
// and must be at least 1, since Terminate writes to Capacity_ - 1 when the text was cut.
class TextBuilder {
 public:
  TextBuilder(CHAR16 *Out, UINTN Capacity) : Out_(Out), Capacity_(Capacity) {}
  void Char(CHAR16 C) {
    // The last cell is kept for the terminator. With a capacity of 1 the condition never holds, so
    // nothing is written and only the count below moves.
    if (Pos_ + 1 < Capacity_) Out_[Pos_] = C;
    ++Pos_;
  }
  void Text(const CHAR16 *Text) {
    while (*Text != 0) Char(*Text++);
  }
  // Two digits, high half first.
  void Byte(UINT8 Value) {
    Char(HexDigit(Value >> 4));
    Char(HexDigit(Value));
  }
  void Bytes(const VOID *Data, UINTN Size) {
    const auto *Bytes = static_cast<const UINT8 *>(Data);
    for (UINTN Index = 0; Index < Size; ++Index) Byte(Bytes[Index]);
  }
  // After a cut Pos_ lies past the array, so the terminator then goes into the last cell instead.
  void Terminate() { Out_[Pos_ < Capacity_ ? Pos_ : Capacity_ - 1] = 0; }
  // The length the text would have uncut, without its terminator; BuildHeaderWith sizes its
  // allocation by it.
  UINTN Length() const { return Pos_; }

 private:
  CHAR16 *Out_;
  UINTN Capacity_;
  UINTN Pos_ = 0;
};

// Writes the GUID and the path as hex of their bytes in memory order, but each character of the
// name as four digits with the high byte first: u'A' (0x0041) becomes "0041". NamesVarstore reads
// the GUID and the name back by the same rules, so the two have to change together.
void WriteHeader(TextBuilder &Out, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  Out.Text(u"GUID=");
  Out.Bytes(&gIp4Config2NvDataGuid, sizeof(EFI_GUID));
  Out.Text(u"&NAME=");
  for (const CHAR16 *Name = IP4_CONFIG2_VARSTORE_NAME; *Name != 0; ++Name) {
    Out.Byte(static_cast<UINT8>(*Name >> 8));
    Out.Byte(static_cast<UINT8>(*Name));
  }
  Out.Text(u"&PATH=");
  Out.Bytes(Path, PathSize(Path));
}

// A pool string: the varstore's header for Path, then Tail (may be null).
CHAR16 *BuildHeaderWith(const EFI_DEVICE_PATH_PROTOCOL *Path, const CHAR16 *Tail) {
  // Measuring pass: a builder of capacity 1 stores nothing and just counts. WriteHeader runs again
  // below with the same path, so the second pass yields the same length and nothing is cut.
  CHAR16 Probe[1];
  TextBuilder Count(Probe, 1);
  WriteHeader(Count, Path);
  UINTN Length = Count.Length() + (Tail != nullptr ? StrLen(Tail) : 0);
  // One more character for the terminator. The caller frees the string.
  auto *Text = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  TextBuilder Out(Text, Length + 1);
  WriteHeader(Out, Path);
  if (Tail != nullptr) Out.Text(Tail);
  Out.Terminate();
  return Text;
}

// Whether Text at Pos holds Literal; Pos moves past it when it does.
BOOLEAN Expect(const CHAR16 *Text, UINTN *Pos, const CHAR16 *Literal) {
  // Works on a copy of the position, so a failed match leaves the caller's Pos where it was. A
  // text that ends early fails at its terminator, which differs from the literal's next character,
  // so nothing behind the terminator is read.
  UINTN At = *Pos;
  for (; *Literal != 0; ++Literal, ++At)
    if (Text[At] != *Literal) return FALSE;
  *Pos = At;
  return TRUE;
}

// Matches two hex digits against one byte and moves Pos past them only on success. The first digit
// is checked before the second is read: if the first is the terminator, the character after it is
// never touched.
BOOLEAN ExpectHexByte(const CHAR16 *Text, UINTN *Pos, UINT8 Byte) {
  int High = HexValue(Text[*Pos]);
  if (High < 0) return FALSE;
  int Low = HexValue(Text[*Pos + 1]);
  if (Low < 0 || ((High << 4) | Low) != Byte) return FALSE;
  *Pos += 2;
  return TRUE;
}

// Whether a configuration string's header names this form's varstore (its
// GUID and name, whatever path follows).
BOOLEAN NamesVarstore(const CHAR16 *Config) {
  UINTN Pos = 0;
  if (!Expect(Config, &Pos, u"GUID=")) return FALSE;
  const auto *Guid = reinterpret_cast<const UINT8 *>(&gIp4Config2NvDataGuid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index)
    if (!ExpectHexByte(Config, &Pos, Guid[Index])) return FALSE;
  if (!Expect(Config, &Pos, u"&NAME=")) return FALSE;
  for (const CHAR16 *Name = IP4_CONFIG2_VARSTORE_NAME; *Name != 0; ++Name) {
    if (!ExpectHexByte(Config, &Pos, static_cast<UINT8>(*Name >> 8)) ||
        !ExpectHexByte(Config, &Pos, static_cast<UINT8>(*Name)))
      return FALSE;
  }
  // The name must end here. Without this test a varstore whose name merely begins with this one,
  // and so continues with further digits, would be taken for this form's.
  return Config[Pos] == 0 || Config[Pos] == u'&';
}

// Whether the text holds an OFFSET element.
BOOLEAN HasOffset(const CHAR16 *Text) {
  for (UINTN Pos = 0; Text[Pos] != 0; ++Pos) {
    UINTN At = Pos;
    // An element starts at the beginning of the text or after an ampersand, so "XOFFSET=" does not
    // count. Expect gets its own copy of the position because it moves it on a match.
    if ((Pos == 0 || Text[Pos - 1] == u'&') && Expect(Text, &At, u"OFFSET=")) return TRUE;
  }
  return FALSE;
}

// The configuration string into Block through the routing's ConfigToBlock.
// A string whose elements reach past the block is refused before anything
// is written (EFI_INVALID_PARAMETER).
EFI_STATUS ConfigToBuffer(const CHAR16 *Config, IP4_CONFIG2_IFR_NVDATA *Block, EFI_STRING *Progress) {
  auto *Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  if (Routing == nullptr) return EFI_NOT_FOUND;
  EFI_STRING Ignored = nullptr;
  // The routing reports its progress through this pointer in both calls, so a caller that does not
  // want it gets a local to write to.
  if (Progress == nullptr) Progress = &Ignored;
  // A first call with a size of 0 is only a question: the routing answers EFI_BUFFER_TOO_SMALL and
  // puts the size the string's elements need into Needed.
  UINTN Needed = 0;
  EFI_STATUS Status =
      Routing->ConfigToBlock(Routing, const_cast<EFI_STRING>(Config), reinterpret_cast<UINT8 *>(Block), &Needed,
                             Progress);
  // With any other status there is nothing left to convert, so it goes back to the caller as it
  // is.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  if (Needed > IP4_CONFIG2_NVDATA_SIZE) return EFI_INVALID_PARAMETER;
  // The second call is given the size of the block and not Needed. Size is a variable of its own
  // because the routing writes to it.
  UINTN Size = IP4_CONFIG2_NVDATA_SIZE;
  return Routing->ConfigToBlock(Routing, const_cast<EFI_STRING>(Config), reinterpret_cast<UINT8 *>(Block), &Size,
                                Progress);
}

// The browser's copy of the varstore (what the user has edited so far).
EFI_STATUS BrowserData(IP4_CFG2_FORM *Form, IP4_CONFIG2_IFR_NVDATA *Block) {
  auto *Browser = Locate<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
  if (Browser == nullptr) return EFI_NOT_FOUND;
  // Asks for the size first. TRUE means that data is fetched from the browser and not handed to
  // it.
  UINTN Size = 0;
  EFI_STATUS Status =
      Browser->BrowserCallback(Browser, &Size, nullptr, TRUE, &gIp4Config2NvDataGuid, IP4_CONFIG2_VARSTORE_NAME);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < sizeof(CHAR16)) return EFI_NOT_FOUND;
  // Room for "&" in front, the data and a terminator whatever the browser wrote.
  UINTN Chars = Size / sizeof(CHAR16);
  // Index 0 is kept for an ampersand, the browser's text starts at index 1, and the terminator
  // goes to index Chars + 1. For a size of 20 bytes that makes 10 characters of text in an array
  // of 12.
  auto *Data = static_cast<CHAR16 *>(AllocateZeroPool((Chars + 2) * sizeof(CHAR16)));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeData([&] { FreePool(Data); });
  Status = Browser->BrowserCallback(Browser, &Size, Data + 1, TRUE, &gIp4Config2NvDataGuid,
                                    IP4_CONFIG2_VARSTORE_NAME);
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  Data[Chars + 1] = 0;
  const CHAR16 *Tail = Data + 1;
  // The text is joined directly to the PATH digits of the header, so it needs an ampersand in
  // front. If the browser already sent one, index 0 stays unused.
  if (*Tail != u'&') {
    Data[0] = u'&';
    Tail = Data;
  }
  // The routing converts only a complete configuration string, with GUID, NAME and PATH in front
  // of the elements, so the header is built here from the form's own path.
  CHAR16 *Config = BuildHeaderWith(Form->FormDevicePath, Tail);
  if (Config == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = ConfigToBuffer(Config, Block, nullptr);
  FreePool(Config);
  // Whatever made the conversion fail, the callers of BrowserData see EFI_NOT_FOUND.
  return EFI_ERROR(Status) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// ---- Field checks ------------------------------------------------------------------------

UINT32 HostOrder(const EFI_IPv4_ADDRESS &Ip) {
  return (UINT32(Ip.Addr[0]) << 24) | (UINT32(Ip.Addr[1]) << 16) | (UINT32(Ip.Addr[2]) << 8) | Ip.Addr[3];
}

// Reads and checks the station address, and tells the user itself when it is refused, so callers
// only pass the status on. The mask typed on the page plays no part here: the unicast check gets a
// mask of 0.
EFI_STATUS CheckStation(const IP4_CONFIG2_IFR_NVDATA *Buffer, EFI_IPv4_ADDRESS *Ip) {
  if (EFI_ERROR(IpCfgTextToIp(Buffer->IfrStationAddress, IP4_STR_MAX_SIZE, Ip)) ||
      !NetUtilIp4IsUnicast(HostOrder(*Ip), 0)) {
    IpCfgFormPopUp(u"Invalid IP address!");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckMask(const IP4_CONFIG2_IFR_NVDATA *Buffer, EFI_IPv4_ADDRESS *Mask) {
  if (EFI_ERROR(IpCfgTextToIp(Buffer->IfrSubnetMask, IP4_STR_MAX_SIZE, Mask)) ||
      (HostOrder(*Mask) != 0 && IpCfgMaskPrefixLength(HostOrder(*Mask)) == 0)) {
    IpCfgFormPopUp(u"Invalid Subnet Mask!");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckGateway(const IP4_CONFIG2_IFR_NVDATA *Buffer, EFI_IPv4_ADDRESS *Gateway) {
  if (EFI_ERROR(IpCfgTextToIp(Buffer->IfrGateway, IP4_STR_MAX_SIZE, Gateway)) ||
      (HostOrder(*Gateway) != 0 && !NetUtilIp4IsUnicast(HostOrder(*Gateway), 0))) {
    IpCfgFormPopUp(u"Invalid Gateway!");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Stops at the first bad server, so the user sees one message however many are bad. An empty list
// passes, and Dns may then be null. Duplicates are not looked for here.
EFI_STATUS CheckDnsUnicast(const EFI_IPv4_ADDRESS *Dns, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (!NetUtilIp4IsUnicast(HostOrder(Dns[Index]), 0)) {
      IpCfgFormPopUp(u"Invalid Dns Server!");
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// A pool copy of Size bytes (null for none or no memory).
template <typename T>
T *PoolCopy(const T *Source, UINTN Count) {
  // Count is in elements of T and becomes bytes here. The caller owns the copy.
  auto *Copy = static_cast<T *>(AllocatePool(Count * sizeof(T)));
  if (Copy != nullptr) CopyMem(Copy, Source, Count * sizeof(T));
  return Copy;
}

// Drops the static configuration the form last submitted. Pointers and counts are reset together,
// so a second call frees nothing twice; both IpCfgFormApply and IpCfgFormUnload rely on that.
VOID FreeSubmitted(IP4_CFG2_FORM *Form) {
  if (Form->FormManualAddress != nullptr) FreePool(Form->FormManualAddress);
  if (Form->FormGateway != nullptr) FreePool(Form->FormGateway);
  if (Form->FormDnsServers != nullptr) FreePool(Form->FormDnsServers);
  Form->FormManualAddress = nullptr;
  Form->FormGateway = nullptr;
  Form->FormDnsServers = nullptr;
  Form->FormManualAddressCount = 0;
  Form->FormGatewayCount = 0;
  Form->FormDnsServerCount = 0;
}

// Withdraws the page's registration and strings (no-op without them).
VOID RemovePage(IP4_CFG2_FORM *Form) {
  if (Form->FormHiiHandle == nullptr) return;
  if (auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid))
    Database->RemovePackageList(Database, Form->FormHiiHandle);
  // Cleared even if the database could not be located, so a later call does nothing.
  Form->FormHiiHandle = nullptr;
}

// Strings 3 and 5 with the controller's MAC text.
EFI_STATUS AddMacToStrings(IP4_CFG2_FORM *Form, const CHAR16 *Mac) {
  // The help text is read, extended and written back to the same string. A second run on the same
  // package list would therefore add the MAC a second time; IpCfgFormInit runs it once for each
  // list it registers.
  auto *Strings = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  if (Strings == nullptr) return EFI_NOT_FOUND;
  CHAR16 Help[IP4_FORM_HELP_CHARS];
  // In bytes, not characters. A help text that does not fit makes GetString fail, and
  // IpCfgFormInit then gives up the page.
  UINTN Size = sizeof(Help);
  EFI_STATUS Status = Strings->GetString(Strings, IP4_CONFIG2_LANGUAGE, Form->FormHiiHandle,
                                         STR_IP4_CONFIG2_FORM_HELP, Help, &Size, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Help[IP4_FORM_HELP_CHARS - 1] = 0;
  CHAR16 Text[IP4_FORM_HELP_CHARS];
  FormatString(Text, IP4_FORM_HELP_CHARS, u"%s (MAC:%s)", Help, Mac);
  Status = Strings->SetString(Strings, Form->FormHiiHandle, STR_IP4_CONFIG2_FORM_HELP, IP4_CONFIG2_LANGUAGE, Text,
                              nullptr);
  if (EFI_ERROR(Status)) return Status;
  FormatString(Text, IP4_FORM_HELP_CHARS, u"MAC:%s", Mac);
  return Strings->SetString(Strings, Form->FormHiiHandle, STR_IP4_CONFIG2_MAC, IP4_CONFIG2_LANGUAGE, Text, nullptr);
}

// The console line that tells a page is missing; the service works on.
VOID ReportNoPage(const CHAR16 *Mac, EFI_STATUS Status) {
  // This runs while the driver starts, and a machine may have no console at that moment; the line
  // is then dropped.
  EFI_SYSTEM_TABLE *St = gIp4SystemTable;
  if (St == nullptr || St->ConOut == nullptr) return;
  CHAR16 Line[128];
  FormatString(Line, sizeof(Line) / sizeof(Line[0]),
               u"IPv4 (MAC:%s): the firmware refused the setup form (%r); the network works without it.\r\n",
               Mac != nullptr ? Mac : u"?", Status);
  St->ConOut->OutputString(St->ConOut, Line);
}

}  // namespace

// ---- Life with the context ---------------------------------------------------------------

EFI_STATUS IpCfgFormInit(IP4_CFG2_CONTEXT *Context) {
  // Builds in the order path, child handle, open of the managed network binding, package list,
  // strings. A failure up to the open is returned and so fails the context; a failure after it
  // still answers EFI_SUCCESS and leaves its reason in FormStatus.
  IP4_CFG2_FORM *Form = &Context->Form;
  IP4_SERVICE_DATA *Service = ServiceOf(Context);
  Form->FormSignature = IP4_FORM_CALLBACK_INFO_SIGNATURE;
  Form->FormStatus = EFI_NOT_STARTED;

  EFI_DEVICE_PATH_PROTOCOL *ControllerPath = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Service->Controller, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&ControllerPath));
  if (EFI_ERROR(Status)) return Status;

  // Covers every return from here on until it is dismissed. IpCfgFormUnload undoes only the steps
  // that were reached, since each of them leaves its own mark in the form.
  ScopeGuard UnloadOnFailure([&] { IpCfgFormUnload(Context); });
  Form->FormDevicePath = BuildFormPath(ControllerPath);
  if (Form->FormDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;

  // Filled in before the install below, because other code can call through the protocol as soon
  // as it is published.
  Form->ConfigAccess = {IpCfgFormExtractConfig, IpCfgFormRouteConfig, IpCfgFormCallback};
  Status = gBS->InstallMultipleProtocolInterfaces(&Form->FormChildHandle, &gEfiDevicePathProtocolGuid,
                                                  Form->FormDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                                  &Form->ConfigAccess, nullptr);
  if (EFI_ERROR(Status)) {
    // IpCfgFormUnload takes a handle that is not null to mean that both protocols are installed,
    // so it must be null after a failed install.
    Form->FormChildHandle = nullptr;
    return Status;
  }

  VOID *Interface = nullptr;
  // Records the form's handle as a child of the controller, which ties the page to its network
  // device in the handle database. IpCfgFormUnload has to close it with the same agent and child
  // handle.
  Status = gBS->OpenProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &Interface,
                             Service->ImageHandle, Form->FormChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) return Status;
  Form->ManagedNetworkOpened = TRUE;

  // Everything from here on is the page itself: a firmware that refuses it
  // costs the page, not the network.
  auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  Status = Database == nullptr ? EFI_UNSUPPORTED
                               : Database->NewPackageList(Database, IpCfgFormPackageList(), Form->FormChildHandle,
                                                          &Form->FormHiiHandle);
  // RemovePage goes by this handle, so it must not hold anything after a refused registration.
  if (EFI_ERROR(Status)) Form->FormHiiHandle = nullptr;
  if (!EFI_ERROR(Status)) Status = AddMacToStrings(Form, Service->MacString);
  if (EFI_ERROR(Status)) {
    // Also withdraws the package list when only the strings failed. The status is stored after
    // this call and differs from EFI_SUCCESS, so a later unload keeps it.
    IpCfgFormUnload(Context);
    Form->FormStatus = Status;
    // Without an HII database there is no browser to miss the page.
    if (Database != nullptr) ReportNoPage(Service->MacString, Status);
    // The unload has been done already, so the guard must not run it again.
    UnloadOnFailure.Dismiss();
    return EFI_SUCCESS;
  }
  Form->FormStatus = EFI_SUCCESS;
  UnloadOnFailure.Dismiss();
  return EFI_SUCCESS;
}

// Undoes IpCfgFormInit in reverse, from any point it reached, and may be called again: each
// resource is marked as gone once it is released.
VOID IpCfgFormUnload(IP4_CFG2_CONTEXT *Context) {
  IP4_CFG2_FORM *Form = &Context->Form;
  IP4_SERVICE_DATA *Service = ServiceOf(Context);
  RemovePage(Form);
  if (Form->FormChildHandle != nullptr) {
    // Must come before the uninstall: the handle ceases to exist when its last protocol is
    // removed, and the close names that handle.
    if (Form->ManagedNetworkOpened)
      gBS->CloseProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, Service->ImageHandle,
                         Form->FormChildHandle);
    gBS->UninstallMultipleProtocolInterfaces(Form->FormChildHandle, &gEfiDevicePathProtocolGuid, Form->FormDevicePath,
                                             &gEfiHiiConfigAccessProtocolGuid, &Form->ConfigAccess, nullptr);
    Form->FormChildHandle = nullptr;
  }
  Form->ManagedNetworkOpened = FALSE;
  // Freed only after the uninstall, because the handle database keeps the pointer to the path and
  // not a copy.
  if (Form->FormDevicePath != nullptr) FreePool(Form->FormDevicePath);
  Form->FormDevicePath = nullptr;
  FreeSubmitted(Form);
  // Only a page that was up goes back to not started. The status of a refused page stays, so the
  // reason can still be read after the unload.
  if (Form->FormStatus == EFI_SUCCESS) Form->FormStatus = EFI_NOT_STARTED;
}

// ---- Buffer conversions -----------------------------------------------------------------

VOID IpCfgFormFill(IP4_CFG2_CONTEXT *Context, IP4_CONFIG2_IFR_NVDATA *Buffer) {
  IP4_SERVICE_DATA *Service = ServiceOf(Context);
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Context->Config2;
  // Without a configured default interface only this flag is written. The rest of the buffer stays
  // as the caller prepared it, which in IpCfgFormExtractConfig means zeroed.
  if (Service->DefaultIf == nullptr || !Service->DefaultIf->Configured) {
    Buffer->IfrConfigured = 0;
    return;
  }
  Buffer->IfrConfigured = 1;
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyDhcp;
  UINTN Size = sizeof(Policy);
  if (EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy))) return;
  if (Policy == Ip4Config2PolicyDhcp) {
    // Under DHCP the text fields stay untouched: the page shows no lease values in the fields
    // meant for a manual address.
    Buffer->IfrDhcpEnabled = 1;
    return;
  }
  Buffer->IfrDhcpEnabled = 0;

  // Asked for its size first, because the interface information has no fixed length: the route
  // table comes on top of the structure.
  Size = 0;
  if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO))
    return;
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Size));
  if (Info == nullptr) return;
  ScopeGuard FreeInfo([&] { FreePool(Info); });
  if (EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info))) return;

  EFI_IPv4_ADDRESS Gateway{};
  Size = sizeof(Gateway);
  if (EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypeGateway, &Size, &Gateway))) return;

  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsSize = 0;
  EFI_STATUS Status = Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &DnsSize, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Dns = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(DnsSize));
    if (Dns == nullptr) return;
    Status = Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &DnsSize, Dns);
  }
  ScopeGuard FreeDns([&] {
    if (Dns != nullptr) FreePool(Dns);
  });
  // No DNS servers is a normal state and gives an empty list, with Dns still null. Any other
  // failure ends the fill.
  if (Status == EFI_NOT_FOUND) DnsSize = 0;
  else if (EFI_ERROR(Status)) return;

  // The text fields are written together, after the last read that can fail, so they never hold a
  // mixture of new and missing values.
  IpCfgIpToText(&Info->StationAddress, Buffer->IfrStationAddress);
  IpCfgIpToText(&Info->SubnetMask, Buffer->IfrSubnetMask);
  IpCfgIpToText(&Gateway, Buffer->IfrGateway);
  IpCfgIpListToText(Dns, DnsSize / sizeof(EFI_IPv4_ADDRESS), Buffer->IfrDnsServers, IP4_DNS_STR_MAX_SIZE);
}

EFI_STATUS IpCfgFormApply(const IP4_CONFIG2_IFR_NVDATA *Buffer, IP4_CFG2_CONTEXT *Context) {
  if (Buffer == nullptr || Context == nullptr) return EFI_INVALID_PARAMETER;
  // Only the exact value 1 counts as configured. A zeroed buffer, or a string that does not carry
  // this field, therefore changes nothing and still succeeds.
  if (Buffer->IfrConfigured != 1) return EFI_SUCCESS;
  IP4_CFG2_FORM *Form = &Context->Form;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Context->Config2;

  // DHCP needs nothing but the policy, so the text fields are not even checked; leftovers of an
  // earlier manual entry cannot block the switch.
  if (Buffer->IfrDhcpEnabled == 1) {
    Form->FormPolicy = Ip4Config2PolicyDhcp;
    return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Form->FormPolicy), &Form->FormPolicy);
  }

  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual{};
  EFI_IPv4_ADDRESS Gateway{};
  // Each check runs only if the one before it passed, so the user gets one message at a time.
  // Nothing has been changed yet when one of them fails.
  EFI_STATUS Status = CheckStation(Buffer, &Manual.Address);
  if (!EFI_ERROR(Status)) Status = CheckMask(Buffer, &Manual.SubnetMask);
  if (!EFI_ERROR(Status)) Status = CheckGateway(Buffer, &Gateway);
  if (EFI_ERROR(Status)) return Status;

  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsCount = 0;
  Status = IpCfgTextToIpList(Buffer->IfrDnsServers, IP4_DNS_STR_MAX_SIZE, &Dns, &DnsCount);
  // Lack of memory says nothing about the text, so it ends the call here without a message blaming
  // the user's entry.
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (EFI_ERROR(Status)) {
    // An unreadable DNS text counts as none; the rest is applied.
    IpCfgFormPopUp(u"Invalid Dns Server!");
  }
  ScopeGuard FreeDns([&] {
    if (Dns != nullptr) FreePool(Dns);
  });
  // A readable list that holds a non-unicast address refuses the whole submission, unlike a text
  // that could not be read at all.
  Status = CheckDnsUnicast(Dns, DnsCount);
  if (EFI_ERROR(Status)) return Status;

  // Build the new submission before letting the old one go.
  auto *NewManual = PoolCopy(&Manual, 1);
  auto *NewGateway = PoolCopy(&Gateway, 1);
  if (NewManual == nullptr || NewGateway == nullptr) {
    if (NewManual != nullptr) FreePool(NewManual);
    if (NewGateway != nullptr) FreePool(NewGateway);
    return EFI_OUT_OF_RESOURCES;
  }
  // From here on nothing needs memory of the form's own, so the old submission can go without the
  // risk of ending up with neither.
  FreeSubmitted(Form);
  Form->FormPolicy = Ip4Config2PolicyStatic;
  Form->FormManualAddress = NewManual;
  Form->FormManualAddressCount = 1;
  Form->FormGateway = NewGateway;
  Form->FormGatewayCount = 1;
  Form->FormDnsServers = Dns;
  Form->FormDnsServerCount = static_cast<UINT32>(DnsCount);
  // The form owns the DNS list now, and FreeSubmitted will free it; the guard would otherwise free
  // it under the form.
  FreeDns.Dismiss();

  // The policy goes first: a change of policy puts a fresh default interface in place, so an
  // address set before it would be lost with the old one. A step that fails ends the sequence, and
  // the steps before it stay in effect.
  Status = Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Form->FormPolicy), &Form->FormPolicy);
  if (EFI_ERROR(Status)) return Status;
  Status = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress,
                            sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) * Form->FormManualAddressCount,
                            Form->FormManualAddress);
  if (EFI_ERROR(Status)) return Status;
  Status = Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof(EFI_IPv4_ADDRESS) * Form->FormGatewayCount,
                            Form->FormGateway);
  if (EFI_ERROR(Status)) return Status;
  if (Form->FormDnsServerCount > 0)
    Status = Config2->SetData(Config2, Ip4Config2DataTypeDnsServer,
                              sizeof(EFI_IPv4_ADDRESS) * Form->FormDnsServerCount, Form->FormDnsServers);
  return Status;
}

// ---- The access protocol -------------------------------------------------------------------

EFI_STATUS EFIAPI IpCfgFormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                         EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CFG2_FORM *Form = FormOf(This);
  if (Form == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  // Another varstore's request is turned away with Progress at its start. A null request asks for
  // everything and has no header to check.
  if (Request != nullptr && !NamesVarstore(Request)) return EFI_NOT_FOUND;

  auto *Block = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(IP4_CONFIG2_NVDATA_SIZE));
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeBlock([&] { FreePool(Block); });
  IpCfgFormFill(ContextOf(Form), Block);

  CHAR16 *Whole = nullptr;
  const CHAR16 *ConfigRequest = Request;
  // A request that names no element asks for the whole varstore, so it is replaced by one element
  // that covers the block from offset 0.
  if (Request == nullptr || !HasOffset(Request)) {
    CHAR16 Tail[48];
    // The width is written as 16 hex digits: 608 gives 0000000000000260. The tail comes to 32
    // characters and fits the array of 48 with its terminator.
    FormatString(Tail, sizeof(Tail) / sizeof(Tail[0]), u"&OFFSET=0&WIDTH=%016lX", UINT64(IP4_CONFIG2_NVDATA_SIZE));
    Whole = BuildHeaderWith(Form->FormDevicePath, Tail);
    if (Whole == nullptr) return EFI_OUT_OF_RESOURCES;
    ConfigRequest = Whole;
  }
  ScopeGuard FreeWhole([&] {
    if (Whole != nullptr) FreePool(Whole);
  });

  auto *Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  if (Routing == nullptr) return EFI_NOT_FOUND;
  EFI_STRING RoutingProgress = nullptr;
  EFI_STATUS Status = Routing->BlockToConfig(Routing, const_cast<EFI_STRING>(ConfigRequest),
                                             reinterpret_cast<UINT8 *>(Block), IP4_CONFIG2_NVDATA_SIZE, Results,
                                             &RoutingProgress);
  // The routing's progress points into the string it was given. That is Whole when the request was
  // replaced, and Whole is freed on return, so the caller gets a position in its own Request
  // instead.
  if (Request == nullptr) {
    *Progress = nullptr;
  } else if (Whole != nullptr) {
    *Progress = Request + StrLen(Request);
  } else {
    *Progress = RoutingProgress;
  }
  return Status;
}

EFI_STATUS EFIAPI IpCfgFormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                                       EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CFG2_FORM *Form = FormOf(This);
  if (Form == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (!NamesVarstore(Configuration)) return EFI_NOT_FOUND;

  // Zeroed, so a field the string leaves out reads as 0 or as empty text.
  auto *Block = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(IP4_CONFIG2_NVDATA_SIZE));
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeBlock([&] { FreePool(Block); });
  EFI_STATUS Status = ConfigToBuffer(Configuration, Block, Progress);
  if (EFI_ERROR(Status)) return Status;
  // The text fields are checked by IpCfgFormApply and not before, because a string from the
  // routing need not have passed through the browser's per-field checks in IpCfgFormCallback.
  return IpCfgFormApply(Block, ContextOf(Form));
}

EFI_STATUS EFIAPI IpCfgFormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (This == nullptr || Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CFG2_FORM *Form = FormOf(This);
  if (Form == nullptr) return EFI_INVALID_PARAMETER;
  // Fields are checked once a change has been made; the browser's other actions, such as opening
  // the form, are not handled.
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;

  auto *Block = static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(IP4_CONFIG2_NVDATA_SIZE));
  if (Block == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeBlock([&] { FreePool(Block); });
  // The checks read the browser's current copy of the whole varstore and not Value, so saving sees
  // every field as it stands on the page, including edits not yet submitted.
  EFI_STATUS Status = BrowserData(Form, Block);
  if (EFI_ERROR(Status)) return Status;

  // Just a place for the parsed address: the field cases want the verdict and the message, and
  // nothing is stored until the user saves.
  EFI_IPv4_ADDRESS Ip{};
  switch (QuestionId) {
    case KEY_LOCAL_IP:
      return CheckStation(Block, &Ip);
    case KEY_SUBNET_MASK:
      return CheckMask(Block, &Ip);
    case KEY_GATE_WAY:
      return CheckGateway(Block, &Ip);
    case KEY_DNS: {
      EFI_IPv4_ADDRESS *Dns = nullptr;
      UINTN Count = 0;
      Status = IpCfgTextToIpList(Block->IfrDnsServers, IP4_DNS_STR_MAX_SIZE, &Dns, &Count);
      // Stricter than IpCfgFormApply: an unreadable list is refused here while the user is still
      // at the field, whereas there it counts as no servers.
      if (EFI_ERROR(Status)) {
        IpCfgFormPopUp(u"Invalid Dns Server!");
        return Status;
      }
      Status = CheckDnsUnicast(Dns, Count);
      if (Dns != nullptr) FreePool(Dns);
      return Status;
    }
    case KEY_SAVE_CHANGES:
      Status = IpCfgFormApply(Block, ContextOf(Form));
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      return Status;
    // The remaining questions have no check of their own, so their changes are accepted as they
    // are.
    default:
      return EFI_SUCCESS;
  }
}
