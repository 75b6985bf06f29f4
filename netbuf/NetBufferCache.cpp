// The datapath's block cache: packet records, vectors, head blocks and the
// IPv4 layer's per-datagram records come from one arena instead of a pool
// call each.
//
// The arena is one pool block, taken when the first user starts and given
// back when the last one stops and no block is out (else when the last
// block comes back). Blocks of seven size classes (64 bytes to 4 KiB, each
// with an 8-byte header naming its class) are cut from its untouched end
// as they are first needed and kept on a list per class once freed, so what
// the arena holds never grows: anything it cannot serve comes from the pool
// and goes back there. On firmware whose pool calls walk every region (U-Boot)
// that matters twice: no pool call per datagram, and no blocks left apart.
//
// TPL: blocks are taken at TPL_CALLBACK only; they may be freed at
// TPL_CALLBACK or TPL_NOTIFY (a child's recycle notification releases its
// packet). Frees go to a per-class returned list with a compare-and-swap
// push, which a notification that interrupts a push only makes retry; the
// taker drains that list with one atomic exchange when its own list is
// empty. Nothing here raises the TPL.
#include "netbuf/NetBufferInternal.h"
#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

constexpr UINTN kClasses = 7;
constexpr UINTN kSmallest = 64;
constexpr UINTN kHeader = 8;

struct CACHE_BLOCK {
  CACHE_BLOCK *Next;  // on a free or returned list; the class index while handed out
};

struct NBUF_CACHE {
  UINT8 *Arena;  // null: no cache, everything from the pool
  UINT8 *ArenaEnd;
  UINT8 *Untouched;  // blocks are cut from here on
  CACHE_BLOCK *Free[kClasses];      // the taker's own (TPL_CALLBACK only)
  CACHE_BLOCK *Returned[kClasses];  // freed blocks, any TPL up to TPL_NOTIFY
  UINTN Users;
  UINTN Out;  // arena blocks handed out and not yet returned (atomic)
  BOOLEAN Stopping;  // the last user stopped while blocks were out
  BOOLEAN Bypass;    // everything from the pool for now
  const EFI_BOOT_SERVICES *Owner;  // the firmware the arena came from
};

NBUF_CACHE gCache;  // zero: no arena

// The smallest class whose blocks hold Size bytes and the header; Size is
// at most the largest class.
UINTN ClassOf(UINTN Size) {
  UINTN Need = Size + kHeader;
  if (Need <= kSmallest) return 0;
  // 64 << Class >= Need: the bit length of Need - 1, less that of 63.
  return (UINTN)(64 - __builtin_clzll((UINT64)(Need - 1))) - 6;
}
static_assert(kSmallest == 64, "ClassOf counts from 64-byte blocks");

bool InArena(const VOID *Block) {
  const auto *Bytes = static_cast<const UINT8 *>(Block);
  return gCache.Arena != nullptr && Bytes >= gCache.Arena && Bytes < gCache.ArenaEnd;
}

VOID ReleaseArena() {
  FreePool(gCache.Arena);
  UINTN Users = gCache.Users;
  BOOLEAN Bypass = gCache.Bypass;
  gCache = NBUF_CACHE{};
  gCache.Users = Users;
  gCache.Bypass = Bypass;
}

}  // namespace

EFI_STATUS NbufCacheStart() {
  // An arena of another firmware (a host test's earlier simulated one, torn
  // down with its pool) is forgotten, not used.
  if (gCache.Arena != nullptr && gCache.Owner != gBS) gCache = NBUF_CACHE{};
  gCache.Users++;
  gCache.Stopping = FALSE;
  if (gCache.Arena != nullptr) return EFI_SUCCESS;
  auto *Arena = static_cast<UINT8 *>(AllocatePool(NBUF_CACHE_BYTES));
  if (Arena == nullptr) return EFI_OUT_OF_RESOURCES;  // the pool serves everything; a later start tries again
  UINTN Users = gCache.Users;
  BOOLEAN Bypass = gCache.Bypass;
  gCache = NBUF_CACHE{};
  gCache.Users = Users;
  gCache.Bypass = Bypass;
  gCache.Arena = Arena;
  gCache.Owner = gBS;
  gCache.ArenaEnd = Arena + NBUF_CACHE_BYTES;
  gCache.Untouched = Arena;
  return EFI_SUCCESS;
}

