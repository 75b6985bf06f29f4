// The deferred procedure call queue (see dpc/DpcQueue.h for the contract).
#include "dpc/DpcQueue.h"

#include "runtime/Containment.h"
#include "runtime/Memory.h"

namespace {

DPC_QUEUE *QueueFromProtocol(EFI_DPC_PROTOCOL *This) {
  DPC_QUEUE *Queue = CONTAINER_OF(This, DPC_QUEUE, Protocol);
  return SignatureIs(Queue, DPC_QUEUE_SIGNATURE) ? Queue : nullptr;
}

// The helpers below run with the queue locked at TPL_HIGH_LEVEL.

DPC_ENTRY *PopFree(DPC_QUEUE *Queue) {
  DPC_ENTRY *Entry = Queue->FreeList;
  if (Entry != nullptr) {
    Queue->FreeList = Entry->Next;
    --Queue->FreeCount;
  }
  return Entry;
}

void PushFree(DPC_QUEUE *Queue, DPC_ENTRY *Entry) {
  Entry->Next = Queue->FreeList;
  Entry->Procedure = nullptr;
  Entry->Context = nullptr;
  Queue->FreeList = Entry;
  ++Queue->FreeCount;
}

void Append(DPC_QUEUE *Queue, EFI_TPL DpcTpl, DPC_ENTRY *Entry) {
  DPC_FIFO &Fifo = Queue->Queued[DpcTpl];
  Entry->Next = nullptr;
  if (Fifo.Tail == nullptr) {
    Fifo.Head = Entry;
  } else {
    Fifo.Tail->Next = Entry;
  }
  Fifo.Tail = Entry;
  Queue->QueuedLevels |= UINT32(1) << DpcTpl;
  ++Queue->QueuedCount;
}

// The oldest entry of the highest non-empty TPL at or above MinTpl.
DPC_ENTRY *PopHighest(DPC_QUEUE *Queue, EFI_TPL MinTpl, EFI_TPL *DpcTpl) {
  if (MinTpl > TPL_HIGH_LEVEL) return nullptr;
  const UINT32 Levels = Queue->QueuedLevels & ~((UINT32(1) << MinTpl) - 1);
  if (Levels == 0) return nullptr;
  const EFI_TPL Tpl = 31 - __builtin_clz(Levels);
  DPC_FIFO &Fifo = Queue->Queued[Tpl];
  DPC_ENTRY *Entry = Fifo.Head;
  Fifo.Head = Entry->Next;
  if (Fifo.Head == nullptr) {
    Fifo.Tail = nullptr;
    Queue->QueuedLevels &= ~(UINT32(1) << Tpl);
  }
  --Queue->QueuedCount;
  *DpcTpl = Tpl;
  return Entry;
}

void FreeChain(DPC_QUEUE *Queue, DPC_ENTRY *Entry) {
  while (Entry != nullptr) {
    DPC_ENTRY *Next = Entry->Next;
    Queue->Allocator.Free(Queue->Allocator.Context, Entry);
    --Queue->AllocatedCount;
    Entry = Next;
  }
}

VOID *EFIAPI PoolAllocate(VOID *Context, UINTN Size) {
  auto *BootServices = static_cast<EFI_BOOT_SERVICES *>(Context);
  VOID *Block = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Size, &Block))) return nullptr;
  return Block;
}

VOID EFIAPI PoolFree(VOID *Context, VOID *Block) { static_cast<EFI_BOOT_SERVICES *>(Context)->FreePool(Block); }

// An empty queue is seen without the lock: a procedure queued by a notify
// that runs just after the look waits for the next dispatch, as one queued
// just after the last locked round would.
bool QueueLooksEmpty(DPC_QUEUE *Queue) { return __atomic_load_n(&Queue->QueuedCount, __ATOMIC_ACQUIRE) == 0; }

// The TPL raised for a scope and restored at its end, unless it was the
// caller's already. Unlike TplGuard it cannot be released or restored
// early: without that state the dispatch loop below keeps it in registers.
class ScopedTpl {
 public:
  ScopedTpl(EFI_BOOT_SERVICES *BootServices, EFI_TPL NewTpl)
      : BootServices_(BootServices), NewTpl_(NewTpl), OldTpl_(BootServices->RaiseTPL(NewTpl)) {}
  ~ScopedTpl() {
    if (OldTpl_ != NewTpl_) BootServices_->RestoreTPL(OldTpl_);
  }
  ScopedTpl(const ScopedTpl &) = delete;
  ScopedTpl &operator=(const ScopedTpl &) = delete;
  EFI_TPL OldTpl() const { return OldTpl_; }

 private:
  EFI_BOOT_SERVICES *const BootServices_;
  const EFI_TPL NewTpl_;
  const EFI_TPL OldTpl_;
};

