// The TFTP loader: a file below an IPv4 node of a network controller's path,
// fetched with the firmware's MTFTP4 (and DHCP4 for the address) into pages.
//
// Everything this loader creates lives for one call and is released on its
// one way out, in reverse order: the DHCP4 child (stopped only when this
// call started it), the MTFTP4 child, the name, the context and the size
// query's buffers. Only the file's pages survive a success. The MTFTP4
// driver calls the progress callback from within ReadFile, for every packet
// received: packets come from the wire and are checked before being read.
#include "ImgLoadDevicePath.h"
#include "ImgLoadPages.h"
#include "devpath/DevicePathToText.h"
#include "imageload/ImageLoad.h"
#include "netbuf/NetUtilServiceChild.h"
#include "runtime/Format.h"
#include "runtime/ImageContext.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "uefi/protocol/Dhcp4.h"

namespace {

inline constexpr UINT8 kDhcpParameterRequestList = 55;
inline constexpr UINT8 kDhcpSubnetMask = 1;
inline constexpr UINT8 kDhcpRouter = 3;
inline constexpr UINTN kTftpDataHeaderBytes = 4;  // opcode and block number
inline constexpr UINTN kBarCharacters = kImgLoadTftpBarWidth + 2;
inline constexpr UINTN kCounterCharacters = 11;  // " %7d Kb"
inline constexpr UINTN kPrintChars = 160;

constexpr CHAR16 kEmptyBar[] = u"[                                        ]";
static_assert(sizeof(kEmptyBar) / sizeof(CHAR16) == kBarCharacters + 1);

VOID Print(const CHAR16 *Format, ...) {
  CHAR16 Buffer[kPrintChars];
  va_list Args;
  va_start(Args, Format);
  VFormatString(Buffer, kPrintChars, Format, Args);
  va_end(Args);
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Buffer);
}

// An ASCII text of any length, widened a piece at a time.
VOID PrintAscii(const CHAR8 *Text) {
  CHAR16 Piece[kPrintChars];
  while (*Text != 0) {
    UINTN Count = 0;
    while (Count < kPrintChars - 1 && Text[Count] != 0) {
      Piece[Count] = static_cast<UINT8>(Text[Count]);
      ++Count;
    }
    Piece[Count] = 0;
    if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Piece);
    Text += Count;
  }
}

VOID Backspaces(UINTN Count) {
  CHAR16 Buffer[kBarCharacters + kCounterCharacters + 1];
  for (UINTN Index = 0; Index < Count; ++Index) Buffer[Index] = u'\b';
  Buffer[Count] = 0;
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Buffer);
}

// The bar's length for Bytes of Total, capped at its width.
UINT64 BarLength(UINT64 Bytes, UINT64 Total) {
  if (Bytes >= Total) return kImgLoadTftpBarWidth;
  // Bytes < Total here; the product only overflows for sizes no buffer holds.
  if (Bytes > ~UINT64(0) / kImgLoadTftpBarWidth) return Bytes / (Total / kImgLoadTftpBarWidth);
  return Bytes * kImgLoadTftpBarWidth / Total;
}

