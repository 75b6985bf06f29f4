// The receive path: from a frame MNP delivered to the children's queues.
#include "corvane/Ip4Input.h"

#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Icmp.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Igmp.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Ipsec.h"
#include "corvane/Ip4Option.h"
#include "corvane/Ip4Reassembly.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

namespace {

// ICMP message types that report an error, quoting the offending header.
bool IsIcmpError(UINT8 Type) { return Type == 3 || Type == 4 || Type == 5 || Type == 11 || Type == 12; }
// The ICMP header (8 bytes) then the quoted IPv4 header's protocol (byte 9).
constexpr UINT32 kIcmpQuotedProtocolOffset = 8 + 9;
constexpr UINT32 kNoTimeout = 0xFFFFFFFF;
constexpr UINT64 kMicrosecondsPerTick = 1000000;

IP4_INSTANCE_DATA *InstanceOfInterfaceLink(LIST_ENTRY *Link) {
  return LINK_OWNER(Link, IP4_INSTANCE_DATA, InterfaceLink);
}

// Whether the child takes Packet, which is Cast for the child's interface.
[[gnu::always_inline]] inline BOOLEAN IpRxInstanceAccepts(IP4_INSTANCE_DATA *IpInstance, IP4_HEADER *Head,
                                                          NBUF *Packet, UINTN Cast) {
  const EFI_IP4_CONFIG_DATA &Config = IpInstance->ConfigData;
  if (Config.ReceiveTimeout == kNoTimeout) return FALSE;
  if (Config.AcceptPromiscuous) return TRUE;

  UINT8 Proto = Head->Protocol;
  if (Proto == IP4_PROTO_ICMP && !Config.AcceptAnyProtocol && Config.DefaultProtocol != IP4_PROTO_ICMP) {
    // A reassembled datagram may be split anywhere: bytes are copied out.
    UINT8 Type = 0;
    if (NbufCopy(Packet, 0, 1, &Type) == 1 && IsIcmpError(Type)) {
      if (!Config.AcceptIcmpErrors) return FALSE;
      if (NbufCopy(Packet, kIcmpQuotedProtocolOffset, 1, &Proto) != 1) return FALSE;
    }
  }
  if (!Config.AcceptAnyProtocol && Proto != Config.DefaultProtocol) return FALSE;

  if (Cast >= IP4_CAST_LOCAL_BROADCAST) return Config.AcceptBroadcast;
  if (Cast == IP4_CAST_MULTICAST) {
    if (!Config.UseDefaultAddress && IpInstance->Interface->Address == 0) return TRUE;
    UINT32 Group = HTONL(Head->Destination);
    for (UINT32 Index = 0; Index < IpInstance->GroupCount; Index++)
      if (IpInstance->Groups[Index] == Group) return TRUE;
    return FALSE;
  }
  return TRUE;
}

// The child that gets the received packet itself rather than a clone: the
// last one to accept it, known only once every child was offered it.
struct IP4_RX_HOLDER {
  IP4_INSTANCE_DATA *Instance;
  UINTN Cast;  // its interface's cast
};

// Puts Packet (a clone, or the received packet itself) on the child's
// queue with the child's life and the cast Cast.
VOID IpRxQueueOn(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, UINTN Cast);

EFI_STATUS IpRxDemux(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet, UINT8 *Options,
                     UINT32 OptionsLength);
EFI_STATUS IpRxDeliverTo(IP4_INSTANCE_DATA *IpInstance);
EFI_STATUS IpRxHandOver(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, bool Queued);

UINTN IpRxInterfaceEnqueue(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet, UINT8 *Options,
                           UINT32 OptionsLength, IP4_LINK_INTERFACE *Interface, IP4_RX_HOLDER *Holder) {
  IP4_FRAG_CLIP *Clip = IP4_GET_CLIP(Packet);
  UINTN LocalCast = IP4_CAST_NONE;
  if (Clip->Cast == IP4_CAST_MULTICAST || Clip->Cast == IP4_CAST_LOCAL_BROADCAST) {
    LocalCast = Clip->Cast;
  } else if (Interface->Address == 0) {
    LocalCast = IP4_CAST_LOCAL_HOST;
  } else {
    LocalCast = IpInstGetNetCast(Head->Destination, Interface);
    if (LocalCast == IP4_CAST_NONE && Interface->PromiscRecv) LocalCast = IP4_CAST_PROMISCUOUS;
  }
  if (LocalCast == IP4_CAST_NONE) return 0;

  // The children of this interface are offered it with the interface's
  // cast; a clone is given its holder's on queueing.
  UINTN Enqueued = 0;
  for (LIST_ENTRY *Link : ListLinks(&Interface->IpInstances)) {
    IP4_INSTANCE_DATA *IpInstance = InstanceOfInterfaceLink(Link);
    if (IpInstance->State != IP4_INSTANCE_CONFIGURED || !IpRxInstanceAccepts(IpInstance, Head, Packet, LocalCast))
      continue;
    // The child held so far gets a clone now; this one is held instead.
    if (Holder->Instance != nullptr) {
      NBUF *Clone = NbufClone(Packet);
      if (Clone != nullptr) {
        IpRxQueueOn(Holder->Instance, Clone, Holder->Cast);
        Enqueued++;
      }
    }
    Holder->Instance = IpInstance;
    Holder->Cast = LocalCast;
  }
  return Enqueued;
}

// The datagram a child takes without queueing it first (IpRxDemux).
struct IP4_RX_DIRECT {
  IP4_INSTANCE_DATA *Instance;  // null once handed over or queued
  NBUF *Packet;
  UINTN Cast;
};

// Only a child with both a datagram and a token waiting has anything to
// do; the direct one takes its datagram at its turn, or queues it when it
// cannot.
VOID IpRxInterfaceDeliver(IP4_SERVICE_DATA *Service, IP4_LINK_INTERFACE *Interface, IP4_RX_DIRECT *Direct) {
  for (LIST_ENTRY *Link : ListLinks(&Interface->IpInstances)) {
    IP4_INSTANCE_DATA *IpInstance = InstanceOfInterfaceLink(Link);
    if (IpInstance == Direct->Instance) {
      Direct->Instance = nullptr;
      if (IsListEmpty(&IpInstance->Received) && !TokenMapIsEmpty(&IpInstance->RxTokens) &&
          !EFI_ERROR(IpRxHandOver(IpInstance, Direct->Packet, false)))
        continue;
      IpRxQueueOn(IpInstance, Direct->Packet, Direct->Cast);
      if (!TokenMapIsEmpty(&IpInstance->RxTokens)) Service->RxStalled = TRUE;
      continue;
    }
    if (!IsListEmpty(&IpInstance->Received) && !TokenMapIsEmpty(&IpInstance->RxTokens) &&
        EFI_ERROR(IpRxDeliverTo(IpInstance)))
      Service->RxStalled = TRUE;
  }
}

// The direct child's datagram when nothing else is to be delivered: handed
// over, or queued when it cannot be (out of line: the rare failure).
[[gnu::noinline]] VOID IpRxQueueStalled(IP4_SERVICE_DATA *Service, IP4_RX_DIRECT *Direct) {
  IpRxQueueOn(Direct->Instance, Direct->Packet, Direct->Cast);
  Service->RxStalled = TRUE;
}

// A recycled wrap its child cannot keep goes, then its packet.
[[gnu::noinline]] VOID IpRxDropWrap(IP4_RX_WRAP *Wrap, NBUF *Packet) {
  gBS->CloseEvent(Wrap->RxData.RecycleSignal);
  NbufCacheFree(Wrap);
  NbufFree(Packet);
}

// The child is done with a datagram (TPL_NOTIFY, the delivered-packet
// lock's level, so the lists are ours): the packet goes, the wrap stays
// with the child for the next one, or goes when the child is gone.
VOID EFIAPI IpRxOnRecycle(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Wrap = static_cast<IP4_RX_WRAP *>(Context);
  RemoveEntryList(&Wrap->Link);
  // The packet goes last: its release may run anything (the link's).
  NBUF *Packet = Wrap->Packet;
  Wrap->Packet = nullptr;
  IP4_INSTANCE_DATA *IpInstance = Wrap->IpInstance;
  if (IpInstance != nullptr && IpInstance->SpareRxCount < IP4_RX_SPARE_MAX) {
    InsertHeadList(&IpInstance->SpareRxWraps, &Wrap->Link);
    IpInstance->SpareRxCount++;
    NbufFreeReceived(Packet);
    return;
  }
  IpRxDropWrap(Wrap, Packet);
}

// A new wrap with its recycle event and room for Count fragment entries,
// put on Delivered. Out of line: a warm child has a kept one.
[[gnu::noinline]] IP4_RX_WRAP *IpRxNewDeliveredWrap(IP4_INSTANCE_DATA *IpInstance, UINT32 Count) {
  UINT32 Capacity = Count < IP4_RX_SPARE_FRAGMENTS ? IP4_RX_SPARE_FRAGMENTS : Count;
  UINTN Size = offsetof(IP4_RX_WRAP, RxData) + offsetof(EFI_IP4_RECEIVE_DATA, FragmentTable) +
               (UINTN)Capacity * sizeof(EFI_IP4_FRAGMENT_DATA);
  if (Size < sizeof(IP4_RX_WRAP)) Size = sizeof(IP4_RX_WRAP);
  auto *Wrap = static_cast<IP4_RX_WRAP *>(NbufCacheAllocateZero(Size));
  if (Wrap == nullptr) return nullptr;
  InitializeListHead(&Wrap->Link);
  Wrap->IpInstance = IpInstance;
  Wrap->Capacity = Capacity;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IpRxOnRecycle, Wrap, &Wrap->RxData.RecycleSignal))) {
    NbufCacheFree(Wrap);
    return nullptr;
  }
  TplGuard Lock(gBS, TPL_NOTIFY);  // the delivered-packet lock
  InsertHeadList(&IpInstance->Delivered, &Wrap->Link);
  return Wrap;
}

