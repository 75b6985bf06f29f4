// A probe image for the real-firmware network test: an ARP child on the
// first handle with the ARP service binding (SnpNet.efi's, on U-Boot),
// configured with the station address from the load options, so that the
// Linux peer's arping gets answers; optionally resolves the peer and prints
// its MAC. It then waits in WaitForEvent so that the firmware keeps
// dispatching events, SECONDS or until a key is pressed on the console,
// destroys the child and returns.
//
// Load options (U-Boot: `setenv bootargs ...` before bootefi), as UTF-16 or
// ASCII text:   STATION SECONDS [PEER]      e.g. "10.88.0.2 5 10.88.0.1"
//
// Console lines, for the test script to read:
//   ArpProbe: station 10.88.0.2
//   ArpProbe: 10.88.0.1 is at 0a:1b:2c:3d:4e:5f      (or "... not resolved: <status>")
//   ArpProbe: waiting 5 s
//   ArpProbe: done
#include "runtime/Format.h"
#include "runtime/Memory.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

constexpr UINTN kMaxOptionChars = 128;
constexpr UINT32 kMaxSeconds = 3600;
// How long a resolution may take: the ARP service gives up after four
// tries a second apart.
constexpr UINT64 kResolveTimeout100ns = 5 * 10'000'000ull;

struct PROBE_OPTIONS {
  UINT8 Station[4];
  UINT32 Seconds;
  BOOLEAN HasPeer;
  UINT8 Peer[4];
};

EFI_SYSTEM_TABLE *mSt;

void Print(const CHAR16 *Format, ...) {
  CHAR16 Line[160];
  va_list Args;
  va_start(Args, Format);
  VFormatString(Line, sizeof(Line) / sizeof(Line[0]), Format, Args);
  va_end(Args);
  mSt->ConOut->OutputString(mSt->ConOut, Line);
}

// The load options as ASCII text in Text (terminated). UTF-16 is told
// from ASCII by its second byte; other characters become '?'.
void OptionsText(const EFI_LOADED_IMAGE_PROTOCOL *Image, CHAR8 *Text, UINTN Capacity) {
  const auto *Bytes = static_cast<const UINT8 *>(Image->LoadOptions);
  const UINTN Size = Bytes != nullptr ? Image->LoadOptionsSize : 0;
  const bool Wide = Size >= 2 && Bytes[1] == 0;
  UINTN Length = 0;
  for (UINTN Offset = 0; Offset < Size && Length + 1 < Capacity; Offset += Wide ? 2 : 1) {
    UINT32 Char = Bytes[Offset];
    if (Wide && Offset + 1 < Size) Char |= (UINT32)Bytes[Offset + 1] << 8;
    if (Char == 0) break;
    Text[Length++] = Char < 0x80 ? (CHAR8)Char : '?';
  }
  Text[Length] = 0;
}

const CHAR8 *SkipSpaces(const CHAR8 *Text) {
  while (*Text == ' ' || *Text == '\t') Text++;
  return Text;
}

// A decimal number up to Limit; null when there is none or it is larger.
const CHAR8 *ParseDecimal(const CHAR8 *Text, UINT32 Limit, UINT32 *Value) {
  if (*Text < '0' || *Text > '9') return nullptr;
  UINT64 Number = 0;
  while (*Text >= '0' && *Text <= '9') {
    Number = Number * 10 + (UINT64)(*Text++ - '0');
    if (Number > Limit) return nullptr;
  }
  *Value = (UINT32)Number;
  return Text;
}

const CHAR8 *ParseIpv4(const CHAR8 *Text, UINT8 Address[4]) {
  for (UINTN Index = 0; Index < 4; Index++) {
    UINT32 Part = 0;
    if (Index != 0 && *Text++ != '.') return nullptr;
    Text = ParseDecimal(Text, 255, &Part);
    if (Text == nullptr) return nullptr;
    Address[Index] = (UINT8)Part;
  }
  return Text;
}

bool EndOfToken(const CHAR8 *Text) { return *Text == 0 || *Text == ' ' || *Text == '\t'; }

bool ParseOptions(const CHAR8 *Text, PROBE_OPTIONS *Options) {
  Text = ParseIpv4(SkipSpaces(Text), Options->Station);
  if (Text == nullptr || !EndOfToken(Text)) return false;
  Text = ParseDecimal(SkipSpaces(Text), kMaxSeconds, &Options->Seconds);
  if (Text == nullptr || !EndOfToken(Text)) return false;
  Text = SkipSpaces(Text);
  if (*Text == 0) return true;
  Text = ParseIpv4(Text, Options->Peer);
  if (Text == nullptr || *SkipSpaces(Text) != 0) return false;
  Options->HasPeer = TRUE;
  return true;
}

