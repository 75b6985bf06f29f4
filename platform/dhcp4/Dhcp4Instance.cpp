// EFI_DHCP4_PROTOCOL: the child's operations, the sharing rules between the
// children of one service, and the packet helpers Build and Parse.
#include "Dhcp4Internal.h"

namespace {

// Recovers the child's record from the protocol structure embedded in it. Every operation that
// goes on to use the record comes through here, so the signature set by Dhcp4InitInstance is
// checked before any other field is read.
DHCP4_INSTANCE *InstanceFrom(EFI_DHCP4_PROTOCOL *This) {
  DHCP4_INSTANCE *Instance = CONTAINER_OF(This, DHCP4_INSTANCE, Protocol);
  RUNTIME_INVARIANT(SignatureIs(Instance, DHCP4_INSTANCE_SIGNATURE));
  return Instance;
}

// An exchange is running in these states. Renewing and Rebinding also count in HasLease, because
// the old lease stays valid while it is being extended; Bound is in HasLease alone, and Init,
// InitReboot and Stopped are in neither.
bool InProcess(EFI_DHCP4_STATE State) {
  return State == Dhcp4Selecting || State == Dhcp4Requesting || State == Dhcp4Rebooting ||
         State == Dhcp4Renewing || State == Dhcp4Rebinding;
}
bool HasLease(EFI_DHCP4_STATE State) {
  return State == Dhcp4Bound || State == Dhcp4Renewing || State == Dhcp4Rebinding;
}

// Runs the deferred procedure calls queued so far, where the platform has that protocol. The
// callers restore their own TPL first, so the queued work does not run inside the section at
// TPL_CALLBACK.
VOID Dispatch(DHCP4_SERVICE *Service) {
  if (Service->Env.Dpc != nullptr) Service->Env.Dpc->DispatchDpc(Service->Env.Dpc);
}

// The caller's configuration copied into one block: the two timeout
// arrays, the option pointers and the options they point at.
EFI_STATUS CopyConfig(DHCP4_SERVICE *Service, const EFI_DHCP4_CONFIG_DATA *Source, VOID **Block,
                      EFI_DHCP4_CONFIG_DATA *Copy) {
  *Copy = *Source;
  // The cast comes before the addition so that, with 64-bit UINTN, two large counts cannot wrap in
  // 32 bits.
  const UINTN Timeouts = sizeof(UINT32) * ((UINTN)Source->DiscoverTryCount + Source->RequestTryCount);
  // Rounds up to 8 so that the pointer array is aligned. With 3 discover and 2 request timeouts
  // the arrays take 20 bytes, the pointers start at 24, and for two options the option bytes start
  // at 40.
  const UINTN PointersAt = (Timeouts + 7) & ~(UINTN)7;
  const UINTN OptionsAt = PointersAt + sizeof(EFI_DHCP4_PACKET_OPTION *) * (UINTN)Source->OptionCount;
  UINTN Size = OptionsAt;
  // Each option takes its tag byte, its length byte and its data. Reading through OptionList
  // relies on CheckConfig having refused null entries.
  for (UINT32 Index = 0; Index < Source->OptionCount; Index++) Size += 2 + (UINTN)Source->OptionList[Index]->Length;
  // With no timeouts and no options the size is 0; asking for one byte then keeps a null answer
  // meaning failure only.
  auto *Bytes = static_cast<UINT8 *>(Dhcp4Allocate(Service, Size != 0 ? Size : 1));
  if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
  auto *Discover = reinterpret_cast<UINT32 *>(Bytes);
  UINT32 *Request = Discover + Source->DiscoverTryCount;
  for (UINT32 Index = 0; Index < Source->DiscoverTryCount; Index++) Discover[Index] = Source->DiscoverTimeout[Index];
  for (UINT32 Index = 0; Index < Source->RequestTryCount; Index++) Request[Index] = Source->RequestTimeout[Index];
  // An empty array becomes null, since the structure copy above would otherwise leave the caller's
  // own pointer in the service's configuration.
  Copy->DiscoverTimeout = Source->DiscoverTryCount != 0 ? Discover : nullptr;
  Copy->RequestTimeout = Source->RequestTryCount != 0 ? Request : nullptr;
  auto **Pointers = reinterpret_cast<EFI_DHCP4_PACKET_OPTION **>(Bytes + PointersAt);
  UINT8 *Next = Bytes + OptionsAt;
  for (UINT32 Index = 0; Index < Source->OptionCount; Index++) {
    const EFI_DHCP4_PACKET_OPTION *Option = Source->OptionList[Index];
    // The options are packed end to end without padding, so one may start at an odd address. They
    // are written byte by byte for that reason.
    Pointers[Index] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Next);
    Next[0] = Option->OpCode;
    Next[1] = Option->Length;
    CopyMem(Next + 2, Option->Data, Option->Length);
    Next += 2 + Option->Length;
  }
  Copy->OptionList = Source->OptionCount != 0 ? Pointers : nullptr;
  *Block = Bytes;
  return EFI_SUCCESS;
}

