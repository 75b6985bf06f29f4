// The MNP receive path: a frame from the wire is checked, classified by its
// destination, matched against each configured child's filter, copied into
// a pooled frame for each child that wants it, and handed to a waiting
// receive token or queued on the child. Each child gets a copy of its own
// because receivers write into what they are given (the IPv4 driver turns
// header fields to host order in place): with one copy shared, the DHCP4
// client beside it read a mangled header. Receivers give a frame back by
// signalling the delivery's RecycleEvent.
#include "MnpInternal.h"

namespace {

enum MNP_CAST : UINT8 { MnpCastUnicast, MnpCastBroadcast, MnpCastMulticast, MnpCastOther };

MNP_CAST Classify(const MNP_SERVICE *Service, const UINT8 *Destination) {
  if (MacIsBroadcast(Destination)) return MnpCastBroadcast;
  if ((Destination[0] & 0x01) != 0) return MnpCastMulticast;
  if (MacEqual(Destination, Service->Wire->Mode->CurrentAddress.Addr)) return MnpCastUnicast;
  return MnpCastOther;
}

bool HasJoined(const MNP_INSTANCE *Instance, const UINT8 *Group) {
  for (LIST_ENTRY *Link : ListLinks(const_cast<LIST_ENTRY *>(&Instance->Groups))) {
    if (MacEqual(CONTAINER_OF(Link, MNP_MEMBERSHIP, Link)->Group->Address, Group)) return true;
  }
  return false;
}

bool Accepts(const MNP_INSTANCE *Instance, MNP_CAST Cast, UINT16 Type, const UINT8 *Destination) {
  if (!Instance->Configured || Instance->InDestroy) return false;
  const EFI_MANAGED_NETWORK_CONFIG_DATA &Config = Instance->Config;
  if (Config.ProtocolTypeFilter != 0 && Config.ProtocolTypeFilter != Type) return false;
  if (Config.EnablePromiscuousReceive) return true;
  switch (Cast) {
    case MnpCastUnicast:
      return Config.EnableUnicastReceive != FALSE;
    case MnpCastBroadcast:
      return Config.EnableBroadcastReceive != FALSE;
    case MnpCastMulticast:
      return Config.EnableMulticastReceive && HasJoined(Instance, Destination);
    case MnpCastOther:
      return false;
  }
  return false;
}

VOID FillRxData(MNP_DELIVERY *Delivery, MNP_CAST Cast, UINT16 Type) {
  MNP_RX_FRAME *Frame = Delivery->Frame;
  EFI_MANAGED_NETWORK_RECEIVE_DATA &RxData = Delivery->RxData;
  ZeroMem(&RxData, sizeof(RxData));
  RxData.RecycleEvent = Delivery->RecycleEvent;
  RxData.PacketLength = Frame->Length;
  RxData.HeaderLength = ETHER_HEADER_LEN;
  RxData.AddressLength = ETHER_ADDR_LEN;
  RxData.DataLength = Frame->Length - (UINT32)ETHER_HEADER_LEN;
  RxData.BroadcastFlag = Cast == MnpCastBroadcast;
  RxData.MulticastFlag = Cast == MnpCastMulticast;
  RxData.PromiscuousFlag = Cast == MnpCastOther;
  RxData.ProtocolType = Type;
  RxData.DestinationAddress = Frame->Data;
  RxData.SourceAddress = Frame->Data + ETHER_ADDR_LEN;
  RxData.MediaHeader = Frame->Data;
  RxData.PacketData = Frame->Data + ETHER_HEADER_LEN;
}

// Hands Delivery to the child's oldest receive token, or queues it.
VOID Enqueue(MNP_INSTANCE *Instance, MNP_DELIVERY *Delivery) {
  MNP_SERVICE *Service = Instance->Service;
  if (!IsListEmpty(&Instance->RxTokens)) {
    MNP_TOKEN_ENTRY *Entry = CONTAINER_OF(Instance->RxTokens.ForwardLink, MNP_TOKEN_ENTRY, Link);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Entry->Token;
    MnpReleaseTokenEntry(Service, Entry);
    Instance->RxTokenCount--;
    MnpCompleteReceive(Instance, Token, Delivery);
    return;
  }
  if (Instance->RxQueueLength >= MNP_MAX_RX_QUEUE) {
    // Keep the newest: a receiver that falls behind wants current traffic.
    MnpReleaseDelivery(Service, CONTAINER_OF(Instance->RxQueue.ForwardLink, MNP_DELIVERY, Link));
    Service->Stats.FramesDropped++;
  }
  Delivery->State = MnpDeliveryQueued;
  Delivery->Instance = Instance;
  Delivery->EnqueuedTick = Service->TickCount;
  InsertTailList(&Instance->RxQueue, &Delivery->Link);
  Instance->RxQueueLength++;
}

VOID EFIAPI MnpRecycleNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Delivery = static_cast<MNP_DELIVERY *>(Context);
  RUNTIME_INVARIANT(SignatureIs(Delivery, MNP_DELIVERY_SIGNATURE));
  // A repeated signal of a frame already given back.
  if (Delivery->State != MnpDeliveryDelivered) return;
  MnpReleaseDelivery(Delivery->Service, Delivery);
}

