// The wire over EFI_SIMPLE_NETWORK_PROTOCOL: bringing the device up, its
// corrected mode, transmission with GetStatus recycling, and reception from
// the client's Poll and from the WaitForPacket check timer.
#include "snpnet/SnpWire.h"

#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/Memory.h"
#include "runtime/ScopeGuard.h"

namespace {

constexpr UINT32 SNP_WIRE_SIGNATURE = SignatureOf('S', 'N', 'P', 'W');

constexpr UINT32 ETHER_ADDR_LEN = 6;
constexpr UINT32 ETHER_HEADER_LEN = 14;
// Room past the payload for a VLAN tag and a frame check sequence that
// some devices leave on.
constexpr UINT32 FRAME_SLACK = 8;
// A second's worth of checks without a Poll disarms the check timer.
constexpr UINT64 IDLE_100NS = 10'000'000;

constexpr UINT8 ETHER_BROADCAST[ETHER_ADDR_LEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct SNP_TX_SLOT {
  const UINT8 *Frame;  // the pointer given to SNP Transmit, as GetStatus returns it
  VOID *Cookie;
};

}  // namespace

struct SNP_WIRE {
  UINT32 Signature;
  LINK_WIRE Link;
  LINK_ENV Env;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  EFI_SIMPLE_NETWORK_MODE Mode;  // the corrected copy the client reads
  BOOLEAN WeStarted;             // Create called Start
  BOOLEAN WeInitialized;         // Create called Initialize (and nobody shut it down since)

  LINK_WIRE_CLIENT Client;
  BOOLEAN Attached;
  BOOLEAN InDrain;  // a drain is running: a nested Poll or check does nothing

  SNP_TX_SLOT Tx[SNP_WIRE_MAX_TX];  // oldest first
  UINTN TxCount;

  UINT8 *RxBuffer;
  UINTN RxCapacity;

  EFI_EVENT Check;
  UINT64 CheckPeriod;
  UINT64 IdleLimit;   // checks without a Poll before the timer disarms
  UINT64 IdleChecks;  // since the last Poll

