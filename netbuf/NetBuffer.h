// Packet buffers: reference-counted packet records over shared storage.
//
// A packet (NBUF) is an ordered array of windows (NBUF_BLOCK_OP) into storage
// blocks; its bytes are the windows' Head..Tail ranges in index order, and
// every window keeps BlockHead <= Head <= Tail <= BlockTail. Head - BlockHead
// is head room, BlockTail - Tail tail room; a window of size 0 may stand
// anywhere and every walk passes over it. The storage is held by a separately
// counted NBUF_VECTOR, so clones and fragments share bytes without copying,
// and storage that belongs to somebody else (a receive buffer, a child's
// fragment table) is wrapped and handed back through the vector's Free(Arg)
// exactly once, when the last record over it is gone.
//
// Ownership: a record holds one reference on its vector. NbufFree drops a
// record reference; at zero the record drops its vector reference. A vector
// at zero frees the blocks it owns (all of them when Free is null, block 0
// only when NBUF_VECTOR_OWN_FIRST_BLOCK is set otherwise), calls Free(Arg)
// once when set, and frees itself. A record and its window array are one
// pool block, as are a vector and its block array. A packet made over new
// storage (NbufAlloc, NbufFromExt, NbufGetFragment with head room) is a
// single block: its vector, then its record, then the library's block 0;
// that record's memory then lives until the vector goes.
//
// Room: only library-made blocks have room (NbufAlloc storage, the head block
// that NbufGetFragment and NbufFromExt put in front). Windows over external
// fragments and fragment windows have none. A packet is shared when its
// RefCnt or its vector's RefCnt is above 1; writing into its bytes or room
// then changes what the other holders see, so callers duplicate first.
//
// Payload bytes are copied only by NbufDuplicate, NbufCopy and the header copy
// of NbufFromExt. Packet data received from the wire is untrusted: offsets and
// lengths derived from it are checked by the caller against TotalSize, and the
// range checks here are done in 64-bit arithmetic so they cannot wrap.
//
// No locking, no TPL changes: callers serialise all use (TPL_CALLBACK).
// Passing a record that is not live, or breaking a stated precondition, is a
// caller error and is not reported. Memory comes from the boot-services pool
// (gBS, runtime/BootServices.h) as EfiBootServicesData.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/Ip4.h"

struct IP4_HEADER;  // defined by the IPv4 layer

inline constexpr UINT32 NBUF_SIGNATURE = SignatureOf('n', 'b', 'u', 'f');
inline constexpr UINT32 NBUF_VECTOR_SIGNATURE = SignatureOf('n', 'v', 'e', 'c');
static_assert(NBUF_SIGNATURE == 0x6675626E && NBUF_VECTOR_SIGNATURE == 0x6365766E);

// Vector Flags: block 0 was allocated by the library (head room or copied
// header bytes) and is freed by it even though Free is set.
inline constexpr UINT32 NBUF_VECTOR_OWN_FIRST_BLOCK = 0x1;

// Bytes of the per-packet area that the holding protocol layer owns.
inline constexpr UINTN NBUF_PROTOCOL_DATA_SIZE = 64;

// Names for the FromHead argument of NbufAllocSpace and NbufTrim.
inline constexpr BOOLEAN NBUF_HEAD = TRUE;
inline constexpr BOOLEAN NBUF_TAIL = FALSE;

// One window into a storage block.
struct NBUF_BLOCK_OP {
  UINT8 *BlockHead;  // first byte of the storage block
  UINT8 *BlockTail;  // one past the last byte of the block
  UINT8 *Head;       // first data byte
  UINT8 *Tail;       // one past the last data byte
  UINT32 Size;       // Tail - Head
};
static_assert(offsetof(NBUF_BLOCK_OP, BlockTail) == 8 && offsetof(NBUF_BLOCK_OP, Head) == 16 &&
              offsetof(NBUF_BLOCK_OP, Tail) == 24 && offsetof(NBUF_BLOCK_OP, Size) == 32 &&
              sizeof(NBUF_BLOCK_OP) == 40);

// One storage block of a vector.
struct NBUF_BLOCK {
  UINT32 Len;
  UINT8 *Data;
};
static_assert(offsetof(NBUF_BLOCK, Data) == 8 && sizeof(NBUF_BLOCK) == 16);

