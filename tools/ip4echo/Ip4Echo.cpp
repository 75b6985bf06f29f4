// Ip4Echo.efi: a UDP echo over an IPv4 child, for testing the IPv4 driver
// on real firmware. It connects the controllers that carry the MNP service
// binding (firmware without a connect pass, U-Boot's, would leave the IPv4
// driver unbound), creates a child through the IPv4 service binding of the
// first handle that has one, configures it with the station address of its
// load options (syntax in Ip4EchoOptions.h) or, for "dhcp", with the
// service's default address (it waits up to a minute for the driver to
// obtain it, then reads it with EFI_IP4_CONFIG2_PROTOCOL's GetData), answers
// UDP on the port given there (UdpEcho.h) while waiting in WaitForEvent for
// the given seconds or until a key is pressed on the console, so that the
// firmware keeps dispatching events, then destroys the child.
// ICMP echo requests to the address are answered by the driver itself.
//
// Console lines, for test scripts to read:
//   Ip4Echo: address 10.88.0.57/24 from EFI_IP4_CONFIG2_PROTOCOL      ("dhcp" only)
//   Ip4Echo: ready: 10.88.0.2/24, UDP echo on port 7 for 60 s
//   Ip4Echo: dropped: bad UDP checksum from 10.88.0.1:40000    (problems, as they happen)
//   Ip4Echo: done: echoed 6, refused 0, dropped 0; child destroyed, IPv4 service binding still present
// The last line ends "IPv4 service binding gone" if destroying the child
// took the driver's service with it.
//
// Returns EFI_SUCCESS, EFI_INVALID_PARAMETER (with the usage) for malformed
// options, or the status of the step that failed (with a line naming it).
#include "Ip4EchoOptions.h"
#include "UdpEcho.h"
#include "runtime/BootServices.h"
#include "runtime/Format.h"
#include "runtime/Pool.h"
#include "runtime/ScopeGuard.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Ip4.h"
#include "uefi/protocol/Ip4Config2.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

constexpr UINT8 UDP_PROTOCOL = 17;
constexpr UINT8 CHILD_TTL = 64;
// A reply ARP cannot place is given up after this long (microseconds).
constexpr UINT32 CHILD_TRANSMIT_TIMEOUT = 5'000'000;
constexpr UINT64 TICKS_PER_SECOND = 10'000'000;  // 100 ns units
// How long a child on the default address waits for it.
constexpr UINT32 ADDRESS_WAIT_SECONDS = 60;
constexpr UINTN LINE_CHARS = 200;

EFI_SYSTEM_TABLE *mSt;

VOID Print(const CHAR16 *Format, ...) {
  CHAR16 Line[LINE_CHARS];
  va_list Args;
  va_start(Args, Format);
  VFormatString(Line, LINE_CHARS, Format, Args);
  va_end(Args);
  mSt->ConOut->OutputString(mSt->ConOut, Line);
}

EFI_STATUS Fail(const CHAR16 *What, EFI_STATUS Status) {
  Print(u"Ip4Echo: %s failed: %r\r\n", What, Status);
  return Status;
}

// Problems go to the console as they happen; echoes only count.
VOID LogNote(VOID *Context, UdpEchoNote Kind, const CHAR8 *Line) {
  if (Kind == UdpEchoNote::Problem) Print(u"Ip4Echo: %a\r\n", Line);
}

VOID EFIAPI NothingToDo(IN EFI_EVENT Event, IN VOID *Context) {}

// Binds whatever driver serves them (the IPv4 driver) to the controllers
// with the MNP service binding. A controller already served answers an
// error, which does not matter here.
VOID ConnectManagedNetworks(EFI_BOOT_SERVICES *Bs) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(Bs->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr, &Count,
                                       &Handles)))
    return;
  for (UINTN Index = 0; Index < Count; Index++) Bs->ConnectController(Handles[Index], nullptr, nullptr, FALSE);
  Bs->FreePool(Handles);
}

