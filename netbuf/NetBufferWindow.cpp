// Walking a packet's windows: byte lookup, head and tail room, trimming and
// copying out. Every walk passes over windows of size 0.
#include "netbuf/NetBufferInternal.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/Memory.h"

namespace {

UINTN HeadRoom(const NBUF_BLOCK_OP &Op) { return static_cast<UINTN>(Op.Head - Op.BlockHead); }
UINTN TailRoom(const NBUF_BLOCK_OP &Op) { return static_cast<UINTN>(Op.BlockTail - Op.Tail); }

}  // namespace

UINT8 *NbufGetByte(NBUF *Nbuf, UINT32 Offset, UINT32 *Index) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
  if (Offset >= Nbuf->TotalSize) return nullptr;
  UINT32 Cur = 0;
  for (UINT32 Window = 0; Window < Nbuf->BlockOpNum; Window++) {
    NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Window];
    if (Offset < Cur + Op.Size) {
      if (Index != nullptr) *Index = Window;
      return Op.Head + (Offset - Cur);
    }
    Cur += Op.Size;
  }
  return nullptr;  // TotalSize disagrees with the windows: not reached
}

VOID NbufReserve(NBUF *Nbuf, UINT32 Len) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE) && Nbuf->BlockOpNum == 1 && Nbuf->TotalSize == 0);
  Nbuf->BlockOp[0].Head += Len;
  Nbuf->BlockOp[0].Tail += Len;
}

UINT8 *NbufAllocSpace(NBUF *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
  // Wide: TotalSize is a 32-bit count.
  if ((UINT64)Nbuf->TotalSize + Len > NBUF_MAX_LEN) return nullptr;

  // Only one window is considered. When the window at the data edge lacks
  // the room, the empty one beyond it is tried: that is where the head block
  // of a fragment or an external packet sits.
  NBUF_BLOCK_OP *Op = Nbuf->BlockOp;
  if (FromHead) {
    if (Nbuf->TotalSize > 0) {
      // The window of the first data byte: the first one not empty.
      while (Op->Size == 0) Op++;
      if (HeadRoom(*Op) < Len && Op != Nbuf->BlockOp) Op--;
    }
    if (HeadRoom(*Op) < Len) return nullptr;
    Op->Head -= Len;
    Op->Size += Len;
    Nbuf->TotalSize += Len;
    return Op->Head;
  }

  NBUF_BLOCK_OP *Last = Nbuf->BlockOp + (Nbuf->BlockOpNum - 1);
  if (Nbuf->TotalSize > 0) {
    // The window of the last data byte: the last one not empty.
    Op = Last;
    while (Op->Size == 0) Op--;
    if (TailRoom(*Op) < Len && Op != Last) Op++;
  }
  if (TailRoom(*Op) < Len) return nullptr;
  UINT8 *Space = Op->Tail;
  Op->Tail += Len;
  Op->Size += Len;
  Nbuf->TotalSize += Len;
  return Space;
}

UINT32 NbufTrim(NBUF *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
  if (Len > Nbuf->TotalSize) Len = Nbuf->TotalSize;
  if (Len == 0) return 0;
  Nbuf->TotalSize -= Len;

  // Empty whole windows while more remains than they hold; the window where
  // the cut ends loses the rest. Emptied windows keep their place.
  UINT32 Left = Len;
  for (UINT32 Step = 0; Step < Nbuf->BlockOpNum && Left > 0; Step++) {
    NBUF_BLOCK_OP &Op = Nbuf->BlockOp[FromHead ? Step : Nbuf->BlockOpNum - 1 - Step];
    UINT32 Cut = Left > Op.Size ? Op.Size : Left;
    if (FromHead) {
      Op.Head += Cut;
    } else {
      Op.Tail -= Cut;
    }
    Op.Size -= Cut;
    Left -= Cut;
  }
  return Len;
}

UINT32 NbufCopy(NBUF *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
  if (Len == 0 || Offset >= Nbuf->TotalSize) return 0;
  if (Len > Nbuf->TotalSize - Offset) Len = Nbuf->TotalSize - Offset;

  UINT32 Index = 0;
  UINT8 *Source = NbufGetByte(Nbuf, Offset, &Index);
  UINT32 InFirst = static_cast<UINT32>(Nbuf->BlockOp[Index].Tail - Source);
  UINT32 Copied = InFirst < Len ? InFirst : Len;
  CopyMem(Dest, Source, Copied);

  for (Index++; Copied < Len && Index < Nbuf->BlockOpNum; Index++) {
    const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    UINT32 Piece = Op.Size < Len - Copied ? Op.Size : Len - Copied;
    if (Piece > 0) CopyMem(Dest + Copied, Op.Head, Piece);
    Copied += Piece;
  }
  return Len;
}