VOID NbufCacheStop() {
  if (gCache.Users == 0) return;
  if (--gCache.Users > 0 || gCache.Arena == nullptr) return;
  if (__atomic_load_n(&gCache.Out, __ATOMIC_ACQUIRE) == 0) {
    ReleaseArena();
  } else {
    gCache.Stopping = TRUE;  // the last block back releases it
  }
}

BOOLEAN NbufCacheActive() { return gCache.Arena != nullptr ? TRUE : FALSE; }

VOID NbufCacheSetBypass(BOOLEAN Bypass) { gCache.Bypass = Bypass; }

namespace {
// NbufCacheAllocate's body, inlined where the size is known (a received
// frame's record), so that its class is too.
[[gnu::always_inline]] inline VOID *CacheAllocate(UINTN Size) {
  if (gCache.Arena == nullptr || gCache.Stopping || gCache.Bypass || Size + kHeader > (kSmallest << (kClasses - 1)))
    return AllocatePool(Size);
  UINTN Class = ClassOf(Size);
  CACHE_BLOCK *Block = gCache.Free[Class];
  if (Block == nullptr) {
    // What was freed since, at whatever TPL, becomes the taker's.
    Block = __atomic_exchange_n(&gCache.Returned[Class], nullptr, __ATOMIC_ACQ_REL);
  }
  if (Block != nullptr) {
    gCache.Free[Class] = Block->Next;
  } else {
    UINTN Bytes = kSmallest << Class;
    if ((UINTN)(gCache.ArenaEnd - gCache.Untouched) < Bytes) return AllocatePool(Size);
    Block = reinterpret_cast<CACHE_BLOCK *>(gCache.Untouched);
    gCache.Untouched += Bytes;
  }
  *reinterpret_cast<UINT64 *>(Block) = Class;
  __atomic_fetch_add(&gCache.Out, 1, __ATOMIC_RELAXED);
  return reinterpret_cast<UINT8 *>(Block) + kHeader;
}
}  // namespace

VOID *NbufCacheAllocate(UINTN Size) { return CacheAllocate(Size); }

// Beside the cache so that the frame's block, one per frame received, is
// taken inline: the vector of one block, then the record of one window.
NBUF *NbufFromFrame(UINT8 *Data, UINT32 Len, NBUF_EXT_FREE ExtFree, VOID *Arg) {
  auto *Vector = static_cast<NBUF_VECTOR *>(CacheAllocate(NbufVectorSize(1) + NbufRecordSize(1)));
  if (Vector == nullptr) return nullptr;
  NBUF *Nbuf = NbufInitHosted(Vector, 1, 1);
  Vector->Free = ExtFree;
  Vector->Arg = Arg;
  Vector->Len = Len;
  NbufSetBlock(Nbuf, Data, Len, 0);
  Nbuf->TotalSize = Len;
  return Nbuf;
}

static_assert(NBUF_FRAME_STORAGE_SIZE == NbufVectorSize(1) + NbufRecordSize(1));
static_assert(NBUF_FRAME_STORAGE_HOST_FLAGS == (NBUF_HOST_RECORD | NBUF_HOST_CALLER));

VOID NbufFrameStorageInit(VOID *Storage, NBUF_EXT_FREE ExtFree, VOID *Arg) {
  auto *Vector = static_cast<NBUF_VECTOR *>(Storage);
  NBUF *Nbuf = NbufInitHosted(Vector, 1, 1);
  Vector->Free = ExtFree;
  Vector->Arg = Arg;
  Vector->HostFlags = NBUF_HOST_RECORD | NBUF_HOST_CALLER;
  Vector->Signature = 0;
  Nbuf->Signature = 0;
  Vector->RefCnt = 0;
  Nbuf->RefCnt = 0;
}

