// Packet records: creation, room, clone, duplicate and every release path
// (reference counts, vector release, external Free exactly once, and
// NbufFreeKeepExternal).
#include <algorithm>
#include <cstring>

#include "NetbufTestSupport.h"
#include "netbuf/NetBufferInternal.h"

namespace nbuftest {
namespace {

// Exercises the two counts that decide a packet's life: the record's own RefCnt and the RefCnt of
// the vector, which clones share. Each test builds a packet, acts on it, reads the fields directly
// and compares Outstanding(), the pool blocks still held in the simulated firmware, to see what
// was allocated or given back. Packets over ExtStorage also pass an ExtRelease by address, so its
// counter shows whether the external Free ran. Both objects are locals declared before the packet
// and must live until its last release.
class NbufRecord : public NetbufTest {};

TEST_F(NbufRecord, AllocStructMakesEmptyRecordsWithOrWithoutAVector) {
  NBUF *Nbuf = NbufAllocStruct(3, 2);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Nbuf->Signature, NBUF_SIGNATURE);
  EXPECT_EQ(Nbuf->RefCnt, 1);
  // An unqueued record links to itself in both directions.
  EXPECT_EQ(Nbuf->List.ForwardLink, &Nbuf->List);
  EXPECT_EQ(Nbuf->List.BackLink, &Nbuf->List);
  EXPECT_EQ(Nbuf->BlockOpNum, 2u);
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(Nbuf->Ip.Ip4, nullptr);
  EXPECT_EQ(Nbuf->BlockOp[1].BlockHead, nullptr);
  EXPECT_EQ(Nbuf->BlockOp[1].Size, 0u);
  ASSERT_NE(Nbuf->Vector, nullptr);
  EXPECT_EQ(Nbuf->Vector->Signature, NBUF_VECTOR_SIGNATURE);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  EXPECT_EQ(Nbuf->Vector->BlockNum, 3u);
  EXPECT_EQ(Nbuf->Vector->Free, nullptr);
  EXPECT_EQ(Nbuf->Vector->Block[2].Data, nullptr);
  // Vector and block array, record and window array: one block.
  EXPECT_EQ(Outstanding(), 1u);
  // Must come before the second half, which again expects exactly one outstanding block.
  NbufFreeStruct(Nbuf);

