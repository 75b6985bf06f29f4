// Two small services of the kernel loader: the list of system-memory
// regions built from the platform's resource-descriptor HOBs (touching
// regions merged), and the timing report written to the serial port just
// before the kernel is entered.
#pragma once

#include "uefi/Base.h"
#include "uefi/Hob.h"

// One region of the list (a pool node of this size).
struct KRNLDR_SYSTEM_MEMORY_RESOURCE {
  LIST_ENTRY Link;
  UINT64 PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(KRNLDR_SYSTEM_MEMORY_RESOURCE) == 32);

// Initialises the caller's list head and fills it from the HOB list found at
// start-up, in HOB order. EFI_NOT_FOUND when there is no resource-descriptor
// HOB at all (a missing HOB list included); EFI_OUT_OF_RESOURCES when a node
// could not be allocated (the list then lacks that region); else
// EFI_SUCCESS. The caller frees the nodes with
// KrnLdrFreeSystemMemoryResources.
EFI_STATUS KrnLdrGetSystemMemoryResources(LIST_ENTRY *ResourceList);

// Adds one region, merging it with the regions it exactly touches; a region
// that closes a gap turns the three into one node at the tail.
// EFI_OUT_OF_RESOURCES when a new node was needed and could not be had.
EFI_STATUS KrnLdrInsertSystemMemoryResource(LIST_ENTRY *ResourceList, const EFI_HOB_RESOURCE_DESCRIPTOR *ResHob);

VOID KrnLdrFreeSystemMemoryResources(LIST_ENTRY *ResourceList);

// One measurement of the platform's performance-measurement interface.
struct KRNLDR_PERFORMANCE_RECORD {
  EFI_HANDLE Handle;
  const CHAR8 *Token;
  const CHAR8 *Module;
  UINT64 StartTimeStamp;
  UINT64 EndTimeStamp;
};

struct KRNLDR_PERFORMANCE_INTERFACE {
  VOID (*StartMeasurement)(const CHAR8 *Token);
  VOID (*EndMeasurement)(const CHAR8 *Token);
  // Fills Record with the measurement after Key (0: the first) and returns
  // its key; 0 when there are no more.
  UINTN (*GetMeasurement)(UINTN Key, KRNLDR_PERFORMANCE_RECORD *Record);
};

// The interface in use: the default platform's records nothing.
const KRNLDR_PERFORMANCE_INTERFACE *KrnLdrPerformance();
// A platform that measures installs its own; null restores the default.
VOID KrnLdrSetPerformanceInterface(const KRNLDR_PERFORMANCE_INTERFACE *Interface);

// Writes the "PEI", "DXE" and "BDS" measurements and the total to the
// serial port. Runs after the boot services are gone: registers, the stack
// and the UART only.
VOID KrnLdrPrintPerformance();

// Bytes to the PL011: each waits while the transmit FIFO is full.
VOID KrnLdrSerialWrite(const CHAR8 *Bytes, UINTN Length);
// Formats one line of at most 99 characters and writes it to the PL011.
VOID KrnLdrSerialPrint(const CHAR8 *Format, ...);
