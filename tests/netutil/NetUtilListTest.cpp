// List helpers: removal of the head, insertion before an entry, destroying
// a list through a callback that may free, refuse or fail, handle buffers.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "netbuf/NetUtilList.h"
#include "runtime/Containment.h"
#include "runtime/List.h"

namespace {

// Exercises the list helpers on nodes with a LIST_ENTRY embedded in them, which CONTAINER_OF turns
// back into the node. The simple tests keep their nodes on the stack. The destroy tests use heap
// nodes owned by a Destroyer, which is both the list's owner and the callback's context. It logs
// each visit, so a test can check the exact path of the walk as well as what remains.
struct Node {
  LIST_ENTRY Link;
  int Id;
};

// Reads the list from front to back without changing it, so a test can compare its order with a
// plain vector.
std::vector<int> Ids(LIST_ENTRY *Head) {
  std::vector<int> Out;
  for (LIST_ENTRY *Link : ListLinks(Head)) Out.push_back(CONTAINER_OF(Link, Node, Link)->Id);
  return Out;
}

TEST(NetUtilListTest, RemoveHeadOfEmptyListIsNull) {
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  EXPECT_EQ(NetUtilListRemoveHead(&Head), nullptr);
  EXPECT_TRUE(IsListEmpty(&Head));
}

TEST(NetUtilListTest, RemoveHeadUnlinksTheFirstEntry) {
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  Node A{{}, 1}, B{{}, 2};
  InsertTailList(&Head, &A.Link);
  InsertTailList(&Head, &B.Link);
  EXPECT_EQ(NetUtilListRemoveHead(&Head), &A.Link);
  EXPECT_EQ(Ids(&Head), std::vector<int>{2});
}

TEST(NetUtilListTest, InsertBeforeAnEntryAndBeforeTheHead) {
  LIST_ENTRY Head;
  InitializeListHead(&Head);
  Node A{{}, 1}, C{{}, 3}, B{{}, 2}, D{{}, 4};
  InsertTailList(&Head, &A.Link);
  InsertTailList(&Head, &C.Link);
  // The list holds 1 and 3 at this point, so inserting 2 before 3 restores the order.
  NetUtilListInsertBefore(&C.Link, &B.Link);
  NetUtilListInsertBefore(&Head, &D.Link);  // before the head: the new last entry
  EXPECT_EQ(Ids(&Head), (std::vector<int>{1, 2, 3, 4}));
  // The list is circular, so the head's back link is its last entry. The forward walk above would
  // not notice a wrong back link.
  EXPECT_EQ(Head.BackLink, &D.Link);
}

// Entries are heap nodes; the callback frees those it accepts, so a walk
// touching a freed entry is caught by the sanitizer build.
struct Destroyer {
  LIST_ENTRY Head;
  // Entries listed here are left linked while the callback still reports success, which the walk
  // must cope with.
  std::set<int> Refuse;
  // The tests number their nodes from 1, so -1 matches none.
  int FailOn = -1;
  EFI_STATUS Failure = EFI_ACCESS_DENIED;
  std::vector<int> Visits;

  // Linked entries point back at Head, so a Destroyer must stay where it is once nodes have been
  // added.
  Destroyer() { InitializeListHead(&Head); }
  ~Destroyer() {
    while (LIST_ENTRY *Link = NetUtilListRemoveHead(&Head)) delete CONTAINER_OF(Link, Node, Link);
  }
  // The node is allocated here and then belongs to the list; either the callback or the destructor
  // deletes it.
  void Add(int Id) { InsertTailList(&Head, &(new Node{{}, Id})->Link); }

