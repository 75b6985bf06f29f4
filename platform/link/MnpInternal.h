// Records of the MNP service and the functions its units share.
//
// Ownership. The service owns every buffer: transmit buffers (free, or held
// by the wire), receive frames (free, or referenced by deliveries) and
// deliveries (free, queued on a child, or handed to a receiver until it
// signals the RecycleEvent). A received frame wanted by several children is
// copied for each (receivers may write into theirs); each copy's reference
// is its delivery's. All lists are changed at TPL_CALLBACK only.
//
// Every pool keeps what it allocated until the service goes, so a steady
// flow of frames allocates nothing.
#pragma once

#include "LinkSupport.h"
#include "link/MnpService.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "runtime/TplGuard.h"

inline constexpr UINT32 MNP_SERVICE_SIGNATURE = SignatureOf('M', 'N', 'P', 'S');
inline constexpr UINT32 MNP_INSTANCE_SIGNATURE = SignatureOf('M', 'N', 'P', 'I');
inline constexpr UINT32 MNP_DELIVERY_SIGNATURE = SignatureOf('M', 'N', 'P', 'D');

// Bounds on what the wire and the children can make the service hold.
inline constexpr UINTN MNP_MAX_TX_IN_FLIGHT = 256;      // per service; beyond: EFI_NOT_READY
inline constexpr UINTN MNP_MAX_RX_QUEUE = 64;           // per child; the oldest frame is dropped
inline constexpr UINTN MNP_MAX_DELIVERIES = 1024;       // per service: queued plus not yet recycled
// Free deliveries kept past a tick; the rest are destroyed there. Each holds
// an event, and some firmware (U-Boot) walks every event on each RestoreTPL
// and CheckEvent: 45 kept after one 65000-byte datagram tripled the cost of
// every frame after it.
inline constexpr UINTN MNP_SPARE_DELIVERIES = 8;
inline constexpr UINTN MNP_MAX_PENDING_RECEIVES = 256;  // receive tokens per child
inline constexpr UINTN MNP_MAX_GROUPS = 64;             // distinct groups per service

// The service tick: polls the wire (unless every child disabled background
// polling) and ages receive queues.
inline constexpr UINT64 MNP_TICK_100NS = 100'000;  // 10 ms
inline constexpr UINT64 MNP_TICK_US = 10'000;

struct MNP_INSTANCE;

struct MNP_TX_BUFFER {
  LIST_ENTRY Link;  // on TxFree or TxInFlight
  MNP_INSTANCE *Instance;
  // Null once the token was completed by Cancel or a reset; the wire still
  // holds the bytes until TransmitDone.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
  EFI_EVENT CancelSignal;  // set between the two passes of a cancel
  UINT32 Capacity;  // frame bytes, besides the alignment slack
  UINT32 Length;
  UINT8 *Data;  // the frame: within the bytes following the record (see MNP_TX_ALIGN)
};

// A frame starts up to MNP_TX_ALIGN - 1 bytes into its buffer's storage, so
// that its payload, copied in by the word where source and destination
// share their alignment (the images' memcpy), lies as the caller's does.
inline constexpr UINTN MNP_TX_ALIGN = 8;
inline UINT8 *MnpTxStorage(MNP_TX_BUFFER *Buffer) { return reinterpret_cast<UINT8 *>(Buffer + 1); }

struct MNP_RX_FRAME {
  LIST_ENTRY Link;  // on FrameFree while unused
  INTN RefCnt;
  UINT32 Capacity;
  UINT32 Length;
  UINT8 *Data;  // the bytes following the record
};

enum MNP_DELIVERY_STATE : UINT8 { MnpDeliveryFree, MnpDeliveryQueued, MnpDeliveryDelivered };

struct MNP_DELIVERY {
  UINT32 Signature;
  LIST_ENTRY Link;  // on a child's RxQueue, the service's Delivered or DeliveryFree
  MNP_SERVICE *Service;
  MNP_INSTANCE *Instance;  // while queued
  MNP_RX_FRAME *Frame;
  UINT64 EnqueuedTick;
  MNP_DELIVERY_STATE State;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
  EFI_EVENT RecycleEvent;  // created once with the record; RxData.RecycleEvent
};