// The receive data a child gets for Packet, which nobody else shares: the
// header is turned back into wire order in place.
VOID IpRxFillWrap(IP4_INSTANCE_DATA *IpInstance, IP4_RX_WRAP *Wrap, NBUF *Packet) {
  Wrap->Packet = Packet;
  EFI_IP4_RECEIVE_DATA &RxData = Wrap->RxData;
  // Every field but the recycle event is written (the time stamp stays zero).
  ZeroMem(&RxData.TimeStamp, sizeof(RxData.TimeStamp));
  if (!IpInstance->ConfigData.RawData) {
    IP4_HEADER *Head = Packet->Ip.Ip4;
    RxData.HeaderLength = Ip4HeaderLength(Head);
    RxData.OptionsLength = RxData.HeaderLength - IP4_MIN_HEADER_LEN;
    RxData.Options = RxData.OptionsLength != 0 ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADER_LEN : nullptr;
    RxData.Header = reinterpret_cast<EFI_IP4_HEADER *>(IpInstHeaderByteOrder(Head));
  } else {
    RxData.HeaderLength = 0;
    RxData.Header = nullptr;
    RxData.OptionsLength = 0;
    RxData.Options = nullptr;
  }
  RxData.DataLength = Packet->TotalSize;
  // A frame's datagram: one window.
  if (Packet->BlockOpNum == 1) {
    const NBUF_BLOCK_OP &Op = Packet->BlockOp[0];
    RxData.FragmentTable[0].FragmentLength = Op.Size;
    RxData.FragmentTable[0].FragmentBuffer = Op.Head;
    RxData.FragmentCount = Op.Size != 0 ? 1 : 0;
    return;
  }
  // One fragment per window with data (NbufBuildExt's table, filled in
  // place); the wrap was chosen with room for every window.
  UINT32 Written = 0;
  for (UINT32 Index = 0; Index < Packet->BlockOpNum; Index++) {
    const NBUF_BLOCK_OP &Op = Packet->BlockOp[Index];
    if (Op.Size == 0) continue;
    RxData.FragmentTable[Written].FragmentLength = Op.Size;
    RxData.FragmentTable[Written].FragmentBuffer = Op.Head;
    Written++;
  }
  RxData.FragmentCount = Written;
}

