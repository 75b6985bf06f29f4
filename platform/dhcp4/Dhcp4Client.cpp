// The RFC 2131 client: INIT -> SELECTING -> REQUESTING -> BOUND, INIT-REBOOT
// -> REBOOTING -> BOUND, and BOUND -> RENEWING -> REBINDING -> lease lost,
// driven by received replies and the service's tick.
#include "Dhcp4Internal.h"

namespace {

// Indexed by how many messages of the kind went before. Later ones reuse the last entry, so the
// fifth wait is again about 32 seconds.
constexpr UINT32 kDefaultTimeouts[] = {4, 8, 16, 32};  // seconds (RFC 2131, 4.1)
// Sent as the parameter request list only when the caller's options hold none of their own; the
// two are not merged.
constexpr UINT8 kDefaultRequestList[] = {DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER, DHCP4_TAG_DNS_SERVER,
                                         DHCP4_TAG_DOMAIN_NAME};
constexpr UINT32 kBroadcast = 0xffffffff;

// The states that wait for a server's answer. Dhcp4ClientReceive ignores datagrams in every other
// state, so a late or repeated ACK after binding changes nothing.
bool InProcess(EFI_DHCP4_STATE State) {
  return State == Dhcp4Selecting || State == Dhcp4Requesting || State == Dhcp4Rebooting ||
         State == Dhcp4Renewing || State == Dhcp4Rebinding;
}

// A configured count of 0 means the default. The same default serves DISCOVER and REQUEST.
UINT32 TryCount(UINT32 Configured) { return Configured != 0 ? Configured : DHCP4_DEFAULT_DISCOVER_TRIES; }

// The wait after the Index-th message (0-based) of a kind: the configured
// timeout, or the RFC's doubling one, moved by up to a quarter of it and at
// most a second either way.
UINT64 Backoff(DHCP4_SERVICE *Service, const UINT32 *Timeouts, UINT32 Count, UINT32 Index) {
  // With no configured timeouts, the first wait (Index 0) has a base of 4 seconds and a spread of
  // 1, giving 3 to 5 seconds; the third has a base of 16 and gives 15 to 17. A configured list
  // shorter than the number of tries falls back to the default table at the same index, not at its
  // start.
  UINT32 Seconds = 0;
  if (Timeouts != nullptr && Index < Count) {
    Seconds = Timeouts[Index];
  } else {
    const UINT32 Last = (UINT32)(sizeof(kDefaultTimeouts) / sizeof(kDefaultTimeouts[0])) - 1;
    Seconds = kDefaultTimeouts[Index < Last ? Index : Last];
  }
  // A configured timeout of 0 becomes one second, so retransmissions cannot follow each other
  // without a pause.
  if (Seconds == 0) Seconds = 1;
  const UINT64 Base = (UINT64)Seconds * DHCP4_SECOND;
  const UINT64 Spread = Base / 4 < DHCP4_SECOND ? Base / 4 : DHCP4_SECOND;
  // The remainder runs from 0 to 2 * Spread, so the result stays within Base - Spread and Base +
  // Spread, both included.
  return Base - Spread + (UINT64)Dhcp4Random(Service) % (2 * Spread + 1);
}

UINT32 ClassfulMask(UINT32 Address) {
  if ((Address >> 31) == 0) return 0xff000000;
  if ((Address >> 30) == 2) return 0xffff0000;
  return 0xffffff00;
}

// Calls the caller's callback for Event; false when the process changed
// under it (the caller stopped, released or reconfigured it, or the child
// went): the service then abandons what it was doing.
bool CallBack(DHCP4_SERVICE *Service, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet, EFI_STATUS *Answer) {
  *Answer = EFI_SUCCESS;
  DHCP4_INSTANCE *Instance = Service->Active;
  // Without a callback the answer stays EFI_SUCCESS, so OnOffer takes the first usable offer at
  // once instead of collecting.
  if (Instance == nullptr || Service->Config.Dhcp4Callback == nullptr) return true;
  const EFI_DHCP4_CALLBACK Function = Service->Config.Dhcp4Callback;
  VOID *Context = Service->Config.CallbackContext;
  // Dhcp4ClientStop and Dhcp4ClientRelease raise Generation, so comparing it after the call shows
  // whether one of them ran inside the callback. On a mismatch the packets and state the caller
  // was working with may be gone, and it must return without touching them.
  const UINT32 Generation = Service->Generation;
  // The hold covers the time the callback runs, since the callback may give up the very instance
  // it was called for. Dhcp4ReleaseInstance comes after the count is dropped again, and Instance
  // is not used past it.
  Instance->Holds++;
  *Answer = Function(&Instance->Protocol, Context, Service->State, Event, Packet, nullptr);
  Instance->Holds--;
  Dhcp4ReleaseInstance(Instance);
  return Service->Generation == Generation;
}

// Clears the owner's pointer along with the memory, so a later Finish or Dhcp4ForgetLease finds no
// stale packet.
VOID FreePacket(DHCP4_SERVICE *Service, EFI_DHCP4_PACKET **Packet) {
  Dhcp4Free(Service, *Packet);
  *Packet = nullptr;
}

// A copy of a received message as an EFI_DHCP4_PACKET, or null.
EFI_DHCP4_PACKET *CopyPacket(DHCP4_SERVICE *Service, const UINT8 *Message, UINTN Length) {
  // Size counts the two length fields in front of the message and Length only the message: 300
  // received bytes give Length 300 and Size 308.
  const UINTN Size = offsetof(EFI_DHCP4_PACKET, Dhcp4) + Length;
  auto *Packet = static_cast<EFI_DHCP4_PACKET *>(Dhcp4Allocate(Service, Size));
  if (Packet == nullptr) return nullptr;
  Packet->Size = (UINT32)Size;
  Packet->Length = (UINT32)Length;
  CopyMem(&Packet->Dhcp4, Message, Length);
  return Packet;
}

// Whether the caller's option list has Tag.
bool CallerHas(const DHCP4_SERVICE *Service, UINT8 Tag) {
  for (UINT32 Index = 0; Index < Service->Config.OptionCount; Index++)
    if (Service->Config.OptionList[Index]->OpCode == Tag) return true;
  return false;
}

// Builds a message of Type into LastSent. The caller's options follow the
// client's own, as given, except those the exchange itself decides
// (message type, requested address, server identifier).
bool BuildMessage(DHCP4_SERVICE *Service, UINT8 Type, UINT32 ClientAddr, UINT32 RequestedAddr, UINT32 ServerId) {
  // LastSent must already be allocated; Dhcp4ClientStart sizes it for MaxMessage bytes of message.
  // Each send overwrites the one before it, so a retransmission is built anew with the same Xid
  // but a current seconds field.
  EFI_DHCP4_PACKET *Packet = Service->LastSent;
  const UINTN Room = Service->MaxMessage;
  UINT8 *Message = reinterpret_cast<UINT8 *>(&Packet->Dhcp4);
  // Clearing the whole buffer gives header fields not set below the value 0 and provides the
  // padding of short messages.
  ZeroMem(Message, Room);
  EFI_DHCP4_HEADER *Header = &Packet->Dhcp4.Header;
  Header->OpCode = DHCP4_OPCODE_REQUEST;
  Header->HwType = 1;
  Header->HwAddrLen = DHCP4_ETHER_ADDR_LEN;
  Dhcp4PutBe32(Message + offsetof(EFI_DHCP4_HEADER, Xid), Service->Xid);
  // Seconds since the exchange began, held at 65535 because the field has 16 bits; a plain cast
  // would wrap to a small number after about 18 hours.
  const UINT64 Elapsed = (Service->Clock - Service->ExchangeStart) / DHCP4_SECOND;
  Dhcp4PutBe16(Message + offsetof(EFI_DHCP4_HEADER, Seconds), (UINT16)(Elapsed > 0xffff ? 0xffff : Elapsed));
  // Addresses are kept in host order in the service and turned to wire order only here and in
  // Dhcp4PutBe32.
  Header->ClientAddr = Dhcp4AddrWire(ClientAddr);
  CopyMem(Header->ClientHwAddr, Service->Mac, DHCP4_ETHER_ADDR_LEN);
  Packet->Dhcp4.Magik = DHCP4_MAGIC_COOKIE_LE;

  UINTN Pos = DHCP4_FIXED_LEN;
  auto Put = [&](UINT8 Tag, UINT8 Length, const UINT8 *Data) {
    // An option needs its tag, its length byte and its data: a 4-byte address takes 6 bytes, and 7
    // must be free so that the end tag still fits.
    if (Pos + 2 + Length + 1 > Room) return false;  // keep a byte for the end
    Message[Pos] = Tag;
    Message[Pos + 1] = Length;
    CopyMem(Message + Pos + 2, Data, Length);
    Pos += 2 + Length;
    return true;
  };
  UINT8 Value[4];
  bool Fits = Put(DHCP4_TAG_MSG_TYPE, 1, &Type);
  // Zero stands for "leave the option out", here and for ServerId below. A renewal passes 0 for
  // both and names its address in ciaddr alone.
  if (RequestedAddr != 0) {
    Dhcp4PutBe32(Value, RequestedAddr);
    // Once one option does not fit, Fits stays false and no further Put runs, so a message with
    // options missing is never reported as built.
    Fits = Fits && Put(DHCP4_TAG_REQUEST_IP, 4, Value);
  }
  if (ServerId != 0) {
    Dhcp4PutBe32(Value, ServerId);
    Fits = Fits && Put(DHCP4_TAG_SERVER_ID, 4, Value);
  }
  // A RELEASE carries just the message type and the server identifier; the caller's options, the
  // size limit and the request list belong to messages that ask for something.
  if (Type != DHCP4_MSG_RELEASE) {
    // A caller's own maximum message size replaces this one, so the option does not appear twice.
    if (!CallerHas(Service, DHCP4_TAG_MAXMSG)) {
      Dhcp4PutBe16(Value, (UINT16)Service->MaxMessage);
      Fits = Fits && Put(DHCP4_TAG_MAXMSG, 2, Value);
    }
    for (UINT32 Index = 0; Index < Service->Config.OptionCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *Option = Service->Config.OptionList[Index];
      if (Option->OpCode == DHCP4_TAG_MSG_TYPE || Option->OpCode == DHCP4_TAG_REQUEST_IP ||
          Option->OpCode == DHCP4_TAG_SERVER_ID)
        continue;
      Fits = Fits && Put(Option->OpCode, Option->Length, Option->Data);
    }
    if (!CallerHas(Service, DHCP4_TAG_PARA_LIST))
      Fits = Fits && Put(DHCP4_TAG_PARA_LIST, sizeof(kDefaultRequestList), kDefaultRequestList);
  }
  if (!Fits) return false;
  Message[Pos++] = DHCP4_TAG_EOP;
  if (Pos < DHCP4_MIN_MESSAGE) Pos = DHCP4_MIN_MESSAGE;  // zero padding
  Packet->Length = (UINT32)Pos;
  return true;
}

// Ends the exchange without touching State, the lease or the completions; each caller settles
// those itself. RetryAt of 0 means that no retransmission is armed.
VOID Finish(DHCP4_SERVICE *Service) {
  Service->Exchange = Dhcp4ExchangeNone;
  Service->RetryAt = 0;
  FreePacket(Service, &Service->Offer);
}

// The acquisition failed: back to INIT.
VOID Fail(DHCP4_SERVICE *Service, EFI_STATUS Status) {
  Finish(Service);
  // The state is INIT before the callback runs, so the callback sees an ended acquisition.
  // StartDone is completed after it, and only if the callback left the process alone.
  Service->State = Dhcp4Init;
  EFI_STATUS Ignored;
  if (!CallBack(Service, Dhcp4Fail, nullptr, &Ignored)) return;
  Dhcp4Complete(Service, &Service->StartDone, Status);
}

// The lease is gone (expired, or a NAK while renewing).
VOID LoseLease(DHCP4_SERVICE *Service) {
  Finish(Service);
  // The lease is dropped before the callback, which therefore finds the address and deadlines
  // already cleared. A renewal the caller was waiting for ends with EFI_ABORTED.
  Dhcp4ForgetLease(Service);
  Service->State = Dhcp4Init;
  EFI_STATUS Ignored;
  if (!CallBack(Service, Dhcp4AddressLost, nullptr, &Ignored)) return;
  Dhcp4Complete(Service, &Service->RenewDone, EFI_ABORTED);
}

// Sends LastSent as the exchange wants it; the callback first sees it for
// the send events. False when the process changed under the callback.
bool Transmit(DHCP4_SERVICE *Service, EFI_DHCP4_EVENT Event, bool *Aborted) {
  *Aborted = false;
  EFI_STATUS Answer;
  // If the callback stopped the service, LastSent has been freed, so a false result must leave
  // before the message is read below.
  if (!CallBack(Service, Event, Service->LastSent, &Answer)) return false;
  if (Answer == EFI_ABORTED) {
    *Aborted = true;
    return true;
  }
  const UINT8 *Message = reinterpret_cast<const UINT8 *>(&Service->LastSent->Dhcp4);
  // RENEWING goes from the leased address straight to the server that granted it, using the
  // hardware address saved by Bind. REBINDING keeps the leased source address but broadcasts, so
  // another server can answer. Acquisition messages have source 0 and are broadcast.
  const bool Unicast = Service->State == Dhcp4Renewing;
  Dhcp4Send(Service, Message, Service->LastSent->Length, Unicast || Service->State == Dhcp4Rebinding ? Service->ClientAddr : 0,
            Unicast ? Service->ServerAddr : kBroadcast, Unicast ? Service->ServerMac : nullptr);
  // TryIndex counts messages actually sent, so one the callback aborted does not use up a try. The
  // first send of a transaction is not counted as a retransmission.
  Service->TryIndex++;
  if (Service->TryIndex > 1) Service->Stats.Retransmissions++;
  return true;
}

// The time left until Deadline halved, at least a minute, never past it.
UINT64 RenewRetry(DHCP4_SERVICE *Service, UINT64 Deadline) {
  const UINT64 Left = Deadline > Service->Clock ? Deadline - Service->Clock : 0;
  // With 10 minutes left the wait is 5 minutes; with 90 seconds left, half would be 45, so it is
  // 60; with 40 seconds left it is cut to 40. With nothing left it is one tick, which keeps
  // RetryAt ahead of the clock.
  UINT64 Wait = Left / 2 > DHCP4_MIN_RENEW_RETRY ? Left / 2 : DHCP4_MIN_RENEW_RETRY;
  if (Wait > Left) Wait = Left;
  return Service->Clock + (Wait != 0 ? Wait : DHCP4_TICK_100NS);
}

// Sends the message built for an acquisition (DISCOVER or REQUEST) and
// arms its retransmission; a callback that aborts ends the exchange.
VOID SendAndArmRetry(DHCP4_SERVICE *Service, EFI_DHCP4_EVENT Event, const UINT32 *Timeouts, UINT32 TryCount) {
  // Taken before Transmit raises TryIndex, so the first message gets the first timeout.
  const UINT32 Index = Service->TryIndex;
  bool Aborted;
  if (!Transmit(Service, Event, &Aborted)) return;
  if (Aborted) {
    Fail(Service, EFI_ABORTED);
    return;
  }
  // Armed only after the send, when Transmit has confirmed that the process is unchanged;
  // otherwise a stopped service would be left with a running timer.
  Service->RetryAt = Service->Clock + Backoff(Service, Timeouts, TryCount, Index);
}

VOID SendDiscover(DHCP4_SERVICE *Service) {
  // The configured client address, when it is not 0, goes along as a wish in the requested address
  // option; ciaddr stays 0 because no address is held yet.
  if (!BuildMessage(Service, DHCP4_MSG_DISCOVER, 0, Dhcp4AddrHost(Service->Config.ClientAddress), 0)) {
    Fail(Service, EFI_BAD_BUFFER_SIZE);
    return;
  }
  SendAndArmRetry(Service, Dhcp4SendDiscover, Service->Config.DiscoverTimeout, Service->Config.DiscoverTryCount);
}

VOID BeginDiscover(DHCP4_SERVICE *Service) {
  Service->State = Dhcp4Selecting;
  // A new transaction identifier separates this attempt from answers to an earlier one, which no
  // longer match when Dhcp4ClientReceive hands Xid to the parser. Retransmissions keep it, so an
  // answer to any copy counts.
  Service->Xid = Dhcp4Random(Service) ^ (Dhcp4Random(Service) << 16);
  Service->TryIndex = 0;
  // An offer from an earlier round must not survive, or the next timeout would select it instead
  // of sending another DISCOVER. NakRestarts is left alone, since it has to count across restarts.
  FreePacket(Service, &Service->Offer);
  SendDiscover(Service);
}

// A REQUEST of the acquisition (REQUESTING or REBOOTING).
VOID SendAcquireRequest(DHCP4_SERVICE *Service) {
  const bool Rebooting = Service->State == Dhcp4Rebooting;
  const UINT32 Requested = Rebooting ? Dhcp4AddrHost(Service->Config.ClientAddress) : Service->OfferedAddr;
  // After an offer the REQUEST names the chosen server, which tells the others that they were
  // declined. A rebooting client has no server to name and asks about its configured address.
  if (!BuildMessage(Service, DHCP4_MSG_REQUEST, 0, Requested, Rebooting ? 0 : Service->OfferServer)) {
    Fail(Service, EFI_BAD_BUFFER_SIZE);
    return;
  }
  // The lease is counted from the first REQUEST, not from a retransmission, because the ACK may
  // answer any copy. Counting from the earliest makes the client give up the address early rather
  // than late.
  if (Service->TryIndex == 0) Service->RequestSentAt = Service->Clock;
  SendAndArmRetry(Service, Dhcp4SendRequest, Service->Config.RequestTimeout, Service->Config.RequestTryCount);
}

VOID BeginRequest(DHCP4_SERVICE *Service) {
  // The Xid of the DISCOVER stays in use, as REQUEST continues the same transaction. OfferedAddr
  // and OfferServer must be set before this point.
  Service->State = Dhcp4Requesting;
  Service->TryIndex = 0;
  SendAcquireRequest(Service);
}

// A REQUEST of a renewal (RENEWING unicast, REBINDING broadcast), with ciaddr.
VOID SendRenewRequest(DHCP4_SERVICE *Service) {
  if (!BuildMessage(Service, DHCP4_MSG_REQUEST, Service->ClientAddr, 0, 0)) return;
  const UINT32 Index = Service->TryIndex;
  if (Index == 0) Service->RequestSentAt = Service->Clock;
  bool Aborted;
  if (!Transmit(Service, Dhcp4SendRequest, &Aborted)) return;
  // A renewal the caller asked for uses the REQUEST timeouts and ends after a number of tries. The
  // client's own renewal spreads its retries over the time left: until T2 while RENEWING, until
  // expiry while REBINDING.
  if (Service->Exchange == Dhcp4ExchangeUserRenew) {
    Service->RetryAt =
        Service->Clock + Backoff(Service, Service->Config.RequestTimeout, Service->Config.RequestTryCount, Index);
  } else {
    Service->RetryAt = RenewRetry(Service, Service->State == Dhcp4Renewing ? Service->T2At : Service->ExpireAt);
  }
}

// Enters RENEWING or REBINDING with a new transaction.
VOID BeginRenewal(DHCP4_SERVICE *Service, EFI_DHCP4_STATE State, DHCP4_EXCHANGE Exchange) {
  Service->State = State;
  Service->Exchange = Exchange;
  Service->Xid = Dhcp4Random(Service) ^ (Dhcp4Random(Service) << 16);
  Service->ExchangeStart = Service->Clock;
  Service->TryIndex = 0;
  EFI_STATUS Ignored;
  // The entering events are raised for the client's own renewals only; a caller who asked for one
  // is told through RenewDone.
  if (Exchange == Dhcp4ExchangeRenew &&
      !CallBack(Service, State == Dhcp4Renewing ? Dhcp4EnterRenewing : Dhcp4EnterRebinding, nullptr, &Ignored))
    return;
  SendRenewRequest(Service);
}

// Takes ownership of Packet, which becomes Service->Reply; callers must not free it. It serves new
// leases and renewals alike, so every lease field is set again here.
VOID Bind(DHCP4_SERVICE *Service, const DHCP4_REPLY_INFO &Info, EFI_DHCP4_PACKET *Packet, const UINT8 *SourceMac) {
  // Read before the fields are overwritten. An ACK without a server identifier keeps the server
  // already recorded, or the one from the offer if none is.
  const UINT32 Server = Info.HasServerId ? Info.ServerId : Service->ServerAddr;
  Finish(Service);
  FreePacket(Service, &Service->Reply);
  Service->Reply = Packet;
  Service->State = Dhcp4Bound;
  Service->ClientAddr = Info.YourAddr;
  Service->SubnetMask = Info.HasMask ? Info.Mask : ClassfulMask(Info.YourAddr);
  Service->Router = Info.Router;
  Service->ServerAddr = Server != 0 ? Server : Service->OfferServer;
  CopyMem(Service->ServerMac, SourceMac, DHCP4_ETHER_ADDR_LEN);
  Service->LeaseTime = Info.Lease;
  // All three stay 0 for an infinite lease, so Dhcp4ClientTick never renews or expires it.
  Service->T1At = Service->T2At = Service->ExpireAt = 0;
  if (Info.Lease != DHCP4_INFINITE_LEASE) {
    // T1 and T2 as given when they are in order, else RFC 2131's 1/2 and 7/8.
    const UINT64 Lease = (UINT64)Info.Lease * DHCP4_SECOND;
    // A lease of 3600 seconds gives T1 = 1800 and T2 = 3150. If the server sends only T2 = 1000,
    // the default T1 of 1800 would come after it, so T1 becomes 7/8 of T2, 875 seconds.
    UINT64 T1 = Lease / 2;
    UINT64 T2 = Lease / 8 * 7;
    if (Info.HasT2 && (UINT64)Info.T2 * DHCP4_SECOND < Lease) T2 = (UINT64)Info.T2 * DHCP4_SECOND;
    if (Info.HasT1 && (UINT64)Info.T1 * DHCP4_SECOND < T2) T1 = (UINT64)Info.T1 * DHCP4_SECOND;
    if (T1 >= T2) T1 = T2 / 8 * 7;
    const UINT64 Start = Service->RequestSentAt;
    // Clock values of 0 mean "never": a deadline is at least one tick ahead.
    auto At = [&](UINT64 Offset) { return Start + Offset > Service->Clock ? Start + Offset : Service->Clock + 1; };
    Service->T1At = At(T1);
    Service->T2At = At(T2);
    Service->ExpireAt = At(Lease);
  }
  Service->Stats.LeasesBound++;
  EFI_STATUS Ignored;
  if (!CallBack(Service, Dhcp4BoundCompleted, Service->Reply, &Ignored)) return;
  // Both can be completed whichever exchange led here, since Dhcp4Complete does nothing for one
  // that is not pending.
  Dhcp4Complete(Service, &Service->StartDone, EFI_SUCCESS);
  Dhcp4Complete(Service, &Service->RenewDone, EFI_SUCCESS);
}

VOID OnOffer(DHCP4_SERVICE *Service, const DHCP4_REPLY_INFO &Info, const UINT8 *Message, UINTN Length) {
  // The server identifier is required because the REQUEST has to name the server whose offer is
  // taken.
  if (!Dhcp4IsUnicast(Info.YourAddr) || !Info.HasServerId) {
    Service->Stats.RepliesDropped++;
    return;
  }
  EFI_DHCP4_PACKET *Packet = CopyPacket(Service, Message, Length);
  if (Packet == nullptr) return;  // out of memory: as if lost; a retransmission follows
  Service->Stats.RepliesAccepted++;
  EFI_STATUS Answer;
  if (!CallBack(Service, Dhcp4RcvdOffer, Packet, &Answer)) {
    // The copy is not yet stored in the service, so Stop or Release could not have freed it; each
    // early return here must do so.
    Dhcp4Free(Service, Packet);
    return;
  }
  if (Answer == EFI_ABORTED) {
    Dhcp4Free(Service, Packet);
    Fail(Service, EFI_ABORTED);
    return;
  }
  if (Answer != EFI_SUCCESS && Answer != EFI_NOT_READY) {
    Dhcp4Free(Service, Packet);  // refused: wait for another
    return;
  }
  if (Service->Offer != nullptr) {
    // Already collecting: the first offer kept stays the choice.
    Dhcp4Free(Service, Packet);
    return;
  }
  Service->Offer = Packet;
  Service->OfferedAddr = Info.YourAddr;
  Service->OfferServer = Info.ServerId;
  // EFI_NOT_READY keeps the offer and goes on collecting. The timer armed by the last DISCOVER
  // still runs, and when it fires Dhcp4ClientTick calls SelectCollected.
  if (Answer == EFI_SUCCESS) BeginRequest(Service);
}

// The collection of offers ended with one kept: the callback may still refuse it.
VOID SelectCollected(DHCP4_SERVICE *Service) {
  EFI_STATUS Answer;
  if (!CallBack(Service, Dhcp4SelectOffer, Service->Offer, &Answer)) return;
  // Only EFI_ABORTED refuses the offer here, and it ends the whole acquisition; any other answer
  // requests the offer.
  if (Answer == EFI_ABORTED) {
    Fail(Service, EFI_ABORTED);
    return;
  }
  BeginRequest(Service);
}

VOID OnAcquireReply(DHCP4_SERVICE *Service, const DHCP4_REPLY_INFO &Info, const UINT8 *Message, UINTN Length,
                    const UINT8 *SourceMac) {
  const bool Rebooting = Service->State == Dhcp4Rebooting;
  const UINT32 Expected = Rebooting ? Dhcp4AddrHost(Service->Config.ClientAddress) : Service->OfferedAddr;
  // Only the server we asked may answer (a rebooting client asked none).
  if (!Rebooting && Info.HasServerId && Info.ServerId != Service->OfferServer) {
    Service->Stats.RepliesDropped++;
    return;
  }
  if (Info.MessageType == DHCP4_MSG_NAK) {
    Service->Stats.RepliesAccepted++;
    EFI_DHCP4_PACKET *Packet = CopyPacket(Service, Message, Length);
    EFI_STATUS Ignored;
    const bool Same = CallBack(Service, Dhcp4RcvdNak, Packet, &Ignored);
    Dhcp4Free(Service, Packet);
    if (!Same) return;
    // Restarts are limited because a server that offers an address and then refuses it would
    // otherwise keep the client going round forever. The first DHCP4_MAX_NAK_RESTARTS refusals
    // start over, and the next one fails the acquisition.
    if (++Service->NakRestarts > DHCP4_MAX_NAK_RESTARTS) {
      Fail(Service, EFI_NO_RESPONSE);
      return;
    }
    BeginDiscover(Service);
    return;
  }
  // An ACK for an address other than the one requested, or without a lease time, is dropped. The
  // retry timer stays armed, so the REQUEST is sent again.
  if (Info.MessageType != DHCP4_MSG_ACK || Info.YourAddr != Expected || !Dhcp4IsUnicast(Info.YourAddr) ||
      !Info.HasLease) {
    Service->Stats.RepliesDropped++;
    return;
  }
  EFI_DHCP4_PACKET *Packet = CopyPacket(Service, Message, Length);
  if (Packet == nullptr) return;  // as if lost
  Service->Stats.RepliesAccepted++;
  EFI_STATUS Answer;
  if (!CallBack(Service, Dhcp4RcvdAck, Packet, &Answer)) {
    Dhcp4Free(Service, Packet);
    return;
  }
  if (Answer == EFI_ABORTED) {
    Dhcp4Free(Service, Packet);
    Fail(Service, EFI_ABORTED);
    return;
  }
  // Set before Bind, which falls back to ServerAddr when the ACK carries no server identifier.
  if (!Rebooting) Service->ServerAddr = Service->OfferServer;
  Bind(Service, Info, Packet, SourceMac);
}

VOID OnRenewReply(DHCP4_SERVICE *Service, const DHCP4_REPLY_INFO &Info, const UINT8 *Message, UINTN Length,
                  const UINT8 *SourceMac) {
  if (Info.MessageType == DHCP4_MSG_NAK) {
    Service->Stats.RepliesAccepted++;
    EFI_DHCP4_PACKET *Packet = CopyPacket(Service, Message, Length);
    EFI_STATUS Ignored;
    const bool Same = CallBack(Service, Dhcp4RcvdNak, Packet, &Ignored);
    Dhcp4Free(Service, Packet);
    // A NAK here ends the lease and leaves the client in INIT; unlike during acquisition, no new
    // DISCOVER follows.
    if (Same) LoseLease(Service);
    return;
  }
  // The ACK must confirm the address already held. Its server is not compared with the old one,
  // because a broadcast REBINDING request may be answered by another, which Bind then records.
  if (Info.MessageType != DHCP4_MSG_ACK || Info.YourAddr != Service->ClientAddr || !Info.HasLease) {
    Service->Stats.RepliesDropped++;
    return;
  }
  EFI_DHCP4_PACKET *Packet = CopyPacket(Service, Message, Length);
  if (Packet == nullptr) return;
  Service->Stats.RepliesAccepted++;
  EFI_STATUS Answer;
  if (!CallBack(Service, Dhcp4RcvdAck, Packet, &Answer)) {
    Dhcp4Free(Service, Packet);
    return;
  }
  Bind(Service, Info, Packet, SourceMac);
}

}  // namespace