// Release callback of external storage: called once with the vector's Arg.
typedef VOID(EFIAPI *NBUF_EXT_FREE)(VOID *Arg);

// The storage behind one or more packet records.
struct NBUF_VECTOR {
  UINT32 Signature;  // NBUF_VECTOR_SIGNATURE
  INTN RefCnt;       // records (and child vectors) using this storage
  NBUF_EXT_FREE Free;  // null: the vector owns every block
  VOID *Arg;
  UINT32 Flags;     // NBUF_VECTOR_OWN_FIRST_BLOCK
  UINT32 Len;       // bytes of storage described, head room included
  UINT32 BlockNum;  // entries in Block
  UINT32 HostFlags;  // the library's: what else shares this vector's pool block
  NBUF_BLOCK Block[1];  // BlockNum entries, allocated with the vector
};
static_assert(offsetof(NBUF_VECTOR, RefCnt) == 8 && offsetof(NBUF_VECTOR, Free) == 16 &&
              offsetof(NBUF_VECTOR, Arg) == 24 && offsetof(NBUF_VECTOR, Flags) == 32 &&
              offsetof(NBUF_VECTOR, Len) == 36 && offsetof(NBUF_VECTOR, BlockNum) == 40 &&
              offsetof(NBUF_VECTOR, HostFlags) == 44 && offsetof(NBUF_VECTOR, Block) == 48);

// Network-layer header pointers into a packet's data.
union NBUF_NET_HEADER {
  IP4_HEADER *Ip4;
};

// A packet record.
struct NBUF {
  UINT32 Signature;  // NBUF_SIGNATURE
  INTN RefCnt;
  LIST_ENTRY List;        // the caller's lists; an empty list at creation
  NBUF_NET_HEADER Ip;     // null in a new record; a clone copies it
  VOID *TransportHead;    // a clone copies it
  VOID *TransportHead2;   // not copied by a clone (null there)
  alignas(UINT64) UINT8 ProtocolData[NBUF_PROTOCOL_DATA_SIZE];  // the holding layer's
  NBUF_VECTOR *Vector;
  UINT32 BlockOpNum;  // windows, at least 1
  UINT32 TotalSize;   // sum of BlockOp[i].Size
  NBUF_BLOCK_OP BlockOp[1];  // BlockOpNum windows, allocated with the record
};
static_assert(offsetof(NBUF, RefCnt) == 8 && offsetof(NBUF, List) == 16 && offsetof(NBUF, Ip) == 32 &&
              offsetof(NBUF, TransportHead) == 40 && offsetof(NBUF, TransportHead2) == 48 &&
              offsetof(NBUF, ProtocolData) == 56 && offsetof(NBUF, Vector) == 120 &&
              offsetof(NBUF, BlockOpNum) == 128 && offsetof(NBUF, TotalSize) == 132 &&
              offsetof(NBUF, BlockOp) == 136);

// A caller's piece of data. Laid out as EFI_IP4_FRAGMENT_DATA so that a
// transmit token's fragment table is passed to NbufFromExt as it is.
struct NBUF_FRAGMENT {
  UINT32 Len;
  UINT8 *Data;
};
static_assert(sizeof(NBUF_FRAGMENT) == sizeof(EFI_IP4_FRAGMENT_DATA) &&
              alignof(NBUF_FRAGMENT) == alignof(EFI_IP4_FRAGMENT_DATA) &&
              offsetof(NBUF_FRAGMENT, Len) == offsetof(EFI_IP4_FRAGMENT_DATA, FragmentLength) &&
              offsetof(NBUF_FRAGMENT, Data) == offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) &&
              sizeof(NBUF_FRAGMENT::Len) == sizeof(EFI_IP4_FRAGMENT_DATA::FragmentLength) &&
              sizeof(NBUF_FRAGMENT::Data) == sizeof(EFI_IP4_FRAGMENT_DATA::FragmentBuffer));

// ---- Records ---------------------------------------------------------------

// Len (> 0) bytes of uninitialised storage, all tail room of one window;
// TotalSize 0. Null when the pool is exhausted.
NBUF *NbufAlloc(UINT32 Len);

