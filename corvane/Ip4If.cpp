// Link interfaces: frames out through MNP (after ARP for unicast next hops)
// and the one outstanding MNP receive.
//
// Completion callbacks can reach anything: a child's token is signalled and
// deferred procedures are dispatched inside them, which may send, cancel or
// resolve on this very interface. So no callback is called while a list of
// the interface is being walked: the frames to complete are first moved to
// a private list, then completed one by one from its head.
#include "corvane/Ip4If.h"

#include "corvane/Ip4IfSend.h"
#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Header.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

static_assert(sizeof(NBUF_FRAGMENT) == sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) &&
              offsetof(NBUF_FRAGMENT, Data) == offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer));

namespace {

VOID EFIAPI IpLinkFrameReceivedDpc(IN VOID *Context);
VOID EFIAPI IpLinkArpResolvedDpc(IN VOID *Context);

// The notify functions run at TPL_NOTIFY and only move the work to
// TPL_CALLBACK.
// A sender waiting for MNP's Transmit to return takes the completion
// itself; the exchange decides who does, whatever interrupts whom.
VOID EFIAPI IpLinkOnFrameSent(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Token = static_cast<IP4_FRAME_TX_TOKEN *>(Context);
  if (__atomic_exchange_n(&Token->Sync, IP4_FRAME_SYNC_NOTIFIED, __ATOMIC_ACQ_REL) == IP4_FRAME_SYNC_SENDER_WAITS)
    return;
  NetUtilQueueDpc(TPL_CALLBACK, IpLinkFrameSentDpc, Context);
}
VOID EFIAPI IpLinkOnFrameReceived(IN EFI_EVENT Event, IN VOID *Context) {
  NetUtilQueueDpc(TPL_CALLBACK, IpLinkFrameReceivedDpc, static_cast<IP4_FRAME_RX_POST *>(Context)->Token);
}
VOID EFIAPI IpLinkOnArpResolved(IN EFI_EVENT Event, IN VOID *Context) {
  NetUtilQueueDpc(TPL_CALLBACK, IpLinkArpResolvedDpc, Context);
}

// LINK_OWNER: no null test on the path of every frame sent.
IP4_FRAME_TX_TOKEN *TxTokenOf(LIST_ENTRY *Link) { return LINK_OWNER(Link, IP4_FRAME_TX_TOKEN, Link); }

// ---- Transmit tokens -------------------------------------------------------

UINTN TxTokenSize(UINT32 Capacity) {
  UINTN Size = offsetof(IP4_FRAME_TX_TOKEN, MnpTxData) + offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) +
               (UINTN)Capacity * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
  return Size < sizeof(IP4_FRAME_TX_TOKEN) ? sizeof(IP4_FRAME_TX_TOKEN) : Size;
}

}  // namespace

VOID IpLinkDestroyTxToken(IP4_FRAME_TX_TOKEN *Token) {
  gBS->CloseEvent(Token->MnpToken.Event);
  NbufCacheFree(Token);
}

IP4_FRAME_TX_TOKEN *IpLinkNewTxToken(IP4_LINK_INTERFACE *Interface, UINT32 Count) {
  UINT32 Capacity = Count < IP4_FRAME_SPARE_FRAGMENTS ? IP4_FRAME_SPARE_FRAGMENTS : Count;
  auto *Token = static_cast<IP4_FRAME_TX_TOKEN *>(NbufCacheAllocateZero(TxTokenSize(Capacity)));
  if (Token == nullptr) return nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IpLinkOnFrameSent, Token, &Token->MnpToken.Event);
  if (EFI_ERROR(Status)) {
    NbufCacheFree(Token);
    return nullptr;
  }
  Token->Signature = IP4_FRAME_TX_SIGNATURE;
  Token->Capacity = Capacity;
  Token->Interface = Interface;  // a token is its interface's for good: it keeps the source MAC
  CopyMem(&Token->SrcMac, &Interface->Mac, sizeof(EFI_MAC_ADDRESS));
  // What stays the same for every frame the token carries.
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Token->MnpTxData;
  TxData->DestinationAddress = &Token->DstMac;
  TxData->SourceAddress = &Token->SrcMac;
  TxData->ProtocolType = IP4_ETHER_PROTO;
  TxData->HeaderLength = 0;
  Token->MnpToken.Packet.TxData = TxData;
  InitializeListHead(&Token->Link);  // a spare one is left linked to itself by its removal
  return Token;
}

