// RFC 1071 ones'-complement sums over byte ranges and packets.
#include "netbuf/NetBuffer.h"
#include "runtime/Memory.h"

UINT16 NbufBlockChecksum(const UINT8 *Data, UINT32 Len) {
  if (Len == 20) return NbufHeaderChecksum(Data);  // an IPv4 header without options
  // 16-bit words into a 32-bit sum, the plain RFC 1071 loop, which the
  // compiler widens to as many 32-bit lanes as a vector holds. A run of at
  // most 32768 words cannot carry out of 32 bits (32768 x 0xFFFF < 2^31);
  // the runs add up in 64 bits, so any 32-bit length is summed exactly.
  constexpr UINT32 kRunWords = 32768;
  UINT64 Total = 0;
  while (Len >= 2) {
    UINT32 Words = Len / 2 < kRunWords ? Len / 2 : kRunWords;
    UINT32 Sum = 0;
    for (UINT32 Index = 0; Index < Words; Index++) {
      UINT16 Word;
      __builtin_memcpy(&Word, Data + 2 * Index, sizeof(Word));  // Data need not be aligned
      Sum += Word;
    }
    Total += Sum;
    Data += 2 * Words;
    Len -= 2 * Words;
  }
  if (Len != 0) Total += *Data;

  while (Total > 0xFFFF) Total = (Total >> 16) + (Total & 0xFFFF);
  return static_cast<UINT16>(Total);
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
