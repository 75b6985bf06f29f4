// Route tables: adding and deleting routes, longest-prefix lookups through
// a child's table and the chained default table, the cache of answers with
// its bucket bound, and the mode table GetModeData reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Route.h"
#include "runtime/BootServices.h"
#include "runtime/List.h"

namespace {

UINT32 Ip(const char *Text) {
  unsigned A = 0, B = 0, C = 0, D = 0;
  EXPECT_EQ(std::sscanf(Text, "%u.%u.%u.%u", &A, &B, &C, &D), 4) << Text;
  return (A << 24) | (B << 16) | (C << 8) | D;
}

std::string Text(UINT32 Address) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof(Buffer), "%u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF,
                Address & 0xFF);
  return Buffer;
}

// Owns one reference to each of two unlinked tables. Lookups start at Child and reach Default only
// between Chain() and Unchain(), so a test that needs both tables has to link them itself.
class RouteTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gBS = Bs();
    Child = IpRtCreateTable();
    Default = IpRtCreateTable();
    ASSERT_NE(Child, nullptr);
    ASSERT_NE(Default, nullptr);
  }
  void BeforeTeardown() override {
    // A test may free Child itself and set the pointer to null, and a failed SetUp can leave
    // either one null.
    if (Child != nullptr) IpRtFreeTable(Child);
    if (Default != nullptr) IpRtFreeTable(Default);
  }
  void TearDown() override {
    SimFixture::TearDown();
    // Cleared last, so that gBS is still set while the base teardown runs.
    gBS = nullptr;
  }

  // Chains the child's table to the default one, as a child on the default
  // address has it.
  void Chain() {
    // The Next link counts as a holder of Default, which goes from 1 reference to 2. Unchain()
    // gives exactly this one back.
    Default->RefCnt++;
    Child->Next = Default;
  }
  void Unchain() {
    // Does nothing without a link, so teardown can call it whether or not the test chained.
    // Clearing Next afterwards keeps a second call from dropping a reference the chain does not
    // own.
    if (Child->Next == nullptr) return;
    IpRtFreeTable(Child->Next);
    Child->Next = nullptr;
  }

  static EFI_STATUS Add(IP4_RT_TABLE *Table, const char *Dest, const char *Mask, const char *Gateway) {
    return IpRtAddRoute(Table, Ip(Dest), Ip(Mask), Ip(Gateway));
  }
  static EFI_STATUS Del(IP4_RT_TABLE *Table, const char *Dest, const char *Mask, const char *Gateway) {
    return IpRtDelRoute(Table, Ip(Dest), Ip(Mask), Ip(Gateway));
  }

  // "dest/mask via gateway [default]" of the route a lookup finds, or "none".
  std::string Found(const char *Dest) {
    // The lookup hands out a counted reference. The text is built before it is released, and shows
    // the destination as stored, not masked.
    IP4_RT_ENTRY *Entry = IpRtFindEntry(Child, Ip(Dest));
    if (Entry == nullptr) return "none";
    std::string Out = Text(Entry->Dest) + "/" + Text(Entry->Netmask) + " via " + Text(Entry->NextHop);
    // Both tables can hold routes with the same values, so the origin is told by which table's
    // lists contain this very entry.
    if (OnList(Default, Entry)) Out += " [default]";
    IpRtFreeEntry(Entry);
    return Out;
  }

  // The next hop IpRtRoute answers, or "none".
  std::string NextHop(const char *Dest, const char *Src = "10.0.0.1") {
    // Asking has a side effect: an answer stays in Child's cache after our reference is released.
    // Tests use this helper to fill the cache as well as to read it. "none" also stands for a
    // cache entry that could not be allocated.
    IP4_RT_CACHE_ENTRY *Cached = IpRtRoute(Child, Ip(Dest), Ip(Src));
    if (Cached == nullptr) return "none";
    std::string Out = Text(Cached->NextHop);
    IpRtFreeCacheEntry(Cached);
    return Out;
  }

  // Compares the link node by identity, not the route's addresses, over all the table's prefix
  // lists.
  static bool OnList(IP4_RT_TABLE *Table, IP4_RT_ENTRY *Entry) {
    for (LIST_ENTRY &List : Table->PrefixLists)
      if (IsNodeInList(&List, &Entry->Link)) return true;
    return false;
  }
  // Counts by walking the links, so it measures what the bucket really holds and relies on no
  // counter in the table.
  static size_t BucketSize(IP4_RT_TABLE *Table, UINTN Bucket) {
    size_t Count = 0;
    for (LIST_ENTRY *Link : ListLinks(&Table->Cache[Bucket])) {
      (void)Link;
      Count++;
    }
    return Count;
  }
  static size_t CacheSize(IP4_RT_TABLE *Table) {
    size_t Count = 0;
    for (UINTN Bucket = 0; Bucket < IP4_ROUTE_CACHE_BUCKETS; Bucket++) Count += BucketSize(Table, Bucket);
    return Count;
  }

  // Set to null by a test that has already dropped the fixture's reference.
  IP4_RT_TABLE *Child = nullptr;
  IP4_RT_TABLE *Default = nullptr;
};