// Establishes what CopyConfig relies on: arrays present wherever their count is not 0, and no null
// option. It must therefore run first, and it changes nothing in the service.
EFI_STATUS CheckConfig(const DHCP4_SERVICE *Service, const EFI_DHCP4_CONFIG_DATA *Config) {
  if ((Config->DiscoverTryCount != 0 && Config->DiscoverTimeout == nullptr) ||
      (Config->RequestTryCount != 0 && Config->RequestTimeout == nullptr) ||
      (Config->OptionCount != 0 && Config->OptionList == nullptr))
    return EFI_INVALID_PARAMETER;
  const UINT32 Client = Dhcp4AddrHost(Config->ClientAddress);
  if (Client != 0 && !Dhcp4IsUnicast(Client)) return EFI_INVALID_PARAMETER;
  // Starts from the fixed part and the 26 bytes reserved for the client's own options. With a
  // 240-byte fixed part and a MaxMessage of 1472, the caller's options may take 1206 bytes, their
  // tag and length bytes included.
  UINTN Room = DHCP4_FIXED_LEN + DHCP4_OWN_OPTIONS_ROOM;
  for (UINT32 Index = 0; Index < Config->OptionCount; Index++) {
    const EFI_DHCP4_PACKET_OPTION *Option = Config->OptionList[Index];
    if (Option == nullptr || Option->OpCode == DHCP4_TAG_PAD || Option->OpCode == DHCP4_TAG_EOP)
      return EFI_INVALID_PARAMETER;
    Room += 2 + (UINTN)Option->Length;
  }
  // Every message must carry them in one frame.
  if (Room > Service->MaxMessage) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

bool MediaPresent(DHCP4_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_MODE Mode = {};
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Mode);
  // Only a definite report of no media answers false. A failed query, or an interface that cannot
  // detect media, counts as present, so that Start is not refused on a guess.
  return EFI_ERROR(Status) || Mode.MediaPresent || !Mode.MediaPresentSupported;
}

// Empty because the event is only waited on, but CreateEvent demands a notify function for this
// event type.
VOID EFIAPI WaitNotify(IN EFI_EVENT Event, IN VOID *Context) {}

