// The receiving side of one TFTP read (RFC 1350) with option negotiation
// (RFC 2347 tsize, RFC 2348 blksize, RFC 2349 timeout, RFC 7440
// windowsize), as a state machine of its own: packets in, the answer to
// send and the outcome out. It owns nothing and does no I/O, so the driver,
// its tests and the fuzzer run the same code.
//
// Untrusted: every packet. The caller has already checked where it came
// from; everything else (opcode, lengths, option strings and values, block
// numbers) is checked here before use.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/Mtftp4.h"

inline constexpr UINT16 MTFTP4_DEFAULT_BLKSIZE = 512;  // RFC 1350
inline constexpr UINT16 MTFTP4_BLKSIZE_MIN = 8;        // RFC 2348
inline constexpr UINT16 MTFTP4_BLKSIZE_MAX = 65464;
inline constexpr UINT16 MTFTP4_WINDOW_MAX = 65535;     // RFC 7440
inline constexpr UINT8 MTFTP4_TIMEOUT_MIN = 1;         // RFC 2349
inline constexpr UINT8 MTFTP4_TIMEOUT_MAX = 255;
// The largest packet we read: a DATA of the largest block size.
inline constexpr UINT32 MTFTP4_PACKET_MAX = 4 + MTFTP4_BLKSIZE_MAX;

// The options a request asked for (0: not asked).
struct MTFTP4_ASKED {
  UINT16 BlockSize;
  UINT16 WindowSize;
  UINT8 Timeout;
  BOOLEAN Tsize;
};

enum MTFTP4_ANSWER : UINT8 {
  Mtftp4AnswerNone,
  Mtftp4AnswerAck,    // ACK of Block
  Mtftp4AnswerError,  // ERROR ErrorCode ErrorText, then the transfer ends
};

struct MTFTP4_STEP {
  MTFTP4_ANSWER Answer;
  UINT16 Block;
  UINT16 ErrorCode;
  const CHAR8 *ErrorText;
  BOOLEAN Finished;   // the transfer is over with Status
  BOOLEAN Progress;   // something new arrived (the retry count starts again)
  EFI_STATUS Status;
};

struct MTFTP4_TRANSFER {
  MTFTP4_ASKED Asked;
  BOOLEAN InfoOnly;  // GetInfo: the first answer ends the exchange
  UINT8 *Buffer;     // null: the data is only counted
  UINT64 BufferSize;
  // What the server agreed to.
  BOOLEAN Started;  // an OACK or the first DATA arrived
  BOOLEAN GotOack;
  UINT16 BlockSize;
  UINT16 WindowSize;
  UINT8 Timeout;  // 0: the caller's own
  BOOLEAN HasTsize;
  UINT64 Tsize;
  // Progress.
  UINT16 LastBlock;  // wire number of the last block in order (0: none yet)
  UINT64 Blocks;     // blocks received in order
  UINT64 Bytes;      // data bytes received in order
  UINT32 InWindow;   // blocks in order since the last ACK
  BOOLEAN GapAcked;  // the ACK asking to resume after LastBlock was sent
  BOOLEAN DupAcked;  // an old block was answered with an ACK of LastBlock
  UINT64 Needed;     // on EFI_BUFFER_TOO_SMALL: the size known to be needed
};

// Starts a read into Buffer (BufferSize bytes; Buffer may be null).
VOID Mtftp4TransferInit(OUT MTFTP4_TRANSFER *Transfer, IN const MTFTP4_ASKED *Asked, IN UINT8 *Buffer,
                        IN UINT64 BufferSize, IN BOOLEAN InfoOnly);

// One packet from the server.
MTFTP4_STEP Mtftp4TransferReceive(IN OUT MTFTP4_TRANSFER *Transfer, IN const UINT8 *Packet, IN UINT32 Length);

// What to send again when the timer runs out: the request (false) or an
// ACK of *Block (true).
bool Mtftp4TransferRetryAck(IN const MTFTP4_TRANSFER *Transfer, OUT UINT16 *Block);

// Splits an OACK's option area into name/value pairs pointing into Data.
// Every string must be terminated within Length, and names come with a
// value. Count is set to the pairs found even when they exceed Capacity
// (Options may then be null). EFI_PROTOCOL_ERROR for a malformed area.
EFI_STATUS Mtftp4SplitOptions(IN const UINT8 *Data, IN UINT32 Length, OUT EFI_MTFTP4_OPTION *Options OPTIONAL,
                              IN UINT32 Capacity, OUT UINT32 *Count);

// A decimal number of at most Max; false for anything else (empty, a sign,
// other characters, overflow).
bool Mtftp4ReadDecimal(IN const UINT8 *Text, IN UINT64 Max, OUT UINT64 *Value);

// Case-insensitive equality of option names (RFC 2347).
bool Mtftp4NameIs(IN const UINT8 *Name, IN const CHAR8 *Expected);
