// Token maps: insertion order, lookup by identity, removal into the
// recycled list, iteration that survives removal, batched allocation and
// its failure.
#include <vector>

#include "NetUtilTestSupport.h"
#include "netbuf/TokenMap.h"
#include "runtime/Containment.h"
#include "runtime/List.h"

namespace {

using netutiltest::NetUtilFixture;

// Exercises a NET_TOKEN_MAP through its calls and by reading its two lists, Used and Recycled,
// directly. The fixture initialises one map before a test and cleans it afterwards; addresses of
// Tokens elements serve as keys and values and are compared as pointers only. Length and Keys walk
// the links themselves instead of trusting Map.Count, so a count that drifts from the lists shows
// up. Memory effects are judged by the pool counters and the fault injection reached through Fw().
UINTN Length(const LIST_ENTRY *Head) {
  UINTN Count = 0;
  for (const LIST_ENTRY *Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) Count++;
  return Count;
}

// Goes front to back, so comparing the result checks insertion order as well as content. The items
// stay in the map.
std::vector<void *> Keys(NET_TOKEN_MAP *Map) {
  std::vector<void *> Out;
  for (LIST_ENTRY *Link : ListLinks(&Map->Used)) Out.push_back(CONTAINER_OF(Link, NET_TOKEN_MAP_ITEM, Link)->Key);
  return Out;
}

class TokenMapTest : public NetUtilFixture {
 protected:
  void SetUp() override {
    NetUtilFixture::SetUp();
    TokenMapInit(&Map);
  }
  // The map is cleaned while the base fixture is still up. Some tests have cleaned it already, so
  // TokenMapClean must also cope with a map that it has emptied before.
  void TearDown() override {
    TokenMapClean(&Map);
    NetUtilFixture::TearDown();
  }
  NET_TOKEN_MAP Map;
  // Distinct elements give distinct addresses, which is all a key needs. The tests that check
  // values take them from index 100 up, so a key returned in place of a value is noticed.
  int Tokens[200] = {};
};

TEST_F(TokenMapTest, NewMapIsEmpty) {
  EXPECT_TRUE(TokenMapIsEmpty(&Map));
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_TRUE(IsListEmpty(&Map.Used));
  EXPECT_TRUE(IsListEmpty(&Map.Recycled));
  EXPECT_EQ(TokenMapFindKey(&Map, &Tokens[0]), nullptr);
}

TEST_F(TokenMapTest, SixtyFiveKeysTakeTwoBatchesAndCleanFreesAll) {
  size_t Before = Fw().Memory().PoolBlocksOutstanding();
  for (int Index = 0; Index < 64; Index++) ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[Index], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding() - Before, 64u);
  EXPECT_TRUE(IsListEmpty(&Map.Recycled));

  // The 65th insert finds Recycled empty and brings in a second batch of 64. That makes 128
  // blocks, 65 of them used and 63 waiting in Recycled.
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[64], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding() - Before, 128u);
  EXPECT_EQ(Map.Count, 65u);
  EXPECT_EQ(Length(&Map.Used), 65u);
  EXPECT_EQ(Length(&Map.Recycled), 63u);

  // Removal moves an item to Recycled and does not free it, so the block count stays at 128 until
  // TokenMapClean runs.
  for (int Index = 0; Index < 65; Index++) EXPECT_EQ(TokenMapRemoveHead(&Map, nullptr), &Tokens[Index]);
  EXPECT_TRUE(TokenMapIsEmpty(&Map));
  EXPECT_EQ(Length(&Map.Recycled), 128u);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding() - Before, 128u);

  TokenMapClean(&Map);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Before);
  EXPECT_TRUE(IsListEmpty(&Map.Recycled));
}

// The three items are still in Used when the map is cleaned, so both lists have to be freed: three
// blocks from Used and the rest of the batch from Recycled.
TEST_F(TokenMapTest, CleanFreesUsedItemsWithoutTouchingKeys) {
  for (int Index = 0; Index < 3; Index++) ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[Index], &Tokens[9]), EFI_SUCCESS);
  TokenMapClean(&Map);
  EXPECT_EQ(Map.Count, 0u);
  EXPECT_TRUE(IsListEmpty(&Map.Used));
  // An absolute zero, unlike a difference from an earlier reading, relies on the fixture starting
  // with no pool blocks outstanding.
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u);
}

TEST_F(TokenMapTest, RecycledItemsServeInsertsWithoutAllocating) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], nullptr), EFI_SUCCESS);
  NET_TOKEN_MAP_ITEM *First = TokenMapFindKey(&Map, &Tokens[0]);
  TokenMapRemoveItem(&Map, First, nullptr);
  // First can still be used after its removal because the block is kept. Being at the head of
  // Recycled, it is the one the next insert takes, which the loop below relies on.
  EXPECT_EQ(Map.Recycled.ForwardLink, &First->Link) << "most recently freed first";

  unsigned Attempts = Fw().Memory().AllocationCount();
  for (int Round = 0; Round < 1000; Round++) {
    ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], nullptr), EFI_SUCCESS);
    EXPECT_EQ(TokenMapFindKey(&Map, &Tokens[1]), First);
    TokenMapRemoveHead(&Map, nullptr);
  }
  EXPECT_EQ(Fw().Memory().AllocationCount(), Attempts);
}

