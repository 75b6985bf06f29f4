// RFC 1071 ones'-complement sums over byte ranges and packets.
#include "netbuf/NetBuffer.h"
#include "runtime/Memory.h"

UINT16 NbufBlockChecksum(const UINT8 *Data, UINT32 Len) {
  // The sum of 16-bit words in the machine's byte order, taken two words at a
  // time: a 32-bit load is Low + High * 0x10000, and 0x10000 is 1 in
  // ones'-complement arithmetic, so folding gives the same sum. The 64-bit
  // accumulator cannot overflow for any 32-bit length, where a 32-bit one
  // would drop carries past 128 KiB.
  UINT64 Sum = 0;
  UINT32 Pairs = Len / 4;
  for (UINT32 Index = 0; Index < Pairs; Index++) {
    UINT32 Value;
    CopyMem(&Value, Data, sizeof(Value));  // Data need not be aligned
    Sum += Value;
    Data += sizeof(Value);
  }
  if ((Len & 2) != 0) {
    UINT16 Word;
    CopyMem(&Word, Data, sizeof(Word));
    Sum += Word;
    Data += sizeof(Word);
  }
  if ((Len & 1) != 0) Sum += *Data;

  while (Sum > 0xFFFF) Sum = (Sum >> 16) + (Sum & 0xFFFF);
  return static_cast<UINT16>(Sum);
}

UINT16 NbufAddChecksum(UINT16 Sum1, UINT16 Sum2) {
  UINT32 Sum = static_cast<UINT32>(Sum1) + Sum2;
  if (Sum > 0xFFFF) Sum = (Sum & 0xFFFF) + 1;
  return static_cast<UINT16>(Sum);
}

UINT16 NbufChecksum(NBUF *Nbuf) {
  UINT16 Sum = 0;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    if (Op.Size == 0) continue;
    UINT16 BlockSum = NbufBlockChecksum(Op.Head, Op.Size);
    // A window starting at an odd packet offset has its words shifted by one
    // byte: swapping its sum puts the bytes back in their word positions.
    if ((Offset & 1) != 0) BlockSum = static_cast<UINT16>((BlockSum << 8) | (BlockSum >> 8));
    Sum = NbufAddChecksum(BlockSum, Sum);
    Offset += Op.Size;
  }
  return Sum;
}