// Waits in WaitForEvent, so that the firmware runs timers and notifications
// meanwhile, for Ticks or, with Key, until a key arrives on the console (a
// script presses one once its traffic is done; the key is taken). A wait
// event: U-Boot's WaitForEvent refuses events without a notification type.
EFI_STATUS WaitTicks(EFI_BOOT_SERVICES *Bs, UINT64 Ticks, bool Key = false) {
  EFI_EVENT Timer = nullptr;
  EFI_STATUS Status = Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_WAIT, TPL_CALLBACK, NothingToDo, nullptr, &Timer);
  if (EFI_ERROR(Status)) return Status;
  Status = Bs->SetTimer(Timer, TimerRelative, Ticks);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = Key ? mSt->ConIn : nullptr;
  EFI_EVENT Events[2] = {Timer, In != nullptr ? In->WaitForKey : nullptr};
  UINTN Index = 0;
  if (!EFI_ERROR(Status)) Status = Bs->WaitForEvent(Events[1] != nullptr ? 2 : 1, Events, &Index);
  if (!EFI_ERROR(Status) && Index == 1) {
    EFI_INPUT_KEY Pressed;
    In->ReadKeyStroke(In, &Pressed);
  }
  Bs->CloseEvent(Timer);
  return Status;
}

// Serves for Seconds, or until a key is pressed.
EFI_STATUS Wait(EFI_BOOT_SERVICES *Bs, UINT32 Seconds) {
  return WaitTicks(Bs, (UINT64)Seconds * TICKS_PER_SECOND, true);
}

// Waits, a tenth of a second at a time, until the child's default address
// is usable; EFI_TIMEOUT after ADDRESS_WAIT_SECONDS.
EFI_STATUS WaitForAddress(EFI_BOOT_SERVICES *Bs, EFI_IP4_PROTOCOL *Ip4) {
  for (UINT32 Step = 0; Step < ADDRESS_WAIT_SECONDS * 10; Step++) {
    EFI_IP4_MODE_DATA Mode;
    EFI_STATUS Status = Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr);
    if (EFI_ERROR(Status)) return Status;
    if (Mode.IsConfigured) return EFI_SUCCESS;
    Status = WaitTicks(Bs, TICKS_PER_SECOND / 10);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_TIMEOUT;
}

// The default address and mask as the service's EFI_IP4_CONFIG2_PROTOCOL
// reports them, into Options.
EFI_STATUS ReadDefaultAddress(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Service, IP4_ECHO_OPTIONS *Options) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(Service, &gEfiIp4Config2ProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Status;
  auto *Config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
  UINTN Size = 0;
  Status = Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  if (Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) return EFI_PROTOCOL_ERROR;
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocatePool(Size));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeInfo([&] { FreePool(Info); });
  Status = Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info);
  if (EFI_ERROR(Status)) return Status;
  Options->Station = Info->StationAddress;
  Options->SubnetMask = Info->SubnetMask;
  UINT8 Prefix = 0;
  for (UINT8 Byte : Info->SubnetMask.Addr)
    for (UINT8 Bit = 0x80; Bit != 0 && (Byte & Bit) != 0; Bit >>= 1) Prefix++;
  Options->PrefixLength = Prefix;
  return EFI_SUCCESS;
}