  SNP_WIRE_STATISTICS Stats;
};

namespace {

VOID *Allocate(const LINK_ENV &Env, UINTN Size) { return Env.Allocator.Allocate(Env.Allocator.Context, Size); }
VOID Free(const LINK_ENV &Env, VOID *Block) { Env.Allocator.Free(Env.Allocator.Context, Block); }

SNP_WIRE *WireFrom(LINK_WIRE *Link) {
  SNP_WIRE *Wire = CONTAINER_OF(Link, SNP_WIRE, Link);
  RUNTIME_INVARIANT(SignatureIs(Wire, SNP_WIRE_SIGNATURE));
  return Wire;
}

bool IsZeroMac(const EFI_MAC_ADDRESS &Mac) {
  static constexpr UINT8 Zero[ETHER_ADDR_LEN] = {};
  return CompareMem(Mac.Addr, Zero, ETHER_ADDR_LEN) == 0;
}

// The device's mode with its quirks corrected (see SnpWire.h), read again
// on every Poll so that state, address and media changes come through.
VOID RefreshMode(SNP_WIRE *Wire) {
  const EFI_SIMPLE_NETWORK_MODE &Device = *Wire->Snp->Mode;
  EFI_SIMPLE_NETWORK_MODE &Mode = Wire->Mode;
  Mode = Device;
  Mode.MediaHeaderSize = ETHER_HEADER_LEN;
  if (IsZeroMac(Mode.BroadcastAddress)) {
    ZeroMem(&Mode.BroadcastAddress, sizeof(Mode.BroadcastAddress));
    CopyMem(Mode.BroadcastAddress.Addr, ETHER_BROADCAST, ETHER_ADDR_LEN);
  }
  if (IsZeroMac(Mode.PermanentAddress)) Mode.PermanentAddress = Mode.CurrentAddress;
  if (Device.MediaHeaderSize == ETHER_HEADER_LEN && Device.MaxPacketSize > SNP_WIRE_ETHERNET_MTU &&
      Device.MaxPacketSize <= SNP_WIRE_ETHERNET_FRAME_MAX) {
    Mode.MaxPacketSize = SNP_WIRE_ETHERNET_MTU;
  }
  if (!Device.MediaPresentSupported) Mode.MediaPresent = TRUE;
}

// Takes back from the device every buffer it is done with and tells the
// client. Returns how many.
UINTN Recycle(SNP_WIRE *Wire) {
  UINTN Done = 0;
  // Bounded: a device cannot give back more than it holds, plus one that
  // is not ours.
  for (UINTN Round = 0; Round <= SNP_WIRE_MAX_TX && Wire->TxCount != 0; Round++) {
    UINT32 Interrupts = 0;
    VOID *Buffer = nullptr;
    if (EFI_ERROR(Wire->Snp->GetStatus(Wire->Snp, &Interrupts, &Buffer)) || Buffer == nullptr) break;
    UINTN Index = 0;
    while (Index < Wire->TxCount && Wire->Tx[Index].Frame != Buffer) Index++;
    if (Index == Wire->TxCount) {
      Wire->Stats.UnknownRecycled++;
      continue;
    }
    VOID *Cookie = Wire->Tx[Index].Cookie;
    // Off the table before the upcall, which may transmit again.
    CopyMem(&Wire->Tx[Index], &Wire->Tx[Index + 1], (Wire->TxCount - Index - 1) * sizeof(SNP_TX_SLOT));
    Wire->TxCount--;
    Wire->Stats.FramesRecycled++;
    Done++;
    if (Wire->Attached) Wire->Client.TransmitDone(Wire->Client.Context, Cookie, EFI_SUCCESS);
  }
  return Done;
}

// Makes the receive buffer hold Size bytes; false when it cannot.
bool GrowRxBuffer(SNP_WIRE *Wire, UINTN Size) {
  if (Size > SNP_WIRE_MAX_FRAME) return false;
  auto *Bigger = static_cast<UINT8 *>(Allocate(Wire->Env, Size));
  if (Bigger == nullptr) return false;
  Free(Wire->Env, Wire->RxBuffer);
  Wire->RxBuffer = Bigger;
  Wire->RxCapacity = Size;
  return true;
}

// Hands up what the device received, until it has nothing more or the
// per-call bound is reached. Returns the frames handed up.
UINTN Drain(SNP_WIRE *Wire) {
  UINTN Count = 0;
  Wire->InDrain = TRUE;
  for (UINTN Round = 0; Round < SNP_WIRE_FRAMES_PER_CALL && Wire->Attached; Round++) {
    UINTN Size = Wire->RxCapacity;
    EFI_STATUS Status = Wire->Snp->Receive(Wire->Snp, nullptr, &Size, Wire->RxBuffer, nullptr, nullptr, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL && Size > Wire->RxCapacity && GrowRxBuffer(Wire, Size)) {
      Size = Wire->RxCapacity;
      Status = Wire->Snp->Receive(Wire->Snp, nullptr, &Size, Wire->RxBuffer, nullptr, nullptr, nullptr);
    }
    if (Status == EFI_NOT_READY) break;
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // Too large to keep. Devices differ in whether the frame is gone now;
      // if it is not, the next call meets it again, once per call.
      Wire->Stats.OversizedDropped++;
      break;
    }
    if (EFI_ERROR(Status)) {
      Wire->Stats.ReceiveErrors++;
      break;
    }
    if (Size > Wire->RxCapacity) {
      // A device that wrote past what it was given: nothing here is trusted.
      Wire->Stats.OversizedDropped++;
      continue;
    }
    Wire->Stats.FramesReceived++;
    Count++;
    Wire->Client.Received(Wire->Client.Context, Wire->RxBuffer, Size);
  }
  Wire->InDrain = FALSE;
  return Count;
}

VOID SetCheck(SNP_WIRE *Wire, bool Armed) {
  if (Wire->Check == nullptr || (Wire->Stats.CheckArmed != FALSE) == Armed) return;
  EFI_STATUS Status = Wire->Env.BootServices->SetTimer(Wire->Check, Armed ? TimerPeriodic : TimerCancel,
                                                       Armed ? Wire->CheckPeriod : 0);
  if (!EFI_ERROR(Status)) Wire->Stats.CheckArmed = Armed ? TRUE : FALSE;
}

// The check timer, at TPL_CALLBACK: one CheckEvent when nothing arrived.
VOID EFIAPI CheckNotify(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Wire = static_cast<SNP_WIRE *>(Context);
  if (!Wire->Attached || Wire->InDrain) return;
  Wire->Stats.Checks++;
  if (++Wire->IdleChecks > Wire->IdleLimit) {
    SetCheck(Wire, false);
    return;
  }
  if (Wire->Env.BootServices->CheckEvent(Wire->Snp->WaitForPacket) != EFI_SUCCESS) return;
  Wire->Stats.ChecksSignalled++;
  // A timer notify is the outermost work at TPL_CALLBACK: the deferred
  // procedures the frames queued (the client's consumers) run now, not on
  // the client's next tick.
  if (Drain(Wire) != 0 && Wire->Env.Dpc != nullptr) Wire->Env.Dpc->DispatchDpc(Wire->Env.Dpc);
}

EFI_STATUS EFIAPI WireAttach(IN LINK_WIRE *This, IN const LINK_WIRE_CLIENT *Client) {
  SNP_WIRE *Wire = WireFrom(This);
  if (Client == nullptr || Client->Received == nullptr || Client->TransmitDone == nullptr)
    return EFI_INVALID_PARAMETER;
  if (Wire->Attached) return EFI_ALREADY_STARTED;
  Wire->Client = *Client;
  Wire->Attached = TRUE;
  return EFI_SUCCESS;
}

VOID EFIAPI WireDetach(IN LINK_WIRE *This) {
  SNP_WIRE *Wire = WireFrom(This);
  if (!Wire->Attached) return;
  SetCheck(Wire, false);
  Recycle(Wire);
  if (Wire->TxCount != 0 && Wire->Snp->Mode->State == EfiSimpleNetworkInitialized) {
    // The device still holds frames whose bytes the client is about to
    // free: a shutdown ends its pending transmissions first.
    Wire->Snp->Shutdown(Wire->Snp);
    Wire->WeInitialized = FALSE;
  }
  while (Wire->TxCount != 0) {
    VOID *Cookie = Wire->Tx[--Wire->TxCount].Cookie;
    Wire->Stats.FramesAborted++;
    Wire->Client.TransmitDone(Wire->Client.Context, Cookie, EFI_ABORTED);
  }
  Wire->Attached = FALSE;
  ZeroMem(&Wire->Client, sizeof(Wire->Client));
}

EFI_STATUS EFIAPI WireTransmit(IN LINK_WIRE *This, IN const UINT8 *Frame, IN UINTN Length, IN VOID *Cookie) {
  SNP_WIRE *Wire = WireFrom(This);
  if (Frame == nullptr || Length < ETHER_HEADER_LEN) return EFI_INVALID_PARAMETER;
  if (!Wire->Attached) return EFI_NOT_STARTED;
  if (Wire->TxCount == SNP_WIRE_MAX_TX) Recycle(Wire);
  if (Wire->TxCount == SNP_WIRE_MAX_TX) return EFI_NOT_READY;

  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Wire->Snp;
  // HeaderSize 0: the frame carries its own header. SNP takes a mutable
  // pointer but only reads the bytes.
  VOID *Buffer = const_cast<UINT8 *>(Frame);
  EFI_STATUS Status = Snp->Transmit(Snp, 0, Length, Buffer, nullptr, nullptr, nullptr);
  if (Status == EFI_NOT_READY && Recycle(Wire) != 0) Status = Snp->Transmit(Snp, 0, Length, Buffer, nullptr, nullptr, nullptr);
  if (EFI_ERROR(Status)) {
    if (Status != EFI_NOT_READY) Wire->Stats.TransmitErrors++;
    return Status;
  }
  Wire->Tx[Wire->TxCount++] = SNP_TX_SLOT{Frame, Cookie};
  Wire->Stats.FramesSent++;
  Recycle(Wire);
  return EFI_SUCCESS;
}

UINTN EFIAPI WirePoll(IN LINK_WIRE *This) {
  SNP_WIRE *Wire = WireFrom(This);
  if (!Wire->Attached || Wire->InDrain) return 0;
  RefreshMode(Wire);
  Wire->IdleChecks = 0;
  SetCheck(Wire, true);
  UINTN Count = Recycle(Wire);
  return Count + Drain(Wire);
}

EFI_STATUS EFIAPI WireSetReceiveFilters(IN LINK_WIRE *This, IN UINT32 Setting, IN UINTN Count,
                                        IN const EFI_MAC_ADDRESS *Groups OPTIONAL) {
  SNP_WIRE *Wire = WireFrom(This);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Wire->Snp;
  const UINT32 Supported = Snp->Mode->ReceiveFilterMask;
  if (Supported == 0) return EFI_UNSUPPORTED;
  UINT32 Enable = Setting & Supported;
  // More groups than the device holds: all multicast, if it can.
  if (Count > Snp->Mode->MaxMCastFilterCount) {
    Enable = (Enable & ~EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) |
             (Supported & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST);
    Count = 0;
  }
  const UINT32 Disable = Supported & ~Enable;
  const BOOLEAN Reset = Count == 0 ? TRUE : FALSE;
  return Snp->ReceiveFilters(Snp, Enable, Disable, Reset, Count,
                             Count != 0 ? const_cast<EFI_MAC_ADDRESS *>(Groups) : nullptr);
}

}  // namespace

