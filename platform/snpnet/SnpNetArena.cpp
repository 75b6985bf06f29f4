// The arena: size classes cut from pool chunks, per-class free lists.
#include "snpnet/SnpNetArena.h"

#include "runtime/Invariant.h"
#include "runtime/Memory.h"
#include "runtime/TplGuard.h"

// A chunk's head; its blocks follow.
struct SNPNET_ARENA_CHUNK {
  SNPNET_ARENA_CHUNK *Next;
  UINTN Used;  // bytes of the chunk given out, this head included
};

// A free block's payload.
struct SNPNET_ARENA_BLOCK {
  SNPNET_ARENA_BLOCK *Next;
};

namespace {

// Each block is preceded by its tag: the class in the low byte, a check
// value above it.
constexpr UINT64 TAG_CHECK = 0x534E5041ull << 8;  // "APNS"
constexpr UINT64 TAG_LARGE = 0xFF;
constexpr UINTN TAG_SIZE = sizeof(UINT64);
static_assert(sizeof(SNPNET_ARENA_CHUNK) % 8 == 0 && sizeof(SNPNET_ARENA_BLOCK) <= SNPNET_ARENA_SMALLEST);

UINTN ClassSize(UINTN Class) { return SNPNET_ARENA_SMALLEST << Class; }

UINTN ClassOf(UINTN Size) {
  UINTN Class = 0;
  while (ClassSize(Class) < Size) Class++;
  return Class;
}

UINT64 *TagOf(VOID *Block) { return static_cast<UINT64 *>(Block) - 1; }

VOID *FromPool(const EFI_BOOT_SERVICES *Bs, UINTN Size) {
  VOID *Block = nullptr;
  return EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, &Block)) ? nullptr : Block;
}

// A block of Class from its free list or the newest chunk's tail (a new
// chunk when that is used up); null when the pool has no chunk to give.
UINT64 *TakeSlot(SNPNET_ARENA *Arena, UINTN Class) {
  if (SNPNET_ARENA_BLOCK *Free = Arena->Free[Class]) {
    Arena->Free[Class] = Free->Next;
    return TagOf(Free);
  }
  const UINTN Slot = TAG_SIZE + ClassSize(Class);
  SNPNET_ARENA_CHUNK *Chunk = Arena->Chunks;
  if (Chunk == nullptr || SNPNET_ARENA_CHUNK_BYTES - Chunk->Used < Slot) {
    Chunk = static_cast<SNPNET_ARENA_CHUNK *>(FromPool(Arena->BootServices, SNPNET_ARENA_CHUNK_BYTES));
    if (Chunk == nullptr) return nullptr;
    Chunk->Next = Arena->Chunks;
    Chunk->Used = sizeof(SNPNET_ARENA_CHUNK);
    Arena->Chunks = Chunk;
    Arena->ChunkCount++;
  }
  auto *Tag = reinterpret_cast<UINT64 *>(reinterpret_cast<UINT8 *>(Chunk) + Chunk->Used);
  Chunk->Used += Slot;
  return Tag;
}

VOID *EFIAPI ArenaAllocate(IN VOID *Context, IN UINTN Size) {
  auto *Arena = static_cast<SNPNET_ARENA *>(Context);
  TplGuard Tpl(const_cast<EFI_BOOT_SERVICES *>(Arena->BootServices), TPL_CALLBACK);
  UINT64 *Tag = nullptr;
  if (Size > SNPNET_ARENA_LARGEST) {
    if (Size > ~(UINTN)0 - TAG_SIZE) return nullptr;
    Tag = static_cast<UINT64 *>(FromPool(Arena->BootServices, TAG_SIZE + Size));
    if (Tag == nullptr) return nullptr;
    *Tag = TAG_CHECK | TAG_LARGE;
  } else {
    const UINTN Class = ClassOf(Size);
    Tag = TakeSlot(Arena, Class);
    if (Tag == nullptr) return nullptr;
    *Tag = TAG_CHECK | Class;
  }
  Arena->BlocksInUse++;
  ZeroMem(Tag + 1, Size);
  return Tag + 1;
}

VOID EFIAPI ArenaFree(IN VOID *Context, IN VOID *Block) {
  auto *Arena = static_cast<SNPNET_ARENA *>(Context);
  TplGuard Tpl(const_cast<EFI_BOOT_SERVICES *>(Arena->BootServices), TPL_CALLBACK);
  UINT64 *Tag = TagOf(Block);
  RUNTIME_INVARIANT((*Tag & ~(UINT64)0xFF) == TAG_CHECK);
  Arena->BlocksInUse--;
  const UINTN Class = (UINTN)(*Tag & 0xFF);
  if (Class == TAG_LARGE) {
    Arena->BootServices->FreePool(Tag);
    return;
  }
  RUNTIME_INVARIANT(Class < SNPNET_ARENA_CLASSES);
  auto *Free = static_cast<SNPNET_ARENA_BLOCK *>(Block);
  Free->Next = Arena->Free[Class];
  Arena->Free[Class] = Free;
}

}  // namespace

VOID SnpNetArenaInit(OUT SNPNET_ARENA *Arena, IN const EFI_BOOT_SERVICES *BootServices) {
  ZeroMem(Arena, sizeof(*Arena));
  Arena->BootServices = BootServices;
}

LINK_ALLOCATOR SnpNetArenaAllocator(IN SNPNET_ARENA *Arena) { return LINK_ALLOCATOR{ArenaAllocate, ArenaFree, Arena}; }

VOID SnpNetArenaRelease(IN SNPNET_ARENA *Arena) {
  RUNTIME_INVARIANT(Arena->BlocksInUse == 0);
  while (SNPNET_ARENA_CHUNK *Chunk = Arena->Chunks) {
    Arena->Chunks = Chunk->Next;
    Arena->BootServices->FreePool(Chunk);
  }
  SnpNetArenaInit(Arena, Arena->BootServices);
}