// A private copy of a shared datagram for one child, with the header in the
// copy's own head room (in front of the data for a raw-data child, whose
// data starts with the header in wire order).
NBUF *IpRxPrivateCopy(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet) {
  NBUF *Copy = NbufDuplicate(Packet, nullptr, IP4_MAX_HEADER_LEN);
  if (Copy == nullptr) return nullptr;
  UINT32 HeaderLength = Ip4HeaderLength(Packet->Ip.Ip4);
  UINT8 *Room = NbufAllocSpace(Copy, HeaderLength, NBUF_HEAD);
  CopyMem(Room, Packet->Ip.Ip4, HeaderLength);
  Copy->Ip.Ip4 = reinterpret_cast<IP4_HEADER *>(Room);
  if (IpInstance->ConfigData.RawData) {
    IpInstHeaderByteOrder(Copy->Ip.Ip4);
  } else {
    NbufTrim(Copy, HeaderLength, NBUF_HEAD);
  }
  return Copy;
}

VOID DropOldestReceived(IP4_INSTANCE_DATA *IpInstance) {
  LIST_ENTRY *Oldest = IpInstance->Received.ForwardLink;
  RemoveEntryList(Oldest);
  IpInstance->ReceivedCount--;
  NbufFree(CONTAINER_OF(Oldest, NBUF, List));
}