// Drops one reference; the last one releases the vector reference and the
// record.
VOID NbufFree(NBUF *Nbuf);

// Drops one reference like NbufFree, but when the vector goes with it the
// external storage is not handed back: Free is not called and only block 0
// is freed (when the library owns it). For storage handed on to a
// replacement packet that carries the same release callback. A vector
// without Free owns all its blocks and is released in full.
VOID NbufFreeKeepExternal(NBUF *Nbuf);

// A second record over the same storage and windows (vector RefCnt + 1),
// with Ip, TransportHead and ProtocolData copied. Null on exhaustion.
NBUF *NbufClone(NBUF *Nbuf);

// Copies the data of Nbuf into storage of its own with HeadSpace bytes of
// head room. Duplicate null: a new packet is made (Ip and transport pointers
// null). Otherwise Duplicate must be as NbufAlloc made it, with at least
// HeadSpace + TotalSize bytes. ProtocolData is copied. Null on exhaustion.
NBUF *NbufDuplicate(NBUF *Nbuf, NBUF *Duplicate, UINT32 HeadSpace);

// ---- Fragments and external storage ------------------------------------------

// A record over bytes Offset..Offset+Len-1 of Nbuf, sharing its storage, with
// HeadSpace bytes of head room in a block of its own when HeadSpace > 0.
// ProtocolData is copied. Null for Len 0, a range past TotalSize, or on
// exhaustion (Nbuf is unchanged then).
NBUF *NbufGetFragment(NBUF *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace);

// A record over the caller's ExtNum (> 0) fragments without copying them.
// With HeadSpace > 0 a library block of that much head room comes first.
// When fragment 0 is shorter than HeadLen (and there are more), the first
// HeadLen bytes are copied into that block so the header is contiguous.
// ExtFree (not null) is called with Arg exactly once, when the storage is
// released; the fragments must stay valid until then. The ExtFragment array
// itself is not changed and may go once the call returns. Null on
// exhaustion or when the total would not fit 32 bits.
NBUF *NbufFromExt(const NBUF_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen,
                  NBUF_EXT_FREE ExtFree, VOID *Arg);

// NbufFromExt for one fragment, no head room and nothing to copy (a received
// frame): a record with one window over Len bytes at Data, whose release
// calls ExtFree(Arg) once. Null on exhaustion.
NBUF *NbufFromFrame(UINT8 *Data, UINT32 Len, NBUF_EXT_FREE ExtFree, VOID *Arg);

// ---- Frame records in the receiver's storage ---------------------------------
// A receiver that keeps storage of its own per frame (with the link's receive
// token) has each frame's packet made there instead of in a block of the
// library's: nothing is allocated or freed per frame.

// Bytes of such storage: a vector of one block, then a record of one window.
inline constexpr UINTN NBUF_FRAME_STORAGE_SIZE =
    offsetof(NBUF_VECTOR, Block) + sizeof(NBUF_BLOCK) + offsetof(NBUF, BlockOp) + sizeof(NBUF_BLOCK_OP);

// Sets up Storage (NBUF_FRAME_STORAGE_SIZE bytes, 8-byte aligned) for
// NbufFrameInStorage, the release callback ExtFree(Arg) with it.
VOID NbufFrameStorageInit(VOID *Storage, NBUF_EXT_FREE ExtFree, VOID *Arg);

// What every new record starts with: one reference, on no list, no headers
// found yet.
inline VOID NbufInitRecordLinks(NBUF *Nbuf) {
  Nbuf->Signature = NBUF_SIGNATURE;
  Nbuf->RefCnt = 1;
  Nbuf->List.ForwardLink = &Nbuf->List;
  Nbuf->List.BackLink = &Nbuf->List;
  Nbuf->Ip.Ip4 = nullptr;
  Nbuf->TransportHead = nullptr;
  Nbuf->TransportHead2 = nullptr;
}

