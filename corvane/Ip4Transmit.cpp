// EFI_IP4_PROTOCOL.Transmit: a child's token is checked, its fragments are
// wrapped into a packet without copying, and the packet goes to the send
// path. The token is completed when the packet's storage is released,
// which is when every frame made from it is done.
//
// A failed Transmit leaves no trace: frames the send path had already
// handed to the link are cancelled and run to completion before the call
// returns, so no frame still points at the child's buffers and the token is
// in no map. In raw mode the child's fragment 0 is shortened by its header
// for the duration of the call only.
#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Header.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Option.h"
#include "corvane/Ip4Output.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

namespace {

constexpr UINT32 RoundUp4(UINT32 Length) { return (Length + 3) & ~3u; }

UINT32 HostOrder(const EFI_IPv4_ADDRESS &Address) {
  UINT32 Wire;
  CopyMem(&Wire, &Address, sizeof(Wire));
  return NTOHL(Wire);
}

// A wrap done with is kept for the next Transmit when the instance has no
// spare yet, else freed.
VOID PutTxWrap(IP4_INSTANCE_DATA *Instance, IP4_TX_WRAP *Wrap) {
  IP4_TX_WRAP *Empty = nullptr;
  if (!__atomic_compare_exchange_n(&Instance->SpareTxWrap, &Empty, Wrap, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    NbufCacheFree(Wrap);
}

NET_TOKEN_MAP_ITEM *ItemOf(LIST_ENTRY *Link) { return CONTAINER_OF(Link, NET_TOKEN_MAP_ITEM, Link); }

// The header template of a raw-data child: the child's own header at the
// start of fragment 0, with its options.
EFI_STATUS RawHeader(IP4_SERVICE_DATA *Service, const EFI_IP4_TRANSMIT_DATA *TxData, IP4_HEADER *Head,
                     UINT8 **Options, UINT32 *OptionsLength) {
  const EFI_IP4_FRAGMENT_DATA &First = TxData->FragmentTable[0];
  const auto *Bytes = static_cast<const UINT8 *>(First.FragmentBuffer);
  UINT32 HeadLen = (UINT32)(Bytes[0] & 0x0F) * 4;
  if (HeadLen < IP4_MIN_HEADER_LEN) return EFI_INVALID_PARAMETER;
  // The whole header must be in fragment 0: nothing past it is read.
  if (First.FragmentLength < HeadLen) return EFI_INVALID_PARAMETER;
  CopyMem(Head, Bytes, IP4_MIN_HEADER_LEN);
  IpInstHeaderByteOrder(Head);
  // Raw datagrams are never fragmented.
  if (!Ip4DontFragment(Head->Fragment)) return EFI_INVALID_PARAMETER;
  UINT32 OptLen = HeadLen - IP4_MIN_HEADER_LEN;
  // The child's options are checked like any child's before they are copied.
  if (OptLen != 0 && !IpInstOptionIsValid(Bytes + IP4_MIN_HEADER_LEN, OptLen, IP4_OPTIONS_TO_SEND))
    return EFI_INVALID_PARAMETER;
  if (TxData->TotalDataLength > Service->MaxPacketSize) return EFI_BAD_BUFFER_SIZE;
  *Options = OptLen != 0 ? const_cast<UINT8 *>(Bytes) + IP4_MIN_HEADER_LEN : nullptr;
  *OptionsLength = OptLen;
  return EFI_SUCCESS;
}

// The header template of any other child, from the override data or the
// configuration.
EFI_STATUS CookedHeader(IP4_INSTANCE_DATA *Instance, const EFI_IP4_TRANSMIT_DATA *TxData, IP4_HEADER *Head,
                        UINT32 *Gateway) {
  const EFI_IP4_CONFIG_DATA &Config = Instance->ConfigData;
  Head->Destination = HostOrder(TxData->DestinationAddress);
  BOOLEAN DontFragment = FALSE;
  if (const EFI_IP4_OVERRIDE_DATA *Override = TxData->OverrideData) {
    Head->Protocol = Override->Protocol;
    Head->Tos = Override->TypeOfService;
    Head->Ttl = Override->TimeToLive;
    DontFragment = Override->DoNotFragment;
    Head->Source = HostOrder(Override->SourceAddress);
    *Gateway = HostOrder(Override->GatewayAddress);
  } else {
    Head->Protocol = Config.DefaultProtocol;
    Head->Tos = Config.TypeOfService;
    Head->Ttl = Config.TimeToLive;
    DontFragment = Config.DoNotFragment;
    Head->Source = Instance->Interface->Address;
    *Gateway = 0;
  }
  Head->Fragment = DontFragment ? IP4_HEAD_DF_MASK : 0;
  // Wide: a don't-fragment datagram must fit one frame.
  if (DontFragment &&
      (UINT64)RoundUp4(TxData->OptionsLength) + TxData->TotalDataLength > Instance->Service->MaxPacketSize)
    return EFI_BAD_BUFFER_SIZE;
  return EFI_SUCCESS;
}

}  // namespace

// Inlined into Transmit, its one caller.
[[gnu::always_inline]] EFI_STATUS IpInstTxTokenValid(EFI_IP4_COMPLETION_TOKEN *Token, IP4_LINK_INTERFACE *Interface,
                                                     BOOLEAN RawData) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (TxData->TotalDataLength == 0 || TxData->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (TxData->TotalDataLength > IP4_TX_MAX_TOTAL) return EFI_BAD_BUFFER_SIZE;

  // Wide: lengths that wrap around 2^32 must not add up to the total.
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentBuffer == nullptr || Fragment.FragmentLength == 0) return EFI_INVALID_PARAMETER;
    Sum += Fragment.FragmentLength;
  }
  if (Sum != TxData->TotalDataLength) return EFI_INVALID_PARAMETER;
  if (RawData) return EFI_SUCCESS;