// Runs an exchange begun by Begin for a caller: with an event, the event
// is signalled at its end; without one, the call waits for the end here
// (below TPL_CALLBACK only) and answers its status.
template <typename Begin>
EFI_STATUS RunExchange(DHCP4_INSTANCE *Instance, TplGuard &Tpl, DHCP4_COMPLETION *Completion, EFI_EVENT Event,
                       Begin &&Start) {
  DHCP4_SERVICE *Service = Instance->Service;
  EFI_BOOT_SERVICES *Bs = Dhcp4Bs(Service);
  if (Event != nullptr) {
    *Completion = DHCP4_COMPLETION{TRUE, Event, nullptr};
    // The completion is filled in before this call so that an exchange ending early already finds
    // whom to tell. On failure it is cleared again: the caller gets the status directly and its
    // event is not signalled.
    EFI_STATUS Status = Start();
    if (EFI_ERROR(Status)) *Completion = DHCP4_COMPLETION{};
    return Status;
  }
  const EFI_TPL CallerTpl = Tpl.OldTpl();
  if (CallerTpl >= TPL_CALLBACK) return EFI_INVALID_PARAMETER;  // nothing could ever end the wait
  // A wait event: U-Boot's WaitForEvent refuses events of type 0.
  EFI_EVENT Done = nullptr;
  if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, WaitNotify, nullptr, &Done)))
    return EFI_OUT_OF_RESOURCES;
  // Lies on this stack frame, with its address stored in the service's completion, so the function
  // must not return while that pointer is still there.
  EFI_STATUS Result = EFI_NOT_READY;
  *Completion = DHCP4_COMPLETION{TRUE, Done, &Result};
  EFI_STATUS Status = Start();
  if (EFI_ERROR(Status)) {
    *Completion = DHCP4_COMPLETION{};
    Bs->CloseEvent(Done);
    return Status;
  }
  // The hold is taken before the TPL drops. From then on the child can be destroyed during the
  // wait, and Holds keeps its record allocated until the release below.
  Instance->Holds++;
  // The exchange advances in work done at TPL_CALLBACK, so waiting without lowering the level
  // would block the very events that end it.
  Tpl.Restore();
  Dispatch(Service);
  EFI_STATUS Waited = EFI_SUCCESS;
  // WaitForEvent is allowed at TPL_APPLICATION only. A caller between that level and TPL_CALLBACK
  // polls the event once a millisecond instead.
  if (CallerTpl == TPL_APPLICATION) {
    UINTN Index = 0;
    Waited = Bs->WaitForEvent(1, &Done, &Index);
  } else {
    while ((Waited = Bs->CheckEvent(Done)) == EFI_NOT_READY) Bs->Stall(1000);
  }
  // The guard has already been restored, so the level is raised by hand before shared state is
  // touched. Comparing Result with this frame's address shows whether the completion is still this
  // call's own and not one that a later caller installed.
  const EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  // A wait that failed leaves the exchange running, unobserved.
  if (Completion->Result == &Result) *Completion = DHCP4_COMPLETION{};
  Bs->CloseEvent(Done);
  Instance->Holds--;
  Dhcp4ReleaseInstance(Instance);  // the child may have been destroyed meanwhile
  // The record may be gone by now, so from here on only locals are used; that is why Bs was
  // fetched at the start.
  Bs->RestoreTPL(Old);
  // Waited tells whether the wait itself worked, Result how the exchange ended; Result means
  // something only if the wait succeeded.
  if (EFI_ERROR(Waited)) return EFI_DEVICE_ERROR;
  return Result;
}