TEST_F(RouteTest, NewTableIsEmptyWithOneReference) {
  EXPECT_EQ(Child->RefCnt, 1);
  EXPECT_EQ(Child->RouteCount, 0u);
  EXPECT_EQ(Child->Next, nullptr);
  for (LIST_ENTRY &List : Child->PrefixLists) EXPECT_TRUE(IsListEmpty(&List));
  for (LIST_ENTRY &Bucket : Child->Cache) EXPECT_TRUE(IsListEmpty(&Bucket));
  EXPECT_EQ(Found("1.2.3.4"), "none");
  EXPECT_EQ(NextHop("1.2.3.4"), "none");
}

struct AddCase {
  const char *Name;
  // Each of these must be accepted, otherwise the case stops before the route under test is tried.
  std::vector<std::vector<const char *>> Before;  // routes added first: dest, mask, gateway
  std::vector<const char *> Route;
  EFI_STATUS Expected;
};

class RouteAddTest : public RouteTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(RouteAddTest, AnswersAndCounts) {
  const AddCase &Case = GetParam();
  for (const auto &Route : Case.Before) ASSERT_EQ(Add(Child, Route[0], Route[1], Route[2]), EFI_SUCCESS);
  EXPECT_EQ(Add(Child, Case.Route[0], Case.Route[1], Case.Route[2]), Case.Expected);
  // A refused route must not be counted: SameRouteTwice stays at 1, while SamePrefixOtherGateway
  // goes from 1 to 2.
  EXPECT_EQ(Child->RouteCount, Case.Before.size() + (Case.Expected == EFI_SUCCESS ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteAddTest,
    ::testing::Values(
        AddCase{"FirstRoute", {}, {"10.0.0.0", "255.0.0.0", "0.0.0.0"}, EFI_SUCCESS},
        AddCase{"SameRouteTwice", {{"10.0.0.0", "255.0.0.0", "0.0.0.0"}}, {"10.0.0.0", "255.0.0.0", "0.0.0.0"},
                EFI_ACCESS_DENIED},
        AddCase{"SameNetworkUnderTheMask", {{"10.0.0.0", "255.0.0.0", "0.0.0.0"}},
                {"10.1.2.3", "255.0.0.0", "0.0.0.0"}, EFI_ACCESS_DENIED},
        AddCase{"SamePrefixOtherGateway", {{"10.0.0.0", "255.0.0.0", "0.0.0.0"}},
                {"10.0.0.0", "255.0.0.0", "192.168.1.1"}, EFI_SUCCESS},
        AddCase{"SameNetworkOtherPrefix", {{"10.0.0.0", "255.0.0.0", "0.0.0.0"}},
                {"10.0.0.0", "255.255.0.0", "0.0.0.0"}, EFI_SUCCESS},
        AddCase{"OtherNetworkSamePrefix", {{"10.0.0.0", "255.0.0.0", "0.0.0.0"}},
                {"11.0.0.0", "255.0.0.0", "0.0.0.0"}, EFI_SUCCESS},
        AddCase{"DefaultRouteTwice", {{"0.0.0.0", "0.0.0.0", "10.0.0.254"}}, {"1.2.3.4", "0.0.0.0", "10.0.0.254"},
                EFI_ACCESS_DENIED},
        AddCase{"HostRoute", {}, {"10.0.0.7", "255.255.255.255", "10.0.0.254"}, EFI_SUCCESS},
        AddCase{"MaskNotContiguous", {}, {"10.0.0.0", "255.0.255.0", "0.0.0.0"}, EFI_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<AddCase> &Info) { return std::string(Info.param.Name); });

// A bad mask is answered as an invalid parameter, not as a route that was not found, and the route
// with the same destination and gateway stays usable.
TEST_F(RouteTest, MaskNotContiguousChangesNothingOnDelete) {
  ASSERT_EQ(Add(Child, "10.0.0.0", "255.0.0.0", "0.0.0.0"), EFI_SUCCESS);
  EXPECT_EQ(Del(Child, "10.0.0.0", "255.0.255.0", "0.0.0.0"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Child->RouteCount, 1u);
  EXPECT_EQ(Found("10.9.9.9"), "10.0.0.0/255.0.0.0 via 0.0.0.0");
}

TEST_F(RouteTest, DirectRouteIsFlaggedAndGatewayRouteIsNot) {
  ASSERT_EQ(Add(Child, "10.0.0.0", "255.0.0.0", "0.0.0.0"), EFI_SUCCESS);
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  IP4_RT_ENTRY *Direct = IpRtFindEntry(Child, Ip("10.1.1.1"));
  IP4_RT_ENTRY *Gateway = IpRtFindEntry(Child, Ip("8.8.8.8"));
  ASSERT_NE(Direct, nullptr);
  ASSERT_NE(Gateway, nullptr);
  EXPECT_EQ(Direct->Flags, IP4_ROUTE_DIRECT);
  EXPECT_EQ(Gateway->Flags, 0u);
  EXPECT_EQ(Direct->RefCnt, 2);  // the table's and ours
  IpRtFreeEntry(Direct);
  IpRtFreeEntry(Gateway);
}

struct LookupCase {
  const char *Name;
  std::vector<std::vector<const char *>> ChildRoutes;
  std::vector<std::vector<const char *>> DefaultRoutes;
  const char *Dest;
  const char *Expected;
};

class RouteLookupTest : public RouteTest, public ::testing::WithParamInterface<LookupCase> {};

// Routes are added in the order listed, which matters where two share a prefix: the later one
// wins. The asserting steps come before Chain(), so an early return leaves no extra reference on
// Default.
TEST_P(RouteLookupTest, LongestPrefixThenChildTableThenNewest) {
  const LookupCase &Case = GetParam();
  for (const auto &Route : Case.ChildRoutes) ASSERT_EQ(Add(Child, Route[0], Route[1], Route[2]), EFI_SUCCESS);
  for (const auto &Route : Case.DefaultRoutes) ASSERT_EQ(Add(Default, Route[0], Route[1], Route[2]), EFI_SUCCESS);
  Chain();
  EXPECT_EQ(Found(Case.Dest), Case.Expected);
  Unchain();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteLookupTest,
    ::testing::Values(
        LookupCase{"NoRoutes", {}, {}, "1.2.3.4", "none"},
        LookupCase{"NoMatch", {{"10.0.0.0", "255.0.0.0", "0.0.0.0"}}, {}, "11.0.0.1", "none"},
        LookupCase{"LongerPrefixInDefaultTableWins",
                   {{"10.1.0.0", "255.255.0.0", "0.0.0.0"}},
                   {{"10.1.2.0", "255.255.255.0", "10.1.0.1"}},
                   "10.1.2.3",
                   "10.1.2.0/255.255.255.0 via 10.1.0.1 [default]"},
        LookupCase{"OutsideTheLongerPrefixTheShorterOne",
                   {{"10.1.0.0", "255.255.0.0", "0.0.0.0"}},
                   {{"10.1.2.0", "255.255.255.0", "10.1.0.1"}},
                   "10.1.3.3",
                   "10.1.0.0/255.255.0.0 via 0.0.0.0"},
        LookupCase{"ChildDefaultRouteBeforeChained",
                   {{"0.0.0.0", "0.0.0.0", "10.0.0.253"}},
                   {{"0.0.0.0", "0.0.0.0", "10.0.0.254"}},
                   "8.8.8.8",
                   "0.0.0.0/0.0.0.0 via 10.0.0.253"},
        LookupCase{"OnlyTheChainedTableMatches",
                   {{"10.0.0.0", "255.0.0.0", "0.0.0.0"}},
                   {{"0.0.0.0", "0.0.0.0", "10.0.0.254"}},
                   "8.8.8.8",
                   "0.0.0.0/0.0.0.0 via 10.0.0.254 [default]"},
        LookupCase{"NewestOfTwoGateways",
                   {{"10.0.0.0", "255.0.0.0", "192.168.0.1"}, {"10.0.0.0", "255.0.0.0", "192.168.0.2"}},
                   {},
                   "10.5.5.5",
                   "10.0.0.0/255.0.0.0 via 192.168.0.2"},
        LookupCase{"HostRouteBeatsEverything",
                   {{"0.0.0.0", "0.0.0.0", "10.0.0.254"}, {"10.0.0.0", "255.0.0.0", "0.0.0.0"}},
                   {{"10.0.0.7", "255.255.255.255", "10.0.0.9"}},
                   "10.0.0.7",
                   "10.0.0.7/255.255.255.255 via 10.0.0.9 [default]"},
        LookupCase{"StoredUnmaskedComparedMasked",
                   {{"10.1.2.3", "255.255.0.0", "0.0.0.0"}},
                   {},
                   "10.1.200.1",
                   "10.1.2.3/255.255.0.0 via 0.0.0.0"}),
    [](const ::testing::TestParamInfo<LookupCase> &Info) { return std::string(Info.param.Name); });

TEST_F(RouteTest, DeletingTheNewestGatewayLetsTheOtherWin) {
  ASSERT_EQ(Add(Child, "10.0.0.0", "255.0.0.0", "192.168.0.1"), EFI_SUCCESS);
  ASSERT_EQ(Add(Child, "10.0.0.0", "255.0.0.0", "192.168.0.2"), EFI_SUCCESS);
  // This also caches the answer, so the later lookup proves that deleting the route removed it: a
  // leftover entry would still say 192.168.0.2.
  ASSERT_EQ(NextHop("10.5.5.5"), "192.168.0.2");
  EXPECT_EQ(Del(Child, "10.0.0.0", "255.0.0.0", "192.168.0.2"), EFI_SUCCESS);
  EXPECT_EQ(Child->RouteCount, 1u);
  EXPECT_EQ(NextHop("10.5.5.5"), "192.168.0.1");
  EXPECT_EQ(Del(Child, "10.0.0.0", "255.0.0.0", "192.168.0.2"), EFI_NOT_FOUND);
  EXPECT_EQ(Del(Child, "10.9.9.9", "255.0.0.0", "192.168.0.1"), EFI_SUCCESS);  // compared under the mask
  EXPECT_EQ(NextHop("10.5.5.5"), "none");
  // The answer made from the last route went with it, and the lookup that found nothing left no
  // entry behind.
  EXPECT_EQ(CacheSize(Child), 0u);
}

TEST_F(RouteTest, DirectRouteAnswersTheDestinationItself) {
  ASSERT_EQ(Add(Child, "10.0.0.0", "255.255.255.0", "0.0.0.0"), EFI_SUCCESS);
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  EXPECT_EQ(NextHop("10.0.0.77"), "10.0.0.77");
  EXPECT_EQ(NextHop("172.16.0.1"), "10.0.0.254");
}

TEST_F(RouteTest, RouteCachesTheAnswerAndHitsReturnTheSameEntry) {
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  IP4_RT_CACHE_ENTRY *First = IpRtRoute(Child, Ip("8.8.8.8"), Ip("10.0.0.1"));
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->RefCnt, 2);  // the bucket's and ours
  EXPECT_EQ(First->Dest, Ip("8.8.8.8"));
  EXPECT_EQ(First->Src, Ip("10.0.0.1"));
  IP4_RT_CACHE_ENTRY *Again = IpRtRoute(Child, Ip("8.8.8.8"), Ip("10.0.0.1"));
  // A hit returns the shared entry with one more reference, not a copy, so each successful call
  // needs its own release.
  EXPECT_EQ(Again, First);
  EXPECT_EQ(First->RefCnt, 3);
  IpRtFreeCacheEntry(Again);
  IpRtFreeCacheEntry(First);
  // Both of our references are gone, and the bucket's own keeps the entry alive.
  EXPECT_EQ(CacheSize(Child), 1u);

  // Another source is another answer.
  EXPECT_EQ(NextHop("8.8.8.8", "10.0.0.2"), "10.0.0.254");
  // The key is the pair of destination and source, so the same destination now takes two entries
  // even though the next hop is equal.
  EXPECT_EQ(CacheSize(Child), 2u);
}

TEST_F(RouteTest, AddingARouteLeavesCachedAnswersInUse) {
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  // Puts the pair in the cache before the longer prefix exists. Adding a route does not flush
  // answers, so a better route reaches only pairs that are not cached.
  ASSERT_EQ(NextHop("172.16.0.1"), "10.0.0.254");
  ASSERT_EQ(Add(Child, "172.16.0.0", "255.255.0.0", "10.0.0.253"), EFI_SUCCESS);
  EXPECT_EQ(NextHop("172.16.0.1"), "10.0.0.254");  // still the cached answer
  EXPECT_EQ(NextHop("172.16.0.2"), "10.0.0.253");  // a new pair sees the new route
}

TEST_F(RouteTest, ChainedAnswerIsCachedInTheAskedTable) {
  ASSERT_EQ(Add(Default, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  Chain();
  EXPECT_EQ(NextHop("8.8.8.8"), "10.0.0.254");
  // The entry goes into the table that was asked, although the route behind it belongs to Default.
  EXPECT_EQ(CacheSize(Child), 1u);
  EXPECT_EQ(CacheSize(Default), 0u);
  // RouteTest's teardown frees each table once and has no step for the reference Chain() took.
  Unchain();
}

TEST_F(RouteTest, DeletingARouteDropsOnlyTheAnswersMadeFromIt) {
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  ASSERT_EQ(Add(Child, "172.16.0.0", "255.255.0.0", "10.0.0.253"), EFI_SUCCESS);
  ASSERT_EQ(NextHop("172.16.0.1"), "10.0.0.253");
  ASSERT_EQ(NextHop("8.8.8.8"), "10.0.0.254");
  ASSERT_EQ(CacheSize(Child), 2u);

  EXPECT_EQ(Del(Child, "172.16.0.0", "255.255.0.0", "10.0.0.253"), EFI_SUCCESS);
  EXPECT_EQ(CacheSize(Child), 1u);
  // This lookup caches a second answer made from the default route, so the next deletion has two
  // entries to drop, this one and that of 8.8.8.8.
  EXPECT_EQ(NextHop("172.16.0.1"), "10.0.0.254");  // made afresh from what is left
  EXPECT_EQ(Del(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  EXPECT_EQ(CacheSize(Child), 0u);
  EXPECT_EQ(NextHop("172.16.0.1"), "none");
}

// The bucket is the pair's XOR modulo the 31 buckets for every 32-bit
// value: both ends of the range, every value near a multiple of 31 at the
// top, and a stride through the rest.
TEST(RouteBucket, IsTheXorModuloThirtyOne) {
  // Tries each value twice, with a zero source and split over both arguments, where XOR with the
  // same constant cancels out. An assertion in here ends only this call, not the loops below.
  auto Check = [](UINT32 Value) {
    ASSERT_EQ(IpRtCacheBucket(Value, 0), Value % 31u) << std::hex << Value;
    ASSERT_EQ(IpRtCacheBucket(Value ^ 0x0A000001u, 0x0A000001u), Value % 31u) << std::hex << Value;
  };
  for (UINT32 Value = 0; Value < 4096; Value++) Check(Value);
  // Covers the top 4096 values and stops at 0xFFFFEFFF, well before the unsigned counter could
  // wrap.
  for (UINT32 Value = 0xFFFFFFFFu; Value >= 0xFFFFF000u; Value--) Check(Value);
  // The counter is 64 bits wide because a 32-bit one could never exceed 0xFFFFFFFF and the loop
  // would not end. 65521 leaves 18 modulo 31, which shares no factor with 31, so any 31 steps in a
  // row reach all the buckets.
  for (UINT64 Value = 0; Value <= 0xFFFFFFFFull; Value += 65521) Check((UINT32)Value);
}

TEST_F(RouteTest, BucketKeepsTheSixtyThreeMostRecentlyUsed) {
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  // Destinations whose XOR with the source is 31 apart share a bucket.
  const UINT32 Src = Ip("10.0.0.1");
  const UINT32 Base = Ip("20.0.0.0");
  // XOR with Src cancels when the bucket is computed, leaving Base + 31 * Index, which has the
  // same remainder modulo 31 for every index.
  auto Dest = [&](UINT32 Index) { return Src ^ (Base + 31 * Index); };
  const UINTN Bucket = IpRtCacheBucket(Dest(0), Src);
  // 64 pairs go into a bucket that keeps 63, so exactly one has to be evicted, by the last
  // insertion.
  for (UINT32 Index = 0; Index < 64; Index++) {
    ASSERT_EQ(IpRtCacheBucket(Dest(Index), Src), Bucket);
    IP4_RT_CACHE_ENTRY *Cached = IpRtRoute(Child, Dest(Index), Src);
    ASSERT_NE(Cached, nullptr);
    IpRtFreeCacheEntry(Cached);
    // Keep the first pair in use so that the second one is the oldest.
    if (Index == 1) {
      // A hit moves the entry to the front. Without this, pair 0 would be the oldest and the test
      // could not tell least recently used from first inserted.
      Cached = IpRtRoute(Child, Dest(0), Src);
      IpRtFreeCacheEntry(Cached);
    }
  }
  EXPECT_EQ(BucketSize(Child, Bucket), IP4_ROUTE_CACHE_BUCKET_LIMIT);
  auto Held = [&](UINT32 Index) {
    // Looks with IpRtFindCacheEntry because IpRtRoute would create a missing pair again, evicting
    // another, and would reorder the bucket during the check.
    IP4_RT_CACHE_ENTRY *Cached = IpRtFindCacheEntry(Child, Dest(Index), Src);
    if (Cached != nullptr) IpRtFreeCacheEntry(Cached);
    return Cached != nullptr;
  };
  EXPECT_TRUE(Held(0));
  EXPECT_FALSE(Held(1));
  for (UINT32 Index = 2; Index < 64; Index++) EXPECT_TRUE(Held(Index)) << Index;
  EXPECT_EQ(CacheSize(Child), IP4_ROUTE_CACHE_BUCKET_LIMIT);
}

TEST_F(RouteTest, FindCacheEntryLeavesBucketOrderAndRedirectRewritesTheAnswer) {
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  const UINT32 Src = Ip("10.0.0.1");
  const UINT32 A = Src ^ Ip("20.0.0.0"), B = Src ^ (Ip("20.0.0.0") + 31);  // one bucket
  ASSERT_EQ(NextHop(Text(A).c_str()), "10.0.0.254");
  ASSERT_EQ(NextHop(Text(B).c_str()), "10.0.0.254");
  LIST_ENTRY *Bucket = &Child->Cache[IpRtCacheBucket(A, Src)];
  // B was asked last, so its entry is in front and A's is behind it. This is what lets the checks
  // below notice an unwanted move.
  LIST_ENTRY *Front = Bucket->ForwardLink;

  // What an ICMP redirect from the cached router does.
  IP4_RT_CACHE_ENTRY *Cached = IpRtFindCacheEntry(Child, A, Src);
  ASSERT_NE(Cached, nullptr);
  EXPECT_EQ(Bucket->ForwardLink, Front);
  EXPECT_NE(&Cached->Link, Front);
  EXPECT_EQ(Cached->NextHop, Ip("10.0.0.254"));
  // The entry is shared with the bucket, so writing through our reference changes what later
  // lookups of this pair answer. B has its own entry and keeps the old router.
  Cached->NextHop = Ip("10.0.0.250");
  IpRtFreeCacheEntry(Cached);

  EXPECT_EQ(NextHop(Text(A).c_str()), "10.0.0.250");
  EXPECT_EQ(NextHop(Text(B).c_str()), "10.0.0.254");
  // Finding never creates: an unknown pair gives null, even though a route for it exists.
  EXPECT_EQ(IpRtFindCacheEntry(Child, A, Ip("10.0.0.2")), nullptr);  // exact pairs only
}

TEST_F(RouteTest, HoldersOutliveDeletionEvictionAndTheTable) {
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  IP4_RT_ENTRY *Route = IpRtFindEntry(Child, Ip("8.8.8.8"));
  IP4_RT_CACHE_ENTRY *Cached = IpRtRoute(Child, Ip("8.8.8.8"), Ip("10.0.0.1"));
  ASSERT_NE(Route, nullptr);
  ASSERT_NE(Cached, nullptr);
  // Takes the route out of the table and its answer out of the cache while we still hold a
  // reference to both.
  ASSERT_EQ(Del(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  IpRtFreeTable(Child);
  // The fixture's reference is spent, and null keeps the teardown from freeing the table a second
  // time.
  Child = nullptr;
  // Still readable: only the table's references went.
  EXPECT_EQ(Route->RefCnt, 1);
  EXPECT_EQ(Cached->RefCnt, 1);
  EXPECT_EQ(Cached->NextHop, Ip("10.0.0.254"));
  // These are the last references, so the test has to release them itself; freeing the table no
  // longer can.
  IpRtFreeEntry(Route);
  IpRtFreeCacheEntry(Cached);
}

TEST_F(RouteTest, FreeTableDropsOneReferenceAndLeavesNext) {
  ASSERT_EQ(Add(Child, "10.0.0.0", "255.0.0.0", "0.0.0.0"), EFI_SUCCESS);
  Chain();
  // A second holder makes the following free drop the count from 2 to 1, so the table and its
  // route must survive it.
  Child->RefCnt++;
  IpRtFreeTable(Child);
  EXPECT_EQ(Child->RouteCount, 1u);
  // One reference is the fixture's and one the chain's: dropping a holder of Child does not
  // release the table it links to.
  EXPECT_EQ(Default->RefCnt, 2);
  Unchain();
  EXPECT_EQ(Default->RefCnt, 1);
}

TEST_F(RouteTest, AllocationFailuresAreAnsweredAndChangeNothing) {
  // The route has to be in place first, so that the later "none" can only come from the failed
  // allocation and not from a missing route.
  EXPECT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.0.0.254"), EFI_SUCCESS);
  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(Add(Child, "10.0.0.0", "255.0.0.0", "0.0.0.0"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Child->RouteCount, 1u);
  Fw().Memory().FailNthAllocation(1);
  // A route matches, but without a cache entry there is nothing to return, so the caller gets null
  // and no half-made entry stays in the bucket.
  EXPECT_EQ(NextHop("8.8.8.8"), "none");
  EXPECT_EQ(CacheSize(Child), 0u);
  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(IpRtCreateTable(), nullptr);
  // The same question succeeds once memory is available again, so the failure left no lasting
  // state.
  EXPECT_EQ(NextHop("8.8.8.8"), "10.0.0.254");
}

// The mode table GetModeData reports, read back in host order.
class ModeTableTest : public RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    // Borrows the fixture's table without taking a reference, so the instance must not release it.
    Instance.RouteTable = Child;
  }
  void BeforeTeardown() override {
    if (Instance.ModeRouteTable != nullptr) gBS->FreePool(Instance.ModeRouteTable);
    // Must come before the base teardown, since it reads Child->Next and Child may be gone after
    // that. It also covers the tests here that leave the tables chained.
    Unchain();
    RouteTest::BeforeTeardown();
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> Out;
    for (UINT32 Index = 0; Index < Instance.ModeRouteCount; Index++) {
      const EFI_IP4_ROUTE_TABLE &Row = Instance.ModeRouteTable[Index];
      auto Host = [](const EFI_IPv4_ADDRESS &A) {
        // Assembles the value from single bytes, so the result does not depend on the host's byte
        // order. The casts matter: an octet of 128 or more shifted by 24 would not fit a signed
        // int.
        return (UINT32)A.Addr[0] << 24 | (UINT32)A.Addr[1] << 16 | (UINT32)A.Addr[2] << 8 | A.Addr[3];
      };
      Out.push_back(Text(Host(Row.SubnetAddress)) + "/" + Text(Host(Row.SubnetMask)) + " via " +
                    Text(Host(Row.GatewayAddress)));
    }
    return Out;
  }
  // Zeroed, so that the array pointer is null and the count 0 before the first build, and teardown
  // has nothing to free if no array was made.
  IP4_INSTANCE_DATA Instance{};
};

// Two empty tables are a success with a null array, so a reader must go by the count and not take
// null for a failure.
TEST_F(ModeTableTest, NoRoutesGiveNoArray) {
  Chain();
  EXPECT_EQ(IpRtBuildModeTable(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance.ModeRouteCount, 0u);
  EXPECT_EQ(Instance.ModeRouteTable, nullptr);
}

TEST_F(ModeTableTest, LookupOrderMaskedAddressesNetworkOrder) {
  ASSERT_EQ(Add(Child, "10.1.2.3", "255.255.0.0", "0.0.0.0"), EFI_SUCCESS);
  ASSERT_EQ(Add(Child, "0.0.0.0", "0.0.0.0", "10.1.0.253"), EFI_SUCCESS);
  ASSERT_EQ(Add(Default, "10.1.2.0", "255.255.255.0", "10.1.0.1"), EFI_SUCCESS);
  ASSERT_EQ(Add(Default, "10.2.0.0", "255.255.0.0", "10.1.0.2"), EFI_SUCCESS);
  ASSERT_EQ(Add(Default, "0.0.0.0", "0.0.0.0", "10.1.0.254"), EFI_SUCCESS);
  Chain();
  ASSERT_EQ(IpRtBuildModeTable(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "10.1.2.0/255.255.255.0 via 10.1.0.1",
                        "10.1.0.0/255.255.0.0 via 0.0.0.0",
                        "10.2.0.0/255.255.0.0 via 10.1.0.2",
                        "0.0.0.0/0.0.0.0 via 10.1.0.253",
                        "0.0.0.0/0.0.0.0 via 10.1.0.254",
                    }));
  // A rebuild replaces the array (the old one is freed: the leak check sees it).
  ASSERT_EQ(Del(Child, "0.0.0.0", "0.0.0.0", "10.1.0.253"), EFI_SUCCESS);
  ASSERT_EQ(IpRtBuildModeTable(&Instance), EFI_SUCCESS);
  // Five rows less the deleted default route of Child.
  EXPECT_EQ(Instance.ModeRouteCount, 4u);
}

TEST_F(ModeTableTest, AllocationFailureLeavesNoArray) {
  ASSERT_EQ(Add(Child, "10.0.0.0", "255.0.0.0", "0.0.0.0"), EFI_SUCCESS);
  // Builds an array first, so that the failing rebuild has an old one to dispose of.
  ASSERT_EQ(IpRtBuildModeTable(&Instance), EFI_SUCCESS);
  ASSERT_EQ(Instance.ModeRouteCount, 1u);
  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(IpRtBuildModeTable(&Instance), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Instance.ModeRouteCount, 0u);
  // The old array is not kept as a fallback. Count and pointer are cleared together, so no reader
  // walks freed rows and teardown does not free them again.
  EXPECT_EQ(Instance.ModeRouteTable, nullptr);
}

}  // namespace
