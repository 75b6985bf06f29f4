// Token maps: an ordered set of (Key, Value) pointer pairs, used to track
// the completion tokens a protocol instance has accepted and not yet
// signalled, and the notify events registered for a configuration item.
//
// Items are owned by the map. They come from the boot-services pool in
// batches of TOKEN_MAP_ITEM_BATCH when the free list (Recycled) runs dry,
// and a removed item goes back to the front of Recycled; only TokenMapClean
// gives items back to the pool, so a steady insert/remove flow allocates
// nothing. Callers see an item only as the handle an iteration passes or
// TokenMapFindKey returns, and read Key and Value from it.
//
// Keys are compared by pointer identity; the map does not check for
// duplicates and keeps insertion order. Nothing here raises the TPL or
// locks: the owner serialises use (TPL_CALLBACK). Keys and values are never
// dereferenced or freed by the map.
#pragma once

#include "runtime/Invariant.h"
#include "runtime/List.h"
#include "uefi/Base.h"

// Items allocated at once when Recycled is empty.
inline constexpr UINTN TOKEN_MAP_ITEM_BATCH = 64;

struct NET_TOKEN_MAP {
  LIST_ENTRY Used;      // items in use, in insertion order
  LIST_ENTRY Recycled;  // free items, most recently freed first
  UINTN Count;          // items on Used
};
static_assert(offsetof(NET_TOKEN_MAP, Recycled) == 16 && offsetof(NET_TOKEN_MAP, Count) == 32 &&
              sizeof(NET_TOKEN_MAP) == 40);

struct NET_TOKEN_MAP_ITEM {
  LIST_ENTRY Link;
  VOID *Key;
  VOID *Value;
};
static_assert(offsetof(NET_TOKEN_MAP_ITEM, Link) == 0 && offsetof(NET_TOKEN_MAP_ITEM, Key) == 16 &&
              offsetof(NET_TOKEN_MAP_ITEM, Value) == 24 && sizeof(NET_TOKEN_MAP_ITEM) == 32);

// Called for each item of Used; an error status ends the iteration and is
// its result. It may remove the item passed to it, and no other.
typedef EFI_STATUS(EFIAPI *NET_TOKEN_MAP_CALLBACK)(IN NET_TOKEN_MAP *Map, IN NET_TOKEN_MAP_ITEM *Item,
                                                   IN VOID *Arg);

VOID TokenMapInit(OUT NET_TOKEN_MAP *Map);

// Frees every item, used and recycled; Count becomes 0. Keys and values are
// not touched: the caller disposes of them first if it owns them.
VOID TokenMapClean(IN OUT NET_TOKEN_MAP *Map);

// Inline: the receive path asks it of every child for every datagram.
inline BOOLEAN TokenMapIsEmpty(IN const NET_TOKEN_MAP *Map) { return Map->Count == 0 ? TRUE : FALSE; }

// A free item, unlinked, for the caller to fill and link onto Used; null
// when Recycled is empty and not even one item can be allocated. Taking
// an item changes neither Used nor Count.
NET_TOKEN_MAP_ITEM *TokenMapAllocItem(IN OUT NET_TOKEN_MAP *Map);

// Appends (Key, Value); *Inserted, when asked, is the item, for a later
// TokenMapRemoveItem without a search. EFI_OUT_OF_RESOURCES, with the map
// unchanged, when no item can be had. Always inline (left to itself the
// compiler made it a call): a transmit token is added for every datagram
// sent; only an empty Recycled takes the call.
[[gnu::always_inline]] inline EFI_STATUS TokenMapInsertTail(IN OUT NET_TOKEN_MAP *Map, IN VOID *Key,
                                                            IN VOID *Value OPTIONAL,
                                                            OUT NET_TOKEN_MAP_ITEM **Inserted OPTIONAL = nullptr) {
  NET_TOKEN_MAP_ITEM *Item = nullptr;
  if (!IsListEmpty(&Map->Recycled)) {
    Item = reinterpret_cast<NET_TOKEN_MAP_ITEM *>(Map->Recycled.ForwardLink);  // Link is the first member
    RemoveEntryList(&Item->Link);
  } else {
    Item = TokenMapAllocItem(Map);
    if (Item == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->Link);
  Map->Count++;
  if (Inserted != nullptr) *Inserted = Item;
  return EFI_SUCCESS;
}

// The first item on Used, from the front, whose Key is Key; null when none.
NET_TOKEN_MAP_ITEM *TokenMapFindKey(IN NET_TOKEN_MAP *Map, IN const VOID *Key);

// Whether Item is on Used.
BOOLEAN NetItemInMap(IN const NET_TOKEN_MAP *Map, IN const NET_TOKEN_MAP_ITEM *Item);

// Moves Item (which must be on Used: NetItemInMap) to the front of
// Recycled; stores its Value when asked and answers its Key. Inline: a
// transmit token is taken off for every datagram sent.
inline VOID *TokenMapRemoveItem(IN OUT NET_TOKEN_MAP *Map, IN NET_TOKEN_MAP_ITEM *Item, OUT VOID **Value OPTIONAL) {
  RUNTIME_INVARIANT(NetItemInMap(Map, Item));
  RemoveEntryList(&Item->Link);
  Map->Count--;
  InsertHeadList(&Map->Recycled, &Item->Link);
  if (Value != nullptr) *Value = Item->Value;
  return Item->Key;
}

// TokenMapRemoveItem on the first item of Used, which must not be empty.
// Inline: a receive token is taken off for every datagram delivered.
inline VOID *TokenMapRemoveHead(IN OUT NET_TOKEN_MAP *Map, OUT VOID **Value OPTIONAL) {
  RUNTIME_INVARIANT(!IsListEmpty(&Map->Used));
  auto *Item = reinterpret_cast<NET_TOKEN_MAP_ITEM *>(Map->Used.ForwardLink);  // Link is the first member
  RemoveEntryList(&Item->Link);
  Map->Count--;
  InsertHeadList(&Map->Recycled, &Item->Link);
  if (Value != nullptr) *Value = Item->Value;
  return Item->Key;
}

// CallBack(Map, Item, Arg) for each item of Used from the front; the first
// error status stops the walk and is answered, else EFI_SUCCESS (an empty
// map included).
EFI_STATUS TokenMapIterate(IN NET_TOKEN_MAP *Map, IN NET_TOKEN_MAP_CALLBACK CallBack, IN VOID *Arg OPTIONAL);