EFI_STATUS EFIAPI Dhcp4GetModeData(IN EFI_DHCP4_PROTOCOL *This, OUT EFI_DHCP4_MODE_DATA *Mode) {
  if (This == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
  DHCP4_INSTANCE *Instance = InstanceFrom(This);
  DHCP4_SERVICE *Service = Instance->Service;
  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
  *Mode = EFI_DHCP4_MODE_DATA{};
  Mode->State = Service->State;
  // Only the owner sees the configuration. Its pointers lead into the service's ConfigBlock, so
  // they hold only until a later Configure replaces that block.
  if (Service->Active == Instance) Mode->ConfigData = Service->Config;
  // Fills the first 6 bytes of the larger address field; the rest stays zero from the reset above.
  CopyMem(Mode->ClientMacAddress.Addr, Service->Mac, DHCP4_ETHER_ADDR_LEN);
  Mode->ClientAddress = Dhcp4AddrWire(Service->ClientAddr);
  Mode->ServerAddress = Dhcp4AddrWire(Service->ServerAddr);
  Mode->RouterAddress = Dhcp4AddrWire(Service->Router);
  Mode->SubnetMask = Dhcp4AddrWire(Service->SubnetMask);
  Mode->LeaseTime = Service->LeaseTime;
  Mode->ReplyPacket = Service->Reply;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Configure(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_CONFIG_DATA *Config OPTIONAL) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  DHCP4_INSTANCE *Instance = InstanceFrom(This);
  DHCP4_SERVICE *Service = Instance->Service;
  if (Config != nullptr) {
    EFI_STATUS Status = CheckConfig(Service, Config);
    if (EFI_ERROR(Status)) return Status;
  }
  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
  // One child owns the process at a time. Another child may not configure it, but its reset
  // succeeds without effect because it has nothing to undo.
  if (Service->Active != nullptr && Service->Active != Instance) return Config == nullptr ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  // Not in the middle of an exchange: Stop first.
  if (Service->Active == Instance && InProcess(Service->State)) return EFI_ACCESS_DENIED;
  if (Config == nullptr) {
    if (Service->Active == Instance) Dhcp4ClientStop(Service);
    Tpl.Restore();
    Dispatch(Service);
    return EFI_SUCCESS;
  }
  VOID *Block = nullptr;
  EFI_DHCP4_CONFIG_DATA Copy;
  // The copy is made before the old block is freed. A failed allocation thus leaves the old
  // configuration in force, and a caller may pass back data from GetModeData, whose pointers lead
  // into that old block.
  EFI_STATUS Status = CopyConfig(Service, Config, &Block, &Copy);
  if (EFI_ERROR(Status)) return Status;
  Dhcp4Free(Service, Service->ConfigBlock);
  Service->ConfigBlock = Block;
  Service->Config = Copy;
  Service->Active = Instance;
  Service->Generation++;
  // A lease held stays; otherwise the process starts from INIT, or from
  // INIT-REBOOT with the address the caller had before.
  if (!HasLease(Service->State))
    Service->State = Dhcp4AddrHost(Copy.ClientAddress) != 0 ? Dhcp4InitReboot : Dhcp4Init;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Start(IN EFI_DHCP4_PROTOCOL *This, IN EFI_EVENT CompletionEvent OPTIONAL) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  DHCP4_INSTANCE *Instance = InstanceFrom(This);
  DHCP4_SERVICE *Service = Instance->Service;
  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
  // If another child is bound, this call answers EFI_ALREADY_STARTED; if that child has only
  // configured and is still in Init, it answers EFI_NOT_STARTED.
  if (Service->Active != Instance) {
    // Another child's process: running or bound is "started" for everyone.
    if (Service->Active != nullptr && (InProcess(Service->State) || HasLease(Service->State)))
      return EFI_ALREADY_STARTED;
    return EFI_NOT_STARTED;
  }
  if (Service->State == Dhcp4Stopped) return EFI_NOT_STARTED;
  // Only the two initial states can begin an acquisition; what remains here is an exchange under
  // way or a lease already held.
  if (Service->State != Dhcp4Init && Service->State != Dhcp4InitReboot) return EFI_ALREADY_STARTED;
  if (!MediaPresent(Service)) return EFI_NO_MEDIA;
  return RunExchange(Instance, Tpl, &Service->StartDone, CompletionEvent, [&] { return Dhcp4ClientStart(Service); });
}

EFI_STATUS EFIAPI Dhcp4RenewRebind(IN EFI_DHCP4_PROTOCOL *This, IN BOOLEAN RebindRequest,
                                   IN EFI_EVENT CompletionEvent OPTIONAL) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  DHCP4_INSTANCE *Instance = InstanceFrom(This);
  DHCP4_SERVICE *Service = Instance->Service;
  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
  if (Service->State == Dhcp4Stopped) return EFI_NOT_STARTED;
  // Only the owner may renew, and only from Bound: a renewal already begun by the lease timers is
  // refused rather than joined.
  if (Service->Active != Instance || Service->State != Dhcp4Bound) return EFI_ACCESS_DENIED;
  return RunExchange(Instance, Tpl, &Service->RenewDone, CompletionEvent,
                     [&] { return Dhcp4ClientRenew(Service, RebindRequest); });
}