// Waits for Event or Timeout (100 ns units), whichever comes first; true
// when Event was signalled. Without Event, waits the whole time.
bool WaitFor(EFI_BOOT_SERVICES *Bs, EFI_EVENT Event, UINT64 Timeout) {
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer))) return false;
  Bs->SetTimer(Timer, TimerRelative, Timeout);
  EFI_EVENT Events[2] = {Timer, Event};
  UINTN Index = 0;
  EFI_STATUS Status = Bs->WaitForEvent(Event != nullptr ? 2 : 1, Events, &Index);
  Bs->CloseEvent(Timer);
  return !EFI_ERROR(Status) && Index == 1;
}

VOID EFIAPI NothingToDo(IN EFI_EVENT Event, IN VOID *Context) {}

void Resolve(EFI_BOOT_SERVICES *Bs, EFI_ARP_PROTOCOL *Arp, UINT8 Peer[4]) {
  // A wait event: U-Boot's WaitForEvent refuses events of type 0 that the
  // UEFI specification allows.
  EFI_EVENT Resolved = nullptr;
  EFI_STATUS Status = Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, NothingToDo, nullptr, &Resolved);
  EFI_MAC_ADDRESS Mac = {};
  if (!EFI_ERROR(Status)) Status = Arp->Request(Arp, Peer, Resolved, &Mac);
  if (Status == EFI_NOT_READY) {
    // The service fills the MAC before it signals; all zeros means it gave up.
    static constexpr UINT8 Zero[6] = {};
    bool Signalled = WaitFor(Bs, Resolved, kResolveTimeout100ns);
    if (!Signalled) {
      Arp->Cancel(Arp, Peer, Resolved);
      Status = EFI_TIMEOUT;
    } else {
      Status = CompareMem(Mac.Addr, Zero, 6) != 0 ? EFI_SUCCESS : EFI_NO_RESPONSE;
    }
  }
  if (Resolved != nullptr) Bs->CloseEvent(Resolved);
  if (EFI_ERROR(Status)) {
    Print(u"ArpProbe: %d.%d.%d.%d not resolved: %r\r\n", Peer[0], Peer[1], Peer[2], Peer[3], Status);
    return;
  }
  const UINT8 *M = Mac.Addr;
  Print(u"ArpProbe: %d.%d.%d.%d is at %02x:%02x:%02x:%02x:%02x:%02x\r\n", Peer[0], Peer[1], Peer[2], Peer[3], M[0],
        M[1], M[2], M[3], M[4], M[5]);
}

// Everything after the child exists; the caller destroys it.
EFI_STATUS RunChild(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Child, PROBE_OPTIONS *Options) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(Child, &gEfiArpProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *Arp = static_cast<EFI_ARP_PROTOCOL *>(Interface);
  // Zero timeouts and retries: the service's defaults.
  EFI_ARP_CONFIG_DATA Config = {0x0800, 4, Options->Station, 0, 0, 0};
  Status = Arp->Configure(Arp, &Config);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *S = Options->Station;
  Print(u"ArpProbe: station %d.%d.%d.%d\r\n", S[0], S[1], S[2], S[3]);
  if (Options->HasPeer) Resolve(Bs, Arp, Options->Peer);
  Print(u"ArpProbe: waiting %u s\r\n", Options->Seconds);
  // A key on the console (the script's, once arping is done) ends the wait.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = mSt->ConIn;
  if (WaitFor(Bs, In != nullptr ? In->WaitForKey : nullptr, (UINT64)Options->Seconds * 10'000'000)) {
    EFI_INPUT_KEY Key;
    In->ReadKeyStroke(In, &Key);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Fail(const CHAR16 *What, EFI_STATUS Status) {
  Print(u"ArpProbe: %s failed: %r\r\n", What, Status);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ArpProbeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSt = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;

  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Fail(u"loaded image", Status);
  CHAR8 Text[kMaxOptionChars];
  OptionsText(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface), Text, kMaxOptionChars);
  PROBE_OPTIONS Options = {};
  if (!ParseOptions(Text, &Options)) {
    Print(u"ArpProbe: usage: STATION SECONDS [PEER], e.g. 10.88.0.2 5 10.88.0.1 (got \"%a\")\r\n", Text);
    return EFI_INVALID_PARAMETER;
  }

  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  Status = Bs->LocateHandleBuffer(ByProtocol, &gEfiArpServiceBindingProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Fail(u"finding the ARP service binding", Status);
  const EFI_HANDLE Service = Handles[0];
  Bs->FreePool(Handles);
  Status = Bs->HandleProtocol(Service, &gEfiArpServiceBindingProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Fail(u"opening the ARP service binding", Status);
  auto *Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);

  EFI_HANDLE Child = nullptr;
  Status = Binding->CreateChild(Binding, &Child);
  if (EFI_ERROR(Status)) return Fail(u"CreateChild", Status);
  EFI_STATUS RunStatus = RunChild(Bs, Child, &Options);
  Status = Binding->DestroyChild(Binding, Child);
  if (EFI_ERROR(RunStatus)) return Fail(u"configuring the ARP child", RunStatus);
  if (EFI_ERROR(Status)) return Fail(u"DestroyChild", Status);
  Print(u"ArpProbe: done\r\n");
  return EFI_SUCCESS;
}