// Everything done with the child; the caller destroys it. *Stats: what
// the echo did, if it ran.
EFI_STATUS Serve(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Service, EFI_HANDLE Child, IP4_ECHO_OPTIONS Options,
                 UDP_ECHO_STATS *Stats) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(Child, &gEfiIp4ProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Fail(u"opening the child's EFI_IP4_PROTOCOL", Status);
  auto *Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Interface);

  EFI_IP4_CONFIG_DATA Config = {};
  Config.DefaultProtocol = UDP_PROTOCOL;
  Config.AcceptBroadcast = TRUE;
  Config.UseDefaultAddress = Options.UseDefaultAddress;
  Config.StationAddress = Options.Station;
  Config.SubnetMask = Options.SubnetMask;
  Config.TimeToLive = CHILD_TTL;
  Config.TransmitTimeout = CHILD_TRANSMIT_TIMEOUT;
  Status = Ip4->Configure(Ip4, &Config);
  // On the default address the child is configured all the same while the
  // driver still obtains it.
  if (EFI_ERROR(Status) && !(Status == EFI_NO_MAPPING && Options.UseDefaultAddress))
    return Fail(u"Configure", Status);
  ScopeGuard Unconfigure([&] { Ip4->Configure(Ip4, nullptr); });
  if (Options.UseDefaultAddress) {
    Status = WaitForAddress(Bs, Ip4);
    if (EFI_ERROR(Status)) return Fail(u"waiting for the default address", Status);
    Status = ReadDefaultAddress(Bs, Service, &Options);
    if (EFI_ERROR(Status)) return Fail(u"GetData of the interface information", Status);
    const UINT8 *A = Options.Station.Addr;
    Print(u"Ip4Echo: address %u.%u.%u.%u/%u from EFI_IP4_CONFIG2_PROTOCOL\r\n", A[0], A[1], A[2], A[3],
          Options.PrefixLength);
  }

  const UDP_ECHO_CONFIG EchoConfig = {Ip4, Options.Station, Options.Port, LogNote, nullptr};
  UDP_ECHO *Echo = nullptr;
  Status = UdpEchoStart(&EchoConfig, &Echo);
  if (EFI_ERROR(Status)) return Fail(u"starting the UDP echo", Status);
  ScopeGuard FreeEcho([&] { UdpEchoFree(Echo); });

  const UINT8 *A = Options.Station.Addr;
  Print(u"Ip4Echo: ready: %u.%u.%u.%u/%u, UDP echo on port %u for %u s\r\n", A[0], A[1], A[2], A[3],
        Options.PrefixLength, Options.Port, Options.Seconds);
  Status = Wait(Bs, Options.Seconds);
  UdpEchoStop(Echo);
  *Stats = UdpEchoGetStats(Echo);
  if (EFI_ERROR(Status)) return Fail(u"waiting", Status);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI Ip4EchoEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  mSt = SystemTable;
  gBS = SystemTable->BootServices;
  EFI_BOOT_SERVICES *Bs = gBS;

  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Fail(u"opening the loaded image", Status);
  const auto *Image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  CHAR8 Text[IP4_ECHO_OPTION_CHARS];
  IP4_ECHO_OPTIONS Options = {};
  if (!Ip4EchoOptionsText(Image->LoadOptions, Image->LoadOptionsSize, Text, IP4_ECHO_OPTION_CHARS) ||
      !Ip4EchoParseOptions(Text, &Options)) {
    Print(u"Ip4Echo: usage: ADDRESS/PREFIX PORT SECONDS or dhcp PORT SECONDS, e.g. 10.88.0.2/24 7 60 (got \"%a\")\r\n",
          Text);
    return EFI_INVALID_PARAMETER;
  }

  ConnectManagedNetworks(Bs);
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  Status = Bs->LocateHandleBuffer(ByProtocol, &gEfiIp4ServiceBindingProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Fail(u"finding the IPv4 service binding", Status);
  const EFI_HANDLE Service = Handles[0];
  Bs->FreePool(Handles);
  Status = Bs->HandleProtocol(Service, &gEfiIp4ServiceBindingProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Fail(u"opening the IPv4 service binding", Status);
  auto *Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);

  EFI_HANDLE Child = nullptr;
  Status = Binding->CreateChild(Binding, &Child);
  if (EFI_ERROR(Status)) return Fail(u"CreateChild", Status);
  UDP_ECHO_STATS Stats = {};
  const EFI_STATUS Served = Serve(Bs, Service, Child, Options, &Stats);
  Status = Binding->DestroyChild(Binding, Child);
  if (EFI_ERROR(Status)) return Fail(u"DestroyChild", Status);

  // The driver must outlive its children: its service stays for the next.
  const bool Present = !EFI_ERROR(Bs->HandleProtocol(Service, &gEfiIp4ServiceBindingProtocolGuid, &Interface));
  Print(u"Ip4Echo: done: echoed %lu, refused %lu, dropped %lu; child destroyed, IPv4 service binding %s\r\n",
        Stats.Echoed, Stats.Refused, Stats.Dropped, Present ? u"still present" : u"gone");
  return Served;
}
