// The datapath's block cache: records come from its arena without pool
// calls once warm, what it cannot serve comes from the pool, and the arena
// goes back with the last user (late, when a block is still out).
#include "NetbufTestSupport.h"
#include "netbuf/NetBufferInternal.h"

namespace nbuftest {
namespace {

class NbufCache : public NetbufTest {
 protected:
  void TearDown() override {
    NbufCacheSetBypass(FALSE);
    while (NbufCacheActive()) NbufCacheStop();
    NetbufTest::TearDown();
  }
  unsigned Allocations() { return Fw().Memory().AllocationCount(); }

  // A packet as the receive path makes it: a record over external storage.
  NBUF *Wrapped(ExtStorage &Storage, ExtRelease &Release) {
    return NbufFromExt(Storage.Fragments.data(), (UINT32)Storage.Fragments.size(), 60, 0, ExtRelease::Callback,
                       &Release);
  }
};

TEST_F(NbufCache, WarmRecordsComeWithoutPoolCallsAndBehaveAsBefore) {
  size_t Before = Outstanding();
  ASSERT_EQ(NbufCacheStart(), EFI_SUCCESS);
  EXPECT_EQ(Outstanding(), Before + 1);  // the arena, one pool block
  ExtStorage Storage({8, 1472});
  ExtRelease Release;
  NbufFree(Wrapped(Storage, Release));  // warm: blocks are cut once

  unsigned Calls = Allocations();
  for (int Round = 0; Round < 100; Round++) {
    NBUF *Packet = Wrapped(Storage, Release);
    ASSERT_NE(Packet, nullptr);
    EXPECT_EQ(Broken(Packet), "");
    NBUF *Piece = NbufGetFragment(Packet, 100, 1000, 60);
    NBUF *Clone = NbufClone(Piece);
    ASSERT_NE(Clone, nullptr);
    EXPECT_EQ(Bytes(Clone), std::vector<uint8_t>(Storage.Data.begin() + 100, Storage.Data.begin() + 1100));
    NbufFree(Packet);
    NbufFree(Piece);
    EXPECT_EQ(Release.Calls, Round + 1);  // the clone still holds the storage
    NbufFree(Clone);
    EXPECT_EQ(Release.Calls, Round + 2);
  }
  EXPECT_EQ(Allocations(), Calls);
  EXPECT_EQ(Outstanding(), Before + 1);
  NbufCacheStop();
  EXPECT_FALSE(NbufCacheActive());
  EXPECT_EQ(Outstanding(), Before);
}

TEST_F(NbufCache, WhatTheArenaCannotServeComesFromThePool) {
  ASSERT_EQ(NbufCacheStart(), EFI_SUCCESS);
  size_t Before = Outstanding();
  // Larger than the largest class: a pool block of its own, and back.
  NBUF *Large = NbufAlloc(4000);
  ASSERT_NE(Large, nullptr);
  EXPECT_EQ(Outstanding(), Before + 1);
  NbufFree(Large);
  EXPECT_EQ(Outstanding(), Before);

  // More small blocks than the arena holds: the rest from the pool.
  std::vector<NBUF *> Many;
  for (size_t Index = 0; Index < NBUF_CACHE_BYTES / 64 + 10; Index++) Many.push_back(NbufAlloc(16));
  for (NBUF *Packet : Many) ASSERT_NE(Packet, nullptr);
  EXPECT_GT(Outstanding(), Before);
  for (NBUF *Packet : Many) NbufFree(Packet);
  EXPECT_EQ(Outstanding(), Before);  // pool blocks went back to the pool
}

TEST_F(NbufCache, TheLastStopWithABlockOutReleasesTheArenaWhenItComesBack) {
  size_t Before = Outstanding();
  ASSERT_EQ(NbufCacheStart(), EFI_SUCCESS);
  ASSERT_EQ(NbufCacheStart(), EFI_SUCCESS);  // a second user shares the arena
  EXPECT_EQ(Outstanding(), Before + 1);
  NBUF *Held = NbufAlloc(100);
  NbufCacheStop();
  EXPECT_TRUE(NbufCacheActive());
  NbufCacheStop();
  EXPECT_TRUE(NbufCacheActive());  // the held block still lies in it
  NBUF *Later = NbufAlloc(100);  // from the pool while stopping
  EXPECT_EQ(Outstanding(), Before + 1 + 1);  // vector, record and data: one block
  NbufFree(Later);
  NbufFree(Held);
  EXPECT_FALSE(NbufCacheActive());
  EXPECT_EQ(Outstanding(), Before);
}

TEST_F(NbufCache, WithoutAnArenaOrWhileBypassedThePoolServesAndItsFailuresShow) {
  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(NbufCacheStart(), EFI_OUT_OF_RESOURCES);
  Fw().Memory().ClearFaultInjection();
  EXPECT_FALSE(NbufCacheActive());
  ExtStorage Storage({100});
  ExtRelease Release;
  unsigned Calls = Allocations();
  NbufFree(Wrapped(Storage, Release));
  EXPECT_GT(Allocations(), Calls);
  NbufCacheStop();

  ASSERT_EQ(NbufCacheStart(), EFI_SUCCESS);
  NbufFree(Wrapped(Storage, Release));
  NbufCacheSetBypass(TRUE);
  Fw().Memory().FailAllocationsAfter(0);
  EXPECT_EQ(Wrapped(Storage, Release), nullptr);
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(Release.Calls, 2);
}

}  // namespace
}  // namespace nbuftest