// A frame from the wire, with TPL_CALLBACK held: checked, copied for each
// child that takes it and handed to them.
VOID ReceiveFrame(MNP_SERVICE *Service, const UINT8 *Frame, UINTN Length) {
  Service->Stats.FramesReceived++;

  // Untrusted bytes: the length is checked before any field is read.
  const UINT64 Largest = ETHER_HEADER_LEN + VLAN_TAG_LEN + (UINT64)Service->Wire->Mode->MaxPacketSize;
  if (Length < ETHER_HEADER_LEN || Length > Largest) {
    Service->Stats.FramesDropped++;
    return;
  }
  UINT16 Type = ReadBe16(Frame + ETHER_TYPE_OFFSET);
  UINTN TagLength = 0;
  if (Service->VlanId != 0) {
    if (Type != ETHER_TYPE_VLAN || Length < ETHER_HEADER_LEN + VLAN_TAG_LEN ||
        (ReadBe16(Frame + ETHER_TYPE_OFFSET + 2) & VLAN_ID_MASK) != Service->VlanId) {
      Service->Stats.FramesUnmatched++;
      return;
    }
    Type = ReadBe16(Frame + ETHER_TYPE_OFFSET + VLAN_TAG_LEN);
    TagLength = VLAN_TAG_LEN;
  }
  const MNP_CAST Cast = Classify(Service, Frame);
  // The wire's bytes are read only before the first delivery signals
  // anything: a notify may make the wire reuse them.
  UINT8 Destination[ETHER_ADDR_LEN];
  LinkCopyMac(Destination, Frame);

  // Every copy is made before the first delivery signals anything: a
  // notify may make the wire reuse its bytes.
  LIST_ENTRY Ready;
  InitializeListHead(&Ready);
  bool Matched = false;
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    MNP_INSTANCE *Instance = CONTAINER_OF(Link, MNP_INSTANCE, Link);
    if (!Accepts(Instance, Cast, Type, Destination)) continue;
    Matched = true;
    MNP_DELIVERY *Delivery = MnpAcquireDelivery(Service);
    // Without the VLAN tag, so that every child sees a plain 14-byte header.
    MNP_RX_FRAME *Copy = Delivery != nullptr ? MnpAcquireFrame(Service, Length - TagLength) : nullptr;
    if (Copy == nullptr) {
      if (Delivery != nullptr) {
        // Never handed out: straight back to the free list.
        Service->Stats.DeliveriesInUse--;
        InsertHeadList(&Service->DeliveryFree, &Delivery->Link);
      }
      Service->Stats.FramesDropped++;
      continue;
    }
    if (TagLength == 0) {
      CopyMem(Copy->Data, Frame, Length);
    } else {
      CopyMem(Copy->Data, Frame, ETHER_TYPE_OFFSET);
      CopyMem(Copy->Data + ETHER_TYPE_OFFSET, Frame + ETHER_TYPE_OFFSET + TagLength,
              Length - ETHER_TYPE_OFFSET - TagLength);
    }
    Delivery->Frame = Copy;
    Delivery->Instance = Instance;
    FillRxData(Delivery, Cast, Type);
    InsertTailList(&Ready, &Delivery->Link);
  }
  if (!Matched) Service->Stats.FramesUnmatched++;
  for (LIST_ENTRY *Link : ListLinks(&Ready)) {
    MNP_DELIVERY *Delivery = CONTAINER_OF(Link, MNP_DELIVERY, Link);
    RemoveEntryList(Link);
    Enqueue(Delivery->Instance, Delivery);
  }
}

}  // namespace

VOID EFIAPI MnpOnReceived(IN VOID *Context, IN const UINT8 *Frame, IN UINTN Length) {
  auto *Service = static_cast<MNP_SERVICE *>(Context);
  // On real firmware every frame arrives inside our call into the wire (a
  // tick's or a child's Poll).
  MnpWireUpcall(Service, [&] { ReceiveFrame(Service, Frame, Length); });
}

MNP_RX_FRAME *MnpAcquireFrame(MNP_SERVICE *Service, UINTN Length) {
  MNP_RX_FRAME *Frame = nullptr;
  while (!IsListEmpty(&Service->FrameFree)) {
    Frame = CONTAINER_OF(Service->FrameFree.ForwardLink, MNP_RX_FRAME, Link);
    RemoveEntryList(&Frame->Link);
    if (Frame->Capacity >= Length) break;
    LinkFree(&Service->Env, Frame);  // made before MaxPacketSize grew
    Frame = nullptr;
  }
  if (Frame == nullptr) {
    UINT64 Capacity = ETHER_HEADER_LEN + VLAN_TAG_LEN + (UINT64)Service->Wire->Mode->MaxPacketSize;
    if (Capacity < Length) Capacity = Length;
    Frame = static_cast<MNP_RX_FRAME *>(LinkAllocate(&Service->Env, sizeof(MNP_RX_FRAME) + Capacity));
    if (Frame == nullptr) return nullptr;
    InitializeListHead(&Frame->Link);
    Frame->Capacity = (UINT32)Capacity;
    Frame->Data = reinterpret_cast<UINT8 *>(Frame + 1);
  }
  Frame->RefCnt = 1;
  Frame->Length = (UINT32)Length;
  Service->Stats.FramesInUse++;
  return Frame;
}

