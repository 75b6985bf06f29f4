// EFI_MANAGED_NETWORK_PROTOCOL of one MNP child: configuration, groups,
// transmit, receive, cancel and poll. Each method recovers its child from
// the protocol pointer and holds TPL_CALLBACK for its body.
#include "MnpInternal.h"

namespace {

MNP_INSTANCE *InstanceFrom(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MNP_INSTANCE *Instance = CONTAINER_OF(This, MNP_INSTANCE, Protocol);
  RUNTIME_INVARIANT(SignatureIs(Instance, MNP_INSTANCE_SIGNATURE));
  return Instance;
}

// ---- Tokens ----------------------------------------------------------------------

bool TxTokenInFlight(MNP_SERVICE *Service, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  for (LIST_ENTRY *Link : ListLinks(&Service->TxInFlight)) {
    if (CONTAINER_OF(Link, MNP_TX_BUFFER, Link)->Token == Token) return true;
  }
  return false;
}

MNP_TOKEN_ENTRY *FindRxToken(MNP_INSTANCE *Instance, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  for (LIST_ENTRY *Link : ListLinks(&Instance->RxTokens)) {
    MNP_TOKEN_ENTRY *Entry = CONTAINER_OF(Link, MNP_TOKEN_ENTRY, Link);
    if (Entry->Token == Token) return Entry;
  }
  return nullptr;
}

// Completes the child's pending tokens (all of them when Only is null) with
// EFI_ABORTED. Two passes: every token is taken off the lists and given its
// status first, then the saved events are signalled, so that a notify
// running inside SignalEvent finds the service consistent and no token is
// read after its owner may have freed it. Returns how many were cancelled.
UINTN AbortTokens(MNP_INSTANCE *Instance, const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Only) {
  MNP_SERVICE *Service = Instance->Service;
  LIST_ENTRY Aborted;
  InitializeListHead(&Aborted);
  UINTN Count = 0;

  for (LIST_ENTRY *Link : ListLinks(&Instance->RxTokens)) {
    MNP_TOKEN_ENTRY *Entry = CONTAINER_OF(Link, MNP_TOKEN_ENTRY, Link);
    if (Only != nullptr && Entry->Token != Only) continue;
    RemoveEntryList(Link);
    Instance->RxTokenCount--;
    Entry->Token->Status = EFI_ABORTED;
    Entry->Event = Entry->Token->Event;
    Entry->Token = nullptr;
    InsertTailList(&Aborted, Link);
    Count++;
  }
  // Transmit buffers stay with the wire; only their tokens are let go.
  for (LIST_ENTRY *Link : ListLinks(&Service->TxInFlight)) {
    MNP_TX_BUFFER *Buffer = CONTAINER_OF(Link, MNP_TX_BUFFER, Link);
    if (Buffer->Instance != Instance || Buffer->Token == nullptr) continue;
    if (Only != nullptr && Buffer->Token != Only) continue;
    Buffer->Token->Status = EFI_ABORTED;
    Buffer->CancelSignal = Buffer->Token->Event;
    Buffer->Token = nullptr;
    Buffer->Instance = nullptr;
    Count++;
  }

  for (LIST_ENTRY *Link : ListLinks(&Aborted)) {
    MNP_TOKEN_ENTRY *Entry = CONTAINER_OF(Link, MNP_TOKEN_ENTRY, Link);
    EFI_EVENT Event = Entry->Event;
    MnpReleaseTokenEntry(Service, Entry);
    Service->Env.BootServices->SignalEvent(Event);
  }
  for (LIST_ENTRY *Link : ListLinks(&Service->TxInFlight)) {
    MNP_TX_BUFFER *Buffer = CONTAINER_OF(Link, MNP_TX_BUFFER, Link);
    if (Buffer->CancelSignal == nullptr) continue;
    EFI_EVENT Event = Buffer->CancelSignal;
    Buffer->CancelSignal = nullptr;
    Service->Env.BootServices->SignalEvent(Event);
  }
  return Count;
}

// ---- Groups ----------------------------------------------------------------------

MNP_MEMBERSHIP *FindMembership(MNP_INSTANCE *Instance, const UINT8 *Group) {
  for (LIST_ENTRY *Link : ListLinks(&Instance->Groups)) {
    MNP_MEMBERSHIP *Membership = CONTAINER_OF(Link, MNP_MEMBERSHIP, Link);
    if (MacEqual(Membership->Group->Address, Group)) return Membership;
  }
  return nullptr;
}

EFI_STATUS JoinGroup(MNP_INSTANCE *Instance, const UINT8 *Address) {
  MNP_SERVICE *Service = Instance->Service;
  if (FindMembership(Instance, Address) != nullptr) return EFI_ALREADY_STARTED;

  MNP_GROUP *Group = nullptr;
  for (LIST_ENTRY *Link : ListLinks(&Service->Groups)) {
    MNP_GROUP *Candidate = CONTAINER_OF(Link, MNP_GROUP, Link);
    if (MacEqual(Candidate->Address, Address)) Group = Candidate;
  }
  MNP_MEMBERSHIP *Membership = LinkAllocateRecord<MNP_MEMBERSHIP>(&Service->Env);
  if (Membership == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Group == nullptr) {
    if (Service->GroupCount >= MNP_MAX_GROUPS) {
      LinkFree(&Service->Env, Membership);
      return EFI_OUT_OF_RESOURCES;
    }
    Group = LinkAllocateRecord<MNP_GROUP>(&Service->Env);
    if (Group == nullptr) {
      LinkFree(&Service->Env, Membership);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Group->Address, Address, ETHER_ADDR_LEN);
    InsertTailList(&Service->Groups, &Group->Link);
    Service->GroupCount++;
  }
  Group->Members++;
  Membership->Group = Group;
  InsertTailList(&Instance->Groups, &Membership->Link);
  return EFI_SUCCESS;
}

VOID LeaveGroup(MNP_INSTANCE *Instance, MNP_MEMBERSHIP *Membership) {
  MNP_SERVICE *Service = Instance->Service;
  MNP_GROUP *Group = Membership->Group;
  RemoveEntryList(&Membership->Link);
  LinkFree(&Service->Env, Membership);
  if (--Group->Members != 0) return;
  RemoveEntryList(&Group->Link);
  Service->GroupCount--;
  LinkFree(&Service->Env, Group);
}

VOID LeaveAllGroups(MNP_INSTANCE *Instance) {
  for (LIST_ENTRY *Link : ListLinks(&Instance->Groups)) LeaveGroup(Instance, CONTAINER_OF(Link, MNP_MEMBERSHIP, Link));
}

// ---- Transmit ----------------------------------------------------------------------

// The token checks of the UEFI specification that need no fragment read;
// Tag is the VLAN tag's room, which comes out of the link's MaxPacketSize.
EFI_STATUS CheckTxToken(const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, UINT32 MaxPacketSize, UINT32 Tag) {
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (Token->Event == nullptr || TxData == nullptr || TxData->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (TxData->HeaderLength == 0) {
    // MNP builds the header: it needs the destination.
    if (TxData->DestinationAddress == nullptr) return EFI_INVALID_PARAMETER;
  } else if (TxData->DestinationAddress != nullptr || TxData->HeaderLength != ETHER_HEADER_LEN) {
    // The header is the first bytes of the fragments; a destination as well
    // would leave two answers to where the frame goes.
    return EFI_INVALID_PARAMETER;
  }
  if ((UINT64)TxData->DataLength + Tag > MaxPacketSize) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Copies one fragment. Header pieces are a few bytes: moved without a call
// (two overlapping words each where the target allows it, else bytes; see
// LINK_UNALIGNED_ACCESS). Fragment lengths are never 0 here.
[[gnu::always_inline]] inline VOID CopyPiece(UINT8 *To, const UINT8 *From, UINT32 Length) {
  if (Length > 32) {
    CopyMem(To, From, Length);
  } else if (!LINK_UNALIGNED_ACCESS) {
    for (UINT32 Index = 0; Index < Length; ++Index) To[Index] = From[Index];
  } else if (Length >= 16) {
    __builtin_memcpy(To, From, 16);
    __builtin_memcpy(To + Length - 16, From + Length - 16, 16);
  } else if (Length >= 8) {
    __builtin_memcpy(To, From, 8);
    __builtin_memcpy(To + Length - 8, From + Length - 8, 8);
  } else if (Length >= 4) {
    __builtin_memcpy(To, From, 4);
    __builtin_memcpy(To + Length - 4, From + Length - 4, 4);
  } else {
    To[0] = From[0];
    To[Length / 2] = From[Length / 2];
    To[Length - 1] = From[Length - 1];
  }
}

// Writes the frame into Buffer: the header (built, or the caller's with the
// VLAN tag inserted after the addresses) and the gathered fragments, which
// are checked on the way (each non-empty with a buffer, together exactly
// HeaderLength + DataLength, in wide arithmetic). A refused table leaves only
// bytes in our own buffer written; nothing beyond the frame's length.
EFI_STATUS BuildFrame(const MNP_SERVICE *Service, const EFI_SIMPLE_NETWORK_MODE *Mode, UINT32 Tag,
                      const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData, MNP_TX_BUFFER *Buffer, UINTN Length) {
  // The last fragment (the payload, as callers give it) ends the frame: it
  // is placed to share its source's alignment. (For a table that does not
  // add up the placement is arbitrary; the frame is refused below.)
  const EFI_MANAGED_NETWORK_FRAGMENT_DATA &Last = TxData->FragmentTable[TxData->FragmentCount - 1];
  UINT8 *const Storage = MnpTxStorage(Buffer);
  // In integers: for a refused table the frame's would-be start is no pointer.
  const UINTN Shift =
      ((UINTN)Last.FragmentBuffer - ((UINTN)Storage + Length - Last.FragmentLength)) & (MNP_TX_ALIGN - 1);
  UINT8 *Data = Storage + Shift;
  Buffer->Data = Data;
  UINT8 *To = Data + Tag;  // with the caller's header the addresses move down over the gap below
  if (TxData->HeaderLength == 0) {
    LinkCopyMac(Data, TxData->DestinationAddress->Addr);
    const UINT8 *Source = TxData->SourceAddress != nullptr ? TxData->SourceAddress->Addr
                                                           : Mode->CurrentAddress.Addr;
    LinkCopyMac(Data + ETHER_ADDR_LEN, Source);
    WriteBe16(Data + ETHER_TYPE_OFFSET + Tag, TxData->ProtocolType);
    To += ETHER_HEADER_LEN;
  }
  // What the fragments must still bring: beyond it the bytes would not fit
  // the buffer, and they are refused before any copy.
  UINT64 Missing = (UINT64)TxData->HeaderLength + TxData->DataLength;
  const EFI_MANAGED_NETWORK_FRAGMENT_DATA *Fragment = TxData->FragmentTable;
  const EFI_MANAGED_NETWORK_FRAGMENT_DATA *const End = Fragment + TxData->FragmentCount;
  for (; Fragment != End; ++Fragment) {
    const UINT32 Length = Fragment->FragmentLength;
    const auto *From = static_cast<const UINT8 *>(Fragment->FragmentBuffer);
    if (Length == 0 || From == nullptr || Length > Missing) return EFI_INVALID_PARAMETER;
    Missing -= Length;
    CopyPiece(To, From, Length);
    To += Length;
  }
  if (Missing != 0) return EFI_INVALID_PARAMETER;
  if (Tag != 0) {
    if (TxData->HeaderLength != 0) CopyMem(Data, Data + Tag, 2 * ETHER_ADDR_LEN);
    WriteBe16(Data + ETHER_TYPE_OFFSET, ETHER_TYPE_VLAN);
    WriteBe16(Data + ETHER_TYPE_OFFSET + 2, Service->VlanId);
  }
  Buffer->Length = (UINT32)(To - Data);
  return EFI_SUCCESS;
}

// ---- Protocol methods ----------------------------------------------------------------

EFI_STATUS EFIAPI MnpGetModeData(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                                 OUT EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL,
                                 OUT EFI_SIMPLE_NETWORK_MODE *SnpModeData OPTIONAL) {
  MNP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(LinkBootServices(&Instance->Service->Env), TPL_CALLBACK);
  if (MnpConfigData != nullptr) *MnpConfigData = Instance->Config;
  // The mode is valid even before Configure: callers read the MAC from it.
  if (SnpModeData != nullptr) MnpFillMode(Instance->Service, SnpModeData);
  return Instance->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                               IN EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData OPTIONAL) {
  MNP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  MNP_SERVICE *Service = Instance->Service;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);

  if (MnpConfigData == nullptr) {
    MnpResetInstance(Instance);
    return EFI_SUCCESS;
  }
  const UINT16 Filter = MnpConfigData->ProtocolTypeFilter;
  if (Filter != 0 && Filter < ETHER_TYPE_MIN) return EFI_INVALID_PARAMETER;
  if (MnpConfigData->EnableReceiveTimestamps) return EFI_UNSUPPORTED;

  if (Instance->Configured) {
    if (MnpConfigData->FlushQueuesOnReset) MnpFlushRxQueue(Instance);
  } else {
    Instance->Configured = TRUE;
    Service->ConfiguredCount++;
  }
  Instance->Config = *MnpConfigData;
  MnpUpdateFilter(Service);
  MnpUpdateTick(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN Ipv6Flag,
                                  IN EFI_IP_ADDRESS *IpAddress, OUT EFI_MAC_ADDRESS *MacAddress) {
  MNP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr || IpAddress == nullptr || MacAddress == nullptr) return EFI_INVALID_PARAMETER;
  if (!Ipv6Flag && (IpAddress->v4.Addr[0] & 0xf0) != 0xe0) return EFI_INVALID_PARAMETER;
  if (Ipv6Flag && IpAddress->v6.Addr[0] != 0xff) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(LinkBootServices(&Instance->Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;

  ZeroMem(MacAddress, sizeof(*MacAddress));
  UINT8 *Mac = MacAddress->Addr;
  if (!Ipv6Flag) {
    // RFC 1112: 01:00:5e and the low 23 bits of the group.
    const UINT8 *Ip = IpAddress->v4.Addr;
    Mac[0] = 0x01;
    Mac[1] = 0x00;
    Mac[2] = 0x5e;
    Mac[3] = Ip[1] & 0x7f;
    Mac[4] = Ip[2];
    Mac[5] = Ip[3];
  } else {
    // RFC 2464: 33:33 and the low 32 bits.
    Mac[0] = 0x33;
    Mac[1] = 0x33;
    CopyMem(Mac + 2, IpAddress->v6.Addr + 12, 4);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpGroups(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN BOOLEAN JoinFlag,
                            IN EFI_MAC_ADDRESS *MacAddress OPTIONAL) {
  MNP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr || (JoinFlag && MacAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (MacAddress != nullptr && !MacIsGroup(MacAddress->Addr)) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(LinkBootServices(&Instance->Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;

  EFI_STATUS Status = EFI_SUCCESS;
  if (JoinFlag) {
    Status = JoinGroup(Instance, MacAddress->Addr);
  } else if (MacAddress == nullptr) {
    LeaveAllGroups(Instance);
  } else {
    MNP_MEMBERSHIP *Membership = FindMembership(Instance, MacAddress->Addr);
    if (Membership == nullptr) return EFI_NOT_FOUND;
    LeaveGroup(Instance, Membership);
  }
  if (!EFI_ERROR(Status)) MnpUpdateFilter(Instance->Service);
  return Status;
}

EFI_STATUS EFIAPI MnpTransmit(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  MNP_SERVICE *Service = Instance->Service;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Wire->Mode;
  const UINT32 Tag = Service->VlanId != 0 ? VLAN_TAG_LEN : 0;
  EFI_STATUS Status = CheckTxToken(Token, Mode->MaxPacketSize, Tag);
  if (EFI_ERROR(Status)) return Status;
  if (TxTokenInFlight(Service, Token)) return EFI_ACCESS_DENIED;
  if (Service->Stats.TransmitsInFlight >= MNP_MAX_TX_IN_FLIGHT) return EFI_NOT_READY;

  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  const UINTN Length = ETHER_HEADER_LEN + Tag + TxData->DataLength;
  MNP_TX_BUFFER *Buffer = MnpAcquireTxBuffer(Service, Length);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = BuildFrame(Service, Mode, Tag, TxData, Buffer, Length);
  if (EFI_ERROR(Status)) {
    MnpReleaseTxBuffer(Service, Buffer);
    return Status;
  }

  if (!Mode->MediaPresent) {
    // Nothing can go out; the frame is done, unsent.
    MnpReleaseTxBuffer(Service, Buffer);
    Token->Status = EFI_NO_MEDIA;
    Service->Env.BootServices->SignalEvent(Token->Event);
    return EFI_SUCCESS;
  }

  // Recorded before the wire sees it: the wire may finish it (and the
  // token's owner free the token) before Transmit returns.
  Buffer->Instance = Instance;
  Buffer->Token = Token;
  InsertTailList(&Service->TxInFlight, &Buffer->Link);
  Status = MnpWireTransmit(Service, Buffer);
  if (EFI_ERROR(Status)) {
    MnpReleaseTxBuffer(Service, Buffer);
    return Status == EFI_NOT_READY ? EFI_NOT_READY : EFI_DEVICE_ERROR;
  }
  Service->Stats.FramesSent++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpReceive(IN EFI_MANAGED_NETWORK_PROTOCOL *This, IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  MNP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  MNP_SERVICE *Service = Instance->Service;
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  if (FindRxToken(Instance, Token) != nullptr) return EFI_ACCESS_DENIED;

  if (!IsListEmpty(&Instance->RxQueue)) {
    MnpCompleteReceive(Instance, Token, CONTAINER_OF(Instance->RxQueue.ForwardLink, MNP_DELIVERY, Link));
    return EFI_SUCCESS;
  }
  if (Instance->RxTokenCount >= MNP_MAX_PENDING_RECEIVES) return EFI_OUT_OF_RESOURCES;
  MNP_TOKEN_ENTRY *Entry = MnpAcquireTokenEntry(Service);
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  Entry->Token = Token;
  InsertTailList(&Instance->RxTokens, &Entry->Link);
  Instance->RxTokenCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpCancel(IN EFI_MANAGED_NETWORK_PROTOCOL *This,
                            IN EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token OPTIONAL) {
  MNP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(LinkBootServices(&Instance->Service->Env), TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  const UINTN Cancelled = AbortTokens(Instance, Token);
  return Token != nullptr && Cancelled == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpPoll(IN EFI_MANAGED_NETWORK_PROTOCOL *This) {
  MNP_INSTANCE *Instance = InstanceFrom(This);
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  MNP_SERVICE *Service = Instance->Service;
  LinkDispatchOnExit Dispatch(&Service->Env);
  TplGuard Tpl(LinkBootServices(&Service->Env), TPL_CALLBACK);
  Dispatch.ArmIfOutermost(Tpl.OldTpl());
  if (!Instance->Configured) return EFI_NOT_STARTED;
  return MnpWirePoll(Service) != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace

VOID MnpInitInstance(MNP_SERVICE *Service, MNP_INSTANCE *Instance) {
  Instance->Signature = MNP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Protocol = EFI_MANAGED_NETWORK_PROTOCOL{MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
                                                    MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};
  InitializeListHead(&Instance->Link);
  InitializeListHead(&Instance->RxTokens);
  InitializeListHead(&Instance->RxQueue);
  InitializeListHead(&Instance->Groups);
}

VOID MnpResetInstance(MNP_INSTANCE *Instance) {
  if (!Instance->Configured) return;
  MNP_SERVICE *Service = Instance->Service;
  // Unconfigured first: a notify run by the signals below sees a child that
  // takes nothing more.
  Instance->Configured = FALSE;
  Service->ConfiguredCount--;
  MnpFlushRxQueue(Instance);
  LeaveAllGroups(Instance);
  ZeroMem(&Instance->Config, sizeof(Instance->Config));
  MnpUpdateFilter(Service);
  MnpUpdateTick(Service);
  AbortTokens(Instance, nullptr);
}
