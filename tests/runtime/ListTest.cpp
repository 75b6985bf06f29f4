// LIST_ENTRY helpers: order, both directions of links, removal (also during
// iteration and with the entry freed), membership, and use in constant
// expressions.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/Containment.h"
#include "runtime/List.h"

namespace {

// Tests a doubly linked list whose links sit inside the records they connect. The fixture sets up
// Head first; Add then allocates an ITEM, keeps it in Items and links it at the tail, and Values
// walks the list, so comparing its result checks order and links together. Removal only unlinks an
// entry. Its memory belongs to Items, to a local variable or, in the last test, to the loop that
// deletes it.
struct ITEM {
  UINT32 Signature;
  int Value;
  LIST_ENTRY Link;
};

// Evaluated by the static_assert below, so the build fails if one of these helpers cannot run at
// compile time. First goes to the tail and Second to the head, which gives the order Second,
// First.
constexpr bool InsertThenRemoveInConstantEvaluation() {
  LIST_ENTRY Head{}, First{}, Second{};
  InitializeListHead(&Head);
  InsertTailList(&Head, &First);
  InsertHeadList(&Head, &Second);
  bool Ordered = Head.ForwardLink == &Second && Second.ForwardLink == &First && Head.BackLink == &First;
  RemoveEntryList(&Second);
  RemoveEntryList(&First);
  return Ordered && IsListEmpty(&Head);
}
static_assert(InsertThenRemoveInConstantEvaluation());

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeListHead(&Head); }

  // Items holds pointers, not ITEM values: a growing vector would move the values and leave the
  // list linked to their old addresses. The returned pointer stays valid until the fixture is
  // destroyed.
  ITEM *Add(int Value) {
    Items.push_back(std::make_unique<ITEM>(ITEM{SignatureOf('i', 't', 'e', 'm'), Value, {}}));
    InsertTailList(&Head, &Items.back()->Link);
    return Items.back().get();
  }

  // Values first to last, checking every back link on the way.
  std::vector<int> Values() {
    std::vector<int> Out;
    for (LIST_ENTRY *Link = Head.ForwardLink; Link != &Head; Link = Link->ForwardLink) {
      EXPECT_EQ(Link->ForwardLink->BackLink, Link);
      Out.push_back(CONTAINER_OF(Link, ITEM, Link)->Value);
    }
    // The loop does not look at the link from the first entry back to Head, so it is checked here.
    // For an empty list this confirms that Head points to itself.
    EXPECT_EQ(Head.ForwardLink->BackLink, &Head);
    return Out;
  }

  LIST_ENTRY Head;
  std::vector<std::unique_ptr<ITEM>> Items;
};

TEST_F(ListTest, EmptyHead) {
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(Values(), std::vector<int>{});
  int Visited = 0;
  for (LIST_ENTRY *Link : ListLinks(&Head)) {
    (void)Link;
    ++Visited;
  }
  EXPECT_EQ(Visited, 0);
}

TEST_F(ListTest, TailAndHeadInsertion) {
  Add(2);
  Add(3);
  ITEM One{0, 1, {}};
  InsertHeadList(&Head, &One.Link);
  EXPECT_FALSE(IsListEmpty(&Head));
  EXPECT_EQ(Values(), (std::vector<int>{1, 2, 3}));
  // One is not in Items, so Items[1] is the entry with value 3, the last in the list.
  EXPECT_EQ(Head.BackLink, &Items[1]->Link);
  // One is a local variable, so it is unlinked before its lifetime ends and the list would point
  // to dead memory.
  RemoveEntryList(&One.Link);
}

TEST_F(ListTest, RemoveReturnsTheNextLinkAndLeavesTheEntryAlone) {
  ITEM *A = Add(1);
  ITEM *B = Add(2);
  ITEM *C = Add(3);
  EXPECT_EQ(RemoveEntryList(&B->Link), &C->Link);
  EXPECT_EQ(Values(), (std::vector<int>{1, 3}));
  // A removed entry is linked to itself. That is why removing it again leaves the list alone and
  // returns the entry's own link.
  EXPECT_TRUE(IsListEmpty(&B->Link));
  // A second removal of the same entry changes nothing.
  EXPECT_EQ(RemoveEntryList(&B->Link), &B->Link);
  EXPECT_EQ(Values(), (std::vector<int>{1, 3}));
  // C is the last entry, and A is then the only one, so the next link is Head both times.
  EXPECT_EQ(RemoveEntryList(&C->Link), &Head);
  EXPECT_EQ(RemoveEntryList(&A->Link), &Head);
  EXPECT_TRUE(IsListEmpty(&Head));
}

TEST_F(ListTest, Membership) {
  ITEM *A = Add(1);
  ITEM Outside{0, 9, {}};
  InitializeListHead(&Outside.Link);
  EXPECT_TRUE(IsNodeInList(&Head, &A->Link));
  EXPECT_FALSE(IsNodeInList(&Head, &Outside.Link));
  // Head anchors the list and does not count as one of its entries.
  EXPECT_FALSE(IsNodeInList(&Head, &Head));
  RemoveEntryList(&A->Link);
  EXPECT_FALSE(IsNodeInList(&Head, &A->Link));
}

TEST_F(ListTest, IterationVisitsInOrder) {
  for (int Value : {5, 6, 7}) Add(Value);
  std::vector<int> Seen;
  for (LIST_ENTRY *Link : ListLinks(&Head)) Seen.push_back(CONTAINER_OF(Link, ITEM, Link)->Value);
  EXPECT_EQ(Seen, (std::vector<int>{5, 6, 7}));
}

TEST_F(ListTest, IterationToleratesRemovingTheCurrentEntry) {
  for (int Value = 1; Value <= 6; ++Value) Add(Value);
  std::vector<int> Seen;
  // The next link has to be fetched before the body runs: a removed entry points to itself, and
  // following it would never get any further.
  for (LIST_ENTRY *Link : ListLinks(&Head)) {
    ITEM *Item = CONTAINER_OF(Link, ITEM, Link);
    Seen.push_back(Item->Value);
    if (Item->Value % 2 == 0) RemoveEntryList(Link);
  }
  EXPECT_EQ(Seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Values(), (std::vector<int>{1, 3, 5}));
}

TEST_F(ListTest, IterationToleratesFreeingEveryEntry) {
  // Entries owned by the list alone, freed inside the loop: ASan reports any
  // read of a freed entry by the iteration.
  for (int Value = 0; Value < 4; ++Value) {
    // Made with plain new and not with Add, because Items would delete the same memory a second
    // time.
    ITEM *Item = new ITEM{0, Value, {}};
    InsertTailList(&Head, &Item->Link);
  }
  int Freed = 0;
  for (LIST_ENTRY *Link : ListLinks(&Head)) {
    // Unlinking comes before the delete because it uses the links stored inside the entry.
    RemoveEntryList(Link);
    delete CONTAINER_OF(Link, ITEM, Link);
    ++Freed;
  }
  EXPECT_EQ(Freed, 4);
  EXPECT_TRUE(IsListEmpty(&Head));
}

}  // namespace