  if (TxData->OptionsLength != 0) {
    if (TxData->OptionsLength > IP4_TX_MAX_OPTIONS || TxData->OptionsBuffer == nullptr ||
        !IpInstOptionIsValid(static_cast<const UINT8 *>(TxData->OptionsBuffer), TxData->OptionsLength,
                             IP4_OPTIONS_TO_SEND))
      return EFI_INVALID_PARAMETER;
  }

  if (const EFI_IP4_OVERRIDE_DATA *Override = TxData->OverrideData) {
    UINT32 Source = HostOrder(Override->SourceAddress);
    if (NetUtilGetIpClass(Source) > IP4_ADDR_CLASSC || Source == IP4_ALLONE_ADDRESS ||
        IpInstGetNetCast(Source, Interface) > IP4_CAST_LOCAL_HOST)
      return EFI_INVALID_PARAMETER;
    UINT32 Gateway = HostOrder(Override->GatewayAddress);
    if (Gateway != 0) {
      if (NetUtilGetIpClass(Gateway) > IP4_ADDR_CLASSC) return EFI_INVALID_PARAMETER;
      if (((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0) return EFI_INVALID_PARAMETER;
      if (IpInstGetNetCast(Gateway, Interface) > IP4_CAST_LOCAL_HOST) return EFI_INVALID_PARAMETER;
    }
  }

  UINT32 HeadLen = IP4_MIN_HEADER_LEN + RoundUp4(TxData->OptionsLength);
  if (HeadLen > IP4_MAX_HEADER_LEN) return EFI_BAD_BUFFER_SIZE;
  if ((UINT64)HeadLen + TxData->TotalDataLength > IP4_TX_MAX_TOTAL) return EFI_BAD_BUFFER_SIZE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IpInstTokenExists(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  return IpInstTokenClashes(static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key), Token) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

VOID EFIAPI IpInstFreeTxToken(VOID *Arg) {
  auto *Wrap = static_cast<IP4_TX_WRAP *>(Arg);
  IP4_INSTANCE_DATA *Instance = Wrap->IpInstance;
  // A wrap goes back with no recycle event: a new one starts without.
  if (Wrap->IpSecRecycleEvent != nullptr) {
    gBS->SignalEvent(Wrap->IpSecRecycleEvent);
    Wrap->IpSecRecycleEvent = nullptr;
  }

  // The wrap's own entry, if it still has one: a token the child has since
  // queued again is another wrap's entry and is left alone.
  if (Wrap->Item != nullptr) TokenMapRemoveItem(&Instance->TxTokens, Wrap->Item, nullptr);
  if (Wrap->Sent) {
    gBS->SignalEvent(Wrap->Token->Event);
    // Inside a walk of the tokens, or inside the Transmit whose frame MNP
    // completed at once, the walker dispatches once it is over.
    if (Instance->TxWalkDepth == 0) {
      NetUtilDispatchDpc();
    } else {
      Instance->TxDispatchOwed = TRUE;
    }
  }
  PutTxWrap(Instance, Wrap);
}

VOID IpInstOnPacketSent(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                        VOID *Context) {
  auto *Wrap = static_cast<IP4_TX_WRAP *>(Context);
  Wrap->Token->Status = IoStatus;
  NbufFreeSent(Packet);
}

EFI_STATUS EFIAPI IpInstSentPacketTick(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context) {
  auto *Wrap = static_cast<IP4_TX_WRAP *>(Item->Value);
  if (Wrap->Life > 0 && --Wrap->Life == 0 && Wrap->IpInstance->Interface != nullptr)
    IpTxCancelPacket(Wrap->IpInstance->Interface, Wrap->Packet, EFI_ABORTED);
  return EFI_SUCCESS;
}

VOID IpInstTxTick(IP4_SERVICE_DATA *Service) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Children)) {
    IP4_INSTANCE_DATA *Instance = CONTAINER_OF(Link, IP4_INSTANCE_DATA, Link);
    Instance->TxWalkDepth++;
    TokenMapIterate(&Instance->TxTokens, IpInstSentPacketTick, Instance);
    Instance->TxWalkDepth--;
  }
  // The aborted tokens complete now.
  NetUtilDispatchDpc();
}

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_INSTANCE_DATA *Instance = CONTAINER_OF(This, IP4_INSTANCE_DATA, Protocol);
  if (Instance->State != IP4_INSTANCE_CONFIGURED) return EFI_NOT_STARTED;
  TplGuard Tpl(gBS, TPL_CALLBACK);

  IP4_SERVICE_DATA *Service = Instance->Service;
  IP4_LINK_INTERFACE *Interface = Instance->Interface;
  const EFI_IP4_CONFIG_DATA &Config = Instance->ConfigData;
  if (Config.UseDefaultAddress && !Interface->Configured) return EFI_NO_MAPPING;

  EFI_STATUS Status = IpInstTxTokenValid(Token, Interface, Config.RawData);
  if (EFI_ERROR(Status)) return Status;
  for (LIST_ENTRY *Link : ListLinks(&Instance->TxTokens.Used))
    if (IpInstTokenClashes(static_cast<EFI_IP4_COMPLETION_TOKEN *>(ItemOf(Link)->Key), Token)) return EFI_ACCESS_DENIED;

  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  IP4_HEADER Head = {};
  UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0;
  UINT32 Gateway = 0;
  UINT32 RawHeadLen = 0;
  if (Config.RawData) {
    Status = RawHeader(Service, TxData, &Head, &Options, &OptionsLength);
    RawHeadLen = IP4_MIN_HEADER_LEN + OptionsLength;
  } else {
    Status = CookedHeader(Instance, TxData, &Head, &Gateway);
    Options = static_cast<UINT8 *>(TxData->OptionsBuffer);
    OptionsLength = TxData->OptionsLength;
  }
  if (EFI_ERROR(Status)) return Status;

  IP4_TX_WRAP *Wrap = __atomic_exchange_n(&Instance->SpareTxWrap, nullptr, __ATOMIC_ACQ_REL);
  if (Wrap == nullptr) {
    Wrap = static_cast<IP4_TX_WRAP *>(NbufCacheAllocate(sizeof(IP4_TX_WRAP)));
    if (Wrap == nullptr) return EFI_OUT_OF_RESOURCES;
    NbufExtStorageInit(Wrap->PacketStorage, IP4_TX_HEAD_SPACE, IpInstFreeTxToken, Wrap);
    // What a wrap keeps while it is this instance's spare.
    Wrap->IpInstance = Instance;
    Wrap->IpSecRecycleEvent = nullptr;
  }
  Wrap->Token = Token;
  Wrap->Sent = FALSE;
  Wrap->Life = Instance->TxLifeTicks;
  Wrap->Item = nullptr;

  // The packet starts after a raw child's header: fragment 0 is shortened
  // while the packet is built and given back as the child left it. The
  // packet keeps windows of its own.
  // A fragment 0 that is just the header is left out, so that no empty
  // window stands between the head room and the data.
  EFI_IP4_FRAGMENT_DATA *Table = TxData->FragmentTable;
  UINT32 Count = TxData->FragmentCount;
  if (RawHeadLen != 0 && Table[0].FragmentLength == RawHeadLen && Count > 1) {
    Table++;
    Count--;
    RawHeadLen = 0;
  }
  EFI_IP4_FRAGMENT_DATA &First = Table[0];
  EFI_IP4_FRAGMENT_DATA Saved = First;
  if (RawHeadLen != 0) {
    First.FragmentBuffer = static_cast<UINT8 *>(First.FragmentBuffer) + RawHeadLen;
    First.FragmentLength -= RawHeadLen;
  }
  // Nearly every datagram: one or two fragments, made in the wrap.
  const auto *Fragments = reinterpret_cast<const NBUF_FRAGMENT *>(Table);
  NBUF *Packet = Count <= NBUF_EXT_STORAGE_FRAGMENTS
                     ? NbufFromExtInStorage(Wrap->PacketStorage, Fragments, Count)
                     : NbufFromExt(Fragments, Count, IP4_TX_HEAD_SPACE, 0, IpInstFreeTxToken, Wrap);
  if (RawHeadLen != 0) First = Saved;
  if (Packet == nullptr) {
    PutTxWrap(Instance, Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->Packet = Packet;

  Token->Status = EFI_NOT_READY;
  Status = TokenMapInsertTail(&Instance->TxTokens, Token, Wrap, &Wrap->Item);
  if (EFI_ERROR(Status)) {
    NbufFree(Packet);  // the release frees the wrap without signalling
    return EFI_OUT_OF_RESOURCES;
  }

  Wrap->Sent = TRUE;
  // A frame MNP completes at once may complete the token inside the send
  // path; the deferred procedures its signal queued run here, once the
  // send path is left.
  Instance->TxWalkDepth++;
  Status = IpTxOutputChild(Instance, Wrap, &Head, Options, OptionsLength, Gateway);
  Instance->TxWalkDepth--;
  if (EFI_ERROR(Status)) {
    Wrap->Sent = FALSE;
    NbufFree(Wrap->Packet);
    // Frames already handed over were cancelled; let them finish now so
    // that none still reads the child's buffers once this call returns.
    // Their release frees the wrap and removes the token.
    NetUtilDispatchDpc();
    // An entry still there is the wrap's, whose release is still to come:
    // it leaves the map now, and the release finds it gone.
    NET_TOKEN_MAP_ITEM *Item = TokenMapFindKey(&Instance->TxTokens, Token);
    if (Item != nullptr && Item->Value == Wrap) {
      TokenMapRemoveItem(&Instance->TxTokens, Item, nullptr);
      Wrap->Item = nullptr;
    }
    return Status;
  }
  if (Instance->TxDispatchOwed && Instance->TxWalkDepth == 0) {
    Instance->TxDispatchOwed = FALSE;
    NetUtilDispatchDpc();
  }
  return EFI_SUCCESS;
}