VOID Dhcp4Complete(DHCP4_SERVICE *Service, DHCP4_COMPLETION *Completion, EFI_STATUS Status) {
  if (!Completion->Pending) return;
  // The record is cleared before the event is signalled, since a notification may run at once and
  // start a new operation on the same record. The result is stored first, so the waiter can read
  // it as soon as it is woken.
  Completion->Pending = FALSE;
  if (Completion->Result != nullptr) *Completion->Result = Status;
  EFI_EVENT Event = Completion->Event;
  Completion->Event = nullptr;
  Completion->Result = nullptr;
  if (Event != nullptr) Service->Env.BootServices->SignalEvent(Event);
}

// Leaves State and the exchange to the caller. Zero deadlines also keep Dhcp4ClientTick from
// acting on a lease that no longer exists.
VOID Dhcp4ForgetLease(DHCP4_SERVICE *Service) {
  FreePacket(Service, &Service->Reply);
  Service->ClientAddr = Service->SubnetMask = Service->Router = Service->ServerAddr = 0;
  Service->LeaseTime = 0;
  Service->T1At = Service->T2At = Service->ExpireAt = 0;
  ZeroMem(Service->ServerMac, sizeof(Service->ServerMac));
}

EFI_STATUS Dhcp4ClientStart(DHCP4_SERVICE *Service) {
  // The send buffer is allocated on the first start and reused until Dhcp4ClientStop frees it. If
  // memory runs out, the state is still unchanged.
  if (Service->LastSent == nullptr) {
    const UINTN Size = offsetof(EFI_DHCP4_PACKET, Dhcp4) + Service->MaxMessage;
    Service->LastSent = static_cast<EFI_DHCP4_PACKET *>(Dhcp4Allocate(Service, Size));
    if (Service->LastSent == nullptr) return EFI_OUT_OF_RESOURCES;
    Service->LastSent->Size = (UINT32)Size;
  }
  // StartDone must be pending before this call, because the first send can already fail and
  // complete it. Such a failure is reported there, while the function itself still returns
  // EFI_SUCCESS.
  Service->Exchange = Dhcp4ExchangeAcquire;
  Service->ExchangeStart = Service->Clock;
  Service->NakRestarts = 0;
  if (Service->State == Dhcp4InitReboot) {
    Service->State = Dhcp4Rebooting;
    Service->Xid = Dhcp4Random(Service) ^ (Dhcp4Random(Service) << 16);
    Service->TryIndex = 0;
    SendAcquireRequest(Service);
  } else {
    BeginDiscover(Service);
  }
  Dhcp4UpdateTick(Service);
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4ClientRenew(DHCP4_SERVICE *Service, BOOLEAN Rebind) {
  if (Service->LastSent == nullptr) return EFI_DEVICE_ERROR;
  // RenewDone must be set up beforehand, as for a start. The exchange kind marks the renewal as
  // the caller's, which gives it a limit on tries and a completion.
  BeginRenewal(Service, Rebind ? Dhcp4Rebinding : Dhcp4Renewing, Dhcp4ExchangeUserRenew);
  Dhcp4UpdateTick(Service);
  return EFI_SUCCESS;
}

VOID Dhcp4ClientRelease(DHCP4_SERVICE *Service) {
  if (Service->ClientAddr != 0 && Service->LastSent != nullptr) {
    Service->Xid = Dhcp4Random(Service) ^ (Dhcp4Random(Service) << 16);
    Service->ExchangeStart = Service->Clock;
    // Sent while the lease fields still hold the addresses it needs. A RELEASE has no answer and
    // is not repeated, and the lease is given up locally even if the message could not be built.
    if (BuildMessage(Service, DHCP4_MSG_RELEASE, Service->ClientAddr, 0, Service->ServerAddr)) {
      Dhcp4Send(Service, reinterpret_cast<const UINT8 *>(&Service->LastSent->Dhcp4), Service->LastSent->Length,
                Service->ClientAddr, Service->ServerAddr, Service->ServerMac);
    }
  }
  // Tells a CallBack further up the stack, if Release was called from inside a callback, that its
  // work is void.
  Service->Generation++;
  Finish(Service);
  Dhcp4ForgetLease(Service);
  Service->State = Dhcp4Init;
  Dhcp4Complete(Service, &Service->RenewDone, EFI_ABORTED);
  Dhcp4UpdateTick(Service);
}

VOID Dhcp4ClientStop(DHCP4_SERVICE *Service) {
  // Ends everything locally without sending a RELEASE, so the server goes on regarding the address
  // as leased.
  Service->Generation++;
  Finish(Service);
  Dhcp4ForgetLease(Service);
  FreePacket(Service, &Service->LastSent);
  Dhcp4Free(Service, Service->ConfigBlock);
  Service->ConfigBlock = nullptr;
  Service->Config = EFI_DHCP4_CONFIG_DATA{};
  Service->Active = nullptr;
  Service->State = Dhcp4Stopped;
  // Completed last, when the service is already in its stopped state, so code woken by the events
  // does not meet a half-cleared one.
  Dhcp4Complete(Service, &Service->StartDone, EFI_ABORTED);
  Dhcp4Complete(Service, &Service->RenewDone, EFI_ABORTED);
  Dhcp4UpdateTick(Service);
}

VOID Dhcp4ClientTick(DHCP4_SERVICE *Service) {
  // The lease's own timers first: they change the state the retries serve.
  if (Service->State == Dhcp4Bound || Service->State == Dhcp4Renewing || Service->State == Dhcp4Rebinding) {
    // Checked from the latest deadline to the earliest: if the clock has passed several since the
    // last tick, the client goes straight to the stage it should be in.
    if (Service->ExpireAt != 0 && Service->Clock >= Service->ExpireAt) {
      LoseLease(Service);
      return;
    }
    if (Service->T2At != 0 && Service->Clock >= Service->T2At) {
      // Cleared so that the deadline does not fire again on every tick. T1 goes too, since it has
      // no meaning once REBINDING has begun.
      Service->T2At = Service->T1At = 0;
      if (Service->Exchange == Dhcp4ExchangeUserRenew)
        Dhcp4Complete(Service, &Service->RenewDone, EFI_TIMEOUT);
      BeginRenewal(Service, Dhcp4Rebinding, Dhcp4ExchangeRenew);
      return;
    }
    // Requires BOUND so that it does not interrupt a renewal the caller started. T1At is kept
    // meanwhile and takes effect if that renewal gives up.
    if (Service->T1At != 0 && Service->Clock >= Service->T1At && Service->State == Dhcp4Bound) {
      Service->T1At = 0;
      BeginRenewal(Service, Dhcp4Renewing, Dhcp4ExchangeRenew);
      return;
    }
  }
  if (Service->RetryAt == 0 || Service->Clock < Service->RetryAt) return;
  // Disarmed before acting; the send functions arm it again when another wait is wanted.
  Service->RetryAt = 0;
  switch (Service->State) {
    case Dhcp4Selecting:
      if (Service->Offer != nullptr) {
        SelectCollected(Service);
      } else if (Service->TryIndex < TryCount(Service->Config.DiscoverTryCount)) {
        SendDiscover(Service);
      } else {
        Fail(Service, EFI_TIMEOUT);
      }
      return;
    case Dhcp4Requesting:
      if (Service->TryIndex < TryCount(Service->Config.RequestTryCount)) {
        SendAcquireRequest(Service);
      } else {
        Fail(Service, EFI_TIMEOUT);
      }
      return;
    case Dhcp4Rebooting:
      // The old address went unanswered: ask for any.
      if (Service->TryIndex < TryCount(Service->Config.RequestTryCount)) {
        SendAcquireRequest(Service);
      } else {
        // StartDone stays pending, because falling back to DISCOVER is still the same acquisition.
        BeginDiscover(Service);
      }
      return;
    case Dhcp4Renewing:
    case Dhcp4Rebinding:
      if (Service->Exchange == Dhcp4ExchangeUserRenew &&
          Service->TryIndex >= TryCount(Service->Config.RequestTryCount)) {
        // A renewal the caller asked for gave up; the lease runs on.
        Service->Exchange = Dhcp4ExchangeNone;
        Service->State = Dhcp4Bound;
        Dhcp4Complete(Service, &Service->RenewDone, EFI_TIMEOUT);
        return;
      }
      // The client's own renewal has no limit on tries; T2 or the expiry checked above ends it.
      SendRenewRequest(Service);
      return;
    default:
      return;
  }
}

VOID Dhcp4ClientReceive(DHCP4_SERVICE *Service, const UINT8 *Datagram, UINTN Length, const UINT8 *SourceMac) {
  if (!InProcess(Service->State)) return;
  UINTN MessageLength = 0;
  UINT32 Destination = 0;
  const UINT8 *Message = Dhcp4UdpPayload(Datagram, Length, &MessageLength, &Destination);
  if (Message == nullptr) return;  // not for a DHCP client
  DHCP4_REPLY_INFO Info;
  if (!Dhcp4ParseReply(Message, MessageLength, Service->Xid, Service->Mac, &Info)) {
    Service->Stats.RepliesDropped++;
    return;
  }
  // Broadcast, or unicast to the address given or held.
  if (Destination != kBroadcast && Destination != Info.YourAddr &&
      (Service->ClientAddr == 0 || Destination != Service->ClientAddr)) {
    Service->Stats.RepliesDropped++;
    return;
  }
  switch (Service->State) {
    case Dhcp4Selecting:
      if (Info.MessageType == DHCP4_MSG_OFFER) {
        OnOffer(Service, Info, Message, MessageLength);
      } else {
        Service->Stats.RepliesDropped++;
      }
      break;
    case Dhcp4Requesting:
    case Dhcp4Rebooting:
      OnAcquireReply(Service, Info, Message, MessageLength, SourceMac);
      break;
    // Only RENEWING and REBINDING reach this case, as InProcess has turned away the remaining
    // states.
    default:
      OnRenewReply(Service, Info, Message, MessageLength, SourceMac);
      break;
  }
  // A handled reply may have changed the state or its deadlines. The early returns above change
  // neither, so they skip this.
  Dhcp4UpdateTick(Service);
}
