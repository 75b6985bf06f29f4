// Pool exhaustion at each allocation of each creating operation: the call
// answers null, frees what it allocated, leaves its inputs as they were and
// never calls an external Free.
#include <functional>

#include "NetbufTestSupport.h"
#include "runtime/List.h"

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
      {"NbufAlloc", [] { return NbufAlloc(64); }, nullptr, 3},
      {"NbufClone", [&] { return NbufClone(Source); }, Source, 1},
      {"NbufDuplicate", [&] { return NbufDuplicate(Source, nullptr, 60); }, Source, 3},
      {"NbufGetFragment", [&] { return NbufGetFragment(Source, 3, 20, 0); }, Source, 1},
      {"NbufGetFragment with head space", [&] { return NbufGetFragment(Source, 3, 20, 60); }, Source, 3},
      {"NbufGetFragment of a fragment", [&] { return NbufGetFragment(Headed, 1, 25, 20); }, Headed, 3},
      {"NbufFromExt",
       [&] { return NbufFromExt(Storage.Fragments.data(), Storage.Count(), 0, 0, ExtRelease::Callback, &Made); },
       nullptr, 2},
      {"NbufFromExt with head space and header",
       [&] { return NbufFromExt(Storage.Fragments.data(), Storage.Count(), 60, 15, ExtRelease::Callback, &Made); },
       nullptr, 3},
      {"NbufFromBufList", [&] { return NbufFromBufList(&List, 60, 20, ExtRelease::Callback, &Made); }, Source, 4},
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

}  // namespace
}  // namespace nbuftest
