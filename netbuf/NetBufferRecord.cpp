// Packet and vector records: creation, reference counting, release, clone
// and duplicate.
#include "netbuf/NetBufferInternal.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

NBUF *NbufAllocStruct(UINT32 BlockNum, UINT32 BlockOpNum) {
  if (BlockNum > 0) {
    NBUF *Nbuf = NbufAllocHosted(BlockNum, BlockOpNum, 0);
    if (Nbuf == nullptr) return nullptr;
    ZeroMem(Nbuf->Vector->Block, (UINTN)BlockNum * sizeof(NBUF_BLOCK));
    ZeroMem(Nbuf->BlockOp, (UINTN)BlockOpNum * sizeof(NBUF_BLOCK_OP));
    return Nbuf;
  }
  auto *Nbuf = static_cast<NBUF *>(NbufCacheAllocateZero(NbufRecordSize(BlockOpNum)));
  if (Nbuf == nullptr) return nullptr;
  NbufInitRecord(Nbuf, BlockOpNum);
  return Nbuf;
}

VOID NbufFreeStruct(NBUF *Nbuf) {
  if (Nbuf->Vector != nullptr && NbufIsHost(Nbuf)) {
    NbufCacheFree(Nbuf->Vector);
    return;
  }
  if (Nbuf->Vector != nullptr) NbufCacheFree(Nbuf->Vector);
  NbufCacheFree(Nbuf);
}

namespace {
// NbufVectorRelease, inlined into NbufFree: a received frame's last record
// takes its vector along.
[[gnu::always_inline]] inline VOID VectorRelease(NBUF_VECTOR *Vector) {
  RUNTIME_INVARIANT(SignatureIs(Vector, NBUF_VECTOR_SIGNATURE) && Vector->RefCnt > 0);
  Vector->RefCnt--;
  if (Vector->RefCnt > 0) return;

  // Block 0 of a single-block packet goes with the vector.
  UINT32 Own = (Vector->HostFlags & NBUF_HOST_FIRST_BLOCK) != 0 ? 1 : 0;
  if (Vector->Free == nullptr) {
    for (UINT32 Index = Own; Index < Vector->BlockNum; Index++) NbufCacheFree(Vector->Block[Index].Data);
  } else {
    if ((Vector->Flags & NBUF_VECTOR_OWN_FIRST_BLOCK) != 0 && Own == 0) NbufCacheFree(Vector->Block[0].Data);
    if ((Vector->HostFlags & NBUF_HOST_CALLER) != 0) {
      // The caller's storage: its callback may reuse or free it at once.
      Vector->Signature = 0;
      Vector->Free(Vector->Arg);
      return;
    }
    Vector->Free(Vector->Arg);
  }
  Vector->Signature = 0;
  NbufCacheFree(Vector);
}
}  // namespace

VOID NbufVectorRelease(NBUF_VECTOR *Vector) { VectorRelease(Vector); }

VOID EFIAPI NbufVectorReleaseCallback(VOID *Arg) { NbufVectorRelease(static_cast<NBUF_VECTOR *>(Arg)); }

NBUF *NbufAlloc(UINT32 Len) {
  NBUF *Nbuf = NbufAllocHosted(1, 1, Len);
  if (Nbuf == nullptr) return nullptr;
  Nbuf->Vector->HostFlags |= NBUF_HOST_FIRST_BLOCK;
  UINT8 *Bytes = NbufHostedExtra(Nbuf);
  NbufSetBlock(Nbuf, Bytes, Len, 0);
  // All of the block is tail room.
  Nbuf->BlockOp[0].Tail = Bytes;
  Nbuf->BlockOp[0].Size = 0;
  Nbuf->Vector->Len = Len;
  return Nbuf;
}