// The name the server is asked for: the text of the path after the IPv4
// node, each character's low byte. Pool, the caller frees it.
EFI_STATUS FileNameOf(const EFI_DEVICE_PATH_PROTOCOL *FilePath, CHAR8 **Name) {
  const UINTN Bytes = ImgLoadDevicePathSize(FilePath);
  if (Bytes == 0) return EFI_INVALID_PARAMETER;
  CHAR16 *Text = DevPathConvertDevicePathToTextBounded(FilePath, Bytes, FALSE, FALSE);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINTN Length = StrLen(Text);
  *Name = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (*Name != nullptr) {
    for (UINTN Index = 0; Index <= Length; ++Index) (*Name)[Index] = static_cast<CHAR8>(Text[Index]);
  }
  FreePool(Text);
  return *Name == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Children, protocols and buffers of one download; Release undoes whatever
// was set up, in reverse.
struct TFTP_LOAD {
  EFI_HANDLE Controller;
  EFI_HANDLE Dhcp4Child;
  EFI_DHCP4_PROTOCOL *Dhcp4;
  BOOLEAN StopDhcp;
  EFI_HANDLE Mtftp4Child;
  EFI_MTFTP4_PROTOCOL *Mtftp4;
  CHAR8 *Name;
  IMG_LOAD_TFTP_CONTEXT *Context;

  VOID Release() {
    if (Dhcp4 != nullptr) {
      if (StopDhcp) Dhcp4->Stop(Dhcp4);
      gBS->CloseProtocol(Dhcp4Child, &gEfiDhcp4ProtocolGuid, gImageHandle, Controller);
    }
    if (Dhcp4Child != nullptr)
      NetUtilDestroyServiceChild(Controller, gImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid, Dhcp4Child);
    if (Name != nullptr) FreePool(Name);
    if (Context != nullptr) FreePool(Context);
    if (Mtftp4 != nullptr) gBS->CloseProtocol(Mtftp4Child, &gEfiMtftp4ProtocolGuid, gImageHandle, Controller);
    if (Mtftp4Child != nullptr)
      NetUtilDestroyServiceChild(Controller, gImageHandle, &gEfiMtftp4ServiceBindingProtocolGuid, Mtftp4Child);
  }
};

// A child of the service on the controller, its protocol opened by driver.
EFI_STATUS OpenChild(EFI_HANDLE Controller, const EFI_GUID *ServiceBinding, const EFI_GUID *Protocol,
                     EFI_HANDLE *Child, VOID **Interface) {
  EFI_STATUS Status = NetUtilCreateServiceChild(Controller, gImageHandle, ServiceBinding, Child);
  if (EFI_ERROR(Status)) {
    *Child = nullptr;
    return Status;
  }
  return gBS->OpenProtocol(*Child, Protocol, Interface, gImageHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

// DHCP: the client address, subnet mask and router of a bound lease.
EFI_STATUS RunDhcp(TFTP_LOAD &Load, EFI_DHCP4_MODE_DATA *Mode) {
  const UINT8 RequestList[] = {kDhcpParameterRequestList, 2, kDhcpSubnetMask, kDhcpRouter};
  EFI_DHCP4_PACKET_OPTION *Options[] = {
      reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(const_cast<UINT8 *>(RequestList))};
  EFI_DHCP4_CONFIG_DATA Config = {};
  Config.OptionCount = 1;
  Config.OptionList = Options;
  EFI_STATUS Status = Load.Dhcp4->Configure(Load.Dhcp4, &Config);
  // Denied: another user configured DHCP on this controller already.
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
    Print(u"Error while configuring the DHCP4 protocol\n");
    return Status;
  }

  Status = Load.Dhcp4->Start(Load.Dhcp4, nullptr);
  if (Status == EFI_ALREADY_STARTED) {
    Load.StopDhcp = FALSE;  // someone else's configuration: left running
  } else if (EFI_ERROR(Status)) {
    Print(u"DHCP configuration failed\n");
    return Status;
  } else {
    Load.StopDhcp = TRUE;
  }

  Status = Load.Dhcp4->GetModeData(Load.Dhcp4, Mode);
  if (EFI_ERROR(Status)) return Status;
  if (Mode->State != Dhcp4Bound) {
    Print(u"DHCP configuration failed\n");
    return EFI_NO_RESPONSE;
  }
  return EFI_SUCCESS;
}

// The size the server announces for Name, or 0 with *Announced FALSE. The
// query's packet and option list are freed here.
VOID QuerySize(EFI_MTFTP4_PROTOCOL *Mtftp4, CHAR8 *Name, UINT64 *Size, BOOLEAN *Announced) {
  *Size = 0;
  *Announced = FALSE;
  UINT8 OptionName[] = "tsize";
  UINT8 OptionValue[] = "0";
  EFI_MTFTP4_OPTION Query = {OptionName, OptionValue};
  UINT32 PacketLength = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  EFI_STATUS Status = Mtftp4->GetInfo(Mtftp4, nullptr, reinterpret_cast<UINT8 *>(Name), nullptr, 1, &Query,
                                      &PacketLength, &Packet);
  if (EFI_ERROR(Status)) {
    if (Packet != nullptr) FreePool(Packet);
    return;
  }
  if (Packet == nullptr) return;

  UINT32 OptionCount = 0;
  EFI_MTFTP4_OPTION *Options = nullptr;
  Status = Mtftp4->ParseOptions(Mtftp4, PacketLength, Packet, &OptionCount, &Options);
  if (!EFI_ERROR(Status) && Options != nullptr) {
    for (UINT32 Index = 0; Index < OptionCount; ++Index) {
      const UINT8 *Option = Options[Index].OptionStr;
      if (Option == nullptr || Options[Index].ValueStr == nullptr) continue;
      if (AsciiStrnCmp(reinterpret_cast<const CHAR8 *>(Option), "tsize", 5) != 0) continue;
      *Announced = ImgLoadTftpParseSize(Options[Index].ValueStr, Size);
      if (!*Announced) *Size = 0;
      break;
    }
  }
  if (Options != nullptr) FreePool(Options);
  FreePool(Packet);
}

// Downloads into pages, growing a buffer that was guessed (and only that)
// by 16 MB steps up to 16 MB.
EFI_STATUS Download(TFTP_LOAD &Load, UINT64 AnnouncedSize, BOOLEAN Announced, EFI_ALLOCATE_TYPE AllocateType,
                    EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  const EFI_PHYSICAL_ADDRESS Requested = *Image;
  UINT64 BufferSize = Announced ? AnnouncedSize : kImgLoadTftpMaxBufferSize;
  for (BOOLEAN AnnouncedBuffer = Announced;; AnnouncedBuffer = FALSE) {
    if (!AnnouncedBuffer && BufferSize > kImgLoadTftpMaxBufferSize) return EFI_BUFFER_TOO_SMALL;

    // A size no page count holds fails like an allocation.
    EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
    *Image = Requested;
    if (BufferSize <= ~UINT64(0) - (EFI_PAGE_SIZE - 1))
      Status = gBS->AllocatePages(AllocateType, kImgLoadImageMemoryType, EfiSizeToPages(BufferSize), Image);
    if (EFI_ERROR(Status)) {
      Print(u"Failed to allocate space for image\n");
      return Status;
    }

    EFI_MTFTP4_TOKEN Token = {};
    Token.Filename = reinterpret_cast<UINT8 *>(Load.Name);
    Token.BufferSize = BufferSize;
    Token.Buffer = reinterpret_cast<VOID *>(*Image);
    Token.Context = Load.Context;
    Token.CheckPacket = ImgLoadTftpProgress;
    Load.Context->DownloadedNbOfBytes = 0;
    Load.Context->LastReportedNbOfBytes = 0;

    Print(u"Downloading the file <");
    PrintAscii(Load.Name);
    Print(u"> from the TFTP server\n");
    Status = Load.Mtftp4->ReadFile(Load.Mtftp4, &Token);
    Print(u"\n");
    if (!EFI_ERROR(Status) && Token.BufferSize > BufferSize) Status = EFI_BUFFER_TOO_SMALL;
    if (!EFI_ERROR(Status)) {
      // The caller frees the pages of the file's size: a buffer that was
      // guessed larger gives its tail back now.
      const UINTN Kept = EfiSizeToPages(Token.BufferSize);
      const UINTN Allocated = EfiSizeToPages(BufferSize);
      if (Kept < Allocated) gBS->FreePages(*Image + Kept * EFI_PAGE_SIZE, Allocated - Kept);
      *ImageSize = static_cast<UINTN>(Token.BufferSize);
      return EFI_SUCCESS;
    }

    gBS->FreePages(*Image, EfiSizeToPages(BufferSize));
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    Print(u"Downloading failed, file larger than expected.\n");
    BufferSize = (BufferSize + kImgLoadTftpMaxBufferSize) & ~(kImgLoadTftpMaxBufferSize - 1);
  }
}

}  // namespace

BOOLEAN ImgLoadTftpParseSize(const UINT8 *Value, UINT64 *Size) {
  if (Value == nullptr || *Value == 0) return FALSE;
  UINT64 Result = 0;
  for (; *Value != 0; ++Value) {
    if (*Value < '0' || *Value > '9') return FALSE;
    const UINT64 Digit = *Value - '0';
    if (Result > (~UINT64(0) - Digit) / 10) return FALSE;
    Result = Result * 10 + Digit;
  }
  *Size = Result;
  return TRUE;
}

EFI_STATUS EFIAPI ImgLoadTftpProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen,
                                      EFI_MTFTP4_PACKET *Packet) {
  // A DATA packet has its opcode and block number; anything shorter counts
  // for nothing (and would count negative bytes).
  if (Token == nullptr || Token->Context == nullptr || Packet == nullptr || PacketLen < kTftpDataHeaderBytes)
    return EFI_SUCCESS;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  if ((static_cast<UINT16>(Bytes[0] << 8 | Bytes[1])) != EFI_MTFTP4_OPCODE_DATA) return EFI_SUCCESS;

  auto *Context = static_cast<IMG_LOAD_TFTP_CONTEXT *>(Token->Context);
  if (Context->DownloadedNbOfBytes == 0) {
    if (Context->FileSize != 0) {
      Print(u"%s       0 Kb", kEmptyBar);
    } else {
      Print(u"    0 Kb");
    }
  }

  Context->DownloadedNbOfBytes += PacketLen - kTftpDataHeaderBytes;
  const UINT64 Kb = Context->DownloadedNbOfBytes / 1024;

  if (Context->FileSize != 0) {
    const UINT64 New = BarLength(Context->DownloadedNbOfBytes, Context->FileSize);
    const UINT64 Old = BarLength(Context->LastReportedNbOfBytes, Context->FileSize);
    if (Old < New) {
      Backspaces(kBarCharacters + kCounterCharacters);
      CHAR16 Bar[kBarCharacters + 1];
      CopyMem(Bar, kEmptyBar, sizeof(Bar));
      for (UINT64 Index = 1; Index < New; ++Index) Bar[Index] = u'=';
      Bar[New] = u'>';
      Print(u"%s %7lu Kb", Bar, Kb);
      Context->LastReportedNbOfBytes = Context->DownloadedNbOfBytes;
    }
  } else if (Context->LastReportedNbOfBytes / kImgLoadTftpCounterStep <
             Context->DownloadedNbOfBytes / kImgLoadTftpCounterStep) {
    Backspaces(10);
    Print(u"%7lu Kb", Kb);
    Context->LastReportedNbOfBytes = Context->DownloadedNbOfBytes;
  }
  return EFI_SUCCESS;
}

