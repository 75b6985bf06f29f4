// What the link-layer services (MNP and ARP) are given by whoever hosts them:
// the boot services for events, TPL and the protocol database, an allocator
// for their own records, and the image handle they act for.
//
// The allocator is a hook so that the simulated firmware can keep these
// firmware-internal records out of the tested image's pool accounting; the
// real driver passes LinkPoolAllocator. Blocks handed back to callers that
// free them with FreePool (ARP Find's entry table) always come from the
// boot-services pool, never from the hook.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Dpc.h"

// Allocate returns a zero-filled block or null when out of memory; Free
// takes back what Allocate returned (never null).
struct LINK_ALLOCATOR {
  VOID *(EFIAPI *Allocate)(IN VOID *Context, IN UINTN Size);
  VOID(EFIAPI *Free)(IN VOID *Context, IN VOID *Block);
  VOID *Context;
};

struct LINK_ENV {
  const EFI_BOOT_SERVICES *BootServices;
  LINK_ALLOCATOR Allocator;
  // The agent for the BY_CHILD_CONTROLLER opens that tie each child handle
  // to its service handle; null leaves children unattached.
  EFI_HANDLE ImageHandle;
  // The deferred procedure call service, or null. Clients' completion
  // notifies only queue work there, so the services dispatch it once they
  // are done with a frame, a completion or a tick and are the outermost
  // work running: a received frame then reaches its consumer at once.
  EFI_DPC_PROTOCOL *Dpc;
};

// An allocator over the boot-services pool (EfiBootServicesData, zeroed);
// Context is the boot-services table.
LINK_ALLOCATOR LinkPoolAllocator(IN const EFI_BOOT_SERVICES *BootServices);