static_assert(NBUF_EXT_STORAGE_HOST_FLAGS == (NBUF_HOST_RECORD | NBUF_HOST_FIRST_BLOCK | NBUF_HOST_CALLER));
static_assert(NBUF_EXT_STORAGE_RECORD == NbufVectorSize(NBUF_EXT_STORAGE_FRAGMENTS + 1) &&
              NBUF_EXT_STORAGE_ROOM == NBUF_EXT_STORAGE_RECORD + NbufRecordSize(NBUF_EXT_STORAGE_FRAGMENTS + 1));

VOID NbufExtStorageInit(VOID *Storage, UINT32 HeadSpace, NBUF_EXT_FREE ExtFree, VOID *Arg) {
  auto *Vector = static_cast<NBUF_VECTOR *>(Storage);
  // The fixed layout: the record follows a vector of three blocks, as
  // NbufIsHost finds it, and its windows the head room.
  NBUF *Nbuf = NbufInitHosted(Vector, NBUF_EXT_STORAGE_FRAGMENTS + 1, NBUF_EXT_STORAGE_FRAGMENTS + 1);
  Vector->Free = ExtFree;
  Vector->Arg = Arg;
  Vector->Flags = NBUF_VECTOR_OWN_FIRST_BLOCK;
  Vector->HostFlags = NBUF_EXT_STORAGE_HOST_FLAGS;
  UINT8 *Room = static_cast<UINT8 *>(Storage) + NBUF_EXT_STORAGE_ROOM;
  for (UINT32 Index = 0; Index <= NBUF_EXT_STORAGE_FRAGMENTS; Index++) Vector->Block[Index] = NBUF_BLOCK{0, nullptr};
  Vector->Block[0].Len = HeadSpace;
  Vector->Block[0].Data = Room;
  Nbuf->BlockOp[0].BlockHead = Room;
  Nbuf->BlockOp[0].BlockTail = Room + HeadSpace;
  Vector->Signature = 0;
  Nbuf->Signature = 0;
  Vector->RefCnt = 0;
  Nbuf->RefCnt = 0;
}

namespace {
// A child's datagram of one or two fragments behind the send path's head
// room: its block (a vector and a record of up to three entries, then the
// head room) has a class known here.
constexpr UINT32 kExtFewFragments = 2;
constexpr UINT32 kExtHeadMax = 64;
constexpr UINTN kExtBlock =
    NbufVectorSize(kExtFewFragments + 1) + NbufRecordSize(kExtFewFragments + 1) + kExtHeadMax;

// NbufFromExt without a copy: block 0 is head room when asked for, then
// one block per fragment. Inlined with ExtNum known for a datagram of few
// fragments (Few: HeadSpace at most kExtHeadMax), whose block then has its
// class and its layout known here.
[[gnu::always_inline]] inline NBUF *FromExtNoCopy(const NBUF_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                                  NBUF_EXT_FREE ExtFree, VOID *Arg, bool Few) {
  UINT32 First = HeadSpace > 0 ? 1 : 0;
  UINT32 BlockNum = ExtNum + First;
  auto *Vector = static_cast<NBUF_VECTOR *>(
      Few ? CacheAllocate(kExtBlock)
          : NbufCacheAllocate(NbufVectorSize(BlockNum) + NbufRecordSize(BlockNum) + HeadSpace));
  if (Vector == nullptr) return nullptr;
  NBUF *Nbuf = NbufInitHosted(Vector, BlockNum, BlockNum);
  Vector->Free = ExtFree;
  Vector->Arg = Arg;
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < ExtNum; Index++) {
    NbufSetBlock(Nbuf, ExtFragment[Index].Data, ExtFragment[Index].Len, Index + First);
    Total += ExtFragment[Index].Len;
  }
  // Wide: storage and data sizes are 32-bit fields.
  if (HeadSpace + Total > NBUF_MAX_LEN) {
    NbufFreeStruct(Nbuf);
    return nullptr;
  }
  if (First != 0) NbufSetHeadRoom(Nbuf, HeadSpace);
  Vector->Len = (UINT32)(HeadSpace + Total);
  Nbuf->TotalSize = (UINT32)Total;
  return Nbuf;
}
}  // namespace