EFI_STATUS SnpWireCreate(IN const LINK_ENV *Env, IN EFI_SIMPLE_NETWORK_PROTOCOL *Snp,
                         IN const SNP_WIRE_CONFIG *Config, OUT SNP_WIRE **Result) {
  if (Env == nullptr || Env->BootServices == nullptr || Env->Allocator.Allocate == nullptr ||
      Env->Allocator.Free == nullptr || Snp == nullptr || Snp->Mode == nullptr || Config == nullptr ||
      Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_SIMPLE_NETWORK_MODE &Device = *Snp->Mode;
  if (Device.IfType != NET_IFTYPE_ETHERNET || Device.HwAddressSize != ETHER_ADDR_LEN ||
      Device.MediaHeaderSize != ETHER_HEADER_LEN) {
    return EFI_UNSUPPORTED;
  }

  auto *Wire = static_cast<SNP_WIRE *>(Allocate(*Env, sizeof(SNP_WIRE)));
  if (Wire == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard FreeWire([&] { Free(*Env, Wire); });
  Wire->Signature = SNP_WIRE_SIGNATURE;
  Wire->Env = *Env;
  Wire->Snp = Snp;
  Wire->CheckPeriod = Config->CheckPeriod;
  Wire->IdleLimit = Config->CheckPeriod != 0 ? IDLE_100NS / Config->CheckPeriod : 0;
  Wire->Link = LINK_WIRE{&Wire->Mode, WireAttach, WireDetach, WireTransmit, WirePoll, WireSetReceiveFilters};

  // Room for the largest frame the device says it carries, whichever way
  // it counts; larger ones grow the buffer when they come.
  const UINTN Capacity = ETHER_HEADER_LEN + (UINTN)Device.MaxPacketSize + FRAME_SLACK;
  Wire->RxBuffer = static_cast<UINT8 *>(Allocate(*Env, Capacity));
  if (Wire->RxBuffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Wire->RxCapacity = Capacity;
  ScopeGuard FreeBuffer([&] { Free(*Env, Wire->RxBuffer); });

  const EFI_BOOT_SERVICES *Bs = Env->BootServices;
  if (Config->CheckPeriod != 0) {
    EFI_STATUS Status = Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CheckNotify, Wire, &Wire->Check);
    if (EFI_ERROR(Status)) return Status;
  }
  ScopeGuard CloseCheck([&] {
    if (Wire->Check != nullptr) Bs->CloseEvent(Wire->Check);
  });

  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    EFI_STATUS Status = Snp->Start(Snp);
    if (EFI_ERROR(Status)) return Status;
    Wire->WeStarted = TRUE;
  }
  ScopeGuard StopDevice([&] {
    if (Wire->WeStarted) Snp->Stop(Snp);
  });
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    EFI_STATUS Status = Snp->Initialize(Snp, 0, 0);
    if (EFI_ERROR(Status)) return Status;
    Wire->WeInitialized = TRUE;
  }
  if (Snp->Mode->State != EfiSimpleNetworkInitialized) {
    if (Wire->WeInitialized) Snp->Shutdown(Snp);
    return EFI_DEVICE_ERROR;
  }
  RefreshMode(Wire);

  StopDevice.Dismiss();
  CloseCheck.Dismiss();
  FreeBuffer.Dismiss();
  FreeWire.Dismiss();
  *Result = Wire;
  return EFI_SUCCESS;
}

VOID SnpWireDestroy(IN SNP_WIRE *Wire) {
  if (Wire == nullptr) return;
  RUNTIME_INVARIANT(!Wire->Attached);
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Wire->Snp;
  if (Wire->WeInitialized && Snp->Mode->State == EfiSimpleNetworkInitialized) Snp->Shutdown(Snp);
  if (Wire->WeStarted && Snp->Mode->State == EfiSimpleNetworkStarted) Snp->Stop(Snp);
  if (Wire->Check != nullptr) Wire->Env.BootServices->CloseEvent(Wire->Check);
  const LINK_ENV Env = Wire->Env;
  Free(Env, Wire->RxBuffer);
  Wire->Signature = 0;
  Free(Env, Wire);
}

LINK_WIRE *SnpWireLink(IN SNP_WIRE *Wire) { return &Wire->Link; }

VOID SnpWireGetStatistics(IN const SNP_WIRE *Wire, OUT SNP_WIRE_STATISTICS *Statistics) {
  *Statistics = Wire->Stats;
  Statistics->TransmitsHeld = Wire->TxCount;
}