  NBUF *Bare = NbufAllocStruct(0, 1);
  ASSERT_NE(Bare, nullptr);
  EXPECT_EQ(Bare->Vector, nullptr);
  EXPECT_EQ(Outstanding(), 1u);
  NbufFreeStruct(Bare);
}

// NbufAlloc(100), Reserve(60): 60 head room, 40 tail room, all of it one window.
TEST_F(NbufRecord, AllocReserveAndAllocSpaceShareOneBlock) {
  NBUF *Nbuf = NbufAlloc(100);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(Nbuf->BlockOpNum, 1u);
  // A reference into the record, so the checks below see each change made by NbufReserve and
  // NbufAllocSpace.
  NBUF_BLOCK_OP &Op = Nbuf->BlockOp[0];
  EXPECT_EQ(Op.Head, Op.BlockHead);
  EXPECT_EQ(Op.Tail, Op.BlockHead);
  EXPECT_EQ(Op.BlockTail - Op.BlockHead, 100);
  EXPECT_EQ(Nbuf->Vector->Len, 100u);
  EXPECT_EQ(Nbuf->Vector->BlockNum, 1u);
  EXPECT_EQ(Nbuf->Vector->Block[0].Data, Op.BlockHead);
  EXPECT_EQ(Nbuf->Vector->Block[0].Len, 100u);
  EXPECT_EQ(Nbuf->Vector->Free, nullptr);

  // Head and Tail move together from 0 to 60, which is why the window stays empty and TotalSize
  // stays 0.
  NbufReserve(Nbuf, 60);
  EXPECT_EQ(Op.Head - Op.BlockHead, 60);
  EXPECT_EQ(Op.BlockTail - Op.Tail, 40);
  EXPECT_EQ(Nbuf->TotalSize, 0u);

  UINT8 *Tail = NbufAllocSpace(Nbuf, 40, NBUF_TAIL);
  EXPECT_EQ(Tail, Op.BlockHead + 60);
  EXPECT_EQ(Nbuf->TotalSize, 40u);
  // The 40 bytes behind Tail are used up. A refused request returns null and must leave TotalSize
  // as it was.
  EXPECT_EQ(NbufAllocSpace(Nbuf, 1, NBUF_TAIL), nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 40u);

  // Room at the head is taken by moving Head back, 60 - 60 = 0, so the result is the block's start
  // and the size becomes 40 + 60 = 100.
  UINT8 *Head = NbufAllocSpace(Nbuf, 60, NBUF_HEAD);
  EXPECT_EQ(Head, Op.BlockHead);
  EXPECT_EQ(Nbuf->TotalSize, 100u);
  EXPECT_EQ(NbufAllocSpace(Nbuf, 1, NBUF_HEAD), nullptr);
  EXPECT_EQ(Broken(Nbuf), "");
  NbufFree(Nbuf);
}

TEST_F(NbufRecord, ExtraReferencesKeepTheRecordUntilTheLastFree) {
  NBUF *Nbuf = NbufAlloc(10);
  ASSERT_NE(Nbuf, nullptr);
  // Stands in for a second holder: the count goes to 2, and the first NbufFree only brings it back
  // to 1. Reading Nbuf after that call is valid for this reason alone.
  Nbuf->RefCnt++;
  NbufFree(Nbuf);
  EXPECT_EQ(Nbuf->RefCnt, 1);
  EXPECT_EQ(Outstanding(), 1u);
  NbufFree(Nbuf);
  EXPECT_EQ(Outstanding(), 0u);
}

TEST_F(NbufRecord, CloneCopiesWindowsAndHeadersButNotTheListOrSecondTransportPointer) {
  ExtStorage Storage({5, 0, 9});
  ExtRelease Release;
  NBUF *Nbuf = Windowed(Storage, Release);
  ASSERT_NE(Nbuf, nullptr);
  // These header pointers are only compared as addresses here; the 14 bytes of storage hold a test
  // pattern, not real headers.
  Nbuf->Ip.Ip4 = reinterpret_cast<IP4_HEADER *>(Storage.Data.data());
  Nbuf->TransportHead = Storage.Data.data() + 2;
  Nbuf->TransportHead2 = Storage.Data.data() + 3;
  // Neighbouring bytes differ (0x5A, 0x5B, 0x58, ...), so a shifted or partial copy would show in
  // the comparison.
  for (UINTN Index = 0; Index < NBUF_PROTOCOL_DATA_SIZE; Index++) Nbuf->ProtocolData[Index] = UINT8(Index ^ 0x5A);
  // Puts the source in a hand-made list, so that its links no longer point to itself. A clone made
  // by copying the whole record would then wrongly point at Queue.
  LIST_ENTRY Queue;
  Queue.ForwardLink = Queue.BackLink = &Nbuf->List;
  Nbuf->List.ForwardLink = Nbuf->List.BackLink = &Queue;

  size_t Before = Outstanding();
  NBUF *Clone = NbufClone(Nbuf);
  ASSERT_NE(Clone, nullptr);
  EXPECT_EQ(Outstanding(), Before + 1);  // a record, no storage
  EXPECT_EQ(Clone->Signature, NBUF_SIGNATURE);
  EXPECT_EQ(Clone->RefCnt, 1);
  EXPECT_EQ(Clone->List.ForwardLink, &Clone->List);
  EXPECT_EQ(Clone->Ip.Ip4, Nbuf->Ip.Ip4);
  EXPECT_EQ(Clone->TransportHead, Nbuf->TransportHead);
  EXPECT_EQ(Clone->TransportHead2, nullptr);
  EXPECT_EQ(std::memcmp(Clone->ProtocolData, Nbuf->ProtocolData, NBUF_PROTOCOL_DATA_SIZE), 0);
  EXPECT_EQ(Clone->Vector, Nbuf->Vector);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 2);
  EXPECT_EQ(Clone->TotalSize, 14u);
  ASSERT_EQ(Clone->BlockOpNum, 3u);
  // Equal window entries mean equal addresses: the clone looks at the same bytes as the source.
  EXPECT_EQ(std::memcmp(Clone->BlockOp, Nbuf->BlockOp, 3 * sizeof(NBUF_BLOCK_OP)), 0);

  NbufFree(Clone);
  NbufFree(Nbuf);
  EXPECT_EQ(Release.Calls, 1);
}

