// The DPC queue (platform/dpc) on the simulated firmware's TPL: dispatch
// order and TPLs, re-entrant dispatch, argument checks, entry recycling and
// allocation failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "dpc/DpcQueue.h"
#include "sim/SimEvents.h"

namespace {

// The tests run a DPC queue on the simulated boot services, with an allocator that counts its
// calls and can be told to fail. The fixture sets the queue up before each test. Queue() wraps a
// name and an optional action in a probe, and dispatching runs the probe, which logs its name with
// the TPL it ran at, so most tests compare that log with an expected order. Teardown then checks
// that entries freed equal entries allocated. The last tests put the queue behind an event
// notification and on the firmware's pool.
struct CountingAllocator {
  unsigned Allocations = 0;
  unsigned Frees = 0;
  // Compared with the count of successful allocations: with 5, five succeed, and each later one
  // fails because a failure does not raise the count.
  unsigned FailFrom = ~0u;  // allocations from this number on fail
};

// A refused request is not counted, so Frees can be compared directly with Allocations even after
// failures.
VOID *EFIAPI CountingAllocate(VOID *context, UINTN size) {
  auto *a = static_cast<CountingAllocator *>(context);
  if (a->Allocations >= a->FailFrom) return nullptr;
  ++a->Allocations;
  return std::malloc(size);
}

VOID EFIAPI CountingFree(VOID *context, VOID *block) {
  ++static_cast<CountingAllocator *>(context)->Frees;
  std::free(block);
}

class DpcQueueTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    ASSERT_EQ(Init(), EFI_SUCCESS);
  }
  void BeforeTeardown() override { Teardown(); }

  // live_ records whether there is a queue to take down, so a test whose Init fails leaves nothing
  // for Teardown to do.
  EFI_STATUS Init() {
    const DPC_ALLOCATOR allocator = {CountingAllocate, CountingFree, &allocator_};
    EFI_STATUS status = DpcQueueInit(&queue_, Bs(), &allocator);
    live_ = !EFI_ERROR(status);
    return status;
  }
  // Returns how many procedures were still queued. A second call returns 0 without touching the
  // queue, which lets a test tear down early although BeforeTeardown does it again.
  UINTN Teardown() {
    if (!live_) return 0;
    live_ = false;
    UINTN dropped = DpcQueueTeardown(&queue_);
    EXPECT_EQ(allocator_.Frees, allocator_.Allocations) << "every entry goes back to the allocator";
    return dropped;
  }

  EFI_DPC_PROTOCOL *Dpc() { return &queue_.Protocol; }

  // Queues a procedure that logs "name@tpl" and then runs `action`.
  EFI_STATUS Queue(EFI_TPL tpl, const std::string &name, std::function<void()> action = {}) {
    // The probe lives on the heap because its address is the procedure's context until dispatch.
    // Actions queue more probes while one is running, and growing the vector then moves only the
    // pointers. Probes stay until the fixture is destroyed.
    probes_.push_back(std::make_unique<Probe>(Probe{name, this, std::move(action)}));
    return Dpc()->QueueDpc(Dpc(), tpl, LogProcedure, probes_.back().get());
  }

  struct Probe {
    std::string Name;
    DpcQueueTest *Test;
    std::function<void()> Action;
  };
  // Logs before running the action, so a procedure's own entry precedes those of anything it
  // dispatches. The numbers in the expected logs are TPLs: 4 application, 8 callback, 16 notify,
  // 31 high level.
  static VOID EFIAPI LogProcedure(VOID *context) {
    auto *probe = static_cast<Probe *>(context);
    probe->Test->log_.push_back(probe->Name + "@" + std::to_string(sim::Firmware::Current().Events().CurrentTpl()));
    if (probe->Action) probe->Action();
  }

  CountingAllocator allocator_;
  DPC_QUEUE queue_{};
  bool live_ = false;
  std::vector<std::string> log_;
  std::vector<std::unique_ptr<Probe>> probes_;
};

using Log = std::vector<std::string>;

