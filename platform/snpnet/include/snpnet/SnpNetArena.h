// The allocator SnpNet gives the link services (LINK_ALLOCATOR) on real
// firmware. U-Boot's pool gives every block pages of its own in the
// firmware's memory map, and each AllocatePool and FreePool walks that map:
// every block kept while its neighbours are freed is a region more, and
// costs every later pool call of every driver about 0.4 us (U-Boot 2023.01
// under QEMU: an allocate-and-free pair takes 8 us, 55 us with 128 blocks
// kept apart, 222 us with 512). The MNP service keeps the frames and
// deliveries of its busiest moment for reuse, so one 65000-byte datagram
// (45 fragments) left some 90 regions behind and slowed every frame after
// it, and enough of them make U-Boot's own `load` refuse to work.
//
// The arena carves blocks of nine size classes (64 bytes to 16 KiB, each
// with an 8-byte header naming its class) out of 64 KiB chunks taken from
// the boot-services pool, keeps freed blocks on a list per class for reuse,
// and gives the chunks back only when it is released. Larger blocks come
// from the pool directly. What it holds is bounded by what the services
// bound themselves (their caches). Blocks are zero-filled, 8-byte aligned.
//
// Its operations raise to TPL_CALLBACK, the services' level, so a timer of
// theirs cannot interrupt one half-done.
#pragma once

#include "link/LinkEnv.h"

inline constexpr UINTN SNPNET_ARENA_CLASSES = 9;
inline constexpr UINTN SNPNET_ARENA_SMALLEST = 64;                                            // class 0
inline constexpr UINTN SNPNET_ARENA_LARGEST = SNPNET_ARENA_SMALLEST << (SNPNET_ARENA_CLASSES - 1);  // 16 KiB
inline constexpr UINTN SNPNET_ARENA_CHUNK_BYTES = 64 * 1024;

struct SNPNET_ARENA_CHUNK;
struct SNPNET_ARENA_BLOCK;

struct SNPNET_ARENA {
  const EFI_BOOT_SERVICES *BootServices;
  SNPNET_ARENA_CHUNK *Chunks;  // newest first; blocks are cut from the newest's tail
  SNPNET_ARENA_BLOCK *Free[SNPNET_ARENA_CLASSES];
  UINTN ChunkCount;
  UINTN BlocksInUse;  // handed out and not yet freed, large ones included
};

VOID SnpNetArenaInit(OUT SNPNET_ARENA *Arena, IN const EFI_BOOT_SERVICES *BootServices);
// The LINK_ALLOCATOR over Arena, which must outlive every block it hands out.
LINK_ALLOCATOR SnpNetArenaAllocator(IN SNPNET_ARENA *Arena);
// Gives every chunk back to the pool. Every block must have been freed.
VOID SnpNetArenaRelease(IN SNPNET_ARENA *Arena);