// One entry per round, so that whatever the procedures (or notify functions
// running between them) queue is seen in the next round.
[[gnu::noinline]] EFI_STATUS DispatchRounds(DPC_QUEUE *Queue) {
  EFI_BOOT_SERVICES *BootServices = Queue->BootServices;
  EFI_STATUS Status = EFI_NOT_FOUND;
  do {
    EFI_DPC_PROCEDURE Procedure;
    VOID *Context;
    EFI_TPL DpcTpl;
    EFI_TPL CallerTpl;
    {
      ScopedTpl Lock(BootServices, TPL_HIGH_LEVEL);
      CallerTpl = Lock.OldTpl();
      DPC_ENTRY *Entry = PopHighest(Queue, CallerTpl, &DpcTpl);
      if (Entry == nullptr) return Status;
      Procedure = Entry->Procedure;
      Context = Entry->Context;
      PushFree(Queue, Entry);
    }
    if (DpcTpl == CallerTpl) {
      Procedure(Context);  // already at its level
    } else {
      ScopedTpl AtDpcTpl(BootServices, DpcTpl);
      Procedure(Context);
    }
    Status = EFI_SUCCESS;
  } while (!QueueLooksEmpty(Queue));
  return Status;
}

// Out of free entries: a new one, where the caller's TPL allows the pool.
[[gnu::noinline]] EFI_STATUS QueueAllocated(DPC_QUEUE *Queue, EFI_TPL CallerTpl, EFI_TPL DpcTpl,
                                            EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  // The pool may be used at TPL_NOTIFY and below only; never with the lock held.
  if (CallerTpl > TPL_NOTIFY) return EFI_OUT_OF_RESOURCES;
  auto *Entry = static_cast<DPC_ENTRY *>(Queue->Allocator.Allocate(Queue->Allocator.Context, sizeof(DPC_ENTRY)));
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  Entry->Procedure = DpcProcedure;
  Entry->Context = DpcContext;

  ScopedTpl Lock(Queue->BootServices, TPL_HIGH_LEVEL);
  ++Queue->AllocatedCount;
  Append(Queue, DpcTpl, Entry);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS DpcQueueInit(DPC_QUEUE *Queue, EFI_BOOT_SERVICES *BootServices, const DPC_ALLOCATOR *Allocator) {
  if (Queue == nullptr || BootServices == nullptr || Allocator == nullptr || Allocator->Allocate == nullptr ||
      Allocator->Free == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ZeroMem(Queue, sizeof *Queue);
  Queue->BootServices = BootServices;
  Queue->Allocator = *Allocator;
  for (UINTN Index = 0; Index < DPC_INITIAL_ENTRIES; ++Index) {
    auto *Entry = static_cast<DPC_ENTRY *>(Allocator->Allocate(Allocator->Context, sizeof(DPC_ENTRY)));
    if (Entry == nullptr) {
      FreeChain(Queue, Queue->FreeList);
      ZeroMem(Queue, sizeof *Queue);
      return EFI_OUT_OF_RESOURCES;
    }
    ++Queue->AllocatedCount;
    PushFree(Queue, Entry);
  }
  Queue->Protocol.QueueDpc = DpcQueueDpc;
  Queue->Protocol.DispatchDpc = DpcDispatchDpc;
  Queue->Signature = DPC_QUEUE_SIGNATURE;
  return EFI_SUCCESS;
}

UINTN DpcQueueTeardown(DPC_QUEUE *Queue) {
  if (!SignatureIs(Queue, DPC_QUEUE_SIGNATURE)) return 0;
  UINTN Dropped = Queue->QueuedCount;
  for (DPC_FIFO &Fifo : Queue->Queued) {
    FreeChain(Queue, Fifo.Head);
    Fifo.Head = Fifo.Tail = nullptr;
  }
  FreeChain(Queue, Queue->FreeList);
  Queue->FreeList = nullptr;
  Queue->QueuedLevels = 0;
  Queue->QueuedCount = 0;
  Queue->FreeCount = 0;
  Queue->Signature = 0;
  return Dropped;
}

DPC_ALLOCATOR DpcPoolAllocator(EFI_BOOT_SERVICES *BootServices) { return {PoolAllocate, PoolFree, BootServices}; }

EFI_STATUS EFIAPI DpcQueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure,
                              VOID *DpcContext) {
  DPC_QUEUE *Queue = QueueFromProtocol(This);
  if (Queue == nullptr || DpcProcedure == nullptr || DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_BOOT_SERVICES *BootServices = Queue->BootServices;

  EFI_TPL CallerTpl;
  {
    // The common case, a free entry: taken and queued under one lock.
    ScopedTpl Lock(BootServices, TPL_HIGH_LEVEL);
    CallerTpl = Lock.OldTpl();
    if (DPC_ENTRY *Entry = PopFree(Queue)) {
      Entry->Procedure = DpcProcedure;
      Entry->Context = DpcContext;
      Append(Queue, DpcTpl, Entry);
      return EFI_SUCCESS;
    }
  }
  return QueueAllocated(Queue, CallerTpl, DpcTpl, DpcProcedure, DpcContext);
}

EFI_STATUS EFIAPI DpcDispatchDpc(EFI_DPC_PROTOCOL *This) {
  DPC_QUEUE *Queue = QueueFromProtocol(This);
  if (Queue == nullptr) return EFI_INVALID_PARAMETER;
  // Most dispatches find nothing (every layer dispatches after its work):
  // they return before the rounds' set-up.
  if (QueueLooksEmpty(Queue)) return EFI_NOT_FOUND;
  return DispatchRounds(Queue);
}