TEST_F(DpcQueueTest, DispatchRunsHigherTplsFirstInQueueOrderEachAtItsOwnTpl) {
  Queue(TPL_CALLBACK, "a");
  Queue(TPL_NOTIFY, "b");
  Queue(TPL_CALLBACK, "c");
  Queue(TPL_NOTIFY, "d");
  Queue(TPL_HIGH_LEVEL, "e");
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  // The highest TPL goes first, and within one level the order of queueing holds: b before d, a
  // before c.
  EXPECT_EQ(log_, (Log{"e@31", "b@16", "d@16", "a@8", "c@8"}));
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_NOT_FOUND);
  EXPECT_EQ(log_.size(), 5u) << "each procedure runs once";
}

TEST_F(DpcQueueTest, DispatchRunsOnlyProceduresAtOrAboveTheCallersTpl) {
  Queue(TPL_APPLICATION, "app");
  Queue(TPL_CALLBACK, "cb");
  // Running either procedure from here would mean lowering the TPL below the caller's, so 4 and 8
  // both stay queued at 16. At 8 only "cb" qualifies, and "app" waits for the return to 4.
  EFI_TPL old = Bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_NOT_FOUND);
  Bs()->RestoreTPL(old);
  old = Bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  EXPECT_EQ(log_, Log{"cb@8"});
  Bs()->RestoreTPL(old);
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"cb@8", "app@4"}));
}

