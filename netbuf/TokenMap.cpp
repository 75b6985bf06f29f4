/*
 * Keeps token items moving between the two lists of a map, Used and Recycled, and returns them to
 * the pool only when the map is cleaned. TokenMapInit must run first, since the other functions
 * here rely on valid list heads. Allocation refills Recycled in batches, while lookup and
 * iteration walk Used from the front.
 */
#include "netbuf/TokenMap.h"

#include "runtime/Containment.h"
#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

namespace {

NET_TOKEN_MAP_ITEM *ItemOf(LIST_ENTRY *Link) { return CONTAINER_OF(Link, NET_TOKEN_MAP_ITEM, Link); }

VOID FreeItems(LIST_ENTRY *Head) {
  // Removing and freeing inside the loop works because ListLinks has already read the next link.
  for (LIST_ENTRY *Link : ListLinks(Head)) {
    RemoveEntryList(Link);
    FreePool(ItemOf(Link));
  }
}

}  // namespace

VOID TokenMapInit(NET_TOKEN_MAP *Map) {
  InitializeListHead(&Map->Used);
  InitializeListHead(&Map->Recycled);
  Map->Count = 0;
}

VOID TokenMapClean(NET_TOKEN_MAP *Map) {
  FreeItems(&Map->Used);
  Map->Count = 0;
  FreeItems(&Map->Recycled);
}

NET_TOKEN_MAP_ITEM *TokenMapAllocItem(NET_TOKEN_MAP *Map) {
  if (IsListEmpty(&Map->Recycled)) {
    // Stop at the first failure: a partial batch still serves this call.
    for (UINTN Index = 0; Index < TOKEN_MAP_ITEM_BATCH; Index++) {
      auto *Item = static_cast<NET_TOKEN_MAP_ITEM *>(AllocatePool(sizeof(NET_TOKEN_MAP_ITEM)));
      if (Item == nullptr) break;
      InsertHeadList(&Map->Recycled, &Item->Link);
    }
    if (IsListEmpty(&Map->Recycled)) return nullptr;
  }
  // After a full batch 64 items are free and this takes one, leaving 63 for later calls.
  LIST_ENTRY *Link = Map->Recycled.ForwardLink;
  RemoveEntryList(Link);
  return ItemOf(Link);
}

NET_TOKEN_MAP_ITEM *TokenMapFindKey(NET_TOKEN_MAP *Map, const VOID *Key) {
  for (LIST_ENTRY *Link : ListLinks(&Map->Used)) {
    NET_TOKEN_MAP_ITEM *Item = ItemOf(Link);
    if (Item->Key == Key) return Item;
  }
  return nullptr;
}

EFI_STATUS TokenMapIterate(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_CALLBACK CallBack, VOID *Arg) {
  // ListLinks reads the next link before the body runs, so the callback
  // may recycle the item it is given.
  for (LIST_ENTRY *Link : ListLinks(&Map->Used)) {
    EFI_STATUS Status = CallBack(Map, ItemOf(Link), Arg);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

BOOLEAN NetItemInMap(const NET_TOKEN_MAP *Map, const NET_TOKEN_MAP_ITEM *Item) {
  // A recycled item answers FALSE, as only Used is searched.
  return IsNodeInList(&Map->Used, &Item->Link) ? TRUE : FALSE;
}