// NbufFromFrame in Storage set up by NbufFrameStorageInit and not in use
// (no record made in it is live): a record with one window over Len bytes at
// Data, its protocol area zeroed. Nothing is allocated. The last release
// calls ExtFree(Arg) once and leaves Storage unused again: nothing of it is
// read or written after that call, so ExtFree may reuse or free it.
inline NBUF *NbufFrameInStorage(VOID *Storage, UINT8 *Data, UINT32 Len) {
  auto *Vector = static_cast<NBUF_VECTOR *>(Storage);
  Vector->Signature = NBUF_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->Len = Len;
  Vector->Block[0].Len = Len;
  Vector->Block[0].Data = Data;
  auto *Nbuf = reinterpret_cast<NBUF *>(static_cast<UINT8 *>(Storage) + offsetof(NBUF_VECTOR, Block) + sizeof(NBUF_BLOCK));
  NbufInitRecordLinks(Nbuf);
  __builtin_memset(Nbuf->ProtocolData, 0, sizeof(Nbuf->ProtocolData));
  NBUF_BLOCK_OP &Op = Nbuf->BlockOp[0];
  Op.BlockHead = Data;
  Op.Head = Data;
  Op.BlockTail = Data + Len;
  Op.Tail = Data + Len;
  Op.Size = Len;
  Nbuf->TotalSize = Len;
  return Nbuf;
}

// What the vector of a record made by NbufFrameInStorage says of its block
// (the library's NBUF_HOST_RECORD | NBUF_HOST_CALLER).
inline constexpr UINT32 NBUF_FRAME_STORAGE_HOST_FLAGS = 0x5;

// The inline release of a record made in a caller's storage (HostFlags on
// its vector, the record RecordOffset bytes into it) whose last reference
// this is: the callback takes the storage back, last. Anything else goes
// through NbufFree.
template <UINT32 HostFlags, UINTN RecordOffset>
[[gnu::always_inline]] inline VOID NbufFreeInStorage(NBUF *Nbuf) {
  NBUF_VECTOR *Vector = Nbuf->Vector;
  if (Nbuf->RefCnt == 1 && Vector->HostFlags == HostFlags && Vector->RefCnt == 1 &&
      reinterpret_cast<UINT8 *>(Nbuf) == reinterpret_cast<UINT8 *>(Vector) + RecordOffset) {
    Nbuf->RefCnt = 0;
    Nbuf->Signature = 0;
    Vector->RefCnt = 0;
    Vector->Signature = 0;
    Vector->Free(Vector->Arg);
    return;
  }
  NbufFree(Nbuf);
}

// NbufFree for a packet of the receive path, inline: a frame's own record,
// the last over the receiver's storage, is released here (its callback
// takes the storage back, last); anything else goes through NbufFree.
inline VOID NbufFreeReceived(NBUF *Nbuf) {
  NbufFreeInStorage<NBUF_FRAME_STORAGE_HOST_FLAGS, offsetof(NBUF_VECTOR, Block) + sizeof(NBUF_BLOCK)>(Nbuf);
}

// ---- Datagram records in the sender's storage --------------------------------
// A sender that keeps storage of its own per datagram (the IPv4 child's
// transmit wrap) has a datagram of one or two fragments made there, as
// NbufFromExt would make it: nothing is allocated or freed per datagram.
// The storage's layout is fixed (a vector of three blocks, a record of up
// to three windows, the head room), so what stays the same from datagram
// to datagram is written once, when the storage is set up.

inline constexpr UINT32 NBUF_EXT_STORAGE_FRAGMENTS = 2;
inline constexpr UINT32 NBUF_EXT_STORAGE_HEAD_MAX = 64;
inline constexpr UINTN NBUF_EXT_STORAGE_RECORD =
    offsetof(NBUF_VECTOR, Block) + (NBUF_EXT_STORAGE_FRAGMENTS + 1) * sizeof(NBUF_BLOCK);
inline constexpr UINTN NBUF_EXT_STORAGE_ROOM =
    NBUF_EXT_STORAGE_RECORD + offsetof(NBUF, BlockOp) + (NBUF_EXT_STORAGE_FRAGMENTS + 1) * sizeof(NBUF_BLOCK_OP);
// Bytes of such storage.
inline constexpr UINTN NBUF_EXT_STORAGE_SIZE = NBUF_EXT_STORAGE_ROOM + NBUF_EXT_STORAGE_HEAD_MAX;
// What the vector of a record made by NbufFromExtInStorage says of its
// block (the library's NBUF_HOST_RECORD | NBUF_HOST_FIRST_BLOCK |
// NBUF_HOST_CALLER).
inline constexpr UINT32 NBUF_EXT_STORAGE_HOST_FLAGS = 0x7;

