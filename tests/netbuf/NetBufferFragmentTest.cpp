// Records over shared or external storage: fragments, packets over a
// caller's fragments, the fragment table view and joining a list; and the
// ownership rules when all of these are released in any order.
#include <algorithm>
#include <cstring>

#include "NetbufTestSupport.h"
#include "runtime/List.h"

namespace nbuftest {
namespace {

class NbufFragment : public NetbufTest {};

bool InStorage(const ExtStorage &Storage, const UINT8 *Pointer) {
  return Pointer >= Storage.Data.data() && Pointer < Storage.Data.data() + Storage.Data.size();
}

// ---- NbufGetFragment ---------------------------------------------------------

struct FragmentCase {
  UINT32 Offset, Len, HeadSpace;
  std::vector<UINT32> Windows;  // expected window sizes
};

// Source windows 5, 0, 7, 3 (15 bytes).
const FragmentCase kFragmentCases[] = {
    {0, 15, 0, {5, 0, 7, 3}},    // everything, the empty window carried along
    {0, 5, 0, {5}},              // ends at a window's end: no following empty window
    {2, 3, 0, {3}},              // inside one window, up to its end
    {1, 2, 0, {2}},              // strictly inside one window
    {2, 4, 0, {3, 0, 1}},        // across the empty window
    {5, 7, 0, {7}},              // starts past the empty window
    {6, 9, 0, {6, 3}},           // up to Offset + Len = TotalSize
    {14, 1, 0, {1}},             // the last byte
    {3, 10, 60, {0, 2, 0, 7, 1}},  // a head block in front
    {5, 1, 60, {0, 1}},
};

TEST_F(NbufFragment, GetFragmentTakesTheWindowsOfTheRange) {
  for (const FragmentCase &Case : kFragmentCases) {
    SCOPED_TRACE(testing::Message() << "offset " << Case.Offset << " len " << Case.Len << " head " << Case.HeadSpace);
    ExtStorage Storage({5, 0, 7, 3});
    ExtRelease Release;
    NBUF *Nbuf = Windowed(Storage, Release);
    ASSERT_NE(Nbuf, nullptr);
    std::memset(Nbuf->ProtocolData, 0x77, NBUF_PROTOCOL_DATA_SIZE);
    Nbuf->Ip.Ip4 = reinterpret_cast<IP4_HEADER *>(Storage.Data.data());
    std::vector<uint8_t> SourceBytes = Bytes(Nbuf);

    NBUF *Fragment = NbufGetFragment(Nbuf, Case.Offset, Case.Len, Case.HeadSpace);
    ASSERT_NE(Fragment, nullptr);
    EXPECT_EQ(Broken(Fragment), "");
    EXPECT_EQ(WindowSizes(Fragment), Case.Windows);
    EXPECT_EQ(Fragment->TotalSize, Case.Len);
    std::vector<uint8_t> Expected(Storage.Data.begin() + Case.Offset, Storage.Data.begin() + Case.Offset + Case.Len);
    EXPECT_EQ(Bytes(Fragment), Expected);
    EXPECT_EQ(Fragment->ProtocolData[0], 0x77);
    EXPECT_EQ(Fragment->Ip.Ip4, nullptr);
    EXPECT_EQ(Nbuf->Vector->RefCnt, 2);
    EXPECT_EQ(Bytes(Nbuf), SourceBytes);

    UINT32 FirstData = Case.HeadSpace > 0 ? 1 : 0;
    if (Case.HeadSpace > 0) {
      const NBUF_BLOCK_OP &Head = Fragment->BlockOp[0];
      EXPECT_EQ(Head.BlockTail - Head.BlockHead, static_cast<ptrdiff_t>(Case.HeadSpace));
      EXPECT_EQ(Head.Head, Head.BlockTail);
      EXPECT_NE(Fragment->Vector, Nbuf->Vector);
      EXPECT_EQ(Fragment->Vector->Arg, Nbuf->Vector);
      EXPECT_EQ(Fragment->Vector->Flags, NBUF_VECTOR_OWN_FIRST_BLOCK);
      EXPECT_EQ(Fragment->Vector->Len, Case.HeadSpace);
    } else {
      EXPECT_EQ(Fragment->Vector, Nbuf->Vector);
    }
    // Data windows have no room of their own and point into the source.
    for (UINT32 Index = FirstData; Index < Fragment->BlockOpNum; Index++) {
      const NBUF_BLOCK_OP &Op = Fragment->BlockOp[Index];
      EXPECT_EQ(Op.BlockHead, Op.Head);
      EXPECT_EQ(Op.BlockTail, Op.Tail);
      if (Op.Size > 0) EXPECT_TRUE(InStorage(Storage, Op.Head));
    }
    NbufFree(Fragment);
    EXPECT_EQ(Release.Calls, 0);
    NbufFree(Nbuf);
    EXPECT_EQ(Release.Calls, 1);
  }
}

TEST_F(NbufFragment, GetFragmentRefusesEmptyAndOutOfRangeRequests) {
  ExtStorage Storage({5, 0, 7, 3});
  ExtRelease Release;
  NBUF *Nbuf = Windowed(Storage, Release);
  ASSERT_NE(Nbuf, nullptr);
  size_t Before = Outstanding();
  struct {
    UINT32 Offset, Len;
  } const kRefused[] = {
      {0, 0}, {7, 0}, {0, 16}, {1, 15}, {15, 1}, {0xFFFFFFFFu, 2}, {2, 0xFFFFFFFFu},
  };
  for (const auto &Case : kRefused) {
    EXPECT_EQ(NbufGetFragment(Nbuf, Case.Offset, Case.Len, 0), nullptr) << Case.Offset << "+" << Case.Len;
    EXPECT_EQ(NbufGetFragment(Nbuf, Case.Offset, Case.Len, 60), nullptr) << Case.Offset << "+" << Case.Len;
  }
  EXPECT_EQ(Outstanding(), Before);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  NbufFree(Nbuf);
}

// A fragment made with 60 bytes of head space gives up to 60 bytes from the
// head block, in front of its data; 61 fail and change nothing.
TEST_F(NbufFragment, HeadRoomOfAFragmentComesFromItsHeadBlock) {
  ExtStorage Storage({5, 0, 7, 3});
  ExtRelease Release;
  NBUF *Nbuf = Windowed(Storage, Release);
  ASSERT_NE(Nbuf, nullptr);
  NBUF *Fragment = NbufGetFragment(Nbuf, 3, 10, 60);
  ASSERT_NE(Fragment, nullptr);
  UINT8 *HeadBlock = Fragment->BlockOp[0].BlockHead;

  EXPECT_EQ(NbufAllocSpace(Fragment, 61, NBUF_HEAD), nullptr);
  EXPECT_EQ(Fragment->TotalSize, 10u);
  EXPECT_EQ(WindowSizes(Fragment), (std::vector<UINT32>{0, 2, 0, 7, 1}));

  UINT8 *Header = NbufAllocSpace(Fragment, 20, NBUF_HEAD);
  EXPECT_EQ(Header, HeadBlock + 40);
  std::memset(Header, 0xEE, 20);
  EXPECT_EQ(NbufAllocSpace(Fragment, 40, NBUF_HEAD), HeadBlock);
  EXPECT_EQ(NbufAllocSpace(Fragment, 1, NBUF_HEAD), nullptr);
  EXPECT_EQ(Fragment->TotalSize, 70u);
  EXPECT_EQ(Broken(Fragment), "");
  std::vector<uint8_t> Data = Bytes(Fragment);
  EXPECT_EQ(Data[40], 0xEE);
  EXPECT_EQ(std::vector<uint8_t>(Data.begin() + 60, Data.end()),
            std::vector<uint8_t>(Storage.Data.begin() + 3, Storage.Data.begin() + 13));
  // Fragment windows have no tail room.
  EXPECT_EQ(NbufAllocSpace(Fragment, 1, NBUF_TAIL), nullptr);
  // The source never saw the header.
  EXPECT_EQ(Bytes(Nbuf), Storage.Data);
  NbufFree(Fragment);
  NbufFree(Nbuf);
}

// Source, clone, fragments with and without head block, and a fragment of
// a fragment, released in every order: the external Free runs exactly once,
// after the last of them, and no pool block is left.
TEST_F(NbufFragment, AnyReleaseOrderCallsTheExternalFreeOnceAfterTheLast) {
  std::vector<int> Order = {0, 1, 2, 3, 4};
  int Orders = 0;
  do {
    SCOPED_TRACE(testing::Message() << "order " << Order[0] << Order[1] << Order[2] << Order[3] << Order[4]);
    ExtStorage Storage({40, 0, 24});
    ExtRelease Release;
    NBUF *Source = Windowed(Storage, Release);
    ASSERT_NE(Source, nullptr);
    NBUF *Clone = NbufClone(Source);
    NBUF *Plain = NbufGetFragment(Source, 10, 40, 0);
    NBUF *Headed = NbufGetFragment(Source, 30, 30, 60);
    ASSERT_NE(Headed, nullptr);
    NBUF *Nested = NbufGetFragment(Headed, 5, 20, 20);
    NBUF *All[] = {Source, Clone, Plain, Headed, Nested};
    for (NBUF *Nbuf : All) ASSERT_NE(Nbuf, nullptr);
    std::vector<uint8_t> NestedBytes(Storage.Data.begin() + 35, Storage.Data.begin() + 55);

    for (size_t Step = 0; Step < 5; Step++) {
      EXPECT_EQ(Release.Calls, 0);
      NbufFree(All[Order[Step]]);
      All[Order[Step]] = nullptr;
      // What is still alive still reads its data.
      if (All[4] != nullptr) EXPECT_EQ(Bytes(All[4]), NestedBytes);
    }
    EXPECT_EQ(Release.Calls, 1);
    EXPECT_EQ(Outstanding(), 0u);
    ++Orders;
  } while (std::next_permutation(Order.begin(), Order.end()));
  EXPECT_EQ(Orders, 120);
}

// ---- NbufFromExt -------------------------------------------------------------

struct ExtCase {
  const char *Name;
  std::vector<UINT32> Fragments;
  UINT32 HeadSpace, HeadLen;
  std::vector<UINT32> Windows;  // expected window sizes
  UINT32 Copied;                // header bytes copied into block 0
};

const ExtCase kExtCases[] = {
    {"plain", {10, 20}, 0, 0, {10, 20}, 0},
    {"head room", {10, 20}, 60, 0, {0, 10, 20}, 0},
    {"split header with head room", {10, 20}, 60, 14, {14, 16}, 14},
    {"split header", {10, 20}, 0, 14, {14, 16}, 14},
    {"header within fragment 0", {10, 20}, 0, 10, {10, 20}, 0},
    {"header ends on a fragment boundary", {4, 4, 4}, 0, 8, {8, 4}, 8},
    {"header longer than all fragments", {4, 4}, 0, 20, {8}, 8},
    {"empty fragment inside the header", {4, 0, 6}, 2, 7, {7, 3}, 7},
    {"one fragment ignores HeadLen", {30}, 0, 60, {30}, 0},
    {"one fragment with head room ignores HeadLen", {30}, 60, 60, {0, 30}, 0},
    {"empty fragments become empty windows", {0, 5, 0}, 0, 0, {0, 5, 0}, 0},
};

TEST_F(NbufFragment, FromExtWrapsFragmentsWithHeadRoomAndACopiedHeader) {
  for (const ExtCase &Case : kExtCases) {
    SCOPED_TRACE(Case.Name);
    ExtStorage Storage(Case.Fragments);
    std::vector<NBUF_FRAGMENT> Table = Storage.Fragments;
    ExtRelease Release;
    NBUF *Nbuf = NbufFromExt(Table.data(), static_cast<UINT32>(Table.size()), Case.HeadSpace, Case.HeadLen,
                             ExtRelease::Callback, &Release);
    ASSERT_NE(Nbuf, nullptr);
    EXPECT_EQ(Broken(Nbuf), "");
    EXPECT_EQ(WindowSizes(Nbuf), Case.Windows);
    EXPECT_EQ(Bytes(Nbuf), Storage.Data);
    EXPECT_EQ(Nbuf->TotalSize, Storage.Data.size());
    EXPECT_EQ(Nbuf->Vector->Len, Case.HeadSpace + Storage.Data.size());
    EXPECT_EQ(Nbuf->Vector->BlockNum, Nbuf->BlockOpNum);
    EXPECT_EQ(Nbuf->Vector->Free, &ExtRelease::Callback);
    EXPECT_EQ(Nbuf->Vector->Arg, &Release);
    EXPECT_EQ(Nbuf->Ip.Ip4, nullptr);
    for (size_t Index = 0; Index < Table.size(); Index++) {
      EXPECT_EQ(Table[Index].Len, Storage.Fragments[Index].Len);
      EXPECT_EQ(Table[Index].Data, Storage.Fragments[Index].Data);
    }

    bool FirstBlock = Case.HeadSpace + Case.Copied > 0;
    EXPECT_EQ(Nbuf->Vector->Flags, FirstBlock ? NBUF_VECTOR_OWN_FIRST_BLOCK : 0u);
    UINT32 External = 0;
    if (FirstBlock) {
      const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[0];
      EXPECT_FALSE(InStorage(Storage, Op.BlockHead));
      EXPECT_EQ(Op.Head - Op.BlockHead, static_cast<ptrdiff_t>(Case.HeadSpace));
      EXPECT_EQ(Op.Size, Case.Copied);
      EXPECT_EQ(Op.Tail, Op.BlockTail);
      External = 1;
    }
    // Everything after the header stays in the caller's storage, uncopied.
    UINT32 Offset = Case.Copied;
    for (UINT32 Index = External; Index < Nbuf->BlockOpNum; Index++) {
      const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
      if (Op.Size > 0) EXPECT_EQ(Op.Head, Storage.Data.data() + Offset);
      EXPECT_EQ(Op.BlockHead, Op.Head);
      EXPECT_EQ(Op.BlockTail, Op.Tail);
      Offset += Op.Size;
    }
    NbufFree(Nbuf);
    EXPECT_EQ(Release.Calls, 1);
    EXPECT_EQ(Outstanding(), 0u);
  }
}

// A transmit token's fragment table goes in as it is.
TEST_F(NbufFragment, FromExtTakesAnIp4FragmentTable) {
  UINT8 Header[12], Payload[30];
  for (UINT8 Index = 0; Index < 12; Index++) Header[Index] = Index;
  for (UINT8 Index = 0; Index < 30; Index++) Payload[Index] = UINT8(100 + Index);
  EFI_IP4_FRAGMENT_DATA Table[2] = {{sizeof(Header), Header}, {sizeof(Payload), Payload}};
  ExtRelease Release;
  NBUF *Nbuf =
      NbufFromExt(reinterpret_cast<const NBUF_FRAGMENT *>(Table), 2, 60, 0, ExtRelease::Callback, &Release);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(WindowSizes(Nbuf), (std::vector<UINT32>{0, 12, 30}));
  EXPECT_EQ(Nbuf->BlockOp[1].Head, Header);
  EXPECT_EQ(Nbuf->BlockOp[2].Head, Payload);
  NbufFree(Nbuf);
  EXPECT_EQ(Release.Calls, 1);
}

// Lengths whose sum does not fit the 32-bit size fields are refused before
// anything is allocated or read.
TEST_F(NbufFragment, FromExtRefusesTotalsPast32Bits) {
  static UINT8 Byte;
  NBUF_FRAGMENT Huge[2] = {{0xFFFFFFF0u, &Byte}, {0x20, &Byte}};
  ExtRelease Release;
  EXPECT_EQ(NbufFromExt(Huge, 2, 0, 0, ExtRelease::Callback, &Release), nullptr);
  EXPECT_EQ(NbufFromExt(Huge, 1, 0x20, 0, ExtRelease::Callback, &Release), nullptr);
  EXPECT_EQ(Outstanding(), 0u);
  EXPECT_EQ(Release.Calls, 0);
}

// ---- NbufFromFrame -----------------------------------------------------------

// A received frame, empty or not: one window over its bytes, a fresh record,
// and the release called once after the last of the frame and its clone,
// whichever goes first.
TEST_F(NbufFragment, FromFrameIsOneWindowOverTheFrameReleasedOnceAfterTheLastHolder) {
  for (UINT32 Len : {0u, 1u, 1514u}) {
    for (bool CloneFirst : {false, true}) {
      SCOPED_TRACE(testing::Message() << "len " << Len << (CloneFirst ? ", clone freed first" : ""));
      std::vector<UINT8> Frame(Len + 1, 0x5A);
      ExtRelease Release;
      NBUF *Nbuf = NbufFromFrame(Frame.data(), Len, ExtRelease::Callback, &Release);
      ASSERT_NE(Nbuf, nullptr);
      EXPECT_EQ(Broken(Nbuf), "");
      EXPECT_EQ(WindowSizes(Nbuf), (std::vector<UINT32>{Len}));
      EXPECT_EQ(Nbuf->TotalSize, Len);
      EXPECT_EQ(Nbuf->BlockOp[0].Head, Frame.data());
      EXPECT_EQ(Nbuf->BlockOp[0].BlockTail, Frame.data() + Len);  // no room either side
      EXPECT_EQ(Nbuf->BlockOp[0].BlockHead, Frame.data());
      EXPECT_EQ(Nbuf->Ip.Ip4, nullptr);
      EXPECT_TRUE(std::all_of(Nbuf->ProtocolData, Nbuf->ProtocolData + NBUF_PROTOCOL_DATA_SIZE,
                              [](UINT8 Byte) { return Byte == 0; }));
      NBUF *Clone = NbufClone(Nbuf);
      ASSERT_NE(Clone, nullptr);
      NbufFree(CloneFirst ? Clone : Nbuf);
      EXPECT_EQ(Release.Calls, 0);
      NbufFree(CloneFirst ? Nbuf : Clone);
      EXPECT_EQ(Release.Calls, 1);
      EXPECT_EQ(Outstanding(), 0u);
    }
  }
}

// ---- Frame records in the receiver's storage -----------------------------------

// The receiver's storage, freed by its own release callback as a receive
// token orphaned by its interface is: nothing of it may be touched after.
struct FrameStorage {
  UINT8 *Storage = new (std::align_val_t(8)) UINT8[NBUF_FRAME_STORAGE_SIZE];
  int Calls = 0;
  bool FreeOnRelease = false;
  static VOID EFIAPI Callback(VOID *Arg) {
    auto *Self = static_cast<FrameStorage *>(Arg);
    Self->Calls++;
    if (Self->FreeOnRelease) {
      ::operator delete[](Self->Storage, std::align_val_t(8));
      Self->Storage = nullptr;
    }
  }
  ~FrameStorage() {
    if (Storage != nullptr) ::operator delete[](Storage, std::align_val_t(8));
  }
};

// Made again and again in the same storage, each a fresh one-window record
// over its frame, whatever the previous holders did to theirs; released
// once after its last holder (a clone, a fragment with head room), by
// NbufFree or by the receive path's inline NbufFreeReceived; then, freed by
// the callback, never touched again.
TEST_F(NbufFragment, FrameInStorageIsAFreshRecordEachTimeAndReleasedOnceAfterTheLastHolder) {
  struct Round {
    UINT32 Len;
    bool Clone, Piece, Inline, FreeOnRelease;
  };
  const Round kRounds[] = {
      {60, true, true, false, false},
      {0, true, false, true, false},
      {61, false, false, true, false},  // NbufFreeReceived's own path
      {62, false, false, true, true},
      {63, true, true, false, true},
  };
  FrameStorage Home;
  NbufFrameStorageInit(Home.Storage, FrameStorage::Callback, &Home);
  std::vector<UINT8> Frame(100, 0x5A);
  int Calls = 0;
  for (const Round &R : kRounds) {
    SCOPED_TRACE(testing::Message() << "len " << R.Len);
    if (Home.Storage == nullptr) {  // the previous round's callback freed it
      Home.Storage = new (std::align_val_t(8)) UINT8[NBUF_FRAME_STORAGE_SIZE];
      NbufFrameStorageInit(Home.Storage, FrameStorage::Callback, &Home);
    }
    NBUF *Nbuf = NbufFrameInStorage(Home.Storage, Frame.data(), R.Len);
    EXPECT_EQ(Broken(Nbuf), "");
    EXPECT_EQ(WindowSizes(Nbuf), (std::vector<UINT32>{R.Len}));
    EXPECT_EQ(Nbuf->BlockOp[0].BlockHead, Frame.data());
    EXPECT_EQ(Nbuf->BlockOp[0].BlockTail, Frame.data() + R.Len);
    EXPECT_EQ(Nbuf->Ip.Ip4, nullptr);
    EXPECT_TRUE(std::all_of(Nbuf->ProtocolData, Nbuf->ProtocolData + NBUF_PROTOCOL_DATA_SIZE,
                            [](UINT8 Byte) { return Byte == 0; }));
    // What a holder leaves behind: its data trimmed, its area written, its
    // list link pointing elsewhere.
    std::memset(Nbuf->ProtocolData, 0x77, NBUF_PROTOCOL_DATA_SIZE);
    LIST_ENTRY Other;
    InitializeListHead(&Other);
    InsertTailList(&Other, &Nbuf->List);
    NbufTrim(Nbuf, 5, NBUF_HEAD);
    NBUF *Clone = R.Clone ? NbufClone(Nbuf) : nullptr;
    NBUF *Piece = R.Piece ? NbufGetFragment(Nbuf, 0, 10, 20) : nullptr;
    if (R.Clone) ASSERT_NE(Clone, nullptr);
    if (R.Piece) ASSERT_NE(Piece, nullptr);
    Home.FreeOnRelease = R.FreeOnRelease;
    auto Free = [&](NBUF *P) { R.Inline ? NbufFreeReceived(P) : NbufFree(P); };
    Free(Nbuf);
    if (Clone != nullptr) {
      EXPECT_EQ(Home.Calls, Calls);
      Free(Clone);
    }
    if (Piece != nullptr) {
      EXPECT_EQ(Home.Calls, Calls);
      Free(Piece);
    }
    EXPECT_EQ(Home.Calls, ++Calls);
    EXPECT_EQ(Home.Storage == nullptr, R.FreeOnRelease);
  }
  EXPECT_EQ(Outstanding(), 0u);
}

// ---- Datagram records in the sender's storage ---------------------------------

// Made again and again in the same storage, each as NbufFromExt makes the
// same datagram (windows, room, blocks, fields), whatever the previous
// holders did to theirs; released once after its last holder (a clone, a
// piece with head room), by NbufFree or by the send path's inline
// NbufFreeSent; kept by NbufFreeKeepExternal without a release; then, freed
// by the callback, never touched again.
TEST_F(NbufFragment, ExtInStorageIsNbufFromExtsRecordAndReleasedOnceAfterTheLastHolder) {
  struct Round {
    std::vector<UINT32> Lens;
    UINT32 HeadSpace;
    bool Clone, Piece, Inline, KeepExternal, FreeOnRelease;
  };
  // The storage is set up again only when the head room changes or the
  // callback freed it.
  const Round kRounds[] = {
      {{1472}, 60, false, false, true, false, false},  // NbufFreeSent's own path
      {{8, 1464}, 60, true, true, true, false, false},
      {{100}, 60, true, false, false, false, false},
      {{1472}, 60, false, false, false, true, false},  // handed on: no release
      {{30, 0}, 60, false, true, true, false, true},
      {{40, 2}, 64, true, true, false, false, false},
      {{40}, 1, false, false, true, false, false},
  };
  UINT8 *Home = nullptr;
  int Calls = 0;
  struct Holder {
    UINT8 **Home;
    int *Calls;
    bool FreeOnRelease;
    static VOID EFIAPI Callback(VOID *Arg) {
      auto *Self = static_cast<Holder *>(Arg);
      ++*Self->Calls;
      if (Self->FreeOnRelease) {
        ::operator delete[](*Self->Home, std::align_val_t(8));
        *Self->Home = nullptr;
      }
    }
  } Owner{&Home, &Calls, false};
  int Expected = 0;
  UINT32 HeadSpace = 0;
  for (const Round &R : kRounds) {
    SCOPED_TRACE(testing::Message() << "fragments " << R.Lens.size() << " head " << R.HeadSpace);
    if (Home == nullptr) {  // the previous round's callback freed it
      Home = new (std::align_val_t(8)) UINT8[NBUF_EXT_STORAGE_SIZE];
      std::memset(Home, 0xA5, NBUF_EXT_STORAGE_SIZE);
      HeadSpace = 0;
    }
    if (HeadSpace != R.HeadSpace) {
      NbufExtStorageInit(Home, R.HeadSpace, Holder::Callback, &Owner);
      HeadSpace = R.HeadSpace;
    }
    ExtStorage Storage(R.Lens);
    ExtRelease Release;
    NBUF *Reference = NbufFromExt(Storage.Fragments.data(), Storage.Count(), R.HeadSpace, 0, ExtRelease::Callback,
                                  &Release);
    ASSERT_NE(Reference, nullptr);
    NBUF *Nbuf = NbufFromExtInStorage(Home, Storage.Fragments.data(), Storage.Count());
    ASSERT_NE(Nbuf, nullptr);
    EXPECT_EQ(Broken(Nbuf), "");
    EXPECT_EQ(WindowSizes(Nbuf), WindowSizes(Reference));
    EXPECT_EQ(Bytes(Nbuf), Bytes(Reference));
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      const NBUF_BLOCK_OP &Op = Nbuf->BlockOp[Index];
      const NBUF_BLOCK_OP &Ref = Reference->BlockOp[Index];
      EXPECT_EQ(Op.Head - Op.BlockHead, Ref.Head - Ref.BlockHead) << "window " << Index;
      EXPECT_EQ(Op.BlockTail - Op.Tail, Ref.BlockTail - Ref.Tail) << "window " << Index;
      if (Index > 0) EXPECT_EQ(Op.Head, Ref.Head) << "window " << Index;
    }
    EXPECT_GE(Nbuf->BlockOp[0].BlockHead, Home);  // the head room is the storage's
    EXPECT_LE(Nbuf->BlockOp[0].BlockTail, Home + NBUF_EXT_STORAGE_SIZE);
    EXPECT_LE(reinterpret_cast<UINT8 *>(&Nbuf->BlockOp[Nbuf->BlockOpNum]), Nbuf->BlockOp[0].BlockHead);
    EXPECT_EQ(Nbuf->Vector->Len, Reference->Vector->Len);
    EXPECT_EQ(Nbuf->Vector->Block[0].Len, R.HeadSpace);
    EXPECT_EQ(Nbuf->Vector->Block[0].Data, Nbuf->BlockOp[0].BlockHead);
    EXPECT_EQ(Nbuf->BlockOpNum, Reference->BlockOpNum);
    EXPECT_EQ(Nbuf->TotalSize, Reference->TotalSize);
    EXPECT_EQ(Nbuf->Ip.Ip4, nullptr);
    EXPECT_EQ(Nbuf->TransportHead, nullptr);
    EXPECT_TRUE(IsListEmpty(&Nbuf->List));
    EXPECT_TRUE(std::all_of(Nbuf->ProtocolData, Nbuf->ProtocolData + NBUF_PROTOCOL_DATA_SIZE,
                            [](UINT8 Byte) { return Byte == 0; }));
    NbufFree(Reference);
    EXPECT_EQ(Release.Calls, 1);

    // What a holder leaves behind: a header in the room, its area written,
    // its list link pointing elsewhere.
    ASSERT_NE(NbufAllocSpace(Nbuf, 1, NBUF_HEAD), nullptr);
    std::memset(Nbuf->ProtocolData, 0x77, NBUF_PROTOCOL_DATA_SIZE);
    Nbuf->Ip.Ip4 = reinterpret_cast<IP4_HEADER *>(Nbuf->BlockOp[0].Head);
    LIST_ENTRY Other;
    InitializeListHead(&Other);
    InsertTailList(&Other, &Nbuf->List);
    NBUF *Clone = R.Clone ? NbufClone(Nbuf) : nullptr;
    NBUF *Piece = R.Piece ? NbufGetFragment(Nbuf, 0, 10, 20) : nullptr;
    if (R.Clone) ASSERT_NE(Clone, nullptr);
    if (R.Piece) ASSERT_NE(Piece, nullptr);
    Owner.FreeOnRelease = R.FreeOnRelease;
    auto Free = [&](NBUF *P) { R.Inline ? NbufFreeSent(P) : NbufFree(P); };
    if (R.KeepExternal) {
      NbufFreeKeepExternal(Nbuf);
      EXPECT_EQ(Calls, Expected);
      continue;
    }
    Free(Nbuf);
    if (Clone != nullptr) {
      EXPECT_EQ(Calls, Expected);
      Free(Clone);
    }
    if (Piece != nullptr) {
      EXPECT_EQ(Calls, Expected);
      Free(Piece);
    }
    EXPECT_EQ(Calls, ++Expected);
    EXPECT_EQ(Home == nullptr, R.FreeOnRelease);
  }
  // Two fragments whose lengths pass 32 bits make nothing.
  NBUF_FRAGMENT Huge[2] = {{0xFFFFFF00u, Home}, {0x100u, Home}};
  EXPECT_EQ(NbufFromExtInStorage(Home, Huge, 2), nullptr);
  if (Home != nullptr) ::operator delete[](Home, std::align_val_t(8));
  EXPECT_EQ(Outstanding(), 0u);
}

// ---- NbufBuildExt ------------------------------------------------------------

TEST_F(NbufFragment, BuildExtListsNonEmptyWindowsWithinCapacity) {
  ExtStorage Storage({5, 0, 7, 3});
  ExtRelease Release;
  NBUF *Nbuf = NbufFromExt(Storage.Fragments.data(), Storage.Count(), 60, 0, ExtRelease::Callback, &Release);
  ASSERT_NE(Nbuf, nullptr);  // windows 0 (head block), 5, 0, 7, 3

  NBUF_FRAGMENT Table[4] = {};
  UINT32 Count = 2;
  EXPECT_EQ(NbufBuildExt(Nbuf, Table, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(Table[0].Len, 5u);  // written entries stay
  EXPECT_EQ(Table[1].Len, 7u);

  Count = 3;
  EXPECT_EQ(NbufBuildExt(Nbuf, Table, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  EXPECT_EQ(Table[0].Data, Storage.Fragments[0].Data);
  EXPECT_EQ(Table[1].Data, Storage.Fragments[2].Data);
  EXPECT_EQ(Table[2].Data, Storage.Fragments[3].Data);
  EXPECT_EQ(Table[2].Len, 3u);

  // Once the head block holds a header, it is listed first.
  UINT8 *Header = NbufAllocSpace(Nbuf, 20, NBUF_HEAD);
  ASSERT_NE(Header, nullptr);
  Count = 4;
  EXPECT_EQ(NbufBuildExt(Nbuf, Table, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 4u);
  EXPECT_EQ(Table[0].Data, Header);
  EXPECT_EQ(Table[0].Len, 20u);
  NbufFree(Nbuf);

  NBUF *Empty = NbufAlloc(8);
  ASSERT_NE(Empty, nullptr);
  Count = 0;
  EXPECT_EQ(NbufBuildExt(Empty, Table, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
  NbufFree(Empty);
}

// ---- NbufFromBufList ---------------------------------------------------------

TEST_F(NbufFragment, FromBufListJoinsListedPacketsWithoutCopyingThem) {
  // Three packets of different making: library storage with room, a
  // fragment with a head block, an external packet with an empty window.
  NBUF *Local = NbufAlloc(50);
  ASSERT_NE(Local, nullptr);
  NbufReserve(Local, 10);
  UINT8 *LocalData = NbufAllocSpace(Local, 30, NBUF_TAIL);
  for (UINT8 Index = 0; Index < 30; Index++) LocalData[Index] = UINT8(200 + Index);

  ExtStorage SourceStorage({12, 12}, 50);
  ExtRelease SourceRelease;
  NBUF *Source = Windowed(SourceStorage, SourceRelease);
  NBUF *Piece = NbufGetFragment(Source, 6, 12, 60);
  ASSERT_NE(Piece, nullptr);

  ExtStorage TailStorage({3, 0, 4}, 90);
  ExtRelease TailRelease;
  NBUF *Tail = Windowed(TailStorage, TailRelease);
  ASSERT_NE(Tail, nullptr);

  LIST_ENTRY List;
  InitializeListHead(&List);
  for (NBUF *Nbuf : {Local, Piece, Tail}) InsertTailList(&List, &Nbuf->List);
  std::vector<uint8_t> Expected;
  for (NBUF *Nbuf : {Local, Piece, Tail}) {
    std::vector<uint8_t> Part = Bytes(Nbuf);
    Expected.insert(Expected.end(), Part.begin(), Part.end());
  }
  std::vector<std::vector<UINT32>> LayoutBefore = {WindowSizes(Local), WindowSizes(Piece), WindowSizes(Tail)};

  ExtRelease JoinRelease;
  size_t Before = Outstanding();
  NBUF *Joined = NbufFromBufList(&List, 20, 0, ExtRelease::Callback, &JoinRelease);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(Outstanding(), Before + 1);  // vector, record and head block in one; the temporary table is gone
  EXPECT_EQ(Broken(Joined), "");
  EXPECT_EQ(Bytes(Joined), Expected);
  // Head block, then one window per non-empty window: 30, 6, 6, 3, 4.
  EXPECT_EQ(WindowSizes(Joined), (std::vector<UINT32>{0, 30, 6, 6, 3, 4}));
  EXPECT_EQ(Joined->BlockOp[1].Head, LocalData);
  EXPECT_EQ(Joined->BlockOp[5].Head, TailStorage.Fragments[2].Data);
  EXPECT_NE(NbufAllocSpace(Joined, 20, NBUF_HEAD), nullptr);

  // The listed packets are as they were, still listed and counted.
  EXPECT_EQ((std::vector<std::vector<UINT32>>{WindowSizes(Local), WindowSizes(Piece), WindowSizes(Tail)}),
            LayoutBefore);
  EXPECT_EQ(Local->RefCnt, 1);
  EXPECT_EQ(Local->Vector->RefCnt, 1);
  EXPECT_TRUE(IsNodeInList(&List, &Piece->List));

  NbufFree(Joined);
  EXPECT_EQ(JoinRelease.Calls, 1);
  for (NBUF *Nbuf : {Local, Piece, Tail}) {
    RemoveEntryList(&Nbuf->List);
    NbufFree(Nbuf);
  }
  NbufFree(Source);
  EXPECT_EQ(SourceRelease.Calls, 1);
  EXPECT_EQ(TailRelease.Calls, 1);
}

// The reassembled header must be contiguous even when the first fragment
// is shorter than it.
TEST_F(NbufFragment, FromBufListCopiesAHeaderSplitAcrossPackets) {
  ExtStorage Storage({8, 30}, 3);
  ExtRelease Release;
  NBUF *First = NbufFromExt(Storage.Fragments.data(), 1, 0, 0, ExtRelease::Callback, &Release);
  NBUF *Second = NbufFromExt(&Storage.Fragments[1], 1, 0, 0, ExtRelease::Callback, &Release);
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  LIST_ENTRY List;
  InitializeListHead(&List);
  InsertTailList(&List, &First->List);
  InsertTailList(&List, &Second->List);

  ExtRelease JoinRelease;
  NBUF *Joined = NbufFromBufList(&List, 0, 20, ExtRelease::Callback, &JoinRelease);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(WindowSizes(Joined), (std::vector<UINT32>{20, 18}));
  EXPECT_EQ(Bytes(Joined), Storage.Data);
  EXPECT_EQ(Joined->BlockOp[1].Head, Storage.Data.data() + 20);
  NbufFree(Joined);
  NbufFree(First);
  NbufFree(Second);
  EXPECT_EQ(JoinRelease.Calls, 1);
  EXPECT_EQ(Release.Calls, 2);
}

}  // namespace
}  // namespace nbuftest