// Beside the cache so that a child's datagram takes its block inline.
NBUF *NbufFromExt(const NBUF_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen,
                  NBUF_EXT_FREE ExtFree, VOID *Arg) {
  // The header is copied only when it is split across fragments.
  if (ExtNum > 1 && ExtFragment[0].Len < HeadLen)
    return NbufFromExtCopy(ExtFragment, ExtNum, HeadSpace, HeadLen, ExtFree, Arg);
  if (HeadSpace > 0 && HeadSpace <= kExtHeadMax) {
    static_assert(kExtFewFragments == 2, "one inlined case per count");
    if (ExtNum == 1) return FromExtNoCopy(ExtFragment, 1, HeadSpace, ExtFree, Arg, true);
    if (ExtNum == 2) return FromExtNoCopy(ExtFragment, 2, HeadSpace, ExtFree, Arg, true);
  }
  return FromExtNoCopy(ExtFragment, ExtNum, HeadSpace, ExtFree, Arg, false);
}

namespace {
// The head room a piece of one source window is cut with inline; a piece's
// block (a vector of 1 block, a record of 2 windows, the head block) then
// has a size, and so a class, known here.
constexpr UINT32 kPieceHeadMax = 128;
constexpr UINTN kPieceBlock = NbufVectorSize(1) + NbufRecordSize(2) + kPieceHeadMax;

// NbufGetFragment of Len bytes at Data, all in one window of Nbuf, behind
// HeadSpace (1..kPieceHeadMax) bytes of head room: the send path's common
// piece of a datagram from one buffer. Fields as the general case sets them.
[[gnu::always_inline]] inline NBUF *OneWindowPiece(NBUF *Nbuf, UINT8 *Data, UINT32 Len, UINT32 HeadSpace) {
  auto *Vector = static_cast<NBUF_VECTOR *>(CacheAllocate(kPieceBlock));
  if (Vector == nullptr) return nullptr;
  NBUF *Piece = NbufInitHosted(Vector, 1, 2, Nbuf);
  // Its vector holds the source vector's reference and gives it up from its
  // Free callback.
  Vector->Free = NbufVectorReleaseCallback;
  Vector->Arg = Nbuf->Vector;
  Vector->Len = HeadSpace;
  NbufSetHeadRoom(Piece, HeadSpace);
  Piece->TotalSize = Len;
  NbufSetBlockOp(Piece, Data, Len, 1);
  Nbuf->Vector->RefCnt++;
  return Piece;
}
}  // namespace