EFI_STATUS EFIAPI Dhcp4Release(IN EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  DHCP4_INSTANCE *Instance = InstanceFrom(This);
  DHCP4_SERVICE *Service = Instance->Service;
  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
  // InitReboot is accepted without a lease, since the process then still carries an earlier
  // address to give up. An acquisition under way is refused.
  if (Service->Active != Instance || (!HasLease(Service->State) && Service->State != Dhcp4InitReboot))
    return EFI_ACCESS_DENIED;
  Dhcp4ClientRelease(Service);
  Tpl.Restore();
  Dispatch(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Stop(IN EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  DHCP4_INSTANCE *Instance = InstanceFrom(This);
  DHCP4_SERVICE *Service = Instance->Service;
  TplGuard Tpl(Dhcp4Bs(Service), TPL_CALLBACK);
  // Another child's process is not this one's to stop.
  if (Service->Active == Instance) Dhcp4ClientStop(Service);
  Tpl.Restore();
  Dispatch(Service);
  return EFI_SUCCESS;
}

// With a Count of 0 Tags is never read, so Build may pass the null list it accepts in that case.
bool Listed(UINT8 Tag, UINT32 Count, const UINT8 *Tags) {
  for (UINT32 Index = 0; Index < Count; Index++)
    if (Tags[Index] == Tag) return true;
  return false;
}

bool Appended(UINT8 Tag, UINT32 Count, EFI_DHCP4_PACKET_OPTION *const *List) {
  for (UINT32 Index = 0; Index < Count; Index++)
    if (List[Index]->OpCode == Tag) return true;
  return false;
}

// Works in two walks over the seed: the first measures, the second copies. Both decide through
// Kept, so the allocation matches what is written. It reads only the caller's data and the boot
// services pointer, and so does not raise the TPL.
EFI_STATUS EFIAPI Dhcp4Build(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *Seed, IN UINT32 DeleteCount,
                             IN UINT8 *DeleteList OPTIONAL, IN UINT32 AppendCount,
                             IN EFI_DHCP4_PACKET_OPTION *AppendList[] OPTIONAL, OUT EFI_DHCP4_PACKET **NewPacket) {
  if (This == nullptr || Seed == nullptr || NewPacket == nullptr || (DeleteCount != 0 && DeleteList == nullptr) ||
      (AppendCount != 0 && AppendList == nullptr) || !Dhcp4PacketIsSound(Seed))
    return EFI_INVALID_PARAMETER;
  // Pad and end are single bytes without a length, so they cannot be written as tag, length and
  // data. Checking for null here also lets Appended dereference each entry.
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    if (AppendList[Index] == nullptr || AppendList[Index]->OpCode == DHCP4_TAG_PAD ||
        AppendList[Index]->OpCode == DHCP4_TAG_EOP || AppendList[Index]->OpCode == DHCP4_TAG_OVERLOAD)
      return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Message = reinterpret_cast<const UINT8 *>(&Seed->Dhcp4);
  // The seed's options that stay: not deleted, not replaced by an appended
  // one, and not the overload option (the new packet keeps every option in
  // its options field).
  auto Kept = [&](const UINT8 *Option) {
    return Option[0] != DHCP4_TAG_OVERLOAD && !Listed(Option[0], DeleteCount, DeleteList) &&
           !Appended(Option[0], AppendCount, AppendList);
  };
  // The extra byte is for the end tag. Keeping a 3-byte message type option and appending one with
  // 4 data bytes gives 240 + 1 + 3 + 6 = 250.
  UINTN Length = DHCP4_FIXED_LEN + 1;
  UINT8 Overload = 0;
  auto Measure = [&](const UINT8 *Option) {
    if (Option[0] == DHCP4_TAG_OVERLOAD) Overload = Option[2];
    if (Kept(Option)) Length += 2 + (UINTN)Option[1];
    return true;
  };
  if (!Dhcp4WalkOptions(Message, Seed->Length, Measure)) return EFI_INVALID_PARAMETER;
  // Appended options are not compared with each other, so two with the same tag are both counted
  // here and both written below.
  for (UINT32 Index = 0; Index < AppendCount; Index++) Length += 2 + (UINTN)AppendList[Index]->Length;
  // The bound also ensures that the casts to UINT32 below lose nothing.
  if (Length > 0xffffff) return EFI_INVALID_PARAMETER;

  // Size covers the whole block, with the Size and Length fields in front of the message; Length
  // covers the message alone.
  const UINTN Size = offsetof(EFI_DHCP4_PACKET, Dhcp4) + Length;
  const EFI_BOOT_SERVICES *Bs = InstanceFrom(This)->Service->Env.BootServices;
  VOID *Block = nullptr;
  // Comes from boot services pool and not from the service's allocator, because the packet passes
  // to the caller, who frees it with FreePool.
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, &Block))) return EFI_OUT_OF_RESOURCES;
  auto *Packet = static_cast<EFI_DHCP4_PACKET *>(Block);
  Packet->Size = (UINT32)Size;
  Packet->Length = (UINT32)Length;
  auto *Out = reinterpret_cast<UINT8 *>(&Packet->Dhcp4);
  CopyMem(Out, Message, DHCP4_FIXED_LEN);
  // A field given over to options held option bytes, and those kept are now moved to the options
  // field. Left in place, the bytes would read as a file name, or as a server name in the next
  // case. Without overload both fields keep the seed's text.
  if ((Overload & DHCP4_OVERLOAD_FILE) != 0) ZeroMem(Out + DHCP4_FILE_OFFSET, DHCP4_FILE_LEN);
  if ((Overload & DHCP4_OVERLOAD_SNAME) != 0) ZeroMem(Out + DHCP4_SNAME_OFFSET, DHCP4_SNAME_LEN);
  UINTN Pos = DHCP4_FIXED_LEN;
  auto Copy = [&](const UINT8 *Option) {
    if (Kept(Option)) {
      CopyMem(Out + Pos, Option, 2 + (UINTN)Option[1]);
      Pos += 2 + (UINTN)Option[1];
    }
    return true;
  };
  // The answer is not checked because the first walk has already accepted the same bytes.
  Dhcp4WalkOptions(Message, Seed->Length, Copy);
  for (UINT32 Index = 0; Index < AppendCount; Index++) {
    const EFI_DHCP4_PACKET_OPTION *Option = AppendList[Index];
    Out[Pos] = Option->OpCode;
    Out[Pos + 1] = Option->Length;
    CopyMem(Out + Pos + 2, Option->Data, Option->Length);
    Pos += 2 + (UINTN)Option->Length;
  }
  // Pos has reached Length - 1 here, the byte reserved for this tag when the length was started.
  Out[Pos] = DHCP4_TAG_EOP;
  *NewPacket = Packet;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4TransmitReceive(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  if (This == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Dhcp4Parse(IN EFI_DHCP4_PROTOCOL *This, IN EFI_DHCP4_PACKET *Packet, IN OUT UINT32 *OptionCount,
                             OUT EFI_DHCP4_PACKET_OPTION *PacketOptionList[] OPTIONAL) {
  if (This == nullptr || Packet == nullptr || OptionCount == nullptr) return EFI_INVALID_PARAMETER;
  // Needs only the packet, so the child's record is not looked up and the TPL is not raised.
  return Dhcp4ListOptions(Packet, OptionCount, PacketOptionList);
}

}  // namespace

// Handle, InDestroy, Withdrawn and Holds are not set here, so their starting values must come from
// whoever allocates the record.
VOID Dhcp4InitInstance(DHCP4_SERVICE *Service, DHCP4_INSTANCE *Instance) {
  Instance->Signature = DHCP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  InitializeListHead(&Instance->Link);
  // The initializer is positional: the functions must stand in the order of the protocol's
  // members.
  Instance->Protocol = EFI_DHCP4_PROTOCOL{Dhcp4GetModeData, Dhcp4Configure, Dhcp4Start,
                                          Dhcp4RenewRebind, Dhcp4Release,   Dhcp4Stop,
                                          Dhcp4Build,       Dhcp4TransmitReceive, Dhcp4Parse};
}

// Only the owner's departure stops the process; other children leave it running. Stopping aborts
// pending completions, which also wakes a synchronous call still waiting in RunExchange for this
// child.
VOID Dhcp4DetachInstance(DHCP4_INSTANCE *Instance) {
  if (Instance->Service->Active == Instance) Dhcp4ClientStop(Instance->Service);
}