UINT32 IpRxLoad32(const UINT8 *Bytes) {
  UINT32 Word;
  __builtin_memcpy(&Word, Bytes, sizeof(Word));  // headers are not aligned
  return Word;
}

// Whether a received header of HeadLen bytes (20 to 60, a multiple of 4)
// is intact, as NbufBlockChecksum summing to 0xFFFF says: the sum of its
// 16-bit words is a non-zero multiple of 0xFFFF. Since 2^16 is 1 modulo
// 0xFFFF, so is the sum of its 32-bit words, which for the option-less
// header of nearly every datagram is five loads.
[[gnu::always_inline]] inline bool IpRxHeaderSumIntact(const UINT8 *Bytes, UINT32 HeadLen) {
  UINT64 Sum = (UINT64)IpRxLoad32(Bytes) + IpRxLoad32(Bytes + 4) + IpRxLoad32(Bytes + 8) + IpRxLoad32(Bytes + 12) +
               IpRxLoad32(Bytes + 16);
#pragma clang loop vectorize(disable) unroll(disable)
  for (UINT32 Offset = IP4_MIN_HEADER_LEN; Offset < HeadLen; Offset += 4) Sum += IpRxLoad32(Bytes + Offset);
  return Sum != 0 && Sum % 0xFFFF == 0;
}