// A pending receive token of a child.
struct MNP_TOKEN_ENTRY {
  LIST_ENTRY Link;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
  EFI_EVENT Event;  // saved for signalling after the token was completed
};

// One multicast group joined by at least one child; the union of these is
// the wire's filter.
struct MNP_GROUP {
  LIST_ENTRY Link;
  UINT8 Address[ETHER_ADDR_LEN];
  UINTN Members;
};

struct MNP_MEMBERSHIP {
  LIST_ENTRY Link;  // on the child's Groups
  MNP_GROUP *Group;
};

struct MNP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the service's Instances
  MNP_SERVICE *Service;
  EFI_HANDLE Handle;  // null for an internal child
  EFI_MANAGED_NETWORK_PROTOCOL Protocol;
  BOOLEAN Configured;
  BOOLEAN InDestroy;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  LIST_ENTRY RxTokens;  // MNP_TOKEN_ENTRY, oldest first
  UINTN RxTokenCount;
  LIST_ENTRY RxQueue;  // MNP_DELIVERY, oldest first
  UINTN RxQueueLength;
  LIST_ENTRY Groups;  // MNP_MEMBERSHIP
};

struct MNP_SERVICE {
  UINT32 Signature;
  LINK_ENV Env;
  LINK_WIRE *Wire;
  LINK_WIRE_CLIENT Client;
  UINT16 VlanId;
  EFI_HANDLE ServiceHandle;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;

  LIST_ENTRY Instances;
  UINTN ChildCount;     // with handles
  UINTN InternalCount;  // without
  UINTN ConfiguredCount;

  LIST_ENTRY TxFree;
  LIST_ENTRY TxInFlight;
  LIST_ENTRY FrameFree;
  LIST_ENTRY DeliveryFree;
  LIST_ENTRY Delivered;  // handed to receivers, waiting for their recycle
  LIST_ENTRY TokenEntryFree;
  LIST_ENTRY Groups;  // MNP_GROUP
  UINTN GroupCount;

  // Set while our call into the wire's Transmit or Poll runs, all of them
  // made holding TPL_CALLBACK: an upcall the wire makes there (a frame
  // received, a transmission done) needs no raise of its own.
  BOOLEAN InWireCall;

  EFI_EVENT Tick;
  BOOLEAN TickRunning;
  UINT64 TickCount;

  // The last filter given to the wire, so that only changes go down.
  UINT32 FilterSetting;
  UINTN FilterCount;
  EFI_MAC_ADDRESS Filter[MAX_MCAST_FILTER_CNT];

  MNP_STATISTICS Stats;
};

