// Record building blocks shared by the packet-buffer sources. Not for callers
// outside the library: they break the invariants on purpose until a set-up
// completes.
#pragma once

#include "netbuf/NetBuffer.h"

inline constexpr UINT64 NBUF_MAX_LEN = 0xFFFFFFFFu;  // lengths and offsets are 32-bit

// Pool bytes of a record with BlockOpNum windows and of a vector with
// BlockNum blocks: each is one allocation with its array.
inline constexpr UINTN NbufRecordSize(UINT32 BlockOpNum) {
  return offsetof(NBUF, BlockOp) + (UINTN)BlockOpNum * sizeof(NBUF_BLOCK_OP);
}
inline constexpr UINTN NbufVectorSize(UINT32 BlockNum) {
  return offsetof(NBUF_VECTOR, Block) + (UINTN)BlockNum * sizeof(NBUF_BLOCK);
}

// HostFlags of a vector made by NbufAllocHosted: a record follows the
// vector in its pool block, and with NBUF_HOST_FIRST_BLOCK the bytes of
// block 0 follow that record. Both go when the vector goes.
inline constexpr UINT32 NBUF_HOST_RECORD = 0x1;
inline constexpr UINT32 NBUF_HOST_FIRST_BLOCK = 0x2;
// The vector's block is the caller's (NbufFrameStorageInit): released, it
// calls Free(Arg) last and frees nothing.
inline constexpr UINT32 NBUF_HOST_CALLER = 0x4;

// A new record's fields, its window array left to the caller: the
// protocol area zeroed, or copied from Source's (a piece of it).
inline VOID NbufInitRecord(NBUF *Nbuf, UINT32 BlockOpNum, const NBUF *Source = nullptr) {
  NbufInitRecordLinks(Nbuf);
  // Stores and moves, not calls.
  if (Source != nullptr) {
    __builtin_memcpy(Nbuf->ProtocolData, Source->ProtocolData, sizeof(Nbuf->ProtocolData));
  } else {
    __builtin_memset(Nbuf->ProtocolData, 0, sizeof(Nbuf->ProtocolData));
  }
  Nbuf->Vector = nullptr;
  Nbuf->BlockOpNum = BlockOpNum;
  Nbuf->TotalSize = 0;
}

// NbufAllocHosted's set-up of a block already taken, of at least
// NbufVectorSize(BlockNum) + NbufRecordSize(BlockOpNum) bytes: the record.
inline NBUF *NbufInitHosted(NBUF_VECTOR *Vector, UINT32 BlockNum, UINT32 BlockOpNum, const NBUF *Source = nullptr) {
  Vector->Signature = NBUF_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->Free = nullptr;
  Vector->Arg = nullptr;
  Vector->Flags = 0;
  Vector->Len = 0;
  Vector->BlockNum = BlockNum;
  Vector->HostFlags = NBUF_HOST_RECORD;

  auto *Nbuf = reinterpret_cast<NBUF *>(reinterpret_cast<UINT8 *>(Vector) + NbufVectorSize(BlockNum));
  NbufInitRecord(Nbuf, BlockOpNum, Source);
  Nbuf->Vector = Vector;
  return Nbuf;
}

// One pool block holding a vector of BlockNum (>= 1) blocks, then a record
// of BlockOpNum (>= 1) windows over it, then ExtraLen bytes (block 0 of the
// caller's choosing, at NbufHostedExtra). The record's fields and the
// vector's are as NbufAllocStruct sets them; the window and block arrays are
// not initialised: the caller fills every entry. Null on exhaustion.
inline NBUF *NbufAllocHosted(UINT32 BlockNum, UINT32 BlockOpNum, UINTN ExtraLen) {
  auto *Vector = static_cast<NBUF_VECTOR *>(
      NbufCacheAllocate(NbufVectorSize(BlockNum) + NbufRecordSize(BlockOpNum) + ExtraLen));
  if (Vector == nullptr) return nullptr;
  return NbufInitHosted(Vector, BlockNum, BlockOpNum);
}
inline UINT8 *NbufHostedExtra(NBUF *Nbuf) { return reinterpret_cast<UINT8 *>(Nbuf) + NbufRecordSize(Nbuf->BlockOpNum); }

// NbufFromExt's path when the header is split across fragments (HeadLen
// more than fragment 0 holds, ExtNum > 1): the header is copied into
// block 0 behind the head room.
NBUF *NbufFromExtCopy(const NBUF_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen,
                      NBUF_EXT_FREE ExtFree, VOID *Arg);

// Whether Nbuf is the record that shares its vector's pool block.
inline bool NbufIsHost(const NBUF *Nbuf) {
  const NBUF_VECTOR *Vector = Nbuf->Vector;
  return (Vector->HostFlags & NBUF_HOST_RECORD) != 0 &&
         reinterpret_cast<const UINT8 *>(Nbuf) == reinterpret_cast<const UINT8 *>(Vector) + NbufVectorSize(Vector->BlockNum);
}

// A zero-filled record with BlockOpNum (>= 1) windows, and with BlockNum > 0 a
// zero-filled vector of BlockNum blocks attached (one pool block, as
// NbufAllocHosted makes it); with BlockNum 0 Vector stays null for the
// caller to fill. Null on exhaustion (nothing left allocated).
NBUF *NbufAllocStruct(UINT32 BlockNum, UINT32 BlockOpNum);

// Undoes NbufAllocStruct for a set-up that failed before any block or shared
// vector was attached: frees the vector record it made (if any) and the
// packet record.
VOID NbufFreeStruct(NBUF *Nbuf);

// Window Index over Len bytes at Data, no room: BlockHead = Head = Data,
// BlockTail = Tail = Data + Len.
inline VOID NbufSetBlockOp(NBUF *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index) {
  NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
  Op.BlockHead = Data;
  Op.Head = Data;
  Op.BlockTail = Data + Len;
  Op.Tail = Data + Len;
  Op.Size = Len;
}

// Vector block Index = {Len, Data}, and window Index over it as above.
inline VOID NbufSetBlock(NBUF *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index) {
  Nbuf->Vector->Block[Index].Len = Len;
  Nbuf->Vector->Block[Index].Data = Data;
  NbufSetBlockOp(Nbuf, Data, Len, Index);
}

// Block 0 of a single-block packet: the block's Len extra bytes, all of
// them head room, the library's (they go with the vector).
inline VOID NbufSetHeadRoom(NBUF *Nbuf, UINT32 Len) {
  NBUF_VECTOR *Vector = Nbuf->Vector;
  Vector->Flags = NBUF_VECTOR_OWN_FIRST_BLOCK;
  Vector->HostFlags |= NBUF_HOST_FIRST_BLOCK;
  NbufSetBlock(Nbuf, NbufHostedExtra(Nbuf), Len, 0);
  Nbuf->BlockOp[0].Head = Nbuf->BlockOp[0].BlockTail;
  Nbuf->BlockOp[0].Size = 0;
}

// Drops one vector reference; at zero (or below) releases the storage.
VOID NbufVectorRelease(NBUF_VECTOR *Vector);

// Free callback of a fragment with a head block of its own: Arg is the
// source's vector, whose reference the fragment's vector holds.
VOID EFIAPI NbufVectorReleaseCallback(VOID *Arg);