// IpRxPreprocess, inlined into the frame's own path (a tunnel's inner
// datagram comes through the out-of-line one).
[[gnu::always_inline]] inline EFI_STATUS IpRxCheckFrame(IP4_SERVICE_DATA *Service, NBUF **PacketPtr,
                                                        IP4_HEADER **HeadPtr, UINT8 **Options, UINT32 *OptionsLength,
                                                        UINT32 LinkFlags) {
  NBUF *Packet = *PacketPtr;
  *Options = nullptr;
  *OptionsLength = 0;

  // Length before any field: the fixed header must be there, contiguous,
  // in the first window with data (a frame has one window; a reassembled or
  // IPsec-made packet may have empty ones in front).
  if (Packet->TotalSize < IP4_MIN_HEADER_LEN) return EFI_INVALID_PARAMETER;
  NBUF_BLOCK_OP *Window = Packet->BlockOp;
  while (Window->Size == 0) Window++;
  UINT8 *Bytes = Window->Head;
  UINT32 Contiguous = Window->Size;
  if (Contiguous < IP4_MIN_HEADER_LEN) return EFI_INVALID_PARAMETER;
  auto *Head = reinterpret_cast<IP4_HEADER *>(Bytes);

  // Then in header order: version, header length within the total and
  // within what is contiguous, total length within the frame, checksum.
  UINT32 TotalLength = NTOHS(Head->TotalLength);
  UINT32 HeadLen = Ip4HeaderLength(Head);
  if (Ip4HeaderVersion(Head) != IP4_VERSION) return EFI_INVALID_PARAMETER;
  if (HeadLen < IP4_MIN_HEADER_LEN || HeadLen > TotalLength || HeadLen > Contiguous) return EFI_INVALID_PARAMETER;
  if (TotalLength > Packet->TotalSize) return EFI_INVALID_PARAMETER;  // truncated
  if (Head->Checksum != 0 && !IpRxHeaderSumIntact(Bytes, HeadLen)) return EFI_INVALID_PARAMETER;

  // Link padding behind the datagram goes.
  if (TotalLength < Packet->TotalSize) NbufTrim(Packet, Packet->TotalSize - TotalLength, NBUF_TAIL);

  IpInstHeaderByteOrder(Head);
  Packet->Ip.Ip4 = Head;
  *HeadPtr = Head;

  IP4_FRAG_CLIP *Clip = IP4_GET_CLIP(Packet);
  Clip->LinkFlags = LinkFlags;
  Clip->Cast = IpInstGetHostCast(Service, Head->Destination, Head->Source);
  Clip->Start = (INTN)Ip4FragmentStart(Head->Fragment);
  Clip->Length = (INTN)(TotalLength - HeadLen);
  Clip->End = Clip->Start + Clip->Length;
  Clip->Life = 0;
  Clip->Status = EFI_SUCCESS;
  if (Clip->Cast == IP4_CAST_NONE || Clip->End > (INTN)IP4_MAX_PACKET_SIZE) return EFI_INVALID_PARAMETER;

  UINT32 OptLen = HeadLen - IP4_MIN_HEADER_LEN;
  UINT8 *Opt = OptLen != 0 ? Bytes + IP4_MIN_HEADER_LEN : nullptr;
  if (OptLen != 0 && !IpInstOptionIsValid(Opt, OptLen, IP4_OPTIONS_RECEIVED)) return EFI_INVALID_PARAMETER;
  *Options = Opt;
  *OptionsLength = OptLen;

  // The header goes from the head: all of it lies in Window, which keeps
  // at least TotalLength >= HeadLen bytes after the padding's trim, and
  // the windows in front are empty (NbufTrim's walk, done in place).
  Window->Head += HeadLen;
  Window->Size -= HeadLen;
  Packet->TotalSize -= HeadLen;

  bool More = Ip4MoreFragments(Head->Fragment);
  if (!More && Clip->Start == 0) return EFI_SUCCESS;
  if (Ip4DontFragment(Head->Fragment) || (More && Clip->Length % IP4_FRAGMENT_UNIT != 0))
    return EFI_INVALID_PARAMETER;

  NBUF *Whole = IpRxReassemble(&Service->Reassembly, Packet);
  *PacketPtr = Whole;
  if (Whole == nullptr) {
    *Options = nullptr;
    *OptionsLength = 0;
    return EFI_INVALID_PARAMETER;
  }
  // The datagram's header is its first fragment's, and so are its options.
  Head = Whole->Ip.Ip4;
  *HeadPtr = Head;
  OptLen = Ip4HeaderLength(Head) - IP4_MIN_HEADER_LEN;
  *OptionsLength = OptLen;
  *Options = OptLen != 0 ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADER_LEN : nullptr;
  return EFI_SUCCESS;
}

// The datagram IPsec inbound leaves (IpRxIpsecInbound).
struct IP4_RX_IPSEC_RESULT {
  EFI_STATUS Status;
  NBUF *Packet;  // null when it is gone
  UINT8 *Options;
  UINT32 OptionsLength;
};

// IPsec inbound on a checked datagram, out of the frame's path; what it
// leaves comes back by value, so that the caller's own values stay in
// registers.
[[gnu::noinline]] IP4_RX_IPSEC_RESULT IpRxIpsecInbound(IP4_SERVICE_DATA *Service, NBUF *Packet, IP4_HEADER *Head,
                                                       UINT8 *Options, UINT32 OptionsLength, UINT32 LinkFlags) {
  EFI_STATUS Status = IpSvcIpsecProcess(Service, &Head, &Packet, &Options, &OptionsLength, EfiIPsecInBound, nullptr);
  // A tunnel result is a whole inner datagram: it is checked again from
  // its own header, length and options, as if it had just arrived.
  if (!EFI_ERROR(Status) && IpSvcIpsecIsTunnel(Head))
    Status = IpRxCheckFrame(Service, &Packet, &Head, &Options, &OptionsLength, LinkFlags);
  return {Status, Packet, Options, OptionsLength};
}

}  // namespace

