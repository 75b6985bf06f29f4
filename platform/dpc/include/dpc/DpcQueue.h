// The deferred procedure call queue behind EFI_DPC_PROTOCOL.
//
// Notify functions at TPL_NOTIFY queue a procedure together with the TPL it
// is to run at (usually TPL_CALLBACK); a later DispatchDpc runs every queued
// procedure whose TPL is at or above the dispatcher's own TPL, higher TPLs
// first and in queue order within one TPL, each at its own TPL. Dispatch is
// re-entrant: a procedure may queue more and dispatch again, and what it
// queues at a qualifying TPL runs before the outermost dispatch returns.
//
// Entries come from a free list. New entries are allocated through the
// allocator hook (boot-services pool in the driver image; host memory in
// the simulator, so that firmware-internal records are not counted as the
// tested image's allocations), always before the queue is locked at
// TPL_HIGH_LEVEL and only while the caller's TPL allows allocation
// (TPL_NOTIFY or below). Entries go back on the free list after their
// procedure was taken, so a steady flow of procedures allocates nothing.
//
// Accepted DpcTpl values: TPL_APPLICATION to TPL_HIGH_LEVEL inclusive
// (levels between the named ones too). A procedure at TPL_APPLICATION runs
// only when DispatchDpc is called at TPL_APPLICATION.
//
// Known limitation: entries are never given back to the allocator before
// DpcQueueTeardown, so the free list keeps the high-water mark.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Dpc.h"

// Where new entries come from. Allocate returns null when out of memory;
// Free takes back what Allocate returned.
struct DPC_ALLOCATOR {
  VOID *(EFIAPI *Allocate)(IN VOID *Context, IN UINTN Size);
  VOID(EFIAPI *Free)(IN VOID *Context, IN VOID *Block);
  VOID *Context;
};

struct DPC_ENTRY {
  DPC_ENTRY *Next;
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

// Queued entries of one TPL, oldest first.
struct DPC_FIFO {
  DPC_ENTRY *Head;
  DPC_ENTRY *Tail;
};

inline constexpr UINT32 DPC_QUEUE_SIGNATURE = SignatureOf('D', 'P', 'C', 'Q');
// Entries allocated up front, so that a burst of queueing at TPL_HIGH_LEVEL
// (where nothing can be allocated) still finds some.
inline constexpr UINTN DPC_INITIAL_ENTRIES = 16;

struct DPC_QUEUE {
  UINT32 Signature;
  EFI_DPC_PROTOCOL Protocol;  // what the driver installs; methods recover the queue from it
  EFI_BOOT_SERVICES *BootServices;
  DPC_ALLOCATOR Allocator;
  DPC_FIFO Queued[TPL_HIGH_LEVEL + 1];  // indexed by DpcTpl
  UINT32 QueuedLevels;  // bit n: Queued[n] is not empty
  DPC_ENTRY *FreeList;
  UINTN QueuedCount;     // entries on the Queued lists
  UINTN FreeCount;       // entries on FreeList
  UINTN AllocatedCount;  // entries obtained from the allocator and not yet freed
};

// Prepares Queue (storage owned by the caller) and fills Queue->Protocol.
// EFI_INVALID_PARAMETER for a null argument or an allocator without both
// functions; EFI_OUT_OF_RESOURCES if the initial entries cannot be had (the
// queue is then left empty and needs no teardown).
EFI_STATUS DpcQueueInit(OUT DPC_QUEUE *Queue, IN EFI_BOOT_SERVICES *BootServices, IN const DPC_ALLOCATOR *Allocator);

// Frees every entry, queued or free, and clears the signature. Procedures
// still queued are dropped without running; returns how many there were.
UINTN DpcQueueTeardown(IN OUT DPC_QUEUE *Queue);

// An allocator over the boot-services pool (EfiBootServicesData); Context is
// the boot-services table.
DPC_ALLOCATOR DpcPoolAllocator(IN EFI_BOOT_SERVICES *BootServices);

// The protocol methods, also reachable through Queue->Protocol.
EFI_STATUS EFIAPI DpcQueueDpc(IN EFI_DPC_PROTOCOL *This, IN EFI_TPL DpcTpl, IN EFI_DPC_PROCEDURE DpcProcedure,
                              IN VOID *DpcContext OPTIONAL);
EFI_STATUS EFIAPI DpcDispatchDpc(IN EFI_DPC_PROTOCOL *This);