// Sets up Storage (NBUF_EXT_STORAGE_SIZE bytes, 8-byte aligned, not in use)
// for NbufFromExtInStorage: HeadSpace (1..NBUF_EXT_STORAGE_HEAD_MAX) bytes
// of head room, the release callback ExtFree(Arg).
VOID NbufExtStorageInit(VOID *Storage, UINT32 HeadSpace, NBUF_EXT_FREE ExtFree, VOID *Arg);

// NbufFromExt(ExtFragment, ExtNum, HeadSpace, 0, ExtFree, Arg) in Storage
// set up by NbufExtStorageInit and not in use, ExtNum
// 1..NBUF_EXT_STORAGE_FRAGMENTS: the same windows and fields as
// NbufFromExt's, the protocol area zeroed. Its vector always counts three
// blocks, and only the head block's entry is kept: nothing reads the others
// of a vector released through its callback. Null when the total would
// not fit 32 bits. Nothing is allocated. The last release calls
// ExtFree(Arg) once and leaves Storage unused again: nothing of it is read
// or written after that call, so ExtFree may reuse or free it.
[[gnu::always_inline]] inline NBUF *NbufFromExtInStorage(VOID *Storage, const NBUF_FRAGMENT *ExtFragment,
                                                         UINT32 ExtNum) {
  auto *Vector = static_cast<NBUF_VECTOR *>(Storage);
  auto *Nbuf = reinterpret_cast<NBUF *>(static_cast<UINT8 *>(Storage) + NBUF_EXT_STORAGE_RECORD);
  UINT32 HeadSpace = Vector->Block[0].Len;
  UINT64 Total = ExtFragment[0].Len;
  if (ExtNum > 1) {
    Total += ExtFragment[1].Len;
    // Wide: storage and data sizes are 32-bit fields.
    if (Total + HeadSpace > 0xFFFFFFFFu) return nullptr;
  }
  Vector->Signature = NBUF_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->Len = (UINT32)(HeadSpace + Total);
  NbufInitRecordLinks(Nbuf);
  __builtin_memset(Nbuf->ProtocolData, 0, sizeof(Nbuf->ProtocolData));
  Nbuf->BlockOpNum = ExtNum + 1;
  Nbuf->TotalSize = (UINT32)Total;
  // Window 0: the head room, its block's bounds set up once.
  NBUF_BLOCK_OP &Head = Nbuf->BlockOp[0];
  Head.Head = Head.BlockTail;
  Head.Tail = Head.BlockTail;
  Head.Size = 0;
  // One or two fragments: no loop.
  auto SetFragment = [&](UINT32 Index) {
    UINT8 *Data = ExtFragment[Index].Data;
    UINT32 Len = ExtFragment[Index].Len;
    NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index + 1];
    Op.BlockHead = Data;
    Op.Head = Data;
    Op.BlockTail = Data + Len;
    Op.Tail = Data + Len;
    Op.Size = Len;
  };
  static_assert(NBUF_EXT_STORAGE_FRAGMENTS == 2, "one case per count");
  SetFragment(0);
  if (ExtNum > 1) SetFragment(1);
  return Nbuf;
}

// NbufFree for a record made by NbufFromExtInStorage, inline: its own
// record, the last over the sender's storage, is released here (its
// callback takes the storage back, last); anything else goes through
// NbufFree.
[[gnu::always_inline]] inline VOID NbufFreeSent(NBUF *Nbuf) {
  NbufFreeInStorage<NBUF_EXT_STORAGE_HOST_FLAGS, NBUF_EXT_STORAGE_RECORD>(Nbuf);
}

// One fragment per non-empty window, in order. *ExtNum: capacity in, entries
// written out. EFI_BUFFER_TOO_SMALL when the array fills up (*ExtNum
// unchanged, the entries written stay).
EFI_STATUS NbufBuildExt(NBUF *Nbuf, NBUF_FRAGMENT *ExtFragment, UINT32 *ExtNum);

