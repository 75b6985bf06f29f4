// The IPsec hook between the datapath and EFI_IPSEC2_PROTOCOL.ProcessExt.
#include "corvane/Ip4Ipsec.h"

#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Input.h"
#include "corvane/Ip4Output.h"
#include "runtime/BootServices.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

EFI_IPSEC2_PROTOCOL *gIp4IpSec = nullptr;

// The packet library's fragment records are handed to ProcessExt as they are.
static_assert(sizeof(NBUF_FRAGMENT) == sizeof(EFI_IPSEC_FRAGMENT_DATA) &&
              offsetof(NBUF_FRAGMENT, Len) == offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentLength) &&
              offsetof(NBUF_FRAGMENT, Data) == offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer));

namespace {

constexpr UINT8 kIpVersion4 = 4;

// The IPsec protocol when it is there and enabled, with the service's
// payload size set to match; null when datagrams pass untouched.
EFI_IPSEC2_PROTOCOL *ActiveIpsec(IP4_SERVICE_DATA *Service) {
  if (!gIp4IpsecNotified) return nullptr;
  if (gIp4IpSec == nullptr) {
    VOID *Found = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &Found)) || Found == nullptr) {
      gIp4IpsecNotified = FALSE;  // looked for again after the next install
      return nullptr;
    }
    gIp4IpSec = static_cast<EFI_IPSEC2_PROTOCOL *>(Found);
  }
  if (gIp4IpSec->DisabledFlag) {
    Service->MaxPacketSize = Service->BaseMaxPacketSize;
    return nullptr;
  }
  // A link barely larger than a header has no room left: 0, not a wrap.
  Service->MaxPacketSize =
      Service->BaseMaxPacketSize > IP4_IPSEC_OVERHEAD ? Service->BaseMaxPacketSize - IP4_IPSEC_OVERHEAD : 0;
  return gIp4IpSec;
}

// Inbound transport result: the (possibly changed) header and options go in
// front of the new packet, so that its header describes its own bytes, and
// the receive bookkeeping of the old packet carries over.
EFI_STATUS RebuildHeader(NBUF *New, NBUF *Old, IP4_HEADER **Head, UINT8 **Options, UINT32 *OptionsLength) {
  EFI_STATUS Status = IpTxPrependHeader(New, *Head, *Options, *OptionsLength);
  if (EFI_ERROR(Status)) return Status;
  // What IPsec handed back must still fit one datagram.
  if (New->TotalSize > IP4_MAX_PACKET_SIZE) return EFI_BAD_BUFFER_SIZE;
  IP4_HEADER *NewHead = IpInstHeaderByteOrder(New->Ip.Ip4);
  UINT32 HeadLen = Ip4HeaderLength(NewHead);
  NbufTrim(New, HeadLen, NBUF_HEAD);
  CopyMem(New->ProtocolData, Old->ProtocolData, sizeof(IP4_FRAG_CLIP));
  *Head = NewHead;
  *OptionsLength = HeadLen - IP4_MIN_HEADER_LEN;
  *Options = *OptionsLength != 0 ? reinterpret_cast<UINT8 *>(NewHead) + IP4_MIN_HEADER_LEN : nullptr;
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN IpSvcIpsecIsTunnel(const IP4_HEADER *Head) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Head);
  for (UINT32 Index = 0; Index < IP4_MIN_HEADER_LEN; Index++)
    if (Bytes[Index] != 0) return FALSE;
  return TRUE;
}

VOID EFIAPI IpSvcIpsecRelease(VOID *Arg) {
  auto *Wrap = static_cast<IP4_IPSEC_WRAP *>(Arg);
  if (Wrap->RecycleEvent != nullptr) gBS->SignalEvent(Wrap->RecycleEvent);
  if (Wrap->Packet != nullptr) NbufFree(Wrap->Packet);
  FreePool(Wrap);
}