EFI_STATUS IpRxPreprocess(IN IP4_SERVICE_DATA *Service, IN OUT NBUF **PacketPtr, IN OUT IP4_HEADER **HeadPtr,
                          OUT UINT8 **Options, OUT UINT32 *OptionsLength, IN UINT32 LinkFlags) {
  return IpRxCheckFrame(Service, PacketPtr, HeadPtr, Options, OptionsLength, LinkFlags);
}

VOID IpRxAcceptFrame(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlags,
                     VOID *Context) {
  auto *Service = static_cast<IP4_SERVICE_DATA *>(Context);
  if (Service->State == IP4_SVC_DESTROYING) {
    if (Packet != nullptr) NbufFree(Packet);
    return;
  }

  // A failed completion carries no frame; reception goes on regardless.
  if (!EFI_ERROR(IoStatus) && Packet != nullptr) {
    IP4_HEADER *Head = nullptr;
    UINT8 *Options = nullptr;
    UINT32 OptionsLength = 0;
    EFI_STATUS Status = IpRxCheckFrame(Service, &Packet, &Head, &Options, &OptionsLength, LinkFlags);
    // Without an IPsec service ever announced the hook passes everything
    // untouched, and a checked header is never a tunnel's zeros.
    if (!EFI_ERROR(Status) && gIp4IpsecNotified) {
      IP4_RX_IPSEC_RESULT Result = IpRxIpsecInbound(Service, Packet, Head, Options, OptionsLength, LinkFlags);
      Status = Result.Status;
      Packet = Result.Packet;
      Options = Result.Options;
      OptionsLength = Result.OptionsLength;
    }

    if (!EFI_ERROR(Status)) {
      NBUF *Datagram = Packet;
      Packet = nullptr;  // consumed by what follows
      Head = Datagram->Ip.Ip4;
      IP4_GET_CLIP(Datagram)->Status = EFI_SUCCESS;
      switch (Head->Protocol) {
        case IP4_PROTO_ICMP:
          IpIcmpInput(Service, Head, Datagram);
          break;
        case IP4_PROTO_IGMP:
          IpIgmpInput(Service, Head, Datagram);
          break;
        default:
          IpRxDemux(Service, Head, Datagram, Options, OptionsLength);
          break;
      }
      // Receive events signalled by delivery complete now.
      NetUtilDispatchDpc();
    }
  }

  if (Service->DefaultIf != nullptr) IpLinkReceive(Service->DefaultIf, nullptr, IpRxAcceptFrame, Service);
  if (Packet != nullptr) NbufFreeReceived(Packet);
}

namespace {
// IpRxDemultiplex, inlined into the frame's path (ICMP calls the other).
[[gnu::always_inline]] inline EFI_STATUS IpRxDemux(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet,
                                                   UINT8 *Options, UINT32 OptionsLength) {
  IP4_RX_HOLDER Holder = {nullptr, IP4_CAST_NONE};
  UINTN Cloned = 0;
  for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
    IP4_LINK_INTERFACE *Interface = LINK_OWNER(Link, IP4_LINK_INTERFACE, Link);
    if (Interface->Configured)
      Cloned += IpRxInterfaceEnqueue(Service, Head, Packet, Options, OptionsLength, Interface, &Holder);
  }

  // The others hold clones; the last child to accept it takes the caller's
  // reference, the received buffer itself (a single receiver: no clone).
  if (Holder.Instance == nullptr) {
    NbufFree(Packet);
    return EFI_NOT_FOUND;
  }
  // With nothing queued before it and a token waiting, it is handed over
  // at its turn in the delivery pass without going through its queue.
  IP4_RX_DIRECT Direct = {nullptr, Packet, Holder.Cast};
  if (IsListEmpty(&Holder.Instance->Received) && !TokenMapIsEmpty(&Holder.Instance->RxTokens)) {
    IP4_GET_CLIP(Packet)->Cast = Holder.Cast;
    Direct.Instance = Holder.Instance;
    // Nothing queued now and nothing stalled before: no other child has
    // both a datagram and a token, so there is no pass to make.
    if (Cloned == 0 && !Service->RxStalled) {
      if (EFI_ERROR(IpRxHandOver(Direct.Instance, Packet, false))) IpRxQueueStalled(Service, &Direct);
      return EFI_SUCCESS;
    }
  } else {
    IpRxQueueOn(Holder.Instance, Packet, Holder.Cast);
  }