// A record's last reference is gone: the vector reference goes, and the
// record with it unless the record lives in the vector's block (it goes
// when the vector does).
VOID NbufFree(NBUF *Nbuf) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE) && Nbuf->RefCnt > 0);
  Nbuf->RefCnt--;
  if (Nbuf->RefCnt > 0) return;
  NBUF_VECTOR *Vector = Nbuf->Vector;
  bool Host = NbufIsHost(Nbuf);
  Nbuf->Signature = 0;
  if (Vector->Free == NbufVectorReleaseCallback && Vector->RefCnt == 1 &&
      (Vector->HostFlags & NBUF_HOST_FIRST_BLOCK) != 0) {
    // A fragment with its head block in its own pool block (a datagram's
    // piece) whose vector goes with it: the source's reference goes inline,
    // then the block, as VectorRelease does it.
    RUNTIME_INVARIANT(SignatureIs(Vector, NBUF_VECTOR_SIGNATURE));
    auto *Source = static_cast<NBUF_VECTOR *>(Vector->Arg);
    Vector->RefCnt = 0;
    if (Source->RefCnt > 1) {
      Source->RefCnt--;
    } else {
      NbufVectorRelease(Source);
    }
    Vector->Signature = 0;
    NbufCacheFree(Vector);
  } else {
    VectorRelease(Vector);
  }
  if (!Host) NbufCacheFree(Nbuf);
}

VOID NbufFreeKeepExternal(NBUF *Nbuf) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE) && Nbuf->RefCnt > 0);
  Nbuf->RefCnt--;
  if (Nbuf->RefCnt > 0) return;

  bool Host = NbufIsHost(Nbuf);
  Nbuf->Signature = 0;
  NBUF_VECTOR *Vector = Nbuf->Vector;
  if (Vector->Free == nullptr) {
    // Nothing external to keep: every block is the library's, and keeping
    // them would leak them.
    NbufVectorRelease(Vector);
  } else {
    Vector->RefCnt--;
    if (Vector->RefCnt <= 0) {
      if ((Vector->Flags & NBUF_VECTOR_OWN_FIRST_BLOCK) != 0 && (Vector->HostFlags & NBUF_HOST_FIRST_BLOCK) == 0)
        NbufCacheFree(Vector->Block[0].Data);
      Vector->Signature = 0;
      // The caller's storage waits for the replacement's release (its Free).
      if ((Vector->HostFlags & NBUF_HOST_CALLER) == 0) NbufCacheFree(Vector);
    }
  }
  if (!Host) NbufCacheFree(Nbuf);
}

NBUF *NbufClone(NBUF *Nbuf) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
  auto *Clone = static_cast<NBUF *>(NbufCacheAllocate(NbufRecordSize(Nbuf->BlockOpNum)));
  if (Clone == nullptr) return nullptr;

  Clone->Signature = NBUF_SIGNATURE;
  Clone->RefCnt = 1;
  InitializeListHead(&Clone->List);
  Clone->Ip = Nbuf->Ip;
  Clone->TransportHead = Nbuf->TransportHead;
  Clone->TransportHead2 = nullptr;
  CopyMem(Clone->ProtocolData, Nbuf->ProtocolData, sizeof(Clone->ProtocolData));
  Clone->Vector = Nbuf->Vector;
  Clone->BlockOpNum = Nbuf->BlockOpNum;
  Clone->TotalSize = Nbuf->TotalSize;
  CopyMem(Clone->BlockOp, Nbuf->BlockOp, (UINTN)Nbuf->BlockOpNum * sizeof(NBUF_BLOCK_OP));
  Nbuf->Vector->RefCnt++;
  return Clone;
}

NBUF *NbufDuplicate(NBUF *Nbuf, NBUF *Duplicate, UINT32 HeadSpace) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
  if (Duplicate == nullptr) {
    // Wide: a wrapped sum would make storage smaller than the copy.
    UINT64 Len = (UINT64)Nbuf->TotalSize + HeadSpace;
    if (Len > NBUF_MAX_LEN) return nullptr;
    Duplicate = NbufAlloc(static_cast<UINT32>(Len));
    if (Duplicate == nullptr) return nullptr;
  }
  CopyMem(Duplicate->ProtocolData, Nbuf->ProtocolData, sizeof(Duplicate->ProtocolData));
  NbufReserve(Duplicate, HeadSpace);
  UINT8 *Dest = NbufAllocSpace(Duplicate, Nbuf->TotalSize, NBUF_TAIL);
  NbufCopy(Nbuf, 0, Nbuf->TotalSize, Dest);
  return Duplicate;
}