EFI_STATUS IpSvcIpsecProcess(IP4_SERVICE_DATA *Service, IP4_HEADER **Head, NBUF **PacketPtr, UINT8 **Options,
                             UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction, VOID *Context) {
  EFI_IPSEC2_PROTOCOL *IpSec = ActiveIpsec(Service);
  if (IpSec == nullptr) return EFI_SUCCESS;

  NBUF *Packet = *PacketPtr;
  UINT32 Count = Packet->BlockOpNum;
  auto *Table = static_cast<EFI_IPSEC_FRAGMENT_DATA *>(AllocateZeroPool((UINTN)Count * sizeof(EFI_IPSEC_FRAGMENT_DATA)));
  if (Table == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = NbufBuildExt(Packet, reinterpret_cast<NBUF_FRAGMENT *>(Table), &Count);
  if (EFI_ERROR(Status)) {
    FreePool(Table);
    return Status;
  }
  EFI_IPSEC_FRAGMENT_DATA *Ours = Table;
  UINT32 OurCount = Count;

  IP4_HEADER *Header = *Head;
  EFI_EVENT Recycle = nullptr;
  IpInstHeaderByteOrder(Header);
  Status = IpSec->ProcessExt(IpSec, Service->Controller, kIpVersion4, Header, &Header->Protocol,
                             reinterpret_cast<VOID **>(Options), OptionsLength, &Table, &Count, Direction, &Recycle);
  IpInstHeaderByteOrder(Header);
  FreePool(Ours);
  if (EFI_ERROR(Status)) return Status;
  if (Table == Ours && Count == OurCount) return EFI_SUCCESS;  // bypass

  // A table handed back belongs to the IPsec driver until Recycle.
  if (Table == nullptr || Count == 0) {
    if (Recycle != nullptr) gBS->SignalEvent(Recycle);
    return EFI_INVALID_PARAMETER;
  }
  const auto *Fragments = reinterpret_cast<const NBUF_FRAGMENT *>(Table);

  if (Direction == EfiIPsecOutBound && Context != nullptr) {
    // A child's datagram: the new packet completes the child's token when
    // it is released, as the old one would have; its wrap signals Recycle.
    auto *TxWrap = static_cast<IP4_TX_WRAP *>(Context);
    TxWrap->IpSecRecycleEvent = Recycle;
    NBUF *New = NbufFromExt(Fragments, Count, IP4_MAX_HEADER_LEN, 0, IpInstFreeTxToken, TxWrap);
    if (New == nullptr) {
      TxWrap->Packet = Packet;
      return EFI_OUT_OF_RESOURCES;
    }
    TxWrap->Packet = New;
    NbufFreeKeepExternal(Packet);
    *PacketPtr = New;
    return Status;
  }

  auto *Wrap = static_cast<IP4_IPSEC_WRAP *>(AllocateZeroPool(sizeof(IP4_IPSEC_WRAP)));
  if (Wrap == nullptr) {
    if (Recycle != nullptr) gBS->SignalEvent(Recycle);
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->RecycleEvent = Recycle;
  BOOLEAN Tunnel = Direction == EfiIPsecInBound && IpSvcIpsecIsTunnel(Header);
  // The receive path reads an inner header in place: its bytes must be in
  // the first window, however the table was cut.
  NBUF *New = NbufFromExt(Fragments, Count, IP4_MAX_HEADER_LEN, Tunnel ? IP4_MAX_HEADER_LEN : 0,
                          IpSvcIpsecRelease, Wrap);
  if (New == nullptr) {
    if (Recycle != nullptr) gBS->SignalEvent(Recycle);
    FreePool(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }

  if (Direction == EfiIPsecInBound && !Tunnel) {
    Status = RebuildHeader(New, Packet, Head, Options, OptionsLength);
    if (EFI_ERROR(Status)) {
      NbufFree(New);  // recycles the IPsec driver's buffers; the caller keeps Packet
      return Status;
    }
  }
  Wrap->Packet = Packet;  // the caller's reference goes with the new packet
  *PacketPtr = New;
  return EFI_SUCCESS;
}
