// Fault injection: chosen allocation attempts fail with EFI_OUT_OF_RESOURCES.
#include <gtest/gtest.h>

#include "MemoryTestSupport.h"

namespace {

// Drives the allocation services of a simulated firmware while some attempts are made to fail, and
// checks what the caller sees. Faults are armed and counters read through Fw().Memory(), while
// Pool and Page go through the boot services table, so both draw on one count of attempts.
// BuildThree is a small operation with cleanup, run repeatedly with the failure moved one attempt
// further along.
class FaultInjectionTest : public SimFixture {
 protected:
  EFI_STATUS Pool(void **p) { return Bs()->AllocatePool(EfiBootServicesData, 32, p); }
  EFI_STATUS Page(EFI_PHYSICAL_ADDRESS *a) { return Bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, a); }

  // An operation in the style of system code: three allocations, undone in
  // reverse when one fails.
  EFI_STATUS BuildThree(void **a, EFI_PHYSICAL_ADDRESS *page, void **b) {
    EFI_STATUS status = Pool(a);
    if (EFI_ERROR(status)) return status;
    status = Page(page);
    if (EFI_ERROR(status)) {
      Bs()->FreePool(*a);
      return status;
    }
    status = Pool(b);
    if (EFI_ERROR(status)) {
      Bs()->FreePages(*page, 1);
      Bs()->FreePool(*a);
    }
    return status;
  }
};

TEST_F(FaultInjectionTest, NthAttemptFailsOnceCountingPoolAndPages) {
  void *blocks[3] = {};
  EFI_PHYSICAL_ADDRESS pages[2] = {};
  // The third attempt is the pool call after one pool and one page allocation. The two attempts
  // after it succeed, so the fault fires once.
  Fw().Memory().FailNthAllocation(3);
  EXPECT_EQ(Pool(&blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(Page(&pages[0]), EFI_SUCCESS);
  // Starts non-null, so the null check below proves that the failing call wrote the output.
  void *failed = reinterpret_cast<void *>(1);
  EXPECT_EQ(Pool(&failed), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(Page(&pages[1]), EFI_SUCCESS);
  EXPECT_EQ(Pool(&blocks[1]), EFI_SUCCESS);
  // The failed attempt counts too: four successes and one failure make five.
  EXPECT_EQ(Fw().Memory().AllocationCount(), 5u);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 2u);
  EXPECT_EQ(Bs()->FreePool(blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(blocks[1]), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePages(pages[0], 1), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePages(pages[1], 1), EFI_SUCCESS);
}

TEST_F(FaultInjectionTest, EveryAttemptAfterNSuccessesFailsUntilCleared) {
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EFI_PHYSICAL_ADDRESS page = 0;
  // The two successes go to a and b. The call with a null output pointer between them is rejected
  // without using one up.
  Fw().Memory().FailAllocationsAfter(2);
  EXPECT_EQ(Pool(&a), EFI_SUCCESS);
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);  // not an attempt
  EXPECT_EQ(Pool(&b), EFI_SUCCESS);
  EXPECT_EQ(Pool(&c), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Page(&page), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pool(&c), EFI_OUT_OF_RESOURCES);
  UINTN key = Fw().Memory().MapKey();
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(Fw().Memory().MapKey(), key) << "failed attempts do not change the map";
  EXPECT_EQ(Pool(&c), EFI_SUCCESS);
  for (void *p : {a, b, c}) EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
}

TEST_F(FaultInjectionTest, FailingAfterZeroFailsTheNextAttempt) {
  EFI_PHYSICAL_ADDRESS page = 0;
  Fw().Memory().FailAllocationsAfter(0);
  EXPECT_EQ(Page(&page), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fw().Memory().PagesOutstanding(), 0u);
}

TEST_F(FaultInjectionTest, WalkingNThroughAnOperationReachesEveryFailurePoint) {
  void *a = nullptr, *b = nullptr;
  EFI_PHYSICAL_ADDRESS page = 0;
  unsigned n = 1;
  for (;; ++n) {
    // Bounds the loop should BuildThree never succeed.
    ASSERT_LE(n, 10u);
    // The count starts afresh here: pass 2 fails the second attempt of its own BuildThree call,
    // whatever earlier passes allocated.
    Fw().Memory().FailNthAllocation(n);
    EFI_STATUS status = BuildThree(&a, &page, &b);
    // On the fourth pass only three attempts are made, so the failure is still pending and has to
    // be disarmed.
    Fw().Memory().ClearFaultInjection();
    if (!EFI_ERROR(status)) break;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Fw().Memory().LeakReport(), "") << "failure at allocation " << n;
  }
  EXPECT_EQ(n, 4u) << "three allocations, so the fourth walk step succeeds";
  EXPECT_EQ(Bs()->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePages(page, 1), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(a), EFI_SUCCESS);
}

TEST_F(FaultInjectionTest, ZeroDisarmsTheNthFailure) {
  void *p = nullptr;
  Fw().Memory().FailNthAllocation(1);
  // Replaces the pending failure, so the very next attempt goes through.
  Fw().Memory().FailNthAllocation(0);
  EXPECT_EQ(Pool(&p), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(p), EFI_SUCCESS);
}

}  // namespace