// Source and clone released in either order: storage goes exactly once,
// after the second release.
TEST_F(NbufRecord, CloneAndSourceReleasedInEitherOrderFreeStorageOnce) {
  for (bool SourceFirst : {true, false}) {
    SCOPED_TRACE(SourceFirst ? "source first" : "clone first");
    NBUF *Nbuf = NbufAlloc(64);
    ASSERT_NE(Nbuf, nullptr);
    NBUF *Clone = NbufClone(Nbuf);
    ASSERT_NE(Clone, nullptr);
    EXPECT_EQ(Outstanding(), 2u);  // the packet's one block and the clone's record
    NbufFree(SourceFirst ? Nbuf : Clone);
    // The storage is still in use; the source's record lives in its block.
    EXPECT_EQ(Outstanding(), SourceFirst ? 2u : 1u);
    NBUF *Survivor = SourceFirst ? Clone : Nbuf;
    EXPECT_EQ(Survivor->Vector->RefCnt, 1);
    // Taking all 64 bytes shows that the survivor still has its window and its full room after the
    // other packet is gone.
    EXPECT_EQ(NbufAllocSpace(Survivor, 64, NBUF_TAIL) != nullptr, true);
    NbufFree(Survivor);
    EXPECT_EQ(Outstanding(), 0u);
  }
}

TEST_F(NbufRecord, DuplicateCopiesTheDataIntoStorageOfItsOwn) {
  ExtStorage Storage({3, 0, 8, 1});
  ExtRelease Release;
  NBUF *Nbuf = Windowed(Storage, Release);
  ASSERT_NE(Nbuf, nullptr);
  Nbuf->Ip.Ip4 = reinterpret_cast<IP4_HEADER *>(Storage.Data.data());
  std::memset(Nbuf->ProtocolData, 0xC3, NBUF_PROTOCOL_DATA_SIZE);

  // With no target given, a new packet is allocated. Its size is the 60 bytes of head space plus
  // the data, 3 + 0 + 8 + 1 = 12, hence the 72 below, and the four source windows become one.
  NBUF *Copy = NbufDuplicate(Nbuf, nullptr, 60);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Broken(Copy), "");
  EXPECT_EQ(Bytes(Copy), Bytes(Nbuf));
  EXPECT_NE(Copy->Vector, Nbuf->Vector);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  EXPECT_EQ(Copy->Vector->Free, nullptr);
  EXPECT_EQ(Copy->Vector->Len, 72u);
  ASSERT_EQ(Copy->BlockOpNum, 1u);
  EXPECT_EQ(Copy->BlockOp[0].Head - Copy->BlockOp[0].BlockHead, 60);
  EXPECT_EQ(Copy->BlockOp[0].BlockTail, Copy->BlockOp[0].Tail);
  // Header pointers are not carried over; they would lead into the source's storage, which the
  // copy must be able to outlive.
  EXPECT_EQ(Copy->Ip.Ip4, nullptr);
  EXPECT_EQ(Copy->TransportHead, nullptr);
  EXPECT_EQ(Copy->ProtocolData[63], 0xC3);

  // The copy outlives the source and its external storage.
  NbufFree(Nbuf);
  EXPECT_EQ(Release.Calls, 1);
  // Saved before the source bytes are zeroed, so a copy that still read them would fail the
  // comparison.
  std::vector<uint8_t> Expected = Storage.Data;
  std::fill(Storage.Data.begin(), Storage.Data.end(), 0);
  EXPECT_EQ(Bytes(Copy), Expected);
  EXPECT_NE(NbufAllocSpace(Copy, 60, NBUF_HEAD), nullptr);
  NbufFree(Copy);
}

TEST_F(NbufRecord, DuplicateIntoAGivenPacketUsesItsStorage) {
  ExtStorage Storage({4, 4});
  ExtRelease Release;
  NBUF *Nbuf = Windowed(Storage, Release);
  ASSERT_NE(Nbuf, nullptr);
  NBUF *Target = NbufAlloc(20);
  ASSERT_NE(Target, nullptr);
  UINT8 *Block = Target->BlockOp[0].BlockHead;
  size_t Before = Outstanding();

  // Head space 10 plus 8 bytes of data needs 18 of the target's 20, so no allocation is needed and
  // the data starts at Block + 10.
  EXPECT_EQ(NbufDuplicate(Nbuf, Target, 10), Target);
  EXPECT_EQ(Outstanding(), Before);
  EXPECT_EQ(Target->BlockOp[0].Head, Block + 10);
  EXPECT_EQ(Bytes(Target), Storage.Data);
  EXPECT_EQ(Broken(Target), "");
  NbufFree(Target);
  NbufFree(Nbuf);
}