TEST_F(TokenMapTest, RemoveItemAnswersKeyAndValue) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], &Tokens[100]), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], &Tokens[101]), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[2], &Tokens[102]), EFI_SUCCESS);

  NET_TOKEN_MAP_ITEM *Middle = TokenMapFindKey(&Map, &Tokens[1]);
  ASSERT_NE(Middle, nullptr);
  EXPECT_TRUE(NetItemInMap(&Map, Middle));
  void *Value = nullptr;
  EXPECT_EQ(TokenMapRemoveItem(&Map, Middle, &Value), &Tokens[1]);
  EXPECT_EQ(Value, &Tokens[101]);
  // Middle now sits in Recycled, so the pointer is still valid, but only items in Used count as
  // being in the map.
  EXPECT_FALSE(NetItemInMap(&Map, Middle));
  EXPECT_EQ(Map.Count, 2u);
  EXPECT_EQ(Keys(&Map), (std::vector<void *>{&Tokens[0], &Tokens[2]}));

  EXPECT_EQ(TokenMapRemoveHead(&Map, &Value), &Tokens[0]);
  EXPECT_EQ(Value, &Tokens[100]);
  EXPECT_EQ(Keys(&Map), (std::vector<void *>{&Tokens[2]}));
}

// Equal keys are accepted as separate items, so the count reaches 3. The differing values show
// which one was found: Tokens[100] belongs to the first insert, Tokens[101] to the third.
TEST_F(TokenMapTest, FindKeyAnswersTheEarlierOfTwoEqualKeys) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], &Tokens[100]), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], nullptr), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], &Tokens[101]), EFI_SUCCESS);
  NET_TOKEN_MAP_ITEM *Found = TokenMapFindKey(&Map, &Tokens[0]);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Value, &Tokens[100]);
  EXPECT_EQ(Map.Count, 3u);
}

// Callback state for TokenMapIterate, handed to Visit through Arg. The default -1 for FailAt
// matches no visit, so a plain Walk records keys and succeeds.
struct Walk {
  std::vector<void *> Seen;
  int FailAt = -1;  // 0-based visit that fails
  bool Remove = false;
  EFI_STATUS Failure = EFI_ABORTED;

  static EFI_STATUS EFIAPI Visit(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Arg) {
    auto *Self = static_cast<Walk *>(Arg);
    // Recorded before anything else, so Seen includes the visit that fails, and the key is read
    // before the item can move to Recycled.
    Self->Seen.push_back(Item->Key);
    if ((int)Self->Seen.size() - 1 == Self->FailAt) return Self->Failure;
    if (Self->Remove) TokenMapRemoveItem(Map, Item, nullptr);
    return EFI_SUCCESS;
  }
};

TEST_F(TokenMapTest, IterateOverEmptyMapSucceeds) {
  Walk W;
  EXPECT_EQ(TokenMapIterate(&Map, Walk::Visit, &W), EFI_SUCCESS);
  EXPECT_TRUE(W.Seen.empty());
}

TEST_F(TokenMapTest, IterateWhoseCallbackRemovesEachItemVisitsEveryItemOnce) {
  for (int Index = 0; Index < 5; Index++) ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[Index], nullptr), EFI_SUCCESS);
  Walk W;
  // Each removal relinks the current item into Recycled. The iteration must therefore hold its
  // next link before it calls Visit, or it would go on into the wrong list.
  W.Remove = true;
  EXPECT_EQ(TokenMapIterate(&Map, Walk::Visit, &W), EFI_SUCCESS);
  EXPECT_EQ(W.Seen, (std::vector<void *>{&Tokens[0], &Tokens[1], &Tokens[2], &Tokens[3], &Tokens[4]}));
  EXPECT_TRUE(TokenMapIsEmpty(&Map));
  EXPECT_EQ(Length(&Map.Recycled), 64u);
}

TEST_F(TokenMapTest, IterateStopsAtTheFirstErrorAndAnswersIt) {
  for (int Index = 0; Index < 5; Index++) ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[Index], nullptr), EFI_SUCCESS);
  Walk W;
  W.FailAt = 2;
  W.Failure = EFI_DEVICE_ERROR;
  EXPECT_EQ(TokenMapIterate(&Map, Walk::Visit, &W), EFI_DEVICE_ERROR);
  EXPECT_EQ(W.Seen, (std::vector<void *>{&Tokens[0], &Tokens[1], &Tokens[2]}));
  // The walk did not remove anything, so the items before and after the failing visit are all
  // still there.
  EXPECT_EQ(Map.Count, 5u);
}

TEST_F(TokenMapTest, InsertWithNoMemoryLeavesTheMapUnchanged) {
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], nullptr), EFI_SUCCESS);
  // With item 0 this fills the map to 64 and uses up the batch, so the next insert has to allocate
  // and meets the injected failure.
  for (int Index = 1; Index < 64; Index++) ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[Index], nullptr), EFI_SUCCESS);
  Fw().Memory().FailAllocationsAfter(0);
  EXPECT_EQ(TokenMapInsertTail(&Map, &Tokens[64], nullptr), EFI_OUT_OF_RESOURCES);
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(Map.Count, 64u);
  EXPECT_EQ(Length(&Map.Used), 64u);
  EXPECT_TRUE(IsListEmpty(&Map.Recycled));
  EXPECT_EQ(TokenMapFindKey(&Map, &Tokens[64]), nullptr);
}

TEST_F(TokenMapTest, BatchStopsAtTheFirstFailedAllocationAndStillServes) {
  // The fourth allocation of the first batch fails, so three blocks are kept: one serves this
  // insert and two go to Recycled. Two more inserts use those up, and the fourth insert asks for a
  // full batch again, giving 3 + 64 = 67 blocks.
  Fw().Memory().FailNthAllocation(4);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[0], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 3u);
  EXPECT_EQ(Length(&Map.Recycled), 2u);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[1], nullptr), EFI_SUCCESS);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[2], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 3u);
  ASSERT_EQ(TokenMapInsertTail(&Map, &Tokens[3], nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 3u + 64u);
}

}  // namespace