namespace {
// NbufGetFragment's general case (a range over several windows, no head
// room, or much of it), out of line so that the piece of one window keeps
// few registers. The range is checked already.
[[gnu::noinline]] NBUF *NbufFragmentOfWindows(NBUF *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  // The window holding byte Offset; Cur counts the bytes before it.
  UINT32 Cur = 0;
  UINT32 First = 0;
  for (; First < Nbuf->BlockOpNum; First++) {
    if (Offset < Cur + Nbuf->BlockOp[First].Size) break;
    Cur += Nbuf->BlockOp[First].Size;
  }
  UINT32 FirstSkip = Offset - Cur;
  UINT32 FirstLen = Nbuf->BlockOp[First].Size - FirstSkip;

  // The window holding the last byte. Empty windows in between come along.
  UINT32 Last = First;
  UINT32 LastLen = Len;
  if (Len <= FirstLen) {
    FirstLen = Len;
  } else {
    UINT32 Target = Offset + Len;
    UINT32 End = Cur + Nbuf->BlockOp[First].Size;
    for (Last = First + 1; Last < Nbuf->BlockOpNum; Last++) {
      UINT32 Before = End;
      End += Nbuf->BlockOp[Last].Size;
      if (End >= Target) {
        LastLen = Target - Before;
        break;
      }
    }
  }
  UINT32 Count = Last - First + 1;

  NBUF *Fragment = nullptr;
  UINT32 Index = 0;
  if (HeadSpace > 0) {
    // A head block of its own in front; its vector holds the source vector
    // reference and gives it up from its Free callback.
    Fragment = NbufAllocHosted(1, Count + 1, HeadSpace);
    if (Fragment == nullptr) return nullptr;
    NBUF_VECTOR *Vector = Fragment->Vector;
    Vector->Free = NbufVectorReleaseCallback;
    Vector->Arg = Nbuf->Vector;
    Vector->Len = HeadSpace;
    NbufSetHeadRoom(Fragment, HeadSpace);
    Index = 1;
  } else {
    Fragment = NbufAllocStruct(0, Count);
    if (Fragment == nullptr) return nullptr;
    Fragment->Vector = Nbuf->Vector;
  }
  Nbuf->Vector->RefCnt++;

  Fragment->TotalSize = Len;
  NbufSetBlockOp(Fragment, Nbuf->BlockOp[First].Head + FirstSkip, FirstLen, Index);
  for (UINT32 Window = First + 1; Window < Last; Window++)
    NbufSetBlockOp(Fragment, Nbuf->BlockOp[Window].Head, Nbuf->BlockOp[Window].Size, ++Index);
  if (Last != First) NbufSetBlockOp(Fragment, Nbuf->BlockOp[Last].Head, LastLen, ++Index);

  CopyMem(Fragment->ProtocolData, Nbuf->ProtocolData, sizeof(Fragment->ProtocolData));
  return Fragment;
}

}  // namespace

// Beside the cache so that a piece of one source window, the common piece
// of a datagram sent from one buffer, takes its block inline.
NBUF *NbufGetFragment(NBUF *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  RUNTIME_INVARIANT(SignatureIs(Nbuf, NBUF_SIGNATURE));
  // Wide: Offset + Len must not wrap past a short packet.
  if (Len == 0 || (UINT64)Offset + Len > Nbuf->TotalSize) return nullptr;
  if (HeadSpace > 0 && HeadSpace <= kPieceHeadMax) {
    // The window holding byte Offset; Cur counts the bytes before it.
    const NBUF_BLOCK_OP *Op = Nbuf->BlockOp;
    UINT32 Cur = 0;
    while (Offset >= Cur + Op->Size) {
      Cur += Op->Size;
      Op++;
    }
    UINT32 Skip = Offset - Cur;
    if (Len <= Op->Size - Skip) return OneWindowPiece(Nbuf, Op->Head + Skip, Len, HeadSpace);
  }
  return NbufFragmentOfWindows(Nbuf, Offset, Len, HeadSpace);
}

VOID *NbufCacheAllocateZero(UINTN Size) {
  VOID *Block = NbufCacheAllocate(Size);
  if (Block != nullptr) ZeroMem(Block, Size);
  return Block;
}

VOID NbufCacheFree(VOID *Buffer) {
  if (!InArena(Buffer)) {
    FreePool(Buffer);
    return;
  }
  auto *Block = reinterpret_cast<CACHE_BLOCK *>(static_cast<UINT8 *>(Buffer) - kHeader);
  UINTN Class = (UINTN) * reinterpret_cast<UINT64 *>(Block);
  CACHE_BLOCK *Head = __atomic_load_n(&gCache.Returned[Class], __ATOMIC_RELAXED);
  do {
    Block->Next = Head;
  } while (!__atomic_compare_exchange_n(&gCache.Returned[Class], &Head, Block, true, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED));
  if (__atomic_sub_fetch(&gCache.Out, 1, __ATOMIC_ACQ_REL) == 0 && gCache.Stopping) ReleaseArena();
}
