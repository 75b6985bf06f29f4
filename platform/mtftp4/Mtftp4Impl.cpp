// EFI_MTFTP4_PROTOCOL of one child: configuration, the request and its
// retransmission, the server's port taken from its first answer and
// everything from another port refused, the caller's CheckPacket for every
// packet, the transfer state machine (Mtftp4Transfer.cpp) for what they
// mean.
#include "Mtftp4Internal.h"
#include "mtftp4/Mtftp4Driver.h"
#include "runtime/BootServices.h"
#include "runtime/Pool.h"
#include "runtime/TplGuard.h"

namespace {

// Shared by all children: Mtftp4InitChild stores these pointers in each child's option lists and
// BuildRequest copies text from here, so the bytes must not change.
UINT8 kOptionBlksize[] = "blksize";
UINT8 kOptionTimeout[] = "timeout";
UINT8 kOptionTsize[] = "tsize";
UINT8 kOptionWindowsize[] = "windowsize";
UINT8 kOptionMulticast[] = "multicast";

inline constexpr UINT64 kSecond = 10'000'000;  // 100 ns units

// Recovers the child from the protocol embedded in it. A null This or a wrong signature gives
// null, which callers answer with EFI_INVALID_PARAMETER.
MTFTP4_CHILD *ChildOf(EFI_MTFTP4_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  MTFTP4_CHILD *Child = CONTAINER_OF(This, MTFTP4_CHILD, Protocol);
  return SignatureIs(Child, MTFTP4_CHILD_SIGNATURE) ? Child : nullptr;
}

UINT32 HostOrder(const EFI_IPv4_ADDRESS &A) {
  return (UINT32)A.Addr[0] << 24 | (UINT32)A.Addr[1] << 16 | (UINT32)A.Addr[2] << 8 | A.Addr[3];
}
bool IsZero(const EFI_IPv4_ADDRESS &A) { return HostOrder(A) == 0; }
VOID PutBe16(UINT8 *P, UINT16 V) {
  P[0] = (UINT8)(V >> 8);
  P[1] = (UINT8)V;
}
UINT16 Be16(const UINT8 *P) { return (UINT16)((P[0] << 8) | P[1]); }

bool ValidUnicast(UINT32 Ip) { return Ip != 0 && (Ip >> 28) < 0xE; }
bool ValidStation(UINT32 Ip, UINT32 Mask) {
  if (Mask != 0 && ((~Mask + 1) & ~Mask) != 0) return false;
  if (!ValidUnicast(Ip)) return false;
  if (Mask != 0 && Mask < 0xFFFFFFFE) {
    UINT32 Host = Ip & ~Mask;
    if (Host == 0 || Host == ~Mask) return false;
  }
  return true;
}

UINTN Length(const UINT8 *S) {
  UINTN N = 0;
  while (S[N] != 0) N++;
  return N;
}

// Copies the terminating zero too, since it separates the fields of a TFTP request. *At must not
// exceed Capacity, or the subtraction would wrap. Text that does not fit leaves the buffer and *At
// unchanged.
bool Append(UINT8 *Out, UINT32 Capacity, UINT32 *At, const UINT8 *Text) {
  UINTN N = Length(Text) + 1;
  if (N > Capacity - *At) return false;
  CopyMem(Out + *At, Text, N);
  *At += (UINT32)N;
  return true;
}

// The largest UINT64 has 20 digits, and the terminator makes 21. Digits are collected lowest first
// and then reversed: 512 is gathered as 2, 1, 5. The do loop lets zero yield one digit.
VOID Decimal(UINT64 Value, UINT8 Out[21]) {
  UINT8 Digits[21];
  UINTN N = 0;
  do {
    Digits[N++] = (UINT8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINTN I = 0; I < N; I++) Out[I] = Digits[N - 1 - I];
  Out[N] = 0;
}

// The read request for the token's name, mode and options; the options a
// read asks for unless the caller named them.
EFI_STATUS BuildRequest(MTFTP4_CHILD *Child, const EFI_MTFTP4_TOKEN *Token, bool InfoOnly, MTFTP4_ASKED *Asked) {
  if (Token->Filename == nullptr || Token->Filename[0] == 0) return EFI_INVALID_PARAMETER;
  if (Token->OptionCount != 0 && Token->OptionList == nullptr) return EFI_INVALID_PARAMETER;
  // Built in the child's own buffer because OnTimer may send the same bytes again; StartOperation
  // therefore turns a busy child away before calling here. The capacity equals that of a transmit
  // slot, so Send will not find the request too long.
  UINT8 *Out = Child->Request;
  const UINT32 Capacity = MTFTP4_TX_BYTES;
  UINT32 At = 2;
  PutBe16(Out, EFI_MTFTP4_OPCODE_RRQ);
  static UINT8 kOctet[] = "octet";
  // File name "a" in mode "octet" brings At to 2 + 2 + 6 = 10, terminators included.
  if (!Append(Out, Capacity, &At, Token->Filename) ||
      !Append(Out, Capacity, &At, Token->ModeStr != nullptr ? Token->ModeStr : kOctet))
    return EFI_INVALID_PARAMETER;

  *Asked = {};
  // Indexed by Which: 0 blksize, 1 windowsize, 2 timeout, 3 tsize. It catches an option given
  // twice and shows below which defaults are still to be added.
  bool Named[4] = {};
  for (UINT32 I = 0; I < Token->OptionCount; I++) {
    const EFI_MTFTP4_OPTION &Option = Token->OptionList[I];
    if (Option.OptionStr == nullptr || Option.ValueStr == nullptr) return EFI_INVALID_PARAMETER;
    UINT64 Value = 0;
    UINTN Which = 0;
    if (Mtftp4NameIs(Option.OptionStr, "blksize")) {
      if (!Mtftp4ReadDecimal(Option.ValueStr, MTFTP4_BLKSIZE_MAX, &Value) || Value < MTFTP4_BLKSIZE_MIN)
        return EFI_INVALID_PARAMETER;
      Asked->BlockSize = (UINT16)Value;
      Which = 0;
    } else if (Mtftp4NameIs(Option.OptionStr, "windowsize")) {
      if (!Mtftp4ReadDecimal(Option.ValueStr, MTFTP4_WINDOW_MAX, &Value) || Value < 1) return EFI_INVALID_PARAMETER;
      Asked->WindowSize = (UINT16)Value;
      Which = 1;
    } else if (Mtftp4NameIs(Option.OptionStr, "timeout")) {
      if (!Mtftp4ReadDecimal(Option.ValueStr, MTFTP4_TIMEOUT_MAX, &Value) || Value < MTFTP4_TIMEOUT_MIN)
        return EFI_INVALID_PARAMETER;
      Asked->Timeout = (UINT8)Value;
      Which = 2;
    } else if (Mtftp4NameIs(Option.OptionStr, "tsize")) {
      if (!Mtftp4ReadDecimal(Option.ValueStr, ~(UINT64)0, &Value)) return EFI_INVALID_PARAMETER;
      Asked->Tsize = TRUE;
      Which = 3;
    } else {
      return EFI_UNSUPPORTED;  // "multicast" and anything we do not speak
    }
    if (Named[Which]) return EFI_INVALID_PARAMETER;
    Named[Which] = true;
    // The caller's own text goes out; the parsed value serves only the range checks and Asked.
    if (!Append(Out, Capacity, &At, Option.OptionStr) || !Append(Out, Capacity, &At, Option.ValueStr))
      return EFI_INVALID_PARAMETER;
  }
  // A size query carries just the caller's options. For a read, Asked is filled in along with the
  // added text, because Mtftp4TransferInit learns from it what the request contained. A timeout is
  // not added by default.
  if (!InfoOnly) {
    UINT8 Text[21];
    if (!Named[0]) {
      Decimal(MTFTP4_READ_BLKSIZE, Text);
      if (!Append(Out, Capacity, &At, kOptionBlksize) || !Append(Out, Capacity, &At, Text))
        return EFI_INVALID_PARAMETER;
      Asked->BlockSize = MTFTP4_READ_BLKSIZE;
    }
    if (!Named[1]) {
      Decimal(MTFTP4_READ_WINDOWSIZE, Text);
      if (!Append(Out, Capacity, &At, kOptionWindowsize) || !Append(Out, Capacity, &At, Text))
        return EFI_INVALID_PARAMETER;
      Asked->WindowSize = MTFTP4_READ_WINDOWSIZE;
    }
    // The size lets a buffer too small be told at once.
    if (!Named[3] && Token->Buffer != nullptr) {
      static UINT8 kZero[] = "0";
      if (!Append(Out, Capacity, &At, kOptionTsize) || !Append(Out, Capacity, &At, kZero))
        return EFI_INVALID_PARAMETER;
      Asked->Tsize = TRUE;
    }
  }
  Child->RequestLength = At;
  return EFI_SUCCESS;
}

// ---- Sending ------------------------------------------------------------------

EFI_STATUS Send(MTFTP4_CHILD *Child, UINT16 Port, const UINT8 *Bytes, UINT32 Count) {
  // A slot keeps its own copy of the bytes, the session and the token until UDP4 is done with
  // them, so SendAck and SendError can pass buffers from their stack.
  MTFTP4_TX_SLOT *Slot = nullptr;
  for (MTFTP4_TX_SLOT &Candidate : Child->Tx)
    if (!Candidate.Busy) {
      Slot = &Candidate;
      break;
    }
  // All in flight: this one is dropped, and the retry timer covers it.
  if (Slot == nullptr || Count > MTFTP4_TX_BYTES) return EFI_NOT_READY;
  CopyMem(Slot->Bytes, Bytes, Count);
  Slot->Session = {};
  Slot->Session.DestinationAddress = Child->Server;
  Slot->Session.DestinationPort = Port;
  Slot->Data = {};
  Slot->Data.UdpSessionData = &Slot->Session;
  Slot->Data.DataLength = Count;
  Slot->Data.FragmentCount = 1;
  Slot->Data.FragmentTable[0] = {Count, Slot->Bytes};
  Slot->Token.Packet.TxData = &Slot->Data;
  Slot->Token.Status = EFI_NOT_READY;
  // Set before Transmit: set afterwards, it could overwrite the FALSE that OnSent stores for a
  // send already completed, and the slot would stay taken.
  Slot->Busy = TRUE;
  EFI_STATUS Status = Child->Udp->Transmit(Child->Udp, &Slot->Token);
  if (EFI_ERROR(Status)) Slot->Busy = FALSE;
  return Status;
}

// The result of Send is dropped, because an ACK that does not go out is made up for by the retry
// timer.
VOID SendAck(MTFTP4_CHILD *Child, UINT16 Block) {
  UINT8 Ack[4];
  PutBe16(Ack, EFI_MTFTP4_OPCODE_ACK);
  PutBe16(Ack + 2, Block);
  Send(Child, Child->ServerPort, Ack, sizeof(Ack));
}

// Text beyond 59 characters is cut, since the 4 header bytes and the terminator share the 64.
// "Unknown transfer ID" makes 4 + 19 + 1 = 24 bytes.
VOID SendError(MTFTP4_CHILD *Child, UINT16 Port, UINT16 Code, const CHAR8 *Text) {
  UINT8 Packet[64];
  PutBe16(Packet, EFI_MTFTP4_OPCODE_ERROR);
  PutBe16(Packet + 2, Code);
  UINT32 At = 4;
  while (*Text != 0 && At < sizeof(Packet) - 1) Packet[At++] = (UINT8)*Text++;
  Packet[At++] = 0;
  Send(Child, Port, Packet, At);
}

// The token's status is not examined: a failed send counts as a lost packet and is left to the
// retry timer.
VOID EFIAPI OnSent(IN EFI_EVENT Event, IN VOID *Context) { static_cast<MTFTP4_TX_SLOT *>(Context)->Busy = FALSE; }

// ---- The operation ----------------------------------------------------------------

VOID ArmTimer(MTFTP4_CHILD *Child) { gBS->SetTimer(Child->Timer, TimerRelative, Child->Timeout * kSecond); }

// Ends an operation. Busy is cleared first, so the first cause sets the status and later calls do
// nothing. The child lets go of Token before signalling, as its owner may reuse it from then on.
// UDP4 stays configured so that the final ACK can still be repeated.
VOID Finish(MTFTP4_CHILD *Child, EFI_STATUS Status) {
  if (!Child->Busy) return;
  Child->Busy = FALSE;
  gBS->SetTimer(Child->Timer, TimerCancel, 0);
  EFI_MTFTP4_TOKEN *Token = Child->Token;
  Child->Token = nullptr;
  // On success BufferSize becomes the bytes received, on EFI_BUFFER_TOO_SMALL the bytes needed;
  // with any other status the caller's value stays.
  if (Status == EFI_SUCCESS) Token->BufferSize = Child->Transfer.Bytes;
  if (Status == EFI_BUFFER_TOO_SMALL) Token->BufferSize = Child->Transfer.Needed;
  Token->Status = Status;
  gBS->SignalEvent(Child->Done);
  if (Token->Event != nullptr) gBS->SignalEvent(Token->Event);
}

// There is a single receive token, and RxPosted keeps it from being handed to UDP4 twice.
VOID PostReceive(MTFTP4_CHILD *Child) {
  if (!Child->UdpConfigured || Child->RxPosted) return;
  Child->RxPosted = TRUE;
  if (EFI_ERROR(Child->Udp->Receive(Child->Udp, &Child->RxToken))) Child->RxPosted = FALSE;
}

VOID ResetUdp(MTFTP4_CHILD *Child) {
  if (!Child->UdpConfigured) return;
  // Cleared first, so that PostReceive and OnReceive already treat the instance as down while UDP4
  // gives the tokens back.
  Child->UdpConfigured = FALSE;
  Child->Udp->Configure(Child->Udp, nullptr);  // our tokens come back aborted
  Child->RxPosted = FALSE;
  for (MTFTP4_TX_SLOT &Slot : Child->Tx) Slot.Busy = FALSE;
  Child->Dallying = FALSE;
}

// Callers must hold TPL_CALLBACK. OnReceive and OnTimer run at that level, so even an immediate
// answer waits until Token and Busy are set at the end. On failure the child is idle and no event
// of the token is signalled.
EFI_STATUS StartOperation(MTFTP4_CHILD *Child, EFI_MTFTP4_TOKEN *Token, bool InfoOnly) {
  if (!Child->Configured) return EFI_NOT_STARTED;
  if (Child->Busy) return EFI_ACCESS_DENIED;
  MTFTP4_ASKED Asked;
  EFI_STATUS Status = BuildRequest(Child, Token, InfoOnly, &Asked);
  if (EFI_ERROR(Status)) return Status;
  // Allocated at the first transfer and kept until Mtftp4ReleaseChild; HandleDatagram gathers
  // fragmented datagrams in it.
  if (Child->Scratch == nullptr) {
    Child->Scratch = static_cast<UINT8 *>(AllocatePool(MTFTP4_PACKET_MAX));
    if (Child->Scratch == nullptr) return EFI_OUT_OF_RESOURCES;
  }

  const EFI_MTFTP4_CONFIG_DATA &Config = Child->Config;
  const EFI_MTFTP4_OVERRIDE_DATA *Override = Token->OverrideData;
  Child->Server = Config.ServerIp;
  // Port, tries and timeout are settled alike: a nonzero override wins, then a nonzero configured
  // value, then the default. A configured TryCount of 0 with an override of 5 gives 5.
  Child->RequestPort = Config.InitialServerPort != 0 ? Config.InitialServerPort : MTFTP4_DEFAULT_SERVER_PORT;
  Child->TryCount = Config.TryCount != 0 ? Config.TryCount : MTFTP4_DEFAULT_TRY_COUNT;
  Child->Timeout = Config.TimeoutValue != 0 ? Config.TimeoutValue : MTFTP4_DEFAULT_TIMEOUT;
  EFI_IPv4_ADDRESS Gateway = Config.GatewayIp;
  if (Override != nullptr) {
    if (!IsZero(Override->ServerIp)) {
      if (!ValidUnicast(HostOrder(Override->ServerIp))) return EFI_INVALID_PARAMETER;
      Child->Server = Override->ServerIp;
    }
    if (!IsZero(Override->GatewayIp)) Gateway = Override->GatewayIp;
    if (Override->ServerPort != 0) Child->RequestPort = Override->ServerPort;
    if (Override->TryCount != 0) Child->TryCount = Override->TryCount;
    if (Override->TimeoutValue != 0) Child->Timeout = Override->TimeoutValue;
  }

  // A fresh port for every transfer (RFC 1350's transfer identifier).
  ResetUdp(Child);
  // The remote address and port stay zero, so UDP4 accepts any sender. The port the server will
  // answer from is not known yet, and HandleDatagram does the matching.
  EFI_UDP4_CONFIG_DATA Udp = {};
  Udp.UseDefaultAddress = Config.UseDefaultSetting;
  if (!Config.UseDefaultSetting) {
    Udp.StationAddress = Config.StationIp;
    Udp.SubnetMask = Config.SubnetMask;
  }
  Udp.StationPort = Config.LocalPort;
  Udp.TimeToLive = 64;
  Status = Child->Udp->Configure(Child->Udp, &Udp);
  if (EFI_ERROR(Status)) {
    // UdpConfigured is still FALSE here, so ResetUdp would do nothing; the instance is reset
    // directly.
    if (Status == EFI_NO_MAPPING) Child->Udp->Configure(Child->Udp, nullptr);
    return Status;
  }
  Child->UdpConfigured = TRUE;
  // A child with its own address routes only by its own table.
  if (!Config.UseDefaultSetting && !IsZero(Gateway)) {
    EFI_IPv4_ADDRESS Any = {};
    Status = Child->Udp->Routes(Child->Udp, FALSE, &Any, &Any, &Gateway);
    if (EFI_ERROR(Status)) {
      ResetUdp(Child);
      return Status;
    }
  }

  Mtftp4TransferInit(&Child->Transfer, &Asked, static_cast<UINT8 *>(Token->Buffer),
                     Token->Buffer != nullptr ? Token->BufferSize : 0, InfoOnly ? TRUE : FALSE);
  Child->PortKnown = FALSE;
  Child->ServerPort = 0;
  Child->Tries = 1;
  Child->InfoLength = 0;
  // Receiving starts before the request leaves, so a quick answer finds a token waiting.
  PostReceive(Child);
  Status = Send(Child, Child->RequestPort, Child->Request, Child->RequestLength);
  if (EFI_ERROR(Status)) {
    ResetUdp(Child);
    return Status;
  }
  Child->Token = Token;
  Child->Busy = TRUE;
  ArmTimer(Child);
  return EFI_SUCCESS;
}

// One datagram from the network (the caller recycles it).
VOID HandleDatagram(MTFTP4_CHILD *Child, const EFI_UDP4_RECEIVE_DATA *Rx) {
  if (HostOrder(Rx->UdpSession.SourceAddress) != HostOrder(Child->Server)) return;
  UINT16 Port = Rx->UdpSession.SourcePort;
  // A TFTP server answers from a port chosen for the transfer, so the first datagram fixes
  // ServerPort. If a request to port 69 is answered from 50000, ACKs go to 50000 and a packet from
  // 50001 gets the error below. ServerPort outlives the operation for the sake of the repeated
  // final ACK.
  if (Child->Busy && !Child->PortKnown) {
    Child->ServerPort = Port;
    Child->PortKnown = TRUE;
  } else if (Port != Child->ServerPort) {
    // Another transfer's packet (RFC 1350: answered, ours goes on).
    SendError(Child, Port, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "Unknown transfer ID");
    return;
  }
  UINT32 Count = Rx->DataLength;
  // Scratch holds MTFTP4_PACKET_MAX bytes, so this test must come before the gathering loop.
  if (Count > MTFTP4_PACKET_MAX) return;
  const UINT8 *Packet = nullptr;
  // A datagram in one piece is read in place. Otherwise the pieces are joined in Scratch and cut
  // at DataLength: 516 bytes in fragments of 500 and 100 take 500, then 16. If the fragments hold
  // less than DataLength the datagram is dropped.
  if (Rx->FragmentCount == 1) {
    if (Rx->FragmentTable[0].FragmentLength < Count) return;
    Packet = static_cast<const UINT8 *>(Rx->FragmentTable[0].FragmentBuffer);
  } else {
    UINT32 Have = 0;
    for (UINT32 I = 0; I < Rx->FragmentCount && Have < Count; I++) {
      UINT32 Take = Rx->FragmentTable[I].FragmentLength;
      if (Take > Count - Have) Take = Count - Have;
      CopyMem(Child->Scratch + Have, Rx->FragmentTable[I].FragmentBuffer, Take);
      Have += Take;
    }
    if (Have < Count) return;
    Packet = Child->Scratch;
  }

  if (!Child->Busy) {
    // The server did not hear our last ACK and sends the last block again.
    if (Child->Dallying && Count >= 4 && Be16(Packet) == EFI_MTFTP4_OPCODE_DATA &&
        Be16(Packet + 2) == Child->FinalBlock)
      SendAck(Child, Child->FinalBlock);
    return;
  }

  EFI_MTFTP4_TOKEN *Token = Child->Token;
  if (Token->CheckPacket != nullptr) {
    // The callback sees the packet before the state machine acts on it. Its length parameter has
    // 16 bits, hence the cap. An error from it becomes the status of the transfer, after the
    // server has been told.
    EFI_STATUS Status = Token->CheckPacket(&Child->Protocol, Token, (UINT16)(Count > 0xFFFF ? 0xFFFF : Count),
                                           reinterpret_cast<EFI_MTFTP4_PACKET *>(const_cast<UINT8 *>(Packet)));
    if (EFI_ERROR(Status)) {
      SendError(Child, Child->ServerPort, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted");
      Finish(Child, Status);
      return;
    }
  }

  MTFTP4_STEP Step = Mtftp4TransferReceive(&Child->Transfer, Packet, Count);
  // Taken over before ArmTimer below, so that a changed interval already applies to the next wait.
  if (Child->Transfer.Timeout != 0) Child->Timeout = Child->Transfer.Timeout;
  // Packets without progress leave the try count and the running timer alone, so they cannot put
  // off the timeout.
  if (Step.Progress) {
    Child->Tries = 1;
    ArmTimer(Child);
  }
  if (Step.Answer == Mtftp4AnswerAck) SendAck(Child, Step.Block);
  if (Step.Answer == Mtftp4AnswerError) SendError(Child, Child->ServerPort, Step.ErrorCode, Step.ErrorText);
  if (!Step.Finished) return;

  EFI_STATUS Status = Step.Status;
  if (Child->Transfer.InfoOnly && Status == EFI_SUCCESS) {
    // Only the size was wanted: the server is told the transfer ends here.
    Child->InfoPacket = static_cast<UINT8 *>(AllocatePool(Count));
    if (Child->InfoPacket == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      CopyMem(Child->InfoPacket, Packet, Count);
      Child->InfoLength = Count;
    }
    SendError(Child, Child->ServerPort, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Size query only");
  } else if (Status == EFI_SUCCESS) {
    // The last ACK may get lost. Its block number is kept so that the idle branch above can repeat
    // it, until ResetUdp ends this.
    Child->Dallying = TRUE;
    Child->FinalBlock = Step.Block;
  }
  Finish(Child, Status);
}

VOID EFIAPI OnReceive(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Child = static_cast<MTFTP4_CHILD *>(Context);
  EFI_STATUS Status = Child->RxToken.Status;
  // A cancelled token's notify that ran after the token was posted again.
  if (Status == EFI_NOT_READY) return;
  Child->RxPosted = FALSE;
  EFI_UDP4_RECEIVE_DATA *Rx = Child->RxToken.Packet.RxData;
  Child->RxToken.Packet.RxData = nullptr;
  // EFI_NOT_READY marks the token as not completed, which is what the test at the top relies on.
  Child->RxToken.Status = EFI_NOT_READY;
  if (Rx != nullptr) {
    if (Status == EFI_SUCCESS && Child->UdpConfigured) HandleDatagram(Child, Rx);
    // Recycled only after HandleDatagram returns, because a datagram in one piece is parsed inside
    // UDP4's buffer. Data that was not handled goes back too.
    gBS->SignalEvent(Rx->RecycleSignal);
  } else if (EFI_ERROR(Status) && Status != EFI_ABORTED && Child->UdpConfigured) {
    // An ICMP error for what we sent: the server is not there.
    Finish(Child, EFI_ICMP_ERROR);
  }
  // An aborted token comes from a reset, and StartOperation posts the next one itself. Otherwise
  // receiving goes on even after the transfer has ended, so that a repeated last block is still
  // heard.
  if (Status == EFI_ABORTED) return;
  PostReceive(Child);
}

VOID EFIAPI OnTimer(IN EFI_EVENT Event, IN VOID *Context) {
  auto *Child = static_cast<MTFTP4_CHILD *>(Context);
  // A notify already queued when Finish cancelled the timer can still arrive here.
  if (!Child->Busy) return;
  EFI_MTFTP4_TOKEN *Token = Child->Token;
  // Asked at each expiry, the last one included. Before the first answer no transfer port is
  // known, so a cancelled request sends no error packet.
  if (Token->TimeoutCallback != nullptr) {
    EFI_STATUS Status = Token->TimeoutCallback(&Child->Protocol, Token);
    if (EFI_ERROR(Status)) {
      if (Child->PortKnown)
        SendError(Child, Child->ServerPort, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Transfer aborted");
      Finish(Child, Status);
      return;
    }
  }
  // Tries counts sends, the first included. With a TryCount of 3, a timeout of T and no answer,
  // the request goes out at 0, T and 2T, and EFI_TIMEOUT follows at 3T.
  if (Child->Tries >= Child->TryCount) {
    Finish(Child, EFI_TIMEOUT);
    return;
  }
  Child->Tries++;
  UINT16 Block = 0;
  // When the state machine names a block, its ACK is repeated to the server's transfer port;
  // otherwise the request goes again to the port it was first sent to.
  if (Mtftp4TransferRetryAck(&Child->Transfer, &Block))
    SendAck(Child, Block);
  else
    Send(Child, Child->RequestPort, Child->Request, Child->RequestLength);
  ArmTimer(Child);
}

// Waits for the operation to end (synchronous calls). The link layer
// receives on its own events meanwhile, as for any waiting application:
// polling the stack in a loop instead costs every block the firmware's
// walk of its events on each call (U-Boot's TFTP reads ran 7 times slower).
// Where waiting is refused (above TPL_APPLICATION) the stack is polled.
VOID WaitDone(MTFTP4_CHILD *Child) {
  // Busy decides, not the event: a return from WaitForEvent only leads to another test, so a
  // leftover signal cannot end the wait early.
  while (Child->Busy) {
    UINTN Index = 0;
    if (!EFI_ERROR(gBS->WaitForEvent(1, &Child->Done, &Index))) continue;
    Child->Udp->Poll(Child->Udp);
    gBS->CheckEvent(Child->Done);
  }
}

// Done is a wait event (firmware such as U-Boot refuses to wait on an event
// of no type); it is only ever signalled.
VOID EFIAPI DoneWait(IN EFI_EVENT Event, IN VOID *Context) {}

// ---- Protocol ---------------------------------------------------------------------

EFI_STATUS EFIAPI Mtftp4GetModeData(IN EFI_MTFTP4_PROTOCOL *This, OUT EFI_MTFTP4_MODE_DATA *ModeData) {
  MTFTP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr || ModeData == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  ZeroMem(ModeData, sizeof(*ModeData));
  if (Child->Configured) ModeData->ConfigData = Child->Config;
  // The counts must match what Mtftp4InitChild fills in. The lists are the child's own arrays: the
  // caller must not free them, and they last only as long as the child.
  ModeData->SupportedOptionCount = 4;
  ModeData->SupportedOptions = Child->SupportedOptions;
  ModeData->UnsupportedOptionCount = 1;
  ModeData->UnsupportedOptions = Child->UnsupportedOptions;
  return EFI_SUCCESS;
}

// Checks and stores only; StartOperation sets up UDP4 for each transfer. A null configuration
// aborts a running transfer, while a new configuration is refused during one.
EFI_STATUS EFIAPI Mtftp4Configure(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_CONFIG_DATA *MtftpConfigData OPTIONAL) {
  MTFTP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Tpl(gBS, TPL_CALLBACK);
  if (MtftpConfigData == nullptr) {
    Mtftp4ResetChild(Child);
    Child->Configured = FALSE;
    return EFI_SUCCESS;
  }
  if (Child->Busy) return EFI_ACCESS_DENIED;
  const EFI_MTFTP4_CONFIG_DATA &Config = *MtftpConfigData;
  // With the default setting StartOperation uses none of the station, mask and gateway fields, so
  // they are not checked.
  if (!Config.UseDefaultSetting) {
    UINT32 Ip = HostOrder(Config.StationIp), Mask = HostOrder(Config.SubnetMask);
    UINT32 Gateway = HostOrder(Config.GatewayIp);
    if (!ValidStation(Ip, Mask)) return EFI_INVALID_PARAMETER;
    if (Gateway != 0 && (!ValidUnicast(Gateway) || (Gateway & Mask) != (Ip & Mask))) return EFI_INVALID_PARAMETER;
  }
  UINT32 Server = HostOrder(Config.ServerIp);
  if (!ValidUnicast(Server) || Server == 0xFFFFFFFF) return EFI_INVALID_PARAMETER;
  Child->Config = Config;
  Child->Configured = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4GetInfo(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_OVERRIDE_DATA *OverrideData OPTIONAL,
                                IN UINT8 *Filename, IN UINT8 *ModeStr OPTIONAL, IN UINT8 OptionCount,
                                IN EFI_MTFTP4_OPTION *OptionList OPTIONAL, OUT UINT32 *PacketLength,
                                OUT EFI_MTFTP4_PACKET **Packet OPTIONAL) {
  MTFTP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr || Filename == nullptr || PacketLength == nullptr ||
      (OptionCount != 0 && OptionList == nullptr))
    return EFI_INVALID_PARAMETER;
  *PacketLength = 0;
  if (Packet != nullptr) *Packet = nullptr;
  // The token lives on this stack, so the function must not return while the child holds it;
  // WaitDone sees to that. It has no Event, so Finish signals just Done.
  EFI_MTFTP4_TOKEN Token = {};
  Token.OverrideData = OverrideData;
  Token.Filename = Filename;
  Token.ModeStr = ModeStr;
  Token.OptionCount = OptionCount;
  Token.OptionList = OptionList;
  {
    // The guard ends with this block because waiting is refused above TPL_APPLICATION.
    TplGuard Tpl(gBS, TPL_CALLBACK);
    gBS->CheckEvent(Child->Done);  // clears an earlier operation's signal
    EFI_STATUS Status = StartOperation(Child, &Token, true);
    if (EFI_ERROR(Status)) return Status;
  }
  WaitDone(Child);
  TplGuard Tpl(gBS, TPL_CALLBACK);
  // Ownership of the copy moves from the child to this call. It passes to the caller, or is freed
  // here on an error or when only the length was wanted.
  UINT8 *Answer = Child->InfoPacket;
  Child->InfoPacket = nullptr;
  if (EFI_ERROR(Token.Status)) {
    if (Answer != nullptr) FreePool(Answer);
    return Token.Status;
  }
  *PacketLength = Child->InfoLength;
  if (Packet != nullptr)
    *Packet = reinterpret_cast<EFI_MTFTP4_PACKET *>(Answer);
  else
    FreePool(Answer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4ParseOptions(IN EFI_MTFTP4_PROTOCOL *This, IN UINT32 PacketLen, IN EFI_MTFTP4_PACKET *Packet,
                                     OUT UINT32 *OptionCount, OUT EFI_MTFTP4_OPTION **OptionList OPTIONAL) {
  if (ChildOf(This) == nullptr || PacketLen < 2 || Packet == nullptr || OptionCount == nullptr)
    return EFI_INVALID_PARAMETER;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  if (Be16(Bytes) != EFI_MTFTP4_OPCODE_OACK) return EFI_INVALID_PARAMETER;
  UINT32 Count = 0;
  // The first pass has no list and only counts, stopping on malformed options; the second fills a
  // block of exactly that many entries. With a null OptionList the caller gets the count alone.
  EFI_STATUS Status = Mtftp4SplitOptions(Bytes + 2, PacketLen - 2, nullptr, 0, &Count);
  if (EFI_ERROR(Status)) return Status;
  if (Count == 0) return EFI_NOT_FOUND;
  if (OptionList != nullptr) {
    auto *List = static_cast<EFI_MTFTP4_OPTION *>(AllocatePool(Count * sizeof(EFI_MTFTP4_OPTION)));
    if (List == nullptr) return EFI_OUT_OF_RESOURCES;
    Mtftp4SplitOptions(Bytes + 2, PacketLen - 2, List, Count, &Count);
    *OptionList = List;
  }
  *OptionCount = Count;
  return EFI_SUCCESS;
}

// With an Event the call returns once the request is sent, and the token and its buffer must stay
// valid until the Event is signalled. Without one it blocks until Finish has run.
EFI_STATUS EFIAPI Mtftp4ReadFile(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token) {
  MTFTP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    gBS->CheckEvent(Child->Done);
    EFI_STATUS Status = StartOperation(Child, Token, false);
    if (EFI_ERROR(Status)) return Status;
    // Still at TPL_CALLBACK, so Finish cannot yet have stored a final status that this line would
    // overwrite.
    Token->Status = EFI_NOT_READY;
  }
  if (Token->Event != nullptr) return EFI_SUCCESS;
  WaitDone(Child);
  return Token->Status;
}

EFI_STATUS EFIAPI Mtftp4WriteFile(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Mtftp4ReadDirectory(IN EFI_MTFTP4_PROTOCOL *This, IN EFI_MTFTP4_TOKEN *Token) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Mtftp4Poll(IN EFI_MTFTP4_PROTOCOL *This) {
  MTFTP4_CHILD *Child = ChildOf(This);
  if (Child == nullptr) return EFI_INVALID_PARAMETER;
  if (!Child->Configured) return EFI_NOT_STARTED;
  // Before the first transfer UDP4 is not configured and there is nothing to poll, which is no
  // error.
  if (!Child->UdpConfigured) return EFI_SUCCESS;
  return Child->Udp->Poll(Child->Udp);
}

}  // namespace

// Child must arrive zero-filled: after a failure Mtftp4ReleaseChild tells the events that exist by
// their non-null handles. The child's own memory stays the caller's to free.
EFI_STATUS Mtftp4InitChild(MTFTP4_SERVICE *Service, MTFTP4_CHILD *Child) {
  Child->Signature = MTFTP4_CHILD_SIGNATURE;
  InitializeListHead(&Child->Link);
  Child->Service = Service;
  Child->Protocol = {Mtftp4GetModeData, Mtftp4Configure, Mtftp4GetInfo,       Mtftp4ParseOptions,
                     Mtftp4ReadFile,    Mtftp4WriteFile, Mtftp4ReadDirectory, Mtftp4Poll};
  Child->SupportedOptions[0] = kOptionBlksize;
  Child->SupportedOptions[1] = kOptionTimeout;
  Child->SupportedOptions[2] = kOptionTsize;
  Child->SupportedOptions[3] = kOptionWindowsize;
  Child->UnsupportedOptions[0] = kOptionMulticast;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTimer, Child, &Child->Timer);
  if (!EFI_ERROR(Status)) Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, DoneWait, Child, &Child->Done);
  if (!EFI_ERROR(Status))
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReceive, Child, &Child->RxToken.Event);
  // Status carries through the loop, so nothing more is created after the first failure. Each
  // event gets its slot as context, which is how OnSent knows what to free.
  for (MTFTP4_TX_SLOT &Slot : Child->Tx)
    if (!EFI_ERROR(Status)) Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSent, &Slot, &Slot.Token.Event);
  if (EFI_ERROR(Status)) Mtftp4ReleaseChild(Child);
  return Status;
}

// Finishing first gives the caller's token EFI_ABORTED and leaves the child idle before UDP4
// returns its own aborted tokens.
VOID Mtftp4ResetChild(MTFTP4_CHILD *Child) {
  Finish(Child, EFI_ABORTED);
  ResetUdp(Child);
}

// UDP4 must hold none of the child's tokens by now, since their events are closed here. Pointers
// are cleared so that a second call finds nothing to do.
VOID Mtftp4ReleaseChild(MTFTP4_CHILD *Child) {
  EFI_EVENT *Events[] = {&Child->Timer, &Child->Done, &Child->RxToken.Event};
  for (EFI_EVENT *Event : Events) {
    if (*Event != nullptr) gBS->CloseEvent(*Event);
    *Event = nullptr;
  }
  for (MTFTP4_TX_SLOT &Slot : Child->Tx) {
    if (Slot.Token.Event != nullptr) gBS->CloseEvent(Slot.Token.Event);
    Slot.Token.Event = nullptr;
  }
  if (Child->Scratch != nullptr) FreePool(Child->Scratch);
  Child->Scratch = nullptr;
  if (Child->InfoPacket != nullptr) FreePool(Child->InfoPacket);
  Child->InfoPacket = nullptr;
}