// A sum past 32 bits must not shrink the storage below the copy.
TEST_F(NbufRecord, DuplicateRefusesAHeadSpaceThatWouldWrapTheSize) {
  NBUF *Nbuf = NbufAlloc(32);
  ASSERT_NE(Nbuf, nullptr);
  ASSERT_NE(NbufAllocSpace(Nbuf, 32, NBUF_TAIL), nullptr);
  size_t Before = Outstanding();
  // 0xFFFFFFF0 + 32 is 0x100000010, which cut to 32 bits leaves 16, less than the 32 bytes to
  // copy. Filling the packet first is what makes the sum wrap.
  EXPECT_EQ(NbufDuplicate(Nbuf, nullptr, 0xFFFFFFF0u), nullptr);
  EXPECT_EQ(Outstanding(), Before);
  NbufFree(Nbuf);
}

TEST_F(NbufRecord, FreeKeepExternalFreesOwnedHeadBlockButNotTheFragments) {
  ExtStorage Storage({10, 20});
  ExtRelease Release;
  // Asking for 60 bytes of head space makes the library add a block of its own before the two
  // fragments, and the flag records that it must free that one itself.
  NBUF *Nbuf = NbufFromExt(Storage.Fragments.data(), Storage.Count(), 60, 0, ExtRelease::Callback, &Release);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Nbuf->Vector->Flags, NBUF_VECTOR_OWN_FIRST_BLOCK);
  NbufFreeKeepExternal(Nbuf);
  EXPECT_EQ(Release.Calls, 0);
  EXPECT_EQ(Outstanding(), 0u);
}

// The IPsec hand-over: the old packet is dropped while clones still hold
// the storage; a clone's record goes at once, the packet's own record (in
// its vector's block) and the vector with the last holder.
TEST_F(NbufRecord, FreeKeepExternalOnASharedVectorFreesOnlyTheRecord) {
  ExtStorage Storage({16});
  ExtRelease Release;
  NBUF *Nbuf = NbufFromExt(Storage.Fragments.data(), 1, 0, 0, ExtRelease::Callback, &Release);
  ASSERT_NE(Nbuf, nullptr);
  NBUF *Clone = NbufClone(Nbuf);
  ASSERT_NE(Clone, nullptr);
  NBUF *Second = NbufClone(Nbuf);
  ASSERT_NE(Second, nullptr);
  size_t Before = Outstanding();
  // The vector count falls from 3 to 2, and the clone's separately allocated record is returned.
  NbufFreeKeepExternal(Second);
  EXPECT_EQ(Outstanding(), Before - 1);
  // The count falls from 2 to 1, but no block is returned, as the record shares one with the
  // vector that Clone still uses.
  NbufFreeKeepExternal(Nbuf);
  EXPECT_EQ(Outstanding(), Before - 1);
  EXPECT_EQ(Clone->Vector->RefCnt, 1);
  EXPECT_EQ(Release.Calls, 0);
  // The last holder leaves through the ordinary NbufFree, so the external callback runs now,
  // despite the earlier keep-external calls.
  NbufFree(Clone);
  EXPECT_EQ(Release.Calls, 1);
  EXPECT_EQ(Outstanding(), 0u);
}

TEST_F(NbufRecord, FreeKeepExternalWithAReferenceLeftKeepsEverything) {
  ExtStorage Storage({16});
  ExtRelease Release;
  NBUF *Nbuf = NbufFromExt(Storage.Fragments.data(), 1, 0, 0, ExtRelease::Callback, &Release);
  ASSERT_NE(Nbuf, nullptr);
  Nbuf->RefCnt++;
  // Only the record's count drops, from 2 to 1. The vector is not touched until the last reference
  // goes, so the later NbufFree still calls the external Free once.
  NbufFreeKeepExternal(Nbuf);
  EXPECT_EQ(Nbuf->RefCnt, 1);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  NbufFree(Nbuf);
  EXPECT_EQ(Release.Calls, 1);
}

// A vector without Free owns every block: there is nothing external to keep,
// so dropping it the keep-external way must not leak the storage.
TEST_F(NbufRecord, FreeKeepExternalOnLibraryStorageReleasesItAll) {
  NBUF *Nbuf = NbufAlloc(128);
  ASSERT_NE(Nbuf, nullptr);
  NbufFreeKeepExternal(Nbuf);
  EXPECT_EQ(Outstanding(), 0u);
}

}  // namespace
}  // namespace nbuftest