namespace {

VOID IpLinkFreeSpareFrames(IP4_LINK_INTERFACE *Interface, UINTN Keep) {
  while (Interface->SpareFrameCount > Keep) {
    // The oldest spares are at the tail.
    IP4_FRAME_TX_TOKEN *Token = TxTokenOf(Interface->SpareFrames.BackLink);
    RemoveEntryList(&Token->Link);
    Interface->SpareFrameCount--;
    IpLinkDestroyTxToken(Token);
  }
  if (Interface->SpareFrameLow > Interface->SpareFrameCount) Interface->SpareFrameLow = Interface->SpareFrameCount;
}


// Completes every frame on a private list with its callback, head first.
// The list is private, so the callbacks may do anything to the interface.
VOID CompleteFrames(LIST_ENTRY *Victims, EFI_STATUS Status) {
  while (!IsListEmpty(Victims)) {
    IP4_FRAME_TX_TOKEN *Token = TxTokenOf(Victims->ForwardLink);
    RemoveEntryList(&Token->Link);
    IpLinkCompleteFrame(Token, Status);
  }
}

// Moves the queue's frames that Predicate picks (all for null) to Victims.
VOID CollectQueuedFrames(IP4_ARP_WAIT_QUEUE *Queue, IP4_FRAME_TO_CANCEL Predicate, VOID *Context,
                         LIST_ENTRY *Victims) {
  for (LIST_ENTRY *Link : ListLinks(&Queue->Frames)) {
    IP4_FRAME_TX_TOKEN *Token = TxTokenOf(Link);
    if (Predicate != nullptr && !Predicate(Token, Context)) continue;
    RemoveEntryList(Link);
    InsertTailList(Victims, Link);
  }
}

// ---- ARP wait queues -------------------------------------------------------

IP4_ARP_WAIT_QUEUE *IpLinkCreateArpQueue(IP4_LINK_INTERFACE *Interface, UINT32 NextHop) {
  auto *Queue = static_cast<IP4_ARP_WAIT_QUEUE *>(AllocateZeroPool(sizeof(IP4_ARP_WAIT_QUEUE)));
  if (Queue == nullptr) return nullptr;
  Queue->Signature = IP4_FRAME_ARP_SIGNATURE;
  InitializeListHead(&Queue->Link);
  InitializeListHead(&Queue->Frames);
  Queue->Interface = Interface;
  Queue->Ip = HTONL(NextHop);
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IpLinkOnArpResolved, Queue, &Queue->OnResolved);
  if (EFI_ERROR(Status)) {
    FreePool(Queue);
    return nullptr;
  }
  return Queue;
}

// Completes the frames still queued with Status and frees the queue, which
// is off ArpQues (or never was on it). Closing the event drops a pending
// signal, so no resolution procedure can follow.
VOID IpLinkFreeArpQueue(IP4_ARP_WAIT_QUEUE *Queue, EFI_STATUS Status) {
  LIST_ENTRY Victims;
  InitializeListHead(&Victims);
  CollectQueuedFrames(Queue, nullptr, nullptr, &Victims);
  gBS->CloseEvent(Queue->OnResolved);
  FreePool(Queue);
  CompleteFrames(&Victims, Status);
}

VOID EFIAPI IpLinkArpResolvedDpc(IN VOID *Context) {
  auto *Queue = static_cast<IP4_ARP_WAIT_QUEUE *>(Context);
  RUNTIME_INVARIANT(SignatureIs(Queue, IP4_FRAME_ARP_SIGNATURE));
  IP4_LINK_INTERFACE *Interface = Queue->Interface;
  RemoveEntryList(&Queue->Link);

  bool Resolved = false;
  for (UINT32 Index = 0; Index < Interface->HwAddrLen && Index < sizeof(Queue->Mac.Addr); Index++)
    if (Queue->Mac.Addr[Index] != 0) Resolved = true;
  if (!Resolved) {
    IpLinkFreeArpQueue(Queue, EFI_NO_MAPPING);
    return;
  }

  // Frames leave in the order they were queued. Those MNP refuses are
  // completed once the walk is over, each with its own status.
  LIST_ENTRY Refused;
  InitializeListHead(&Refused);
  while (!IsListEmpty(&Queue->Frames)) {
    IP4_FRAME_TX_TOKEN *Token = TxTokenOf(Queue->Frames.ForwardLink);
    RemoveEntryList(&Token->Link);
    CopyMem(&Token->DstMac, &Queue->Mac, sizeof(EFI_MAC_ADDRESS));
    InsertTailList(&Interface->SentFrames, &Token->Link);
    EFI_STATUS Status = Interface->Mnp->Transmit(Interface->Mnp, &Token->MnpToken);
    if (EFI_ERROR(Status)) {
      RemoveEntryList(&Token->Link);
      Token->MnpToken.Status = Status;
      InsertTailList(&Refused, &Token->Link);
    }
  }
  IpLinkFreeArpQueue(Queue, EFI_SUCCESS);

  while (!IsListEmpty(&Refused)) {
    IP4_FRAME_TX_TOKEN *Token = TxTokenOf(Refused.ForwardLink);
    RemoveEntryList(&Token->Link);
    IpLinkCompleteFrame(Token, Token->MnpToken.Status);
  }
}

}  // namespace

