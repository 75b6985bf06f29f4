// Pool exhaustion at each allocation of each creating operation: the call
// answers null, frees what it allocated, leaves its inputs as they were and
// never calls an external Free.
#include <deque>
#include <functional>

#include "NetbufTestSupport.h"
#include "netbuf/NetBufferInternal.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

namespace nbuftest {
namespace {

class NbufFailure : public NetbufTest {
 protected:
  // What a source packet looked like; a failed call must not change it.
  struct Snapshot {
    std::vector<uint8_t> Data;
    std::vector<UINT32> Windows;
    INTN RefCnt, VectorRefCnt;
    bool operator==(const Snapshot &) const = default;
  };
  static Snapshot Take(const NBUF *Nbuf) {
    return {Bytes(Nbuf), WindowSizes(Nbuf), Nbuf->RefCnt, Nbuf->Vector->RefCnt};
  }

  // Fails the 1st, 2nd, ... allocation of Make until it succeeds; answers how
  // many allocations it could fail.
  int Sweep(const std::function<NBUF *()> &Make, NBUF *Source) {
    for (unsigned Nth = 1; Nth <= 16; Nth++) {
      SCOPED_TRACE(testing::Message() << "allocation " << Nth << " fails");
      size_t Before = Outstanding();
      Snapshot Was = Source != nullptr ? Take(Source) : Snapshot{};
      Fw().Memory().FailNthAllocation(Nth);
      NBUF *Made = Make();
      Fw().Memory().ClearFaultInjection();
      if (Made != nullptr) {
        EXPECT_EQ(Broken(Made), "");
        NbufFree(Made);
        return static_cast<int>(Nth) - 1;
      }
      EXPECT_EQ(Outstanding(), Before);
      if (Source != nullptr) EXPECT_TRUE(Take(Source) == Was);
    }
    ADD_FAILURE() << "never succeeded";
    return -1;
  }
};

TEST_F(NbufFailure, EveryAllocationOfEveryCreatingOperation) {
  ExtStorage Storage({10, 0, 20, 7});
  ExtRelease Release;
  NBUF *Source = Windowed(Storage, Release);
  ASSERT_NE(Source, nullptr);
  NBUF *Headed = NbufGetFragment(Source, 4, 30, 60);
  ASSERT_NE(Headed, nullptr);

  LIST_ENTRY List;
  InitializeListHead(&List);
  InsertTailList(&List, &Source->List);
  InsertTailList(&List, &Headed->List);

  ExtRelease Made;
  struct Case {
    const char *Name;
    std::function<NBUF *()> Make;
    NBUF *Source;
    int Allocations;
  } const kCases[] = {
      {"NbufAlloc", [] { return NbufAlloc(64); }, nullptr, 1},
      {"NbufClone", [&] { return NbufClone(Source); }, Source, 1},
      {"NbufDuplicate", [&] { return NbufDuplicate(Source, nullptr, 60); }, Source, 1},
      {"NbufGetFragment", [&] { return NbufGetFragment(Source, 3, 20, 0); }, Source, 1},
      {"NbufGetFragment with head space", [&] { return NbufGetFragment(Source, 3, 20, 60); }, Source, 1},
      {"NbufGetFragment of a fragment", [&] { return NbufGetFragment(Headed, 1, 25, 20); }, Headed, 1},
      {"NbufFromExt",
       [&] { return NbufFromExt(Storage.Fragments.data(), Storage.Count(), 0, 0, ExtRelease::Callback, &Made); },
       nullptr, 1},
      {"NbufFromExt with head space and header",
       [&] { return NbufFromExt(Storage.Fragments.data(), Storage.Count(), 60, 15, ExtRelease::Callback, &Made); },
       nullptr, 1},
      {"NbufFromBufList", [&] { return NbufFromBufList(&List, 60, 20, ExtRelease::Callback, &Made); }, Source, 2},
      {"NbufFromFrame",
       [&] {
         return NbufFromFrame(Storage.Fragments[0].Data, Storage.Fragments[0].Len, ExtRelease::Callback, &Made);
       },
       nullptr, 1},
  };
  for (const Case &Each : kCases) {
    SCOPED_TRACE(Each.Name);
    int CallsBefore = Made.Calls;
    EXPECT_EQ(Sweep(Each.Make, Each.Source), Each.Allocations);
    // Only the successful packet, freed by the sweep, may call the release.
    int Expected = std::string(Each.Name).rfind("NbufFrom", 0) == 0 ? 1 : 0;
    EXPECT_EQ(Made.Calls - CallsBefore, Expected);
    EXPECT_EQ(Release.Calls, 0);
  }

  RemoveEntryList(&Source->List);
  RemoveEntryList(&Headed->List);
  NbufFree(Headed);
  NbufFree(Source);
  EXPECT_EQ(Release.Calls, 1);
}

// A duplicate into a packet the caller made allocates nothing and so
// cannot fail.
TEST_F(NbufFailure, DuplicateIntoAGivenPacketNeedsNoAllocation) {
  ExtStorage Storage({9, 9});
  ExtRelease Release;
  NBUF *Source = Windowed(Storage, Release);
  NBUF *Target = NbufAlloc(30);
  ASSERT_NE(Source, nullptr);
  ASSERT_NE(Target, nullptr);
  Fw().Memory().FailAllocationsAfter(0);
  EXPECT_EQ(NbufDuplicate(Source, Target, 12), Target);
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(Bytes(Target), Storage.Data);
  NbufFree(Target);
  NbufFree(Source);
}

// Real exhaustion, nothing injected. A packet joined with three clones of
// itself, again and again, triples its windows each round until the pool
// cannot hold the join's window table or record. The join then answers null
// as it does for an injected failure: nothing is left allocated, the listed
// packets stay as they were and no release is called.
class NbufPoolRunsOut : public NbufFailure {
 protected:
  // Small enough to run out within ten rounds. The join needs about twice
  // what its three clones need, so the pool is chosen to leave room for the
  // clones of the round whose join no longer fits.
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions Small;
    Small.Ram = {{0x40000000, 2ull << 20, EfiConventionalMemory}};
    return Small;
  }