  // Whatever stalls in this pass (or in a notify it runs) sets the flag again.
  Service->RxStalled = FALSE;
  for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
    IP4_LINK_INTERFACE *Interface = LINK_OWNER(Link, IP4_LINK_INTERFACE, Link);
    if (Interface->Configured) IpRxInterfaceDeliver(Service, Interface, &Direct);
  }
  // Not met in the pass (the lists do not change in it): queued as before.
  if (Direct.Instance != nullptr) IpRxQueueStalled(Service, &Direct);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS IpRxDemultiplex(IN IP4_SERVICE_DATA *Service, IN IP4_HEADER *Head, IN NBUF *Packet,
                           IN UINT8 *Options OPTIONAL, IN UINT32 OptionsLength) {
  return IpRxDemux(Service, Head, Packet, Options, OptionsLength);
}

namespace {
VOID IpRxQueueOn(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, UINTN Cast) {
  IP4_GET_CLIP(Packet)->Cast = Cast;
  // Wide: a timeout near 2^32 microseconds must not wrap to a short life.
  UINT64 Life = ((UINT64)IpInstance->ConfigData.ReceiveTimeout + kMicrosecondsPerTick - 1) / kMicrosecondsPerTick;
  IP4_GET_CLIP(Packet)->Life = (UINT32)Life;
  // A child that does not take its datagrams keeps only the newest.
  if (IpInstance->ReceivedCount >= IP4_RX_MAX_QUEUED) DropOldestReceived(IpInstance);
  InsertTailList(&IpInstance->Received, &Packet->List);
  IpInstance->ReceivedCount++;
}
}  // namespace

EFI_STATUS IpRxInstanceEnqueue(IN IP4_INSTANCE_DATA *IpInstance, IN IP4_HEADER *Head, IN NBUF *Packet) {
  if (IpInstance->State != IP4_INSTANCE_CONFIGURED) return EFI_NOT_STARTED;
  if (!IpRxInstanceAccepts(IpInstance, Head, Packet, IP4_GET_CLIP(Packet)->Cast)) return EFI_INVALID_PARAMETER;

  NBUF *Clone = NbufClone(Packet);
  if (Clone == nullptr) return EFI_OUT_OF_RESOURCES;
  IpRxQueueOn(IpInstance, Clone, IP4_GET_CLIP(Packet)->Cast);
  return EFI_SUCCESS;
}

