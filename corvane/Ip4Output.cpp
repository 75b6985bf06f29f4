// The send path: numbering, next hop, fragmentation and headers.
#include "corvane/Ip4Output.h"

#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4IfSend.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Ipsec.h"
#include "corvane/Ip4Option.h"
#include "corvane/Ip4Route.h"
#include "netbuf/NetUtilIp4.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Memory.h"

namespace {

constexpr UINT32 RoundUp4(UINT32 Length) { return (Length + 3) & ~3u; }

// The 20 bytes in front of Packet's data for a header without options,
// where NbufAllocSpace would claim them, for the send path's packets: an
// empty head block of the library's in front of a first data window with too
// little room of its own (a child's datagram, a piece). Null for any other
// layout; the caller asks NbufAllocSpace then.
[[gnu::always_inline]] inline UINT8 *IpTxPlainHeaderRoom(NBUF *Packet) {
  NBUF_BLOCK_OP *Op = Packet->BlockOp;
  if (Packet->BlockOpNum < 2 || Op[0].Size != 0 || Op[1].Size == 0 || Packet->TotalSize > 0xFFFFFFFFu - IP4_MIN_HEADER_LEN)
    return nullptr;
  if ((UINTN)(Op[1].Head - Op[1].BlockHead) >= IP4_MIN_HEADER_LEN ||
      (UINTN)(Op[0].Head - Op[0].BlockHead) < IP4_MIN_HEADER_LEN)
    return nullptr;
  Op[0].Head -= IP4_MIN_HEADER_LEN;
  Op[0].Size = IP4_MIN_HEADER_LEN;
  Packet->TotalSize += IP4_MIN_HEADER_LEN;
  return Op[0].Head;
}

// Header fields in wire order at Wire, the checksum field 0: the header of
// HeadLen bytes of a datagram or piece of TotalSize bytes (header included).
[[gnu::always_inline]] inline IP4_HEADER *IpTxWriteHeader(UINT8 *Bytes, const IP4_HEADER *Head, UINT32 HeadLen,
                                                          UINT32 TotalSize) {
  auto *Wire = reinterpret_cast<IP4_HEADER *>(Bytes);
  Wire->VersionIhl = (UINT8)((IP4_VERSION << 4) | (HeadLen / 4));
  Wire->Tos = Head->Tos;
  Wire->TotalLength = HTONS((UINT16)TotalSize);
  Wire->Identification = HTONS(Head->Identification);
  Wire->Fragment = HTONS(Head->Fragment);
  Wire->Ttl = Head->Ttl;
  Wire->Protocol = Head->Protocol;
  Wire->Checksum = 0;
  Wire->Source = HTONL(Head->Source);
  Wire->Destination = HTONL(Head->Destination);
  return Wire;
}

// A piece's option-less header: the datagram's wire header (Template, its
// sum field 0) with the piece's length and fragment field, summed inline.
// EFI_BAD_BUFFER_SIZE when the piece has no room in front, as
// IpTxPrependHeader answers.
[[gnu::always_inline]] inline EFI_STATUS IpTxPrependPieceHeader(NBUF *Piece, const IP4_HEADER &Template,
                                                                UINT16 Fragment) {
  UINT8 *Bytes = IpTxPlainHeaderRoom(Piece);
  if (Bytes == nullptr) Bytes = NbufAllocSpace(Piece, IP4_MIN_HEADER_LEN, NBUF_HEAD);
  if (Bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  auto *Wire = reinterpret_cast<IP4_HEADER *>(Bytes);
  __builtin_memcpy(Wire, &Template, IP4_MIN_HEADER_LEN);
  Wire->TotalLength = HTONS((UINT16)Piece->TotalSize);
  Wire->Fragment = HTONS(Fragment);
  Wire->Checksum = (UINT16)~NbufHeaderChecksum(Bytes);
  Piece->Ip.Ip4 = Wire;
  return EFI_SUCCESS;
}

// The completion of one frame of a datagram sent in pieces (Context: the
// datagram's packet, which is the first piece). Every piece other than the
// first holds a reference on that packet, so its clip outlives a caller
// that released the packet after a failed send.
VOID IpTxPieceSent(IP4_INSTANCE_DATA *IpInstance, NBUF *Piece, EFI_STATUS IoStatus, UINT32 LinkFlag,
                   VOID *Context) {
  auto *Datagram = static_cast<NBUF *>(Context);
  IP4_TX_CLIP *Clip = IP4_GET_TX_CLIP(Datagram);
  if (EFI_ERROR(IoStatus) && !EFI_ERROR(Clip->Status)) Clip->Status = IoStatus;
  if (Piece != Datagram) NbufFree(Piece);
  if (--Clip->Pending == 0 && !Clip->Abandoned)
    Clip->CallBack(IpInstance, Datagram, Clip->Status, 0, Clip->Context);
  if (Piece == Datagram) return;
  // The piece's hold; the last one (the datagram's own sent, or a caller
  // that released it) goes through NbufFree.
  if (Datagram->RefCnt > 1) {
    Datagram->RefCnt--;
  } else {
    NbufFree(Datagram);
  }
}

// The next hop of a datagram to Dst leaving by Interface: broadcast,
// multicast, the caller's gateway or a route (the instance's table, then the
// default table). FALSE when no route matches.
bool IpTxNextHop(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Instance, IP4_LINK_INTERFACE *Interface, UINT32 Dst,
                 UINT32 Src, UINT32 Gateway, UINT32 *NextHop) {
  if (Dst == IP4_ALLONE_ADDRESS || IpInstGetNetCast(Dst, Interface) >= IP4_CAST_SUBNET_BROADCAST) {
    *NextHop = IP4_ALLONE_ADDRESS;
  } else if (Ip4IsMulticast(Dst)) {
    *NextHop = Dst;
  } else if (Gateway != 0) {
    *NextHop = Gateway;
  } else if (Instance != nullptr && Instance->RouteTable != nullptr &&
             IpRtNextHop(Instance->RouteTable, Dst, Src, NextHop)) {
    return true;
  } else if (Service->DefaultRoutes != nullptr && IpRtNextHop(Service->DefaultRoutes, Dst, Src, NextHop)) {
    return true;
  } else if (Instance == nullptr && Interface->Address != 0 &&
             ((Dst ^ Interface->Address) & Interface->SubnetMask) == 0) {
    // The service's own datagram (an echo reply) to a neighbour on the
    // subnet of an interface that only a child's own address set up: the
    // default table knows nothing of that subnet, but it is on the link.
    *NextHop = Dst;
  } else {
    return false;
  }
  return true;
}

// Hands the pieces of Packet (its clip set up) to the link, the highest
// offset first and the packet itself, cut to FragLen bytes, last. Every
// piece handed over is counted in the clip.
EFI_STATUS IpTxSendPieces(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE_DATA *Instance, NBUF *Packet, IP4_HEADER *Head,
                          const UINT8 *Options, UINT32 OptionsLength, UINT32 NextHop, UINT32 FragLen) {
  IP4_TX_CLIP *Clip = IP4_GET_TX_CLIP(Packet);
  UINT32 Size = Packet->TotalSize;
  UINT32 Num = (Size + FragLen - 1) / FragLen;  // Size and FragLen are below 2^16
  UINT32 Offset = FragLen * (Num - 1);
  UINT32 PieceLen = Size - Offset;
  // The piece at the end carries no more-fragments.
  UINT16 Flags = Head->Fragment & ~(IP4_HEAD_OFFSET_MASK | IP4_HEAD_MF_MASK);
  IP4_LINK_HOP Hop = {};
  // Without options every piece's header is the same but for its length,
  // fragment field and sum: made in wire order once.
  IP4_HEADER Template;
  if (OptionsLength == 0) {
    IpTxWriteHeader(reinterpret_cast<UINT8 *>(&Template), Head, IP4_MIN_HEADER_LEN, 0);
  }

  for (UINT32 Index = 0; Index + 1 < Num; Index++) {
    NBUF *Piece = NbufGetFragment(Packet, Offset, PieceLen, IP4_TX_HEAD_SPACE);
    if (Piece == nullptr) return EFI_OUT_OF_RESOURCES;
    UINT16 Fragment = (UINT16)(Flags | (Offset / IP4_FRAGMENT_UNIT) | (Index != 0 ? IP4_HEAD_MF_MASK : 0));
    EFI_STATUS Status;
    if (OptionsLength == 0) {
      Status = IpTxPrependPieceHeader(Piece, Template, Fragment);
    } else {
      IP4_HEADER PieceHead = *Head;
      PieceHead.Fragment = Fragment;
      Status = IpTxPrependHeader(Piece, &PieceHead, Options, OptionsLength);
    }
    if (!EFI_ERROR(Status)) {
      Clip->Pending++;
      Packet->RefCnt++;
      Status = IpLinkSendFrame(Interface, Instance, Piece, NextHop, IpTxPieceSent, Packet, false, &Hop);
      if (EFI_ERROR(Status)) {
        Clip->Pending--;
        Packet->RefCnt--;
      }
    }
    if (EFI_ERROR(Status)) {
      NbufFree(Piece);
      return Status;
    }
    Offset -= FragLen;
    PieceLen = FragLen;
  }

  NbufTrim(Packet, Size - FragLen, NBUF_TAIL);
  Head->Fragment = (UINT16)(Flags | IP4_HEAD_MF_MASK);
  EFI_STATUS Status = IpTxPrependHeader(Packet, Head, Options, OptionsLength);
  if (EFI_ERROR(Status)) return Status;
  return IpLinkSendFrame(Interface, Instance, Packet, NextHop, IpTxPieceSent, Packet, true, &Hop);
}

}  // namespace

EFI_STATUS IpTxCopyOptions(const UINT8 *Options, UINT32 OptionsLength, BOOLEAN FirstFragment, UINT8 *Buffer,
                           UINT32 *BufferLength) {
  if (OptionsLength == 0) {
    *BufferLength = 0;
    return EFI_SUCCESS;
  }
  if (OptionsLength > IP4_MAX_OPTIONS || Options == nullptr) return EFI_INVALID_PARAMETER;

  UINT8 Gathered[IP4_MAX_OPTIONS];
  UINT32 Copied = 0;
  UINT32 Cur = 0;
  while (Cur < OptionsLength) {
    UINT8 Type = Options[Cur];
    if (Type == IP4_OPTION_EOP) break;
    if (Type == IP4_OPTION_NOP) {
      Gathered[Copied++] = Type;
      Cur++;
      continue;
    }
    // Length byte first, then the length itself: a zero length would walk
    // in place and a long one past the list.
    if (OptionsLength - Cur < 2) return EFI_INVALID_PARAMETER;
    UINT32 Length = Options[Cur + 1];
    if (Length < 2 || Length > OptionsLength - Cur) return EFI_INVALID_PARAMETER;
    if (FirstFragment || (Type & 0x80) != 0) {
      CopyMem(Gathered + Copied, Options + Cur, Length);
      Copied += Length;
    }
    Cur += Length;
  }

  if (Copied == 0) {
    *BufferLength = 0;
    return EFI_SUCCESS;
  }
  UINT32 Needed = RoundUp4(Copied);
  if (Buffer == nullptr || *BufferLength < Needed) {
    *BufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The padding is end-of-list bytes (0).
  ZeroMem(Buffer, Needed);
  CopyMem(Buffer, Gathered, Copied);
  *BufferLength = Needed;
  return EFI_SUCCESS;
}

namespace {

// IpTxPrependHeader with options: gathered for the piece, then the header
// of their length; out of line, so the option-less path keeps few registers.
[[gnu::noinline]] EFI_STATUS IpTxPrependOptionsHeader(NBUF *Packet, const IP4_HEADER *Head, const UINT8 *Options,
                                                      UINT32 OptionsLength);

}  // namespace

// Inlined into the send path here; IPsec's replacement packet calls it.
[[gnu::always_inline]] EFI_STATUS IpTxPrependHeader(NBUF *Packet, const IP4_HEADER *Head, const UINT8 *Options,
                                                    UINT32 OptionsLength) {
  if (OptionsLength != 0) return IpTxPrependOptionsHeader(Packet, Head, Options, OptionsLength);
  // Nearly every datagram and piece: no options to gather, the room found
  // in place and the sum taken inline.
  UINT8 *Bytes = IpTxPlainHeaderRoom(Packet);
  if (Bytes == nullptr) Bytes = NbufAllocSpace(Packet, IP4_MIN_HEADER_LEN, NBUF_HEAD);
  if (Bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  IP4_HEADER *Wire = IpTxWriteHeader(Bytes, Head, IP4_MIN_HEADER_LEN, Packet->TotalSize);
  Wire->Checksum = (UINT16)~NbufHeaderChecksum(Bytes);
  Packet->Ip.Ip4 = Wire;
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS IpTxPrependOptionsHeader(NBUF *Packet, const IP4_HEADER *Head, const UINT8 *Options,
                                    UINT32 OptionsLength) {
  BOOLEAN First = (Head->Fragment & IP4_HEAD_OFFSET_MASK) == 0 ? TRUE : FALSE;
  UINT32 OptLen = 0;
  if (OptionsLength != 0) {
    EFI_STATUS Status = IpTxCopyOptions(Options, OptionsLength, First, nullptr, &OptLen);
    if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Status;
  }
  UINT32 HeadLen = IP4_MIN_HEADER_LEN + OptLen;

  UINT8 *Bytes = NbufAllocSpace(Packet, HeadLen, NBUF_HEAD);
  if (Bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  if (OptLen != 0) IpTxCopyOptions(Options, OptionsLength, First, Bytes + IP4_MIN_HEADER_LEN, &OptLen);

  IP4_HEADER *Wire = IpTxWriteHeader(Bytes, Head, HeadLen, Packet->TotalSize);
  Wire->Checksum = (UINT16)~NbufBlockChecksum(Bytes, HeadLen);
  Packet->Ip.Ip4 = Wire;
  return EFI_SUCCESS;
}

}  // namespace

IP4_LINK_INTERFACE *IpTxSelectInterface(IP4_SERVICE_DATA *Service, UINT32 Dst, UINT32 Src) {
  // Interfaces without an address take part only in the last resort: a
  // 0.0.0.0/0.0.0.0 one holds every destination and would hide the
  // interface whose subnet really does.
  IP4_LINK_INTERFACE *BySource = nullptr;
  IP4_LINK_INTERFACE *FirstAddressed = nullptr;
  IP4_LINK_INTERFACE *LastConfigured = nullptr;
  for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
    IP4_LINK_INTERFACE *Candidate = CONTAINER_OF(Link, IP4_LINK_INTERFACE, Link);
    if (!Candidate->Configured) continue;
    LastConfigured = Candidate;
    if (Candidate->Address == 0) continue;
    if (((Dst ^ Candidate->Address) & Candidate->SubnetMask) == 0) return Candidate;
    if (BySource == nullptr && Candidate->Address == Src) BySource = Candidate;
    if (FirstAddressed == nullptr) FirstAddressed = Candidate;
  }
  if (BySource != nullptr) return BySource;
  if (FirstAddressed != nullptr) return FirstAddressed;
  return LastConfigured;
}

VOID IpTxCancelPacket(IP4_LINK_INTERFACE *Interface, NBUF *Packet, EFI_STATUS Status) {
  IpLinkCancelFrames(Interface, Status, IpLinkFrameOfPacket, Packet);
}

namespace {

// IpTxOutput from the next hop on, over the packet IPsec left.
// AfterIpsec: the hook may have replaced the options, and the header's
// length is written again.
[[gnu::always_inline]] inline EFI_STATUS IpTxSend(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Instance, IP4_LINK_INTERFACE *Interface,
                    NBUF *Packet, IP4_HEADER *Head, UINT8 *Options, UINT32 OptionsLength, UINT32 Gateway,
                    IP4_FRAME_CALLBACK CallBack, VOID *Context, bool AfterIpsec) {
  BOOLEAN RawData = Instance != nullptr && Instance->ConfigData.RawData;
  // IPsec may have replaced the options: they are checked after it.
  UINT32 CopiedLength = 0;
  EFI_STATUS Status = IpTxCopyOptions(Options, OptionsLength, TRUE, nullptr, &CopiedLength);
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Status;

  UINT32 HeadLen = IP4_MIN_HEADER_LEN + RoundUp4(OptionsLength);
  if (AfterIpsec && !RawData) Head->VersionIhl = (UINT8)((IP4_VERSION << 4) | (HeadLen / 4));
  // Wide: the total length field is 16 bits.
  UINT64 Size = Packet->TotalSize;
  if (Size + HeadLen > IP4_MAX_PACKET_SIZE) return EFI_BAD_BUFFER_SIZE;

  UINT32 NextHop = 0;
  if (!IpTxNextHop(Service, Instance, Interface, Head->Destination, Head->Source, Gateway, &NextHop))
    return EFI_NOT_FOUND;

  UINT64 Mtu = (UINT64)Service->MaxPacketSize + IP4_MIN_HEADER_LEN;
  if (Size + HeadLen <= Mtu) {
    Status = IpTxPrependHeader(Packet, Head, Options, OptionsLength);
    if (EFI_ERROR(Status)) return Status;
    return IpLinkSendFrame(Interface, Instance, Packet, NextHop, CallBack, Context, true, nullptr);
  }

  // Too large for one frame. Raw datagrams and don't-fragment ones are
  // never cut; a link that leaves less than one 8-byte unit after the
  // header cannot carry pieces at all.
  if (RawData || Ip4DontFragment(Head->Fragment)) return EFI_BAD_BUFFER_SIZE;
  UINT64 FragLen = Mtu > HeadLen ? ((Mtu - HeadLen) & ~(UINT64)(IP4_FRAGMENT_UNIT - 1)) : 0;
  if (FragLen == 0) return EFI_BAD_BUFFER_SIZE;

  IP4_TX_CLIP *Clip = IP4_GET_TX_CLIP(Packet);
  Clip->CallBack = CallBack;
  Clip->Context = Context;
  Clip->Pending = 1;  // the packet itself, handed over last
  Clip->Status = EFI_SUCCESS;
  Clip->Abandoned = FALSE;
  Status = IpTxSendPieces(Interface, Instance, Packet, Head, Options, OptionsLength, NextHop, (UINT32)FragLen);
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;

  // The caller takes the error as the datagram's completion; the pieces
  // already out complete by themselves and call nobody.
  Clip->Abandoned = TRUE;
  Clip->Pending--;
  IpTxCancelPacket(Interface, Packet, Status);
  return Status;
}

}  // namespace

namespace {

// IpTxOutput once an IPsec service has been announced: the hook may replace
// the header, packet and options, so they live in memory here; out of line,
// so that the path without IPsec keeps them in registers.
[[gnu::noinline]] EFI_STATUS IpTxOutputIpsec(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Instance,
                                             IP4_LINK_INTERFACE *Interface, NBUF *Packet, IP4_HEADER *Head,
                                             UINT8 *Options, UINT32 OptionsLength, UINT32 Gateway,
                                             IP4_FRAME_CALLBACK CallBack, VOID *Context) {
  // A child's datagram lives in its transmit wrap, which follows a
  // replacement; any other packet IPsec replaces is owned by the new one.
  VOID *IpsecContext = Instance != nullptr ? Context : nullptr;
  NBUF *Original = Packet;
  EFI_STATUS Status =
      IpSvcIpsecProcess(Service, &Head, &Packet, &Options, &OptionsLength, EfiIPsecOutBound, IpsecContext);
  if (EFI_ERROR(Status)) return Status;

  Status =
      IpTxSend(Service, Instance, Interface, Packet, Head, Options, OptionsLength, Gateway, CallBack, Context, true);
  if (EFI_ERROR(Status) && Packet != Original && IpsecContext == nullptr) {
    // The caller still owns the packet it passed: it gets its reference
    // back from the replacement, which goes (and recycles IPsec's buffers).
    Original->RefCnt++;
    NbufFree(Packet);
  }
  return Status;
}

}  // namespace

namespace {

// IpTxOutput's body, inlined into it and into IpTxOutputChild, where the
// instance is known to be there.
[[gnu::always_inline]] inline EFI_STATUS IpTxOutputBody(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Instance,
                                                        NBUF *Packet, IP4_HEADER *Head, UINT8 *Options,
                                                        UINT32 OptionsLength, UINT32 Gateway,
                                                        IP4_FRAME_CALLBACK CallBack, VOID *Context) {
  IP4_LINK_INTERFACE *Interface = nullptr;
  if (Instance == nullptr) {
    Interface = IpTxSelectInterface(Service, Head->Destination, Head->Source);
    if (Interface != nullptr && Head->Source == 0) Head->Source = Interface->Address;
  } else {
    Interface = Instance->Interface;
  }
  if (Interface == nullptr || !Interface->Configured) return EFI_NO_MAPPING;

  // Numbered before IPsec sees the header.
  if (Instance == nullptr || !Instance->ConfigData.RawData) {
    Head->VersionIhl = (UINT8)((IP4_VERSION << 4) | ((IP4_MIN_HEADER_LEN + RoundUp4(OptionsLength)) / 4));
    Head->Identification = gIp4Identification++;
  }
  // Without an IPsec service ever announced the hook passes everything.
  if (gIp4IpsecNotified)
    return IpTxOutputIpsec(Service, Instance, Interface, Packet, Head, Options, OptionsLength, Gateway, CallBack,
                           Context);
  return IpTxSend(Service, Instance, Interface, Packet, Head, Options, OptionsLength, Gateway, CallBack, Context,
                  false);
}

}  // namespace

EFI_STATUS IpTxOutput(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Instance, NBUF *Packet, IP4_HEADER *Head,
                      UINT8 *Options, UINT32 OptionsLength, UINT32 Gateway, IP4_FRAME_CALLBACK CallBack,
                      VOID *Context) {
  return IpTxOutputBody(Service, Instance, Packet, Head, Options, OptionsLength, Gateway, CallBack, Context);
}

EFI_STATUS IpTxOutputChild(IP4_INSTANCE_DATA *Instance, IP4_TX_WRAP *Wrap, IP4_HEADER *Head, UINT8 *Options,
                           UINT32 OptionsLength, UINT32 Gateway) {
  return IpTxOutputBody(Instance->Service, Instance, Wrap->Packet, Head, Options, OptionsLength, Gateway,
                        IpInstOnPacketSent, Wrap);
}