  static EFI_STATUS EFIAPI Callback(LIST_ENTRY *Entry, VOID *Context) {
    auto *Self = static_cast<Destroyer *>(Context);
    Node *N = CONTAINER_OF(Entry, Node, Link);
    // Logged before any decision, so refused and failing entries appear in Visits too.
    Self->Visits.push_back(N->Id);
    // The failing entry is neither unlinked nor freed, so it is still on the list after the error.
    if (N->Id == Self->FailOn) return Self->Failure;
    if (Self->Refuse.count(N->Id) != 0) return EFI_SUCCESS;
    // The entry must be unlinked before it is deleted, because unlinking reads its links and
    // updates its neighbours.
    RemoveEntryList(Entry);
    delete N;
    return EFI_SUCCESS;
  }
};

TEST(NetUtilDestroyLinkListTest, EmptyListSucceedsWithLengthZeroWithoutCallingBack) {
  Destroyer D;
  // 99 is a value the call could not produce here, so reading 0 afterwards proves that Length was
  // written.
  UINTN Length = 99;
  EXPECT_EQ(NetUtilDestroyLinkList(&D.Head, Destroyer::Callback, &D, &Length), EFI_SUCCESS);
  EXPECT_EQ(Length, 0u);
  EXPECT_TRUE(D.Visits.empty());
}

TEST(NetUtilDestroyLinkListTest, NullHeadOrCallbackIsInvalid) {
  Destroyer D;
  EXPECT_EQ(NetUtilDestroyLinkList(nullptr, Destroyer::Callback, &D, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetUtilDestroyLinkList(&D.Head, nullptr, &D, nullptr), EFI_INVALID_PARAMETER);
}

TEST(NetUtilDestroyLinkListTest, CallbackThatFreesEveryEntryEndsAfterOneWalk) {
  Destroyer D;
  for (int Id = 1; Id <= 4; Id++) D.Add(Id);
  UINTN Length = 99;
  EXPECT_EQ(NetUtilDestroyLinkList(&D.Head, Destroyer::Callback, &D, &Length), EFI_SUCCESS);
  EXPECT_EQ(Length, 0u);
  // Each freed entry restarts the walk at the head, where the next one now stands, so every node
  // is visited exactly once.
  EXPECT_EQ(D.Visits, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(IsListEmpty(&D.Head));
}

TEST(NetUtilDestroyLinkListTest, EntriesThatStayAreVisitedOnceMoreAndCounted) {
  Destroyer D;
  for (int Id = 1; Id <= 4; Id++) D.Add(Id);
  D.Refuse = {1, 3};
  UINTN Length = 99;
  EXPECT_EQ(NetUtilDestroyLinkList(&D.Head, Destroyer::Callback, &D, &Length), EFI_SUCCESS);
  // Length is the number of entries left on the list, not the number destroyed: nodes 1 and 3
  // remain.
  EXPECT_EQ(Length, 2u);
  EXPECT_EQ(Ids(&D.Head), (std::vector<int>{1, 3}));
  // 1 stays; 2 goes (walk restarts); 1 again, 3 stays, 4 goes (restart);
  // 1, 3 end the walk; the count changed, so one more walk: 1, 3.
  EXPECT_EQ(D.Visits, (std::vector<int>{1, 2, 1, 3, 4, 1, 3, 1, 3}));
}

TEST(NetUtilDestroyLinkListTest, CallbackErrorIsAnsweredUnchanged) {
  Destroyer D;
  for (int Id = 1; Id <= 3; Id++) D.Add(Id);
  D.FailOn = 2;
  D.Failure = EFI_DEVICE_ERROR;
  UINTN Length = 99;
  EXPECT_EQ(NetUtilDestroyLinkList(&D.Head, Destroyer::Callback, &D, &Length), EFI_DEVICE_ERROR);
  // On an error Length is not written. Node 1 was already freed, while 2 failed and 3 was never
  // reached, so both are still linked.
  EXPECT_EQ(Length, 99u);
  EXPECT_EQ(Ids(&D.Head), (std::vector<int>{2, 3}));
}

// Handles are compared by address alone, so plain local variables serve as handles. A count of 0
// or a null buffer contains nothing.
TEST(NetUtilListTest, IsInHandleBuffer) {
  int A, B, C;
  EFI_HANDLE Buffer[] = {&A, &B};
  EXPECT_TRUE(NetUtilIsInHandleBuffer(&A, 2, Buffer));
  EXPECT_TRUE(NetUtilIsInHandleBuffer(&B, 2, Buffer));
  EXPECT_FALSE(NetUtilIsInHandleBuffer(&B, 1, Buffer)) << "only the first Count entries count";
  EXPECT_FALSE(NetUtilIsInHandleBuffer(&C, 2, Buffer));
  EXPECT_FALSE(NetUtilIsInHandleBuffer(&A, 0, Buffer));
  EXPECT_FALSE(NetUtilIsInHandleBuffer(&A, 2, nullptr));
}

}  // namespace