  // One reassembly entry: the clones it lists, and the joined packet made
  // over them with the release that gives them back.
  struct Entry {
    LIST_ENTRY List;
    std::vector<NBUF *> Held;
    ExtRelease Release;
    NBUF *Joined = nullptr;
  };

  // Whether the pool could hold at once what a join of Listed with a head
  // block needs: the window table, the head block, the record and the vector.
  static bool PoolHoldsJoin(const std::vector<NBUF *> &Listed) {
    UINT32 Windows = 0, NonEmpty = 0;
    for (const NBUF *Nbuf : Listed) {
      Windows += Nbuf->BlockOpNum;
      for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) NonEmpty += Nbuf->BlockOp[Index].Size > 0;
    }
    const UINTN Needs[] = {Windows * sizeof(NBUF_FRAGMENT), 44, NbufRecordSize(NonEmpty + 1),
                           NbufVectorSize(NonEmpty + 1)};
    std::vector<VOID *> Got;
    for (UINTN Size : Needs) {
      VOID *Block = AllocatePool(Size);
      if (Block == nullptr) break;
      Got.push_back(Block);
    }
    bool Holds = Got.size() == std::size(Needs);
    for (VOID *Block : Got) FreePool(Block);
    return Holds;
  }
};

TEST_F(NbufPoolRunsOut, RepeatedSelfJoinIsRefusedCleanlyWhenThePoolIsFull) {
  ExtStorage Storage({60});
  ExtRelease Release;
  NBUF *Packet = NbufFromExt(Storage.Fragments.data(), 1, 44, 0, ExtRelease::Callback, &Release);
  ASSERT_NE(Packet, nullptr);
  NBUF *const First = Packet;

  std::deque<Entry> Entries;  // stable addresses: the lists link into them
  std::vector<uint8_t> Expected = Storage.Data;
  bool Refused = false;
  for (int Round = 0; Round < 24 && !Refused; Round++) {
    SCOPED_TRACE(testing::Message() << "round " << Round << ", " << Packet->BlockOpNum << " windows");
    Entry &Join = Entries.emplace_back();
    InitializeListHead(&Join.List);
    for (int Copy = 0; Copy < 3; Copy++) {
      NBUF *Held = NbufClone(Packet);
      if (Held == nullptr) break;
      InsertTailList(&Join.List, &Held->List);
      Join.Held.push_back(Held);
    }
    if (Join.Held.size() != 3) {
      ADD_FAILURE() << "a clone was refused before the join";
      break;
    }
    size_t Before = Outstanding();
    std::vector<Snapshot> Was;
    for (NBUF *Held : Join.Held) Was.push_back(Take(Held));

    Join.Joined = NbufFromBufList(&Join.List, 44, 44, ExtRelease::Callback, &Join.Release);
    if (Join.Joined == nullptr) {
      Refused = true;
      EXPECT_EQ(Outstanding(), Before);
      for (size_t Index = 0; Index < Join.Held.size(); Index++) EXPECT_TRUE(Take(Join.Held[Index]) == Was[Index]);
      EXPECT_EQ(Join.Release.Calls, 0);
      EXPECT_FALSE(PoolHoldsJoin(Join.Held)) << "refused although the pool had room";
      break;
    }
    std::vector<uint8_t> Tripled;
    for (int Copy = 0; Copy < 3; Copy++) Tripled.insert(Tripled.end(), Expected.begin(), Expected.end());
    Expected = std::move(Tripled);
    EXPECT_EQ(Broken(Join.Joined), "");
    EXPECT_EQ(Bytes(Join.Joined), Expected);
    Packet = Join.Joined;
  }
  EXPECT_TRUE(Refused) << "the pool never ran out";

  // Newest first: each joined packet's release gives back the clones that
  // keep the previous one's storage.
  for (auto Each = Entries.rbegin(); Each != Entries.rend(); ++Each) {
    if (Each->Joined != nullptr) {
      NbufFree(Each->Joined);
      EXPECT_EQ(Each->Release.Calls, 1);
    }
    for (NBUF *Held : Each->Held) {
      RemoveEntryList(&Held->List);
      NbufFree(Held);
    }
  }
  NbufFree(First);
  EXPECT_EQ(Release.Calls, 1);
}

}  // namespace
}  // namespace nbuftest