// At TPL_HIGH_LEVEL the queue's lock raises nothing and must restore
// nothing either: the caller stays at its level throughout.
TEST_F(DpcQueueTest, DispatchAtHighLevelRunsOnlyHighLevelProceduresAndStaysThere) {
  Queue(TPL_NOTIFY, "notify");
  EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  // The inner procedure is queued while the dispatch is running and is still picked up by that
  // same dispatch.
  EXPECT_EQ(Queue(TPL_HIGH_LEVEL, "high", [&] { Queue(TPL_HIGH_LEVEL, "queued-inside"); }), EFI_SUCCESS);
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_HIGH_LEVEL);
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_HIGH_LEVEL);
  EXPECT_EQ(log_, (Log{"high@31", "queued-inside@31"}));
  Bs()->RestoreTPL(old);
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"high@31", "queued-inside@31", "notify@16"}));
  EXPECT_EQ(Fw().Events().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(DpcQueueTest, ProceduresQueuedDuringDispatchRunBeforeTheOutermostReturns) {
  EFI_STATUS nested = EFI_SUCCESS;
  Queue(TPL_NOTIFY, "outer", [&] {
    Queue(TPL_CALLBACK, "lower");
    Queue(TPL_NOTIFY, "same");
    // The nested dispatch runs at TPL_NOTIFY: "same" qualifies, "lower" not.
    nested = Dpc()->DispatchDpc(Dpc());
    log_.push_back("nested-returned");
  });
  Queue(TPL_CALLBACK, "queued-first", [&] { Queue(TPL_NOTIFY, "late-high"); });
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  EXPECT_EQ(nested, EFI_SUCCESS);
  // When "outer" returns, "queued-first" and "lower" wait at 8 in that order. "queued-first" then
  // queues "late-high" at 16, which overtakes "lower", so the queue is looked at afresh after each
  // procedure.
  EXPECT_EQ(log_, (Log{"outer@16", "same@16", "nested-returned", "queued-first@8", "late-high@16", "lower@8"}));
}

TEST_F(DpcQueueTest, ANestedDispatchWithNothingQualifyingFindsNothing) {
  // Starts as success so that the EFI_NOT_FOUND checked later can only come from the nested call.
  EFI_STATUS nested = EFI_SUCCESS;
  Queue(TPL_NOTIFY, "outer", [&] {
    Queue(TPL_CALLBACK, "lower");
    nested = Dpc()->DispatchDpc(Dpc());
  });
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  EXPECT_EQ(nested, EFI_NOT_FOUND);
  EXPECT_EQ(log_, (Log{"outer@16", "lower@8"}));
}

struct ArgumentCase {
  const char *Name;
  EFI_TPL Tpl;
  bool WithProcedure;
  EFI_STATUS Expected;
};

// The accepted range is TPL_APPLICATION to TPL_HIGH_LEVEL, 4 to 31 with both ends included. Cases
// sit on and just outside each end, and 9 shows that a level need not be a named one.
const ArgumentCase kArgumentCases[] = {
    {"TplZero", 0, true, EFI_INVALID_PARAMETER},
    {"BelowApplication", TPL_APPLICATION - 1, true, EFI_INVALID_PARAMETER},
    {"Application", TPL_APPLICATION, true, EFI_SUCCESS},
    {"BetweenNamedLevels", TPL_CALLBACK + 1, true, EFI_SUCCESS},
    {"HighLevel", TPL_HIGH_LEVEL, true, EFI_SUCCESS},
    {"AboveHighLevel", TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
    {"NullProcedure", TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
};

class DpcArgumentTest : public DpcQueueTest, public ::testing::WithParamInterface<ArgumentCase> {};

VOID EFIAPI Nothing(VOID *) {}

TEST_P(DpcArgumentTest, QueueDpcChecksTplAndProcedure) {
  const ArgumentCase &c = GetParam();
  EXPECT_EQ(Dpc()->QueueDpc(Dpc(), c.Tpl, c.WithProcedure ? Nothing : nullptr, nullptr), c.Expected);
  EXPECT_EQ(queue_.QueuedCount, c.Expected == EFI_SUCCESS ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DpcArgumentTest, ::testing::ValuesIn(kArgumentCases),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(DpcQueueTest, ANullOrTornDownProtocolIsRefused) {
  EXPECT_EQ(Dpc()->QueueDpc(nullptr, TPL_CALLBACK, Nothing, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc()->DispatchDpc(nullptr), EFI_INVALID_PARAMETER);
  Teardown();
  // The functions are called by name here, so the check does not depend on what the protocol's
  // function pointers hold after teardown.
  EXPECT_EQ(DpcQueueDpc(Dpc(), TPL_CALLBACK, Nothing, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DpcDispatchDpc(Dpc()), EFI_INVALID_PARAMETER);
}

TEST_F(DpcQueueTest, EntriesAreRecycledAndGrowOnlyPastTheFreeList) {
  EXPECT_EQ(allocator_.Allocations, DPC_INITIAL_ENTRIES);
  for (int round = 0; round < 3; ++round) {
    for (UINTN i = 0; i < DPC_INITIAL_ENTRIES; ++i) ASSERT_EQ(Dpc()->QueueDpc(Dpc(), TPL_CALLBACK, Nothing, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  }
  EXPECT_EQ(allocator_.Allocations, DPC_INITIAL_ENTRIES) << "a steady flow allocates nothing";
  // With <= the loop queues one procedure more than there are free entries, which forces exactly
  // one allocation. After the dispatch that entry joins the free list instead of going back to the
  // allocator.
  for (UINTN i = 0; i <= DPC_INITIAL_ENTRIES; ++i) ASSERT_EQ(Dpc()->QueueDpc(Dpc(), TPL_CALLBACK, Nothing, nullptr), EFI_SUCCESS);
  EXPECT_EQ(allocator_.Allocations, DPC_INITIAL_ENTRIES + 1);
  EXPECT_EQ(queue_.AllocatedCount, DPC_INITIAL_ENTRIES + 1);
  Dpc()->DispatchDpc(Dpc());
  EXPECT_EQ(queue_.FreeCount, DPC_INITIAL_ENTRIES + 1);
}

TEST_F(DpcQueueTest, OutOfEntriesIsOutOfResourcesUntilOneIsFreed) {
  // From here each new allocation fails, leaving only the entries made by Init.
  allocator_.FailFrom = allocator_.Allocations;
  for (UINTN i = 0; i < DPC_INITIAL_ENTRIES; ++i) ASSERT_EQ(Queue(TPL_CALLBACK, "q"), EFI_SUCCESS);
  EXPECT_EQ(Queue(TPL_CALLBACK, "refused"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  EXPECT_EQ(log_.size(), DPC_INITIAL_ENTRIES);
  EXPECT_EQ(Queue(TPL_CALLBACK, "again"), EFI_SUCCESS);
}

TEST_F(DpcQueueTest, AboveNotifyNothingIsAllocated) {
  // Uses up the free list first, so that the next request depends on an allocation.
  for (UINTN i = 0; i < DPC_INITIAL_ENTRIES; ++i) ASSERT_EQ(Queue(TPL_HIGH_LEVEL, "q"), EFI_SUCCESS);
  EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  // The allocator would succeed if it were asked, and the unchanged count below shows it was not:
  // pool services may be called only up to TPL_NOTIFY. The same request works once the caller is
  // at that level.
  EXPECT_EQ(Queue(TPL_HIGH_LEVEL, "refused"), EFI_OUT_OF_RESOURCES);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(allocator_.Allocations, DPC_INITIAL_ENTRIES);
  old = Bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Queue(TPL_HIGH_LEVEL, "allocated"), EFI_SUCCESS);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(allocator_.Allocations, DPC_INITIAL_ENTRIES + 1);
}

TEST_F(DpcQueueTest, InitThatCannotGetItsEntriesUndoesWhatItGot) {
  // The queue made by SetUp goes first and the counters are cleared, so the five frees below
  // belong to the failed Init alone.
  Teardown();
  allocator_ = {};
  allocator_.FailFrom = 5;
  EXPECT_EQ(Init(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocator_.Frees, 5u);
  EXPECT_EQ(DpcQueueDpc(Dpc(), TPL_CALLBACK, Nothing, nullptr), EFI_INVALID_PARAMETER);
  const DPC_ALLOCATOR incomplete = {CountingAllocate, nullptr, &allocator_};
  EXPECT_EQ(DpcQueueInit(&queue_, Bs(), &incomplete), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DpcQueueInit(&queue_, nullptr, &incomplete), EFI_INVALID_PARAMETER);
}

TEST_F(DpcQueueTest, TeardownDropsQueuedProceduresWithoutRunningThem) {
  Queue(TPL_CALLBACK, "a");
  Queue(TPL_NOTIFY, "b");
  EXPECT_EQ(Teardown(), 2u);
  EXPECT_TRUE(log_.empty());
}

// The way the driver uses it: a TPL_NOTIFY completion only queues work at
// TPL_CALLBACK, which runs when someone dispatches.
TEST_F(DpcQueueTest, ACompletionNotifyQueuesWorkThatRunsOnDispatch) {
  // The callbacks are plain function pointers and their lambdas cannot capture, so what they need
  // travels through the context pointer, which the notification hands on to the procedure it
  // queues.
  struct Context {
    EFI_DPC_PROTOCOL *Dpc;
    std::vector<std::string> *Log;
  } context{Dpc(), &log_};
  EFI_EVENT completion = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_NOTIFY,
                [](EFI_EVENT, VOID *c) {
                  auto *ctx = static_cast<Context *>(c);
                  ctx->Log->push_back("completion@" + std::to_string(sim::Firmware::Current().Events().CurrentTpl()));
                  ctx->Dpc->QueueDpc(
                      ctx->Dpc, TPL_CALLBACK,
                      [](VOID *c2) {
                        static_cast<Context *>(c2)->Log->push_back(
                            "work@" + std::to_string(sim::Firmware::Current().Events().CurrentTpl()));
                      },
                      c);
                },
                &context, &completion),
            EFI_SUCCESS);
  // The caller is at TPL_APPLICATION, so the notification runs before SignalEvent returns, and its
  // work stays queued.
  Bs()->SignalEvent(completion);
  EXPECT_EQ(log_, Log{"completion@16"});
  // A procedure signalling the completion again gets its work run in the same dispatch.
  Queue(TPL_CALLBACK, "resignal", [&] { Bs()->SignalEvent(completion); });
  EXPECT_EQ(Dpc()->DispatchDpc(Dpc()), EFI_SUCCESS);
  // "work" was queued first and runs before "resignal". The signal then interrupts at 16 and
  // queues new work at 8, which the same dispatch still finds.
  EXPECT_EQ(log_, (Log{"completion@16", "work@8", "resignal@8", "completion@16", "work@8"}));
  Bs()->CloseEvent(completion);
}

TEST_F(DpcQueueTest, ThePoolAllocatorTakesEntriesFromBootServicesData) {
  // A separate queue, outside the fixture's bookkeeping, so this test has to tear it down itself.
  // Each entry is one pool block, and the one procedure left queued is reported as dropped.
  DPC_QUEUE pooled{};
  const DPC_ALLOCATOR pool = DpcPoolAllocator(Bs());
  size_t before = Fw().Memory().PoolBlocksOutstanding();
  ASSERT_EQ(DpcQueueInit(&pooled, Bs(), &pool), EFI_SUCCESS);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), before + DPC_INITIAL_ENTRIES);
  EXPECT_EQ(pooled.Protocol.QueueDpc(&pooled.Protocol, TPL_CALLBACK, Nothing, nullptr), EFI_SUCCESS);
  EXPECT_EQ(DpcQueueTeardown(&pooled), 1u);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), before);
}

}  // namespace