BOOLEAN ImgLoadTftpSupport(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                           const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (Handle == nullptr || RemainingDevicePath == nullptr || ImgLoadDevicePathSize(RemainingDevicePath) == 0)
    return FALSE;
  if (IsDevicePathEnd(RemainingDevicePath)) return FALSE;
  if (!ImgLoadNodeIs(RemainingDevicePath, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) &&
      !ImgLoadNodeIs(RemainingDevicePath, MESSAGING_DEVICE_PATH, MSG_IPv6_DP))
    return FALSE;
  const EFI_DEVICE_PATH_PROTOCOL *File = NextDevicePathNode(RemainingDevicePath);
  if (IsDevicePathEnd(File) || !ImgLoadNodeIs(File, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return FALSE;
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface)) &&
         !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiMtftp4ServiceBindingProtocolGuid, &Interface));
}

EFI_STATUS ImgLoadTftpLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE ControllerHandle,
                           const EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE AllocateType,
                           EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  TFTP_LOAD Load = {};
  Load.Controller = ControllerHandle;
  EFI_STATUS Status = EFI_SUCCESS;
  IPv4_DEVICE_PATH Node = {};

  // One way out: everything set up is released, and a failure reported.
  auto Finish = [&](EFI_STATUS Result) {
    Load.Release();
    if (EFI_ERROR(Result)) {
      *Image = 0;
      Print(u"Failed to download the file - Error=%r\n", Result);
    }
    return Result;
  };

  if (RemainingDevicePath == nullptr || !ImgLoadNodeIs(RemainingDevicePath, MESSAGING_DEVICE_PATH, MSG_IPv4_DP))
    return Finish(EFI_UNSUPPORTED);
  if (DevicePathNodeLength(RemainingDevicePath) < sizeof(IPv4_DEVICE_PATH) ||
      ImgLoadDevicePathSize(RemainingDevicePath) == 0)
    return Finish(EFI_INVALID_PARAMETER);
  CopyMem(&Node, RemainingDevicePath, sizeof(Node));
  const BOOLEAN UseDhcp = !Node.StaticIpAddress;

  if (UseDhcp) {
    Status = OpenChild(ControllerHandle, &gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid,
                       &Load.Dhcp4Child, reinterpret_cast<VOID **>(&Load.Dhcp4));
    if (EFI_ERROR(Status)) {
      Load.Dhcp4 = nullptr;
      Print(u"Unable to open DHCP4 protocol\n");
      return Finish(Status);
    }
  }

  Status = OpenChild(ControllerHandle, &gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid,
                     &Load.Mtftp4Child, reinterpret_cast<VOID **>(&Load.Mtftp4));
  if (EFI_ERROR(Status)) {
    Load.Mtftp4 = nullptr;
    Print(u"Unable to open MTFTP4 protocol\n");
    return Finish(Status);
  }

  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.UseDefaultSetting = FALSE;
  if (UseDhcp) {
    EFI_DHCP4_MODE_DATA Mode = {};
    Status = RunDhcp(Load, &Mode);
    if (EFI_ERROR(Status)) return Finish(Status);
    Config.StationIp = Mode.ClientAddress;
    Config.SubnetMask = Mode.SubnetMask;
    Config.GatewayIp = Mode.RouterAddress;
  } else {
    Config.StationIp = Node.LocalIpAddress;
    Config.SubnetMask = Node.SubnetMask;
    Config.GatewayIp = Node.GatewayIpAddress;
  }
  Config.ServerIp = Node.RemoteIpAddress;
  Config.LocalPort = 0;
  Config.InitialServerPort = 0;
  Config.TryCount = kImgLoadTftpTryCount;
  Config.TimeoutValue = kImgLoadTftpTimeoutSeconds;
  Status = Load.Mtftp4->Configure(Load.Mtftp4, &Config);
  if (EFI_ERROR(Status)) {
    Print(u"Error while configuring the MTFTP4 protocol\n");
    return Finish(Status);
  }

  Status = FileNameOf(NextDevicePathNode(RemainingDevicePath), &Load.Name);
  if (EFI_ERROR(Status)) return Finish(Status);

  UINT64 AnnouncedSize = 0;
  BOOLEAN Announced = FALSE;
  QuerySize(Load.Mtftp4, Load.Name, &AnnouncedSize, &Announced);

  Load.Context = static_cast<IMG_LOAD_TFTP_CONTEXT *>(AllocateZeroPool(sizeof(IMG_LOAD_TFTP_CONTEXT)));
  if (Load.Context == nullptr) return Finish(EFI_OUT_OF_RESOURCES);
  Load.Context->FileSize = AnnouncedSize;

  UINTN Size = 0;
  Status = Download(Load, AnnouncedSize, Announced, AllocateType, Image, &Size);
  if (!EFI_ERROR(Status)) *ImageSize = Size;
  return Finish(Status);
}