namespace {
// IpRxInstanceDeliver, inlined where a frame's datagram is delivered.
// Hands Packet to the child's first receive token: the first datagram on
// its Received (Queued), or one queued nowhere. EFI_OUT_OF_RESOURCES, with
// Packet where it was, when no wrap or private copy can be made.
[[gnu::always_inline]] inline EFI_STATUS IpRxHandOver(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, bool Queued) {
  NBUF *Deliver = Packet;
  bool Shared = Packet->RefCnt > 1 || Packet->Vector->RefCnt > 1;
  if (Shared || IpInstance->ConfigData.RawData) {
    Deliver = IpRxPrivateCopy(IpInstance, Packet);
    if (Deliver == nullptr) return EFI_OUT_OF_RESOURCES;
  }

  // A kept wrap when one has the room, taken and put on Delivered under
  // one raise; the child cannot recycle it before its token is signalled.
  IP4_RX_WRAP *Wrap = nullptr;
  {
    TplGuard Lock(gBS, TPL_NOTIFY);  // the child's delivered-packet lock
    if (!IsListEmpty(&IpInstance->SpareRxWraps)) {
      IP4_RX_WRAP *Spare = LINK_OWNER(IpInstance->SpareRxWraps.ForwardLink, IP4_RX_WRAP, Link);
      if (Spare->Capacity >= Deliver->BlockOpNum) {
        Wrap = Spare;
        RemoveEntryList(&Wrap->Link);
        if (--IpInstance->SpareRxCount < IpInstance->SpareRxLow) IpInstance->SpareRxLow = IpInstance->SpareRxCount;
        InsertHeadList(&IpInstance->Delivered, &Wrap->Link);
      }
    }
  }
  if (Wrap == nullptr) {
    Wrap = IpRxNewDeliveredWrap(IpInstance, Deliver->BlockOpNum);
    if (Wrap == nullptr) {
      if (Deliver != Packet) NbufFree(Deliver);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  IpRxFillWrap(IpInstance, Wrap, Deliver);
  if (Queued) {
    RemoveEntryList(&Packet->List);
    IpInstance->ReceivedCount--;
  }
  if (Deliver != Packet) NbufFree(Packet);

  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(TokenMapRemoveHead(&IpInstance->RxTokens, nullptr));
  Token->Status = IP4_GET_CLIP(Deliver)->Status;
  Token->Packet.RxData = &Wrap->RxData;
  gBS->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

// IpRxInstanceDeliver, inlined where a frame's datagram is delivered.
[[gnu::always_inline]] inline EFI_STATUS IpRxDeliverTo(IP4_INSTANCE_DATA *IpInstance) {
  while (!IsListEmpty(&IpInstance->Received) && !TokenMapIsEmpty(&IpInstance->RxTokens)) {
    EFI_STATUS Status = IpRxHandOver(IpInstance, CONTAINER_OF(IpInstance->Received.ForwardLink, NBUF, List), true);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS IpRxInstanceDeliver(IN IP4_INSTANCE_DATA *IpInstance) {
  EFI_STATUS Status = IpRxDeliverTo(IpInstance);
  if (EFI_ERROR(Status)) IpInstance->Service->RxStalled = TRUE;
  return Status;
}

VOID IpRxTrimSpareWraps(IN IP4_INSTANCE_DATA *IpInstance, IN BOOLEAN All) {
  LIST_ENTRY Victims;
  InitializeListHead(&Victims);
  {
    TplGuard Lock(gBS, TPL_NOTIFY);  // the delivered-packet lock
    UINTN Keep = 0;
    if (!All) {
      Keep = IpInstance->SpareRxCount - IpInstance->SpareRxLow;
      if (Keep < IP4_RX_SPARE_KEEP) Keep = IP4_RX_SPARE_KEEP;
    }
    while (IpInstance->SpareRxCount > Keep) {
      LIST_ENTRY *Oldest = IpInstance->SpareRxWraps.BackLink;
      RemoveEntryList(Oldest);
      InsertTailList(&Victims, Oldest);
      IpInstance->SpareRxCount--;
    }
    IpInstance->SpareRxLow = IpInstance->SpareRxCount;
  }
  while (!IsListEmpty(&Victims)) {
    IP4_RX_WRAP *Wrap = CONTAINER_OF(Victims.ForwardLink, IP4_RX_WRAP, Link);
    RemoveEntryList(&Wrap->Link);
    gBS->CloseEvent(Wrap->RxData.RecycleSignal);
    NbufCacheFree(Wrap);
  }
}

VOID IpRxTick(IN IP4_SERVICE_DATA *Service) {
  // Completions a link layer signalled without dispatching run now, before
  // anything they refer to ages out.
  NetUtilDispatchDpc();
  IpRxAgeReassembly(&Service->Reassembly);

  for (LIST_ENTRY *ChildLink : ListLinks(&Service->Children)) {
    IP4_INSTANCE_DATA *IpInstance = CONTAINER_OF(ChildLink, IP4_INSTANCE_DATA, Link);
    for (LIST_ENTRY *Link : ListLinks(&IpInstance->Received)) {
      NBUF *Packet = CONTAINER_OF(Link, NBUF, List);
      IP4_FRAG_CLIP *Clip = IP4_GET_CLIP(Packet);
      if (Clip->Life == 0) continue;  // no limit
      if (--Clip->Life == 0) {
        RemoveEntryList(Link);
        IpInstance->ReceivedCount--;
        NbufFree(Packet);
      }
    }
    IpRxTrimSpareWraps(IpInstance, FALSE);
    // The child's transmit tokens age right after this, in IpInstTxTick.
  }

  // One failed post, or a completion that never came, must not end
  // reception for good.
  if (Service->State != IP4_SVC_DESTROYING && Service->DefaultIf != nullptr &&
      Service->DefaultIf->RecvRequest == nullptr)
    IpLinkReceive(Service->DefaultIf, nullptr, IpRxAcceptFrame, Service);
}
