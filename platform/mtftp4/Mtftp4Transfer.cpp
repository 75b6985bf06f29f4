// The TFTP read state machine (see Mtftp4Transfer.h).
#include "mtftp4/Mtftp4Transfer.h"

#include "runtime/Memory.h"

namespace {

// TFTP fields are big-endian: bytes 0x01 0x02 read as 258. Both bytes must be readable, so callers
// check the length first.
UINT16 Be16(const UINT8 *P) { return (UINT16)((P[0] << 8) | P[1]); }

MTFTP4_STEP Nothing() { return {Mtftp4AnswerNone, 0, 0, nullptr, FALSE, FALSE, EFI_SUCCESS}; }
MTFTP4_STEP Ack(UINT16 Block, bool Progress) {
  return {Mtftp4AnswerAck, Block, 0, nullptr, FALSE, Progress ? TRUE : FALSE, EFI_SUCCESS};
}
MTFTP4_STEP Fail(UINT16 Code, const CHAR8 *Text, EFI_STATUS Status) {
  return {Mtftp4AnswerError, 0, Code, Text, TRUE, FALSE, Status};
}
// Ends the operation without sending a packet; used for the server's own ERROR and for a finished
// InfoOnly query.
MTFTP4_STEP Done(EFI_STATUS Status) { return {Mtftp4AnswerNone, 0, 0, nullptr, TRUE, TRUE, Status}; }

// Applies an OACK's options; false when the server answered what was not
// asked or outside what was asked.
bool ApplyOptions(MTFTP4_TRANSFER *T, const UINT8 *Data, UINT32 Length) {
  // The entries point into the packet, so they are used only during this call. Count covers every
  // option found, even those past 16, hence the second test below.
  EFI_MTFTP4_OPTION Options[16];
  UINT32 Count = 0;
  if (EFI_ERROR(Mtftp4SplitOptions(Data, Length, Options, 16, &Count)) || Count > 16) return false;
  for (UINT32 I = 0; I < Count; I++) {
    const UINT8 *Name = Options[I].OptionStr;
    UINT64 Value = 0;
    if (Mtftp4NameIs(Name, "blksize")) {
      // The asked size is both the "was it asked" flag and the upper limit, so the cast to UINT16
      // cannot truncate. With 8192 asked, an answer of 1468 is taken and 8193 fails the
      // negotiation.
      if (T->Asked.BlockSize == 0 || !Mtftp4ReadDecimal(Options[I].ValueStr, T->Asked.BlockSize, &Value) ||
          Value < MTFTP4_BLKSIZE_MIN)
        return false;
      T->BlockSize = (UINT16)Value;
    } else if (Mtftp4NameIs(Name, "windowsize")) {
      if (T->Asked.WindowSize == 0 || !Mtftp4ReadDecimal(Options[I].ValueStr, T->Asked.WindowSize, &Value) ||
          Value < 1)
        return false;
      T->WindowSize = (UINT16)Value;
    } else if (Mtftp4NameIs(Name, "timeout")) {
      // RFC 2349: the server answers the value asked, or declines.
      if (T->Asked.Timeout == 0 || !Mtftp4ReadDecimal(Options[I].ValueStr, MTFTP4_TIMEOUT_MAX, &Value) ||
          Value != T->Asked.Timeout)
        return false;
      T->Timeout = (UINT8)Value;
    } else if (Mtftp4NameIs(Name, "tsize")) {
      if (!T->Asked.Tsize) return false;
      // A size that does not read as a number is no size.
      if (Mtftp4ReadDecimal(Options[I].ValueStr, ~(UINT64)0, &Value)) {
        T->HasTsize = TRUE;
        T->Tsize = Value;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Only Name is folded to lower case, so Expected must already be lower case.
bool Mtftp4NameIs(const UINT8 *Name, const CHAR8 *Expected) {
  for (UINTN I = 0;; I++) {
    UINT8 A = Name[I];
    UINT8 B = (UINT8)Expected[I];
    if (A >= 'A' && A <= 'Z') A = (UINT8)(A - 'A' + 'a');
    if (A != B) return false;
    if (A == 0) return true;
  }
}

// Accepts digits only, no sign or blanks, and leaves *Value untouched on failure. The limit is
// tested before multiplying, so Result never overflows: with Max 8192, "8193" reaches 819 and
// fails because (8192 - 3) / 10 is 818, while "8192" passes with 819.
bool Mtftp4ReadDecimal(const UINT8 *Text, UINT64 Max, UINT64 *Value) {
  if (Text == nullptr || Text[0] == 0) return false;
  UINT64 Result = 0;
  for (const UINT8 *P = Text; *P != 0; P++) {
    if (*P < '0' || *P > '9') return false;
    UINT64 Digit = (UINT64)(*P - '0');
    // A digit above a one-digit Max would wrap Max - Digit.
    if (Digit > Max || Result > (Max - Digit) / 10) return false;
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  return true;
}

// Splits name/value pairs of NUL-terminated strings without copying, so the entries live only as
// long as Data. Pairs past Capacity are still counted, and a null Options only counts. An empty
// area succeeds with 0; an empty value is allowed.
EFI_STATUS Mtftp4SplitOptions(const UINT8 *Data, UINT32 Length, EFI_MTFTP4_OPTION *Options, UINT32 Capacity,
                              UINT32 *Count) {
  UINT32 Found = 0;
  UINT32 At = 0;
  while (At < Length) {
    const UINT8 *Strings[2];
    for (UINT32 Part = 0; Part < 2; Part++) {
      // The data ended after a name that has no value.
      if (At >= Length) return EFI_PROTOCOL_ERROR;
      Strings[Part] = Data + At;
      while (At < Length && Data[At] != 0) At++;
      if (At >= Length) return EFI_PROTOCOL_ERROR;  // not terminated
      At++;
    }
    if (Strings[0][0] == 0) return EFI_PROTOCOL_ERROR;  // a nameless option
    if (Options != nullptr && Found < Capacity)
      Options[Found] = {const_cast<UINT8 *>(Strings[0]), const_cast<UINT8 *>(Strings[1])};
    Found++;
  }
  *Count = Found;
  return EFI_SUCCESS;
}

// Zeroing leaves LastBlock at 0, which makes block 1 the first one expected. Block and window size
// hold the defaults until an OACK changes them.
VOID Mtftp4TransferInit(MTFTP4_TRANSFER *Transfer, const MTFTP4_ASKED *Asked, UINT8 *Buffer, UINT64 BufferSize,
                        BOOLEAN InfoOnly) {
  ZeroMem(Transfer, sizeof(*Transfer));
  Transfer->Asked = *Asked;
  Transfer->InfoOnly = InfoOnly;
  Transfer->Buffer = Buffer;
  Transfer->BufferSize = BufferSize;
  Transfer->BlockSize = MTFTP4_DEFAULT_BLKSIZE;
  Transfer->WindowSize = 1;
}

// Returns false until the server has answered, when there is nothing to acknowledge yet. After an
// OACK alone the block is 0.
bool Mtftp4TransferRetryAck(const MTFTP4_TRANSFER *Transfer, UINT16 *Block) {
  if (!Transfer->Started) return false;
  *Block = Transfer->LastBlock;
  return true;
}

MTFTP4_STEP Mtftp4TransferReceive(MTFTP4_TRANSFER *T, const UINT8 *Packet, UINT32 Length) {
  if (Length < 4) return Nothing();  // no opcode and block or error code
  UINT16 OpCode = Be16(Packet);

  if (OpCode == EFI_MTFTP4_OPCODE_ERROR) return Done(EFI_TFTP_ERROR);

  if (OpCode == EFI_MTFTP4_OPCODE_OACK) {
    if (T->Started) {
      // Our ACK of it was lost: the server sends it again.
      if (T->GotOack && T->Blocks == 0) return Ack(0, false);
      return Nothing();
    }
    bool Asked = T->Asked.BlockSize != 0 || T->Asked.WindowSize != 0 || T->Asked.Timeout != 0 || T->Asked.Tsize;
    if (!Asked || !ApplyOptions(T, Packet + 2, Length - 2))
      return Fail(EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Option negotiation failed", EFI_PROTOCOL_ERROR);
    // Set only once the options are accepted; from here a further OACK can no longer change the
    // sizes.
    T->Started = TRUE;
    T->GotOack = TRUE;
    if (T->InfoOnly) return Done(EFI_SUCCESS);
    // Refuses before any data is sent when the announced size cannot fit. Needed carries the size
    // that would.
    if (T->HasTsize && T->Buffer != nullptr && T->Tsize > T->BufferSize) {
      T->Needed = T->Tsize;
      return Fail(EFI_MTFTP4_ERRORCODE_DISK_FULL, "File larger than the buffer", EFI_BUFFER_TOO_SMALL);
    }
    return Ack(0, true);
  }

  if (OpCode != EFI_MTFTP4_OPCODE_DATA)
    return Fail(EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Illegal TFTP operation", EFI_PROTOCOL_ERROR);

  if (!T->Started) {
    // DATA first: the server declined every option.
    T->Started = TRUE;
    if (T->InfoOnly)
      return Fail(EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Options were declined", EFI_PROTOCOL_ERROR);
  }
  UINT32 DataLength = Length - 4;
  if (DataLength > T->BlockSize)
    return Fail(EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Block larger than agreed", EFI_PROTOCOL_ERROR);
  UINT16 Block = Be16(Packet + 2);
  UINT16 Expected = (UINT16)(T->LastBlock + 1);  // wraps past 65535 to 0
  if (Block != Expected) {
    // The 16-bit difference tells new from old across the wrap. Expecting 5, block 7 gives 2 (a
    // gap) and block 4 gives 65535 (already received).
    UINT16 Ahead = (UINT16)(Block - Expected);
    if (Ahead < 0x8000) {
      // Blocks were lost: ask once for everything after the last in order.
      if (T->GapAcked) return Nothing();
      T->GapAcked = TRUE;
      // The ACK makes the server start a new window after LastBlock, so the count starts again
      // too.
      T->InWindow = 0;
      return Ack(T->LastBlock, false);
    }
    // A block we have: our ACK was lost and the server sends again. Lockstep
    // answers each copy of the last block; a window is answered once.
    if (T->Blocks == 0) return Nothing();
    if (T->WindowSize == 1 ? Block == T->LastBlock : !T->DupAcked) {
      T->DupAcked = TRUE;
      return Ack(T->LastBlock, false);
    }
    return Nothing();
  }

  if (T->Buffer != nullptr) {
    // Bytes never exceeds BufferSize here, so the subtraction cannot wrap. Without a buffer the
    // data is only counted.
    if (DataLength > T->BufferSize - T->Bytes) {
      // Without a larger announced size, Needed is just what has arrived so far, a lower bound on
      // the file's size.
      T->Needed = T->HasTsize && T->Tsize > T->Bytes + DataLength ? T->Tsize : T->Bytes + DataLength;
      return Fail(EFI_MTFTP4_ERRORCODE_DISK_FULL, "File larger than the buffer", EFI_BUFFER_TOO_SMALL);
    }
    CopyMem(T->Buffer + T->Bytes, Packet + 4, DataLength);
  }
  T->Bytes += DataLength;
  T->Blocks++;
  T->LastBlock = Block;
  T->GapAcked = FALSE;
  T->DupAcked = FALSE;
  T->InWindow++;
  // A short block ends the file, and an empty one counts: at block size 8192, a 16384-byte file
  // takes two full blocks and an empty third. It is acknowledged even in mid-window.
  if (DataLength < T->BlockSize) {
    MTFTP4_STEP Step = Ack(Block, true);
    Step.Finished = TRUE;
    return Step;
  }
  // With a window of 2, block 1 is taken silently and block 2 is acknowledged for both.
  if (T->InWindow >= T->WindowSize) {
    T->InWindow = 0;
    return Ack(Block, true);
  }
  // Nothing is sent in mid-window, but Progress still reports that a block was accepted.
  MTFTP4_STEP Step = Nothing();
  Step.Progress = TRUE;
  return Step;
}