VOID EFIAPI IpLinkFrameSentDpc(IN VOID *Context) {
  auto *Token = static_cast<IP4_FRAME_TX_TOKEN *>(Context);
  RUNTIME_INVARIANT(SignatureIs(Token, IP4_FRAME_TX_SIGNATURE));
  RemoveEntryList(&Token->Link);
  IpLinkCompleteFrame(Token, Token->MnpToken.Status);
}

namespace {

// ---- Receive tokens --------------------------------------------------------

VOID EFIAPI IpLinkRecycleFrame(IN VOID *Context);

// Out of line: a token is made only while more frames are held at once than
// the interface has tokens for.
[[gnu::noinline]] IP4_FRAME_RX_TOKEN *IpLinkCreateRxToken(IP4_LINK_INTERFACE *Interface) {
  // From the datapath's block cache, like the frame records it replaces.
  auto *Token = static_cast<IP4_FRAME_RX_TOKEN *>(NbufCacheAllocateZero(sizeof(IP4_FRAME_RX_TOKEN)));
  if (Token == nullptr) return nullptr;
  Token->Signature = IP4_FRAME_RX_SIGNATURE;
  Token->Interface = Interface;
  NbufFrameStorageInit(Token->Frame, IpLinkRecycleFrame, Token);
  Token->State = IP4_FRAME_RX_IDLE;
  InsertTailList(&Interface->RxTokens, &Token->Link);
  return Token;
}

// A posting event goes (closing it drops any signal still to come).
VOID IpLinkFreeRxPost(IP4_FRAME_RX_POST *Post) {
  gBS->CloseEvent(Post->Event);
  FreePool(Post);
}

// A token off RxTokens (or never on it: an orphan's interface took it off),
// and its posting event if it still has one.
VOID IpLinkFreeRxToken(IP4_FRAME_RX_TOKEN *Token) {
  if (Token->Post != nullptr) IpLinkFreeRxPost(Token->Post);
  NbufCacheFree(Token);
}

// The posting event of a token whose completion has come goes back to its
// interface.
[[gnu::always_inline]] inline VOID IpLinkUnpostRxToken(IP4_LINK_INTERFACE *Interface, IP4_FRAME_RX_TOKEN *Token) {
  IP4_FRAME_RX_POST *Post = Token->Post;
  Token->Post = nullptr;
  Post->Next = Interface->RecvPosts;
  Interface->RecvPosts = Post;
}

// An idle token for the next post: one of the interface's, else one
// released since (at whatever TPL); null when there is none.
[[gnu::always_inline]] inline IP4_FRAME_RX_TOKEN *IpLinkTakeRxToken(IP4_LINK_INTERFACE *Interface) {
  IP4_FRAME_RX_TOKEN *Token = Interface->RecvFree;
  if (Token != nullptr) {
    Interface->RecvFree = Token->Next;
    if (--Interface->RecvFreeCount < Interface->RecvFreeLow) Interface->RecvFreeLow = Interface->RecvFreeCount;
    return Token;
  }
  Token = __atomic_exchange_n(&Interface->RecvReturned, nullptr, __ATOMIC_ACQ_REL);
  if (Token == nullptr) return nullptr;
  Interface->RecvFree = Token->Next;
  for (IP4_FRAME_RX_TOKEN *Other = Token->Next; Other != nullptr; Other = Other->Next) Interface->RecvFreeCount++;
  if (Interface->RecvFreeCount < Interface->RecvFreeLow) Interface->RecvFreeLow = Interface->RecvFreeCount;
  return Token;
}

// A token that brought no packet (or was not posted) waits for the next post.
VOID IpLinkIdleRxToken(IP4_LINK_INTERFACE *Interface, IP4_FRAME_RX_TOKEN *Token) {
  __atomic_store_n(&Token->State, IP4_FRAME_RX_IDLE, __ATOMIC_RELAXED);
  Token->Next = Interface->RecvFree;
  Interface->RecvFree = Token;
  Interface->RecvFreeCount++;
}

// An orphan's packet is released: the token goes, then MNP's buffer.
[[gnu::noinline]] VOID IpLinkFreeOrphan(IP4_FRAME_RX_TOKEN *Token, EFI_EVENT Recycle) {
  IpLinkFreeRxToken(Token);
  gBS->SignalEvent(Recycle);
}

// The release callback of a received frame's packet (Context: its token),
// at any TPL up to TPL_NOTIFY: MNP gets its buffer back and the token goes
// back to its interface, or, orphaned, goes. It may run long after the
// interface is gone; while the token is held the interface exists (it is
// freed at TPL_CALLBACK, which orphans the token first, atomically).
VOID EFIAPI IpLinkRecycleFrame(IN VOID *Context) {
  auto *Token = static_cast<IP4_FRAME_RX_TOKEN *>(Context);
  // MNP's buffer goes back last, when nothing of the token is read any more.
  EFI_EVENT Recycle = Token->RxData->RecycleEvent;
  UINT32 Held = IP4_FRAME_RX_HELD;
  if (__atomic_compare_exchange_n(&Token->State, &Held, IP4_FRAME_RX_IDLE, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    IP4_LINK_INTERFACE *Interface = Token->Interface;
    IP4_FRAME_RX_TOKEN *Head = __atomic_load_n(&Interface->RecvReturned, __ATOMIC_RELAXED);
    do {
      Token->Next = Head;
    } while (!__atomic_compare_exchange_n(&Interface->RecvReturned, &Head, Token, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
    gBS->SignalEvent(Recycle);
    return;
  }
  IpLinkFreeOrphan(Token, Recycle);
}

// A completion of our own cancel: a frame that came in before it goes
// straight back; nobody waits for this completion any more (the interface
// may be gone, and took the token off its list then).
[[gnu::noinline]] VOID IpLinkDropCancelled(IP4_FRAME_RX_TOKEN *Token) {
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Token->MnpToken.Packet.RxData;
  if (!EFI_ERROR(Token->MnpToken.Status) && RxData != nullptr) gBS->SignalEvent(RxData->RecycleEvent);
  RemoveEntryList(&Token->Link);
  IpLinkFreeRxToken(Token);
}

// A completion that brought no frame to read: what MNP handed over goes
// back and the callback hears why.
[[gnu::noinline]] VOID IpLinkFailReceive(EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData, EFI_STATUS Status,
                                         IP4_FRAME_CALLBACK CallBack, IP4_INSTANCE_DATA *IpInstance,
                                         VOID *CallBackContext) {
  if (RxData != nullptr) gBS->SignalEvent(RxData->RecycleEvent);
  CallBack(IpInstance, nullptr, Status, 0, CallBackContext);
}

VOID EFIAPI IpLinkFrameReceivedDpc(IN VOID *Context) {
  auto *Token = static_cast<IP4_FRAME_RX_TOKEN *>(Context);
  RUNTIME_INVARIANT(SignatureIs(Token, IP4_FRAME_RX_SIGNATURE));
  if (Token->Cancelled) {
    IpLinkDropCancelled(Token);
    return;
  }
  EFI_STATUS Status = Token->MnpToken.Status;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Token->MnpToken.Packet.RxData;
  IP4_LINK_INTERFACE *Interface = Token->Interface;
  if (Interface->RecvRequest == Token) Interface->RecvRequest = nullptr;
  IpLinkUnpostRxToken(Interface, Token);
  IP4_FRAME_CALLBACK CallBack = Token->CallBack;
  IP4_INSTANCE_DATA *IpInstance = Token->IpInstance;
  VOID *CallBackContext = Token->Context;

  // An error carries no frame. A success without receive data, or data
  // without bytes behind it, is a link error: nothing is read from it.
  if (EFI_ERROR(Status)) {
    IpLinkIdleRxToken(Interface, Token);
    CallBack(IpInstance, nullptr, Status, 0, CallBackContext);
    return;
  }
  if (RxData == nullptr || (RxData->PacketData == nullptr && RxData->DataLength != 0)) {
    IpLinkIdleRxToken(Interface, Token);
    IpLinkFailReceive(RxData, EFI_DEVICE_ERROR, CallBack, IpInstance, CallBackContext);
    return;
  }

  // Wrapped in place over MNP's buffer, in the token's own storage; a frame
  // of any length, 0 included, becomes a packet of that length and is
  // judged by the receiver. The token is the packet's until its release.
  Token->RxData = RxData;
  __atomic_store_n(&Token->State, IP4_FRAME_RX_HELD, __ATOMIC_RELEASE);
  NBUF *Packet = NbufFrameInStorage(Token->Frame, static_cast<UINT8 *>(RxData->PacketData), RxData->DataLength);

  UINT32 Flags = (RxData->BroadcastFlag ? IP4_LINK_BROADCAST : 0) | (RxData->MulticastFlag ? IP4_LINK_MULTICAST : 0) |
                 (RxData->PromiscuousFlag ? IP4_LINK_PROMISC : 0);
  CallBack(IpInstance, Packet, EFI_SUCCESS, Flags, CallBackContext);
}

// Idle receive tokens go, down to Keep (tokens are alike: the newest go).
VOID IpLinkFreeIdleRxTokens(IP4_LINK_INTERFACE *Interface, UINTN Keep) {
  while (Interface->RecvFreeCount > Keep) {
    IP4_FRAME_RX_TOKEN *Token = Interface->RecvFree;
    Interface->RecvFree = Token->Next;
    Interface->RecvFreeCount--;
    RemoveEntryList(&Token->Link);
    IpLinkFreeRxToken(Token);
  }
}

}  // namespace

// ---- Interfaces --------------------------------------------------------------

IP4_LINK_INTERFACE *IpLinkCreate(IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IN EFI_HANDLE Controller,
                                 IN EFI_HANDLE ImageHandle) {
  if (Mnp == nullptr) return nullptr;
  auto *Interface = static_cast<IP4_LINK_INTERFACE *>(AllocateZeroPool(sizeof(IP4_LINK_INTERFACE)));
  if (Interface == nullptr) return nullptr;

  Interface->Signature = IP4_INTERFACE_SIGNATURE;
  InitializeListHead(&Interface->Link);
  Interface->RefCnt = 1;
  Interface->Controller = Controller;
  Interface->ImageHandle = ImageHandle;
  Interface->Mnp = Mnp;
  InitializeListHead(&Interface->ArpQues);
  InitializeListHead(&Interface->SentFrames);
  InitializeListHead(&Interface->IpInstances);
  InitializeListHead(&Interface->SpareFrames);
  InitializeListHead(&Interface->RxTokens);

  EFI_SIMPLE_NETWORK_MODE Mode;
  if (EFI_ERROR(Mnp->GetModeData(Mnp, nullptr, &Mode))) {
    FreePool(Interface);
    return nullptr;
  }
  CopyMem(&Interface->Mac, &Mode.CurrentAddress, sizeof(EFI_MAC_ADDRESS));
  CopyMem(&Interface->BroadcastMac, &Mode.BroadcastAddress, sizeof(EFI_MAC_ADDRESS));
  Interface->HwAddrLen = Mode.HwAddressSize;
  return Interface;
}

EFI_STATUS IpLinkSetAddress(IN IP4_LINK_INTERFACE *Interface, IN UINT32 Address, IN UINT32 SubnetMask) {
  UINTN Class = NetUtilGetIpClass(Address);
  UINTN Length = NetUtilGetMaskLength(SubnetMask);
  // The classful prefix of class E (40) with a mask that is not contiguous
  // (33) has no entry in the mask table.
  UINTN Prefix = Class * 8 < Length ? Class * 8 : Length;
  if (Prefix > IP4_MASK_MAX) return EFI_INVALID_PARAMETER;

  Interface->Address = Address;
  Interface->SubnetMask = SubnetMask;
  Interface->SubnetBroadcast = Address | ~SubnetMask;
  Interface->NetBroadcast = Address | ~IP4_NETMASK_TABLE[Prefix];

  if (Interface->ArpHandle != nullptr) {
    if (Interface->Arp != nullptr) {
      gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Interface->ImageHandle, Interface->Controller);
      Interface->Arp = nullptr;
    }
    NetUtilDestroyServiceChild(Interface->Controller, Interface->ImageHandle, &gEfiArpServiceBindingProtocolGuid,
                               Interface->ArpHandle);
    Interface->ArpHandle = nullptr;
  }

  // 0.0.0.0 has no ARP child: it sends to broadcast and multicast next hops only.
  if (Address == 0) {
    Interface->Configured = TRUE;
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = NetUtilCreateServiceChild(Interface->Controller, Interface->ImageHandle,
                                                &gEfiArpServiceBindingProtocolGuid, &Interface->ArpHandle);
  if (EFI_ERROR(Status)) {
    Interface->ArpHandle = nullptr;
    return Status;
  }
  auto DestroyChild = [&] {
    NetUtilDestroyServiceChild(Interface->Controller, Interface->ImageHandle, &gEfiArpServiceBindingProtocolGuid,
                               Interface->ArpHandle);
    Interface->ArpHandle = nullptr;
  };

  Status = gBS->OpenProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Interface->Arp),
                             Interface->ImageHandle, Interface->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Interface->Arp = nullptr;
    DestroyChild();
    return Status;
  }

  UINT32 Station = HTONL(Address);
  EFI_ARP_CONFIG_DATA Config = {};
  Config.SwAddressType = IP4_ETHER_PROTO;
  Config.SwAddressLength = sizeof(UINT32);
  Config.StationAddress = &Station;
  Status = Interface->Arp->Configure(Interface->Arp, &Config);
  if (EFI_ERROR(Status)) {
    gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Interface->ImageHandle, Interface->Controller);
    Interface->Arp = nullptr;
    DestroyChild();
    return Status;
  }

  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS IpLinkWaitForArp(IP4_LINK_INTERFACE *Interface, IP4_FRAME_TX_TOKEN *Token, UINT32 NextHop) {
  // Frames to one next hop wait on one queue, in sending order.
  UINT32 Target = HTONL(NextHop);
  for (LIST_ENTRY *Link : ListLinks(&Interface->ArpQues)) {
    IP4_ARP_WAIT_QUEUE *Queue = CONTAINER_OF(Link, IP4_ARP_WAIT_QUEUE, Link);
    if (Queue->Ip == Target) {
      InsertTailList(&Queue->Frames, &Token->Link);
      return EFI_SUCCESS;
    }
  }
  IP4_ARP_WAIT_QUEUE *Queue = IpLinkCreateArpQueue(Interface, NextHop);
  if (Queue == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Interface->Arp->Request(Interface->Arp, &Queue->Ip, Queue->OnResolved, &Queue->Mac);
  if (Status == EFI_SUCCESS || Status == EFI_NOT_READY) {
    // Resolved or not, ARP signals OnResolved once.
    InsertHeadList(&Queue->Frames, &Token->Link);
    InsertHeadList(&Interface->ArpQues, &Queue->Link);
    return EFI_SUCCESS;
  }
  IpLinkFreeArpQueue(Queue, EFI_NO_MAPPING);
  return Status;
}

EFI_STATUS IpLinkSend(IN IP4_LINK_INTERFACE *Interface, IN IP4_INSTANCE_DATA *IpInstance OPTIONAL, IN NBUF *Packet,
                      IN UINT32 NextHop, IN IP4_FRAME_CALLBACK CallBack, IN VOID *Context) {
  return IpLinkSendFrame(Interface, IpInstance, Packet, NextHop, CallBack, Context, true, nullptr);
}

VOID IpLinkCancelFrames(IN IP4_LINK_INTERFACE *Interface, IN EFI_STATUS Status,
                        IN IP4_FRAME_TO_CANCEL Predicate OPTIONAL, IN VOID *Context) {
  LIST_ENTRY Victims;
  InitializeListHead(&Victims);

  for (LIST_ENTRY *Link : ListLinks(&Interface->ArpQues)) {
    IP4_ARP_WAIT_QUEUE *Queue = CONTAINER_OF(Link, IP4_ARP_WAIT_QUEUE, Link);
    CollectQueuedFrames(Queue, Predicate, Context, &Victims);
    // An emptied queue is freed by its resolution procedure, which the
    // cancel makes ARP signal; its notify only queues that procedure.
    if (IsListEmpty(&Queue->Frames) && Interface->Arp != nullptr)
      Interface->Arp->Cancel(Interface->Arp, &Queue->Ip, Queue->OnResolved);
  }

  // MNP signals each cancelled frame; the notify only queues its completion.
  for (LIST_ENTRY *Link : ListLinks(&Interface->SentFrames)) {
    IP4_FRAME_TX_TOKEN *Token = TxTokenOf(Link);
    if (Predicate == nullptr || Predicate(Token, Context)) Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
  }

  CompleteFrames(&Victims, Status);
}

namespace {
// Posts Token for the interface's one receive. Only the interface is kept
// across MNP's Receive (the token is its RecvRequest until the receive
// completes, which cannot happen before Receive returns: the completion is
// a deferred procedure), so that the common path saves little around it.
[[gnu::always_inline]] inline EFI_STATUS IpLinkPostRxToken(IP4_LINK_INTERFACE *Interface, IP4_FRAME_RX_TOKEN *Token,
                                                           IP4_INSTANCE_DATA *IpInstance, IP4_FRAME_CALLBACK CallBack,
                                                           VOID *Context) {
  Token->IpInstance = IpInstance;
  Token->CallBack = CallBack;
  Token->Context = Context;
  Token->Cancelled = FALSE;
  __atomic_store_n(&Token->State, IP4_FRAME_RX_POSTED, __ATOMIC_RELAXED);
  Token->MnpToken.Status = EFI_NOT_READY;
  Token->MnpToken.Packet.RxData = nullptr;
  IP4_FRAME_RX_POST *Post = Interface->RecvPosts;  // never null here (IpLinkReceive)
  Interface->RecvPosts = Post->Next;
  Post->Token = Token;
  Token->Post = Post;
  Token->MnpToken.Event = Post->Event;

  Interface->RecvRequest = Token;
  EFI_STATUS Status = Interface->Mnp->Receive(Interface->Mnp, &Token->MnpToken);
  if (EFI_ERROR(Status)) [[unlikely]] {
    Token = Interface->RecvRequest;
    Interface->RecvRequest = nullptr;
    IpLinkUnpostRxToken(Interface, Token);
    IpLinkIdleRxToken(Interface, Token);
  }
  return Status;
}

// A posting event for the interface's next post, when it has none unused.
[[gnu::noinline]] EFI_STATUS IpLinkCreateRxPost(IP4_LINK_INTERFACE *Interface) {
  auto *Post = static_cast<IP4_FRAME_RX_POST *>(AllocateZeroPool(sizeof(IP4_FRAME_RX_POST)));
  if (Post == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IpLinkOnFrameReceived, Post, &Post->Event);
  if (EFI_ERROR(Status)) {
    FreePool(Post);
    return Status;
  }
  Post->Next = Interface->RecvPosts;
  Interface->RecvPosts = Post;
  return EFI_SUCCESS;
}

// IpLinkReceive when the interface has no idle token: a new one.
[[gnu::noinline]] EFI_STATUS IpLinkReceiveOnNewToken(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE_DATA *IpInstance,
                                                     IP4_FRAME_CALLBACK CallBack, VOID *Context) {
  IP4_FRAME_RX_TOKEN *Token = IpLinkCreateRxToken(Interface);
  if (Token == nullptr) return EFI_OUT_OF_RESOURCES;
  return IpLinkPostRxToken(Interface, Token, IpInstance, CallBack, Context);
}

// IpLinkReceive when the interface has no unused posting event: a new one,
// then the receive as usual. Out of line and reached by a jump, so that
// the common path keeps none of the arguments across a call.
[[gnu::noinline]] EFI_STATUS IpLinkReceiveOnNewPost(IP4_LINK_INTERFACE *Interface, IP4_INSTANCE_DATA *IpInstance,
                                                    IP4_FRAME_CALLBACK CallBack, VOID *Context) {
  EFI_STATUS Status = IpLinkCreateRxPost(Interface);
  if (EFI_ERROR(Status)) return Status;
  return IpLinkReceive(Interface, IpInstance, CallBack, Context);
}
}  // namespace

EFI_STATUS IpLinkReceive(IN IP4_LINK_INTERFACE *Interface, IN IP4_INSTANCE_DATA *IpInstance OPTIONAL,
                         IN IP4_FRAME_CALLBACK CallBack, IN VOID *Context) {
  if (Interface->RecvRequest != nullptr) return EFI_ALREADY_STARTED;
  if (Interface->RecvPosts == nullptr) [[unlikely]]
    return IpLinkReceiveOnNewPost(Interface, IpInstance, CallBack, Context);
  IP4_FRAME_RX_TOKEN *Token = IpLinkTakeRxToken(Interface);
  if (Token == nullptr) return IpLinkReceiveOnNewToken(Interface, IpInstance, CallBack, Context);
  return IpLinkPostRxToken(Interface, Token, IpInstance, CallBack, Context);
}

VOID IpLinkCancelReceive(IN IP4_LINK_INTERFACE *Interface) {
  if (Interface->RecvRequest == nullptr) return;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  IP4_FRAME_RX_TOKEN *Token = Interface->RecvRequest;
  Interface->RecvRequest = nullptr;
  Token->Cancelled = TRUE;
  Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
}

EFI_STATUS IpLinkFree(IN IP4_LINK_INTERFACE *Interface, IN IP4_INSTANCE_DATA *IpInstance OPTIONAL) {
  RUNTIME_INVARIANT(SignatureIs(Interface, IP4_INTERFACE_SIGNATURE) && Interface->RefCnt > 0);
  TplGuard Tpl(gBS, TPL_CALLBACK);

  IpLinkCancelFrames(Interface, EFI_ABORTED, IpLinkFrameOfInstance, IpInstance);
  if (--Interface->RefCnt > 0) return EFI_SUCCESS;

  // The last holder: nothing may stay in flight.
  IpLinkCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  IpLinkCancelReceive(Interface);
  // The completions just queued point at this interface: run them while it
  // still exists.
  NetUtilDispatchDpc();
  // A queue whose cancel ARP did not signal is freed here; closing its
  // event drops any signal that might still come.
  while (!IsListEmpty(&Interface->ArpQues)) {
    IP4_ARP_WAIT_QUEUE *Queue = CONTAINER_OF(Interface->ArpQues.ForwardLink, IP4_ARP_WAIT_QUEUE, Link);
    RemoveEntryList(&Queue->Link);
    IpLinkFreeArpQueue(Queue, EFI_ABORTED);
  }
  RUNTIME_INVARIANT(IsListEmpty(&Interface->SentFrames) && IsListEmpty(&Interface->IpInstances) &&
                    Interface->RecvRequest == nullptr);
  // Receive tokens whose packets are still held are orphaned and go at
  // their release (which may interrupt this: the exchange decides); a
  // cancelled one whose completion never came stays with MNP; the rest are
  // idle.
  while (!IsListEmpty(&Interface->RxTokens)) {
    IP4_FRAME_RX_TOKEN *Token = LINK_OWNER(Interface->RxTokens.ForwardLink, IP4_FRAME_RX_TOKEN, Link);
    RemoveEntryList(&Token->Link);
    UINT32 Held = IP4_FRAME_RX_HELD;
    if (__atomic_compare_exchange_n(&Token->State, &Held, IP4_FRAME_RX_ORPHAN, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      continue;
    if (Held == IP4_FRAME_RX_POSTED) continue;
    IpLinkFreeRxToken(Token);
  }
  IpLinkFreeSpareFrames(Interface, 0);
  while (Interface->RecvPosts != nullptr) {
    IP4_FRAME_RX_POST *Post = Interface->RecvPosts;
    Interface->RecvPosts = Post->Next;
    IpLinkFreeRxPost(Post);
  }

  if (Interface->ArpHandle != nullptr) {
    if (Interface->Arp != nullptr)
      gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Interface->ImageHandle, Interface->Controller);
    NetUtilDestroyServiceChild(Interface->Controller, Interface->ImageHandle, &gEfiArpServiceBindingProtocolGuid,
                               Interface->ArpHandle);
  }
  RemoveEntryList(&Interface->Link);
  FreePool(Interface);
  return EFI_SUCCESS;
}

VOID IpLinkTick(IN IP4_LINK_INTERFACE *Interface) {
  // Receive tokens released since the last tick join the idle ones; those
  // idle through it go, down to IP4_FRAME_RX_KEEP. (A post takes the
  // released list whole instead, without this walk: in steady reception
  // every token comes back that way.)
  IP4_FRAME_RX_TOKEN *Back = __atomic_exchange_n(&Interface->RecvReturned, nullptr, __ATOMIC_ACQ_REL);
  while (Back != nullptr) {
    IP4_FRAME_RX_TOKEN *Next = Back->Next;
    Back->Next = Interface->RecvFree;
    Interface->RecvFree = Back;
    Interface->RecvFreeCount++;
    Back = Next;
  }
  UINTN KeepRx = Interface->RecvFreeCount - Interface->RecvFreeLow;
  if (KeepRx < IP4_FRAME_RX_KEEP) KeepRx = IP4_FRAME_RX_KEEP;
  IpLinkFreeIdleRxTokens(Interface, KeepRx);
  Interface->RecvFreeLow = Interface->RecvFreeCount;

  UINTN Unused = Interface->SpareFrameLow;
  UINTN Keep = Interface->SpareFrameCount - Unused;
  if (Keep < IP4_FRAME_SPARE_KEEP) Keep = IP4_FRAME_SPARE_KEEP;
  IpLinkFreeSpareFrames(Interface, Keep);
  Interface->SpareFrameLow = Interface->SpareFrameCount;
}

BOOLEAN IpLinkFrameOfInstance(IN IP4_FRAME_TX_TOKEN *Frame, IN VOID *Context) {
  return Frame->IpInstance == Context ? TRUE : FALSE;
}

BOOLEAN IpLinkFrameOfPacket(IN IP4_FRAME_TX_TOKEN *Frame, IN VOID *Context) {
  return (Frame->Packet == Context || Frame->Context == Context) ? TRUE : FALSE;
}

VOID IpLinkSysPacketSent(IP4_INSTANCE_DATA *IpInstance, NBUF *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                         VOID *Context) {
  NbufFree(Packet);
}
