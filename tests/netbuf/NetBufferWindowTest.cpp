// Walks over the windows: byte lookup, trimming at either edge, copying
// ranges out, and which window gives room to NbufAllocSpace.
#include <cstring>

#include "NetbufTestSupport.h"

namespace nbuftest {
namespace {

class NbufWindow : public NetbufTest {};

const std::vector<UINT32> kLayout = {0, 4, 0, 0, 6, 1, 0};  // 11 bytes, empty windows everywhere

TEST_F(NbufWindow, GetByteFindsTheWindowPastEmptyOnes) {
  ExtStorage Storage(kLayout);
  ExtRelease Release;
  NBUF *Nbuf = Windowed(Storage, Release);
  ASSERT_NE(Nbuf, nullptr);
  struct {
    UINT32 Offset, Window;
  } const kCases[] = {{0, 1}, {3, 1}, {4, 4}, {9, 4}, {10, 5}};
  for (const auto &Case : kCases) {
    UINT32 Index = 99;
    EXPECT_EQ(NbufGetByte(Nbuf, Case.Offset, &Index), Storage.Data.data() + Case.Offset) << Case.Offset;
    EXPECT_EQ(Index, Case.Window) << Case.Offset;
    EXPECT_EQ(NbufGetByte(Nbuf, Case.Offset, nullptr), Storage.Data.data() + Case.Offset);
  }
  UINT32 Index = 99;
  EXPECT_EQ(NbufGetByte(Nbuf, 11, &Index), nullptr);
  EXPECT_EQ(NbufGetByte(Nbuf, 0xFFFFFFFFu, &Index), nullptr);
  EXPECT_EQ(Index, 99u);
  NbufFree(Nbuf);
}

struct TrimCase {
  UINT32 Len;
  BOOLEAN FromHead;
  UINT32 Removed;
  std::vector<UINT32> Windows;
  UINT32 FirstKept;  // offset of the first remaining byte in the original data
};

const TrimCase kTrimCases[] = {
    {0, NBUF_HEAD, 0, {0, 4, 0, 0, 6, 1, 0}, 0},
    {3, NBUF_HEAD, 3, {0, 1, 0, 0, 6, 1, 0}, 3},
    {4, NBUF_HEAD, 4, {0, 0, 0, 0, 6, 1, 0}, 4},    // the cut ends on a window edge
    {7, NBUF_HEAD, 7, {0, 0, 0, 0, 3, 1, 0}, 7},
    {11, NBUF_HEAD, 11, {0, 0, 0, 0, 0, 0, 0}, 11},
    {500, NBUF_HEAD, 11, {0, 0, 0, 0, 0, 0, 0}, 11},  // more than there is
    {1, NBUF_TAIL, 1, {0, 4, 0, 0, 6, 0, 0}, 0},
    {2, NBUF_TAIL, 2, {0, 4, 0, 0, 5, 0, 0}, 0},    // across an emptied window
    {8, NBUF_TAIL, 8, {0, 3, 0, 0, 0, 0, 0}, 0},
    {0xFFFFFFFFu, NBUF_TAIL, 11, {0, 0, 0, 0, 0, 0, 0}, 0},
};

TEST_F(NbufWindow, TrimCutsWholeWindowsThenPartOfOne) {
  for (const TrimCase &Case : kTrimCases) {
    SCOPED_TRACE(testing::Message() << Case.Len << (Case.FromHead ? " from head" : " from tail"));
    ExtStorage Storage(kLayout);
    ExtRelease Release;
    NBUF *Nbuf = Windowed(Storage, Release);
    ASSERT_NE(Nbuf, nullptr);
    EXPECT_EQ(NbufTrim(Nbuf, Case.Len, Case.FromHead), Case.Removed);
    EXPECT_EQ(Broken(Nbuf), "");
    EXPECT_EQ(WindowSizes(Nbuf), Case.Windows);
    EXPECT_EQ(Nbuf->BlockOpNum, kLayout.size());
    EXPECT_EQ(Nbuf->TotalSize, 11 - Case.Removed);
    std::vector<uint8_t> Expected(Storage.Data.begin() + Case.FirstKept,
                                  Storage.Data.begin() + Case.FirstKept + (11 - Case.Removed));
    EXPECT_EQ(Bytes(Nbuf), Expected);
    NbufFree(Nbuf);
  }
}

TEST_F(NbufWindow, TrimOfAnEmptyPacketChangesNothing) {
  NBUF *Nbuf = NbufAlloc(16);
  ASSERT_NE(Nbuf, nullptr);
  NbufReserve(Nbuf, 8);
  NBUF_BLOCK_OP Before = Nbuf->BlockOp[0];
  EXPECT_EQ(NbufTrim(Nbuf, 5, NBUF_HEAD), 0u);
  EXPECT_EQ(NbufTrim(Nbuf, 5, NBUF_TAIL), 0u);
  EXPECT_EQ(std::memcmp(&Before, &Nbuf->BlockOp[0], sizeof(Before)), 0);
  NbufFree(Nbuf);
}

struct CopyCase {
  UINT32 Offset, Len, Copied;
};

const CopyCase kCopyCases[] = {
    {2, 7, 7},             // from the middle of a window across three windows
    {0, 11, 11},
    {0, 4, 4},             // exactly one window
    {4, 6, 6},
    {10, 1, 1},
    {5, 100, 6},           // beyond the data: TotalSize - Offset
    {3, 0xFFFFFFFFu, 8},
    {0, 0, 0},
    {11, 1, 0},
    {0xFFFFFFFFu, 1, 0},
};

TEST_F(NbufWindow, CopyCopiesTheRequestedRangeAndNoMore) {
  ExtStorage Storage(kLayout);
  ExtRelease Release;
  NBUF *Nbuf = Windowed(Storage, Release);
  ASSERT_NE(Nbuf, nullptr);
  for (const CopyCase &Case : kCopyCases) {
    SCOPED_TRACE(testing::Message() << "offset " << Case.Offset << " len " << Case.Len);
    std::vector<uint8_t> Dest(16, 0xAA);
    EXPECT_EQ(NbufCopy(Nbuf, Case.Offset, Case.Len, Dest.data()), Case.Copied);
    for (UINT32 Index = 0; Index < Case.Copied; Index++) EXPECT_EQ(Dest[Index], Storage.Data[Case.Offset + Index]);
    for (size_t Index = Case.Copied; Index < Dest.size(); Index++) EXPECT_EQ(Dest[Index], 0xAA) << Index;
  }
  NbufFree(Nbuf);
}

// Room is taken from one window only: the one at the data's edge, or the
// empty one just beyond it when that lacks the room.
TEST_F(NbufWindow, AllocSpaceTriesTheEdgeWindowThenItsEmptyNeighbour) {
  // Library storage: room on both sides of one window.
  NBUF *Nbuf = NbufAlloc(40);
  ASSERT_NE(Nbuf, nullptr);
  NbufReserve(Nbuf, 10);
  UINT8 *Block = Nbuf->BlockOp[0].BlockHead;
  EXPECT_EQ(NbufAllocSpace(Nbuf, 30, NBUF_HEAD), nullptr);  // empty packet: window 0, only 10 bytes of head room
  EXPECT_EQ(NbufAllocSpace(Nbuf, 10, NBUF_HEAD), Block);
  EXPECT_EQ(NbufAllocSpace(Nbuf, 5, NBUF_TAIL), Block + 10);
  EXPECT_EQ(NbufTrim(Nbuf, 15, NBUF_HEAD), 15u);
  // Emptied by the trim, the window has the 15 trimmed bytes as head room.
  EXPECT_EQ(NbufAllocSpace(Nbuf, 16, NBUF_HEAD), nullptr);
  EXPECT_EQ(NbufAllocSpace(Nbuf, 15, NBUF_HEAD), Block);
  EXPECT_EQ(Nbuf->TotalSize, 15u);
  EXPECT_EQ(Broken(Nbuf), "");
  NbufFree(Nbuf);

  // A fragment with an 8-byte head block: the window holding byte 0 has no
  // head room, the head block before it has.
  ExtStorage Storage({6, 6});
  ExtRelease Release;
  NBUF *Source = Windowed(Storage, Release);
  ASSERT_NE(Source, nullptr);
  NBUF *Fragment = NbufGetFragment(Source, 3, 6, 8);
  ASSERT_NE(Fragment, nullptr);  // windows 0, 3, 3
  EXPECT_EQ(NbufAllocSpace(Fragment, 9, NBUF_HEAD), nullptr);
  EXPECT_EQ(NbufAllocSpace(Fragment, 8, NBUF_HEAD), Fragment->BlockOp[0].BlockHead);
  // From the tail: the last window has no room and nothing follows it.
  EXPECT_EQ(NbufAllocSpace(Fragment, 1, NBUF_TAIL), nullptr);
  NbufFree(Fragment);
  NbufFree(Source);
}

// The empty window after the data edge gives its tail room.
TEST_F(NbufWindow, AllocSpaceAtTheTailUsesTheFollowingEmptyWindow) {
  NBUF *First = NbufAlloc(8);
  NBUF *Second = NbufAlloc(8);
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  ASSERT_NE(NbufAllocSpace(First, 8, NBUF_TAIL), nullptr);
  // Wrap both blocks, then empty the second window: its bytes become tail
  // room behind the first window's data.
  NBUF_FRAGMENT Fragments[2] = {{8, First->BlockOp[0].Head}, {8, Second->BlockOp[0].BlockHead}};
  ExtRelease Release;
  NBUF *Joined = NbufFromExt(Fragments, 2, 0, 0, ExtRelease::Callback, &Release);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(NbufTrim(Joined, 8, NBUF_TAIL), 8u);  // window 1 emptied: Tail back at its block head
  EXPECT_EQ(NbufAllocSpace(Joined, 8, NBUF_TAIL), Second->BlockOp[0].BlockHead);
  EXPECT_EQ(WindowSizes(Joined), (std::vector<UINT32>{8, 8}));
  EXPECT_EQ(NbufAllocSpace(Joined, 1, NBUF_TAIL), nullptr);
  NbufFree(Joined);
  NbufFree(First);
  NbufFree(Second);
}

}  // namespace
}  // namespace nbuftest
