// Records over existing storage: packets over a caller's fragments, a packet
// over a list of packets. None copies payload bytes except the header copy of
// NbufFromExt. NbufGetFragment and NbufFromExt's path without a copy live
// beside the block cache.
#include "netbuf/NetBufferInternal.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

// NbufFromExt when the header is split across fragments and is copied.
NBUF *NbufFromExtCopy(const NBUF_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen,
                      NBUF_EXT_FREE ExtFree, VOID *Arg) {
  // Wide: storage and data sizes are 32-bit fields.
  UINT64 ExtTotal = 0;
  for (UINT32 Index = 0; Index < ExtNum; Index++) ExtTotal += ExtFragment[Index].Len;
  if (HeadSpace + ExtTotal > NBUF_MAX_LEN) return nullptr;

  // Where the header copy ends: whole fragments while they fit in what
  // remains, then the start of the next one, whose rest (from RestSkip)
  // becomes a block.
  UINT32 Copied = 0;
  UINT32 Next = 0;
  UINT32 RestSkip = 0;
  if (HeadLen > 0) {
    UINT32 Remain = HeadLen;
    for (; Next < ExtNum; Next++) {
      UINT32 Len = ExtFragment[Next].Len;
      UINT32 Take = Remain >= Len ? Len : Remain;
      Copied += Take;
      Remain -= Take;
      if (Take < Len) {
        RestSkip = Take;
        break;
      }
    }
  }

  // One pool block: the vector, the record, then the library's block 0.
  // Block 0 holds the head room and the copy: HeadSpace + Copied fits 32
  // bits, since Copied is at most the fragments' total.
  bool HasFirst = HeadSpace > 0 || HeadLen > 0;
  UINT32 BlockNum = (ExtNum - Next) + (HasFirst ? 1 : 0);
  NBUF *Nbuf = NbufAllocHosted(BlockNum, BlockNum, HasFirst ? (UINTN)HeadSpace + Copied : 0);
  if (Nbuf == nullptr) return nullptr;

  NBUF_VECTOR *Vector = Nbuf->Vector;
  Vector->Free = ExtFree;
  Vector->Arg = Arg;

  UINT32 Block = 0;
  if (HasFirst) {
    UINT8 *FirstBlock = NbufHostedExtra(Nbuf);
    Vector->Flags = NBUF_VECTOR_OWN_FIRST_BLOCK;
    Vector->HostFlags |= NBUF_HOST_FIRST_BLOCK;
    UINT32 At = HeadSpace;
    for (UINT32 Index = 0; Index < Next; Index++) {
      CopyMem(FirstBlock + At, ExtFragment[Index].Data, ExtFragment[Index].Len);
      At += ExtFragment[Index].Len;
    }
    if (RestSkip > 0) CopyMem(FirstBlock + At, ExtFragment[Next].Data, RestSkip);
    // HeadSpace bytes of head room, then the copied header, no tail room.
    NbufSetBlock(Nbuf, FirstBlock, HeadSpace + Copied, 0);
    Nbuf->BlockOp[0].Head += HeadSpace;
    Nbuf->BlockOp[0].Size = Copied;
    Block = 1;
  }

  UINT32 Total = Copied;
  for (; Next < ExtNum; Next++) {
    UINT32 Len = ExtFragment[Next].Len - RestSkip;
    NbufSetBlock(Nbuf, ExtFragment[Next].Data + RestSkip, Len, Block++);
    Total += Len;
    RestSkip = 0;
  }
  Vector->Len = HeadSpace + Total;
  Nbuf->TotalSize = Total;
  return Nbuf;
}

EFI_STATUS NbufBuildExt(NBUF *Nbuf, NBUF_FRAGMENT *ExtFragment, UINT32 *ExtNum) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
  UINT32 Written = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
    if (Op.Size == 0) continue;
    if (Written >= *ExtNum) return EFI_BUFFER_TOO_SMALL;
    ExtFragment[Written].Len = Op.Size;
    ExtFragment[Written].Data = Op.Head;
    Written++;
  }
  *ExtNum = Written;
  return EFI_SUCCESS;
}

NBUF *NbufFromBufList(LIST_ENTRY *BufList, UINT32 HeadSpace, UINT32 HeaderLen, NBUF_EXT_FREE ExtFree,
                      VOID *Arg) {
  UINT64 Windows = 0;
  for (LIST_ENTRY *Link : ListLinks(BufList)) Windows += CONTAINER_OF(Link, NBUF, List)->BlockOpNum;
  if (Windows > NBUF_MAX_LEN) return nullptr;

  auto *Fragments = static_cast<NBUF_FRAGMENT *>(NbufCacheAllocate(Windows * sizeof(NBUF_FRAGMENT)));
  if (Fragments == nullptr) return nullptr;

  UINT32 Filled = 0;
  for (LIST_ENTRY *Link : ListLinks(BufList)) {
    NBUF *Nbuf = CONTAINER_OF(Link, NBUF, List);
    RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
      if (Op.Size == 0) continue;
      Fragments[Filled].Len = Op.Size;
      Fragments[Filled].Data = Op.Head;
      Filled++;
    }
  }

  NBUF *Nbuf = NbufFromExt(Fragments, Filled, HeadSpace, HeaderLen, ExtFree, Arg);
  NbufCacheFree(Fragments);
  return Nbuf;
}