VOID MnpReleaseFrame(MNP_SERVICE *Service, MNP_RX_FRAME *Frame) {
  RUNTIME_INVARIANT(Frame->RefCnt > 0);
  if (--Frame->RefCnt > 0) return;
  Service->Stats.FramesInUse--;
  InsertHeadList(&Service->FrameFree, &Frame->Link);
}

VOID MnpTrimSpareDeliveries(MNP_SERVICE *Service) {
  UINTN Kept = 0;
  for (LIST_ENTRY *Link : ListLinks(&Service->DeliveryFree)) {
    if (Kept < MNP_SPARE_DELIVERIES) {
      Kept++;
      continue;
    }
    MNP_DELIVERY *Delivery = CONTAINER_OF(Link, MNP_DELIVERY, Link);
    RemoveEntryList(Link);
    Service->Env.BootServices->CloseEvent(Delivery->RecycleEvent);
    Delivery->Signature = 0;
    LinkFree(&Service->Env, Delivery);
  }
}

MNP_DELIVERY *MnpAcquireDelivery(MNP_SERVICE *Service) {
  MNP_DELIVERY *Delivery = nullptr;
  if (!IsListEmpty(&Service->DeliveryFree)) {
    Delivery = CONTAINER_OF(Service->DeliveryFree.ForwardLink, MNP_DELIVERY, Link);
    RemoveEntryList(&Delivery->Link);
  } else {
    if (Service->Stats.DeliveriesInUse >= MNP_MAX_DELIVERIES) return nullptr;
    Delivery = LinkAllocateRecord<MNP_DELIVERY>(&Service->Env);
    if (Delivery == nullptr) return nullptr;
    // TPL_CALLBACK, as all of the service's code: a receiver signalling from
    // a TPL_NOTIFY notify only queues the recycle.
    EFI_STATUS Status = Service->Env.BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MnpRecycleNotify,
                                                               Delivery, &Delivery->RecycleEvent);
    if (EFI_ERROR(Status)) {
      LinkFree(&Service->Env, Delivery);
      return nullptr;
    }
    Delivery->Signature = MNP_DELIVERY_SIGNATURE;
    Delivery->Service = Service;
    InitializeListHead(&Delivery->Link);
  }
  Service->Stats.DeliveriesInUse++;
  return Delivery;
}

VOID MnpReleaseDelivery(MNP_SERVICE *Service, MNP_DELIVERY *Delivery) {
  if (Delivery->State == MnpDeliveryQueued) Delivery->Instance->RxQueueLength--;
  RemoveEntryList(&Delivery->Link);
  MnpReleaseFrame(Service, Delivery->Frame);
  Delivery->Frame = nullptr;
  Delivery->Instance = nullptr;
  Delivery->State = MnpDeliveryFree;
  Service->Stats.DeliveriesInUse--;
  InsertHeadList(&Service->DeliveryFree, &Delivery->Link);
}

VOID MnpCompleteReceive(MNP_INSTANCE *Instance, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, MNP_DELIVERY *Delivery) {
  MNP_SERVICE *Service = Instance->Service;
  if (Delivery->State == MnpDeliveryQueued) {
    RemoveEntryList(&Delivery->Link);
    Instance->RxQueueLength--;
  }
  Delivery->State = MnpDeliveryDelivered;
  Delivery->Instance = nullptr;
  InsertTailList(&Service->Delivered, &Delivery->Link);
  Service->Stats.FramesDelivered++;
  Token->Packet.RxData = &Delivery->RxData;
  Token->Status = EFI_SUCCESS;
  Service->Env.BootServices->SignalEvent(Token->Event);
}

VOID MnpFlushRxQueue(MNP_INSTANCE *Instance) {
  for (LIST_ENTRY *Link : ListLinks(&Instance->RxQueue)) {
    MnpReleaseDelivery(Instance->Service, CONTAINER_OF(Link, MNP_DELIVERY, Link));
  }
}

VOID MnpAgeRxQueues(MNP_SERVICE *Service) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Instances)) {
    MNP_INSTANCE *Instance = CONTAINER_OF(Link, MNP_INSTANCE, Link);
    const UINT64 Timeout = Instance->Config.ReceivedQueueTimeoutValue;
    if (!Instance->Configured || Timeout == 0) continue;
    // Oldest first: stop at the first frame still young enough.
    while (!IsListEmpty(&Instance->RxQueue)) {
      MNP_DELIVERY *Oldest = CONTAINER_OF(Instance->RxQueue.ForwardLink, MNP_DELIVERY, Link);
      if ((Service->TickCount - Oldest->EnqueuedTick) * MNP_TICK_US < Timeout) break;
      MnpReleaseDelivery(Service, Oldest);
      Service->Stats.FramesDropped++;
    }
  }
}