// MnpService.cpp: pools and the wire.
// Calls into the wire, at TPL_CALLBACK (see InWireCall).
inline EFI_STATUS MnpWireTransmit(MNP_SERVICE *Service, MNP_TX_BUFFER *Buffer) {
  const BOOLEAN Outer = Service->InWireCall;
  Service->InWireCall = TRUE;
  const EFI_STATUS Status = Service->Wire->Transmit(Service->Wire, Buffer->Data, Buffer->Length, Buffer);
  Service->InWireCall = Outer;
  return Status;
}
inline UINTN MnpWirePoll(MNP_SERVICE *Service) {
  const BOOLEAN Outer = Service->InWireCall;
  Service->InWireCall = TRUE;
  const UINTN Moved = Service->Wire->Poll(Service->Wire);
  Service->InWireCall = Outer;
  return Moved;
}
// Runs an upcall of the wire (a frame received, a transmission done).
// Inside our own call into the wire TPL_CALLBACK is held and that call's
// caller dispatches; otherwise the work runs at TPL_CALLBACK here and the
// deferred work is dispatched on the way out when this is the outermost call.
template <typename Work>
inline VOID MnpWireUpcall(MNP_SERVICE *Service, Work &&Upcall) {
  if (Service->InWireCall) {
    Upcall();
    return;
  }
  LinkDispatchOnExit Dispatch(&Service->Env);
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  Dispatch.ArmIfOutermost(Tpl.OldTpl());
  Upcall();
}
// A transmit buffer of at least Length bytes, off the free list or new;
// null when none can be had.
MNP_TX_BUFFER *MnpAcquireTxBufferSlow(MNP_SERVICE *Service, UINTN Length);
inline MNP_TX_BUFFER *MnpAcquireTxBuffer(MNP_SERVICE *Service, UINTN Length) {
  // Every frame: the first free buffer fits unless MaxPacketSize grew.
  if (!IsListEmpty(&Service->TxFree)) {
    MNP_TX_BUFFER *Buffer = CONTAINER_OF(Service->TxFree.ForwardLink, MNP_TX_BUFFER, Link);
    if (Buffer->Capacity >= Length) {
      RemoveEntryList(&Buffer->Link);
      Service->Stats.TransmitsInFlight++;
      return Buffer;
    }
  }
  return MnpAcquireTxBufferSlow(Service, Length);
}
VOID MnpReleaseTxBuffer(MNP_SERVICE *Service, MNP_TX_BUFFER *Buffer);
// Receive-token records, kept on a free list (inline: one per frame).
MNP_TOKEN_ENTRY *MnpNewTokenEntry(MNP_SERVICE *Service);
[[gnu::always_inline]] inline MNP_TOKEN_ENTRY *MnpAcquireTokenEntry(MNP_SERVICE *Service) {
  if (IsListEmpty(&Service->TokenEntryFree)) return MnpNewTokenEntry(Service);
  LIST_ENTRY *Link = Service->TokenEntryFree.ForwardLink;
  RemoveEntryList(Link);
  return CONTAINER_OF(Link, MNP_TOKEN_ENTRY, Link);
}
inline VOID MnpReleaseTokenEntry(MNP_SERVICE *Service, MNP_TOKEN_ENTRY *Entry) {
  RemoveEntryList(&Entry->Link);
  Entry->Token = nullptr;
  Entry->Event = nullptr;
  InsertHeadList(&Service->TokenEntryFree, &Entry->Link);
}
// Recomputes the union filter and gives it to the wire when it changed.
VOID MnpUpdateFilter(MNP_SERVICE *Service);
// Starts or stops the tick to match the number of configured children.
VOID MnpUpdateTick(MNP_SERVICE *Service);
VOID MnpFillMode(const MNP_SERVICE *Service, EFI_SIMPLE_NETWORK_MODE *Mode);

// MnpReceive.cpp: the receive path.
VOID EFIAPI MnpOnReceived(IN VOID *Context, IN const UINT8 *Frame, IN UINTN Length);
MNP_RX_FRAME *MnpAcquireFrame(MNP_SERVICE *Service, UINTN Length);
VOID MnpReleaseFrame(MNP_SERVICE *Service, MNP_RX_FRAME *Frame);
MNP_DELIVERY *MnpAcquireDelivery(MNP_SERVICE *Service);
VOID MnpReleaseDelivery(MNP_SERVICE *Service, MNP_DELIVERY *Delivery);
// Destroys the free deliveries beyond MNP_SPARE_DELIVERIES. Not from a
// delivery's own recycle notify (its event would be closed under it).
VOID MnpTrimSpareDeliveries(MNP_SERVICE *Service);
// Hands the oldest queued frame of Instance to Token (the caller checked
// both exist).
VOID MnpCompleteReceive(MNP_INSTANCE *Instance, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, MNP_DELIVERY *Delivery);
// Drops the frames queued on Instance.
VOID MnpFlushRxQueue(MNP_INSTANCE *Instance);
// Drops queued frames older than their child's ReceivedQueueTimeoutValue.
VOID MnpAgeRxQueues(MNP_SERVICE *Service);

// MnpInstance.cpp: the protocol.
VOID MnpInitInstance(MNP_SERVICE *Service, MNP_INSTANCE *Instance);
// Completes every pending token of Instance with EFI_ABORTED, drops its
// queue and groups and leaves it unconfigured.
VOID MnpResetInstance(MNP_INSTANCE *Instance);