// One record over the data of every packet on BufList (linked through List),
// in list order, as NbufFromExt builds it. The listed packets are neither
// changed nor released; the caller keeps them alive until ExtFree(Arg). The
// list must hold at least one data byte.
NBUF *NbufFromBufList(LIST_ENTRY *BufList, UINT32 HeadSpace, UINT32 HeaderLen, NBUF_EXT_FREE ExtFree,
                      VOID *Arg);

// ---- Windows, room and data --------------------------------------------------

// The address of the data byte at Offset and, when Index is given, the
// window holding it. Null when Offset >= TotalSize.
UINT8 *NbufGetByte(NBUF *Nbuf, UINT32 Offset, UINT32 *Index OPTIONAL);

// Turns Len bytes of tail room into head room. Only for a packet as NbufAlloc
// made it: one window, no data, Free null, at least Len bytes of storage.
VOID NbufReserve(NBUF *Nbuf, UINT32 Len);

// Claims Len (> 0) bytes of room in front of the data (NBUF_HEAD) or behind
// it (NBUF_TAIL) in one window and answers their (uninitialised) address.
// Null, and nothing changed, when that window lacks the room.
UINT8 *NbufAllocSpace(NBUF *Nbuf, UINT32 Len, BOOLEAN FromHead);

// Removes up to Len bytes from the head or tail; answers the bytes removed.
// Emptied windows stay in the array.
UINT32 NbufTrim(NBUF *Nbuf, UINT32 Len, BOOLEAN FromHead);

// Copies up to Len data bytes from Offset into Dest (not null); answers the
// bytes copied (0 for Len 0 or Offset >= TotalSize).
UINT32 NbufCopy(NBUF *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest);

// ---- The datapath's block cache ---------------------------------------------
// Records, vectors and head blocks, and the small per-datagram records of the
// layers above, come from one arena of NBUF_CACHE_BYTES while at least one
// user has started it (the IPv4 driver: per running service); without it, or
// for what it cannot serve, from the pool. Blocks are taken at TPL_CALLBACK
// only and may be freed at TPL_CALLBACK or TPL_NOTIFY; NbufCacheFree takes
// pool blocks too. The arena goes back to the pool when the last user stops
// and every block is back.

inline constexpr UINTN NBUF_CACHE_BYTES = 64 * 1024;

// EFI_OUT_OF_RESOURCES: no arena (the pool serves everything); the user still
// counts, and stops as usual.
EFI_STATUS NbufCacheStart();
VOID NbufCacheStop();
BOOLEAN NbufCacheActive();
// While set, every allocation comes from the pool (frees still go where the
// block came from): for tests whose failures must reach the pool.
VOID NbufCacheSetBypass(BOOLEAN Bypass);
VOID *NbufCacheAllocate(UINTN Size);
VOID *NbufCacheAllocateZero(UINTN Size);
VOID NbufCacheFree(VOID *Buffer);

// ---- Checksums (RFC 1071) ----------------------------------------------------
// Sums are ones'-complement sums of 16-bit words in the machine's byte order,
// not complemented: a header field gets the complement of the sum stored
// without swapping, and a received header summing to 0xFFFF is intact.

UINT16 NbufBlockChecksum(const UINT8 *Data, UINT32 Len);
// NbufBlockChecksum of 20 bytes, inline: an IPv4 header without options,
// summed for every datagram and piece sent. Five 32-bit words, folded.
inline UINT16 NbufHeaderChecksum(const UINT8 *Data) {
  UINT64 Sum = 0;
  for (UINT32 Offset = 0; Offset < 20; Offset += 4) {
    UINT32 Word;
    __builtin_memcpy(&Word, Data + Offset, sizeof(Word));  // Data need not be aligned
    Sum += Word;
  }
  Sum = (Sum >> 32) + (Sum & 0xFFFFFFFF);
  Sum = (Sum >> 16) + (Sum & 0xFFFF);
  Sum = (Sum >> 16) + (Sum & 0xFFFF);
  Sum = (Sum >> 16) + (Sum & 0xFFFF);
  return static_cast<UINT16>(Sum);
}
UINT16 NbufAddChecksum(UINT16 Sum1, UINT16 Sum2);
UINT16 NbufChecksum(NBUF *Nbuf);
