// Route tables, longest-prefix lookup through a chain of two tables, and
// the per-table cache of answers.
#include "corvane/Ip4Route.h"

#include "corvane/Ip4Header.h"
#include "corvane/Ip4Impl.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

namespace {

// Keeps routes in per-prefix-length lists and remembers the next hop chosen for each destination
// and source pair. A next-hop request tries the asked table's cache first; on a miss it searches
// the prefix lists of that table and its chain, then stores the answer in the asked table. Routes
// and cached answers are counted by reference, so unlinking one gives up only the list's share and
// a holder can go on using it. The counts and lists are changed without locking, so callers must
// already be serialised.
IP4_RT_ENTRY *RouteOf(LIST_ENTRY *Link) { return CONTAINER_OF(Link, IP4_RT_ENTRY, Link); }
IP4_RT_CACHE_ENTRY *CacheEntryOf(LIST_ENTRY *Link) { return CONTAINER_OF(Link, IP4_RT_CACHE_ENTRY, Link); }

bool Matches(UINT32 Address, UINT32 Dest, UINT32 Netmask) { return ((Address ^ Dest) & Netmask) == 0; }

// Unlinks and releases every cache entry of one bucket that Pick accepts.
template <typename Predicate>
VOID DropCacheEntries(LIST_ENTRY *Bucket, Predicate Pick) {
  // The body unlinks the link it stands on, so this relies on ListLinks tolerating removal of the
  // current link.
  for (LIST_ENTRY *Link : ListLinks(Bucket)) {
    IP4_RT_CACHE_ENTRY *Entry = CacheEntryOf(Link);
    if (!Pick(Entry)) continue;
    RemoveEntryList(Link);
    IpRtFreeCacheEntry(Entry);
  }
}

}  // namespace

IP4_RT_TABLE *IpRtCreateTable() {
  auto *Table = static_cast<IP4_RT_TABLE *>(AllocatePool(sizeof(IP4_RT_TABLE)));
  if (Table == nullptr) return nullptr;
  Table->RefCnt = 1;
  Table->RouteCount = 0;
  for (LIST_ENTRY &List : Table->PrefixLists) InitializeListHead(&List);
  Table->Next = nullptr;
  for (LIST_ENTRY &Bucket : Table->Cache) InitializeListHead(&Bucket);
  return Table;
}

VOID IpRtFreeTable(IP4_RT_TABLE *Table) {
  // While another holder remains, routes and cache stay intact; only the last release goes on to
  // empty them.
  if (--Table->RefCnt > 0) return;
  for (LIST_ENTRY &List : Table->PrefixLists) {
    while (!IsListEmpty(&List)) {
      IP4_RT_ENTRY *Entry = RouteOf(List.ForwardLink);
      RemoveEntryList(&Entry->Link);
      IpRtFreeEntry(Entry);
    }
  }
  for (LIST_ENTRY &Bucket : Table->Cache) DropCacheEntries(&Bucket, [](IP4_RT_CACHE_ENTRY *) { return true; });
  FreePool(Table);
}

VOID IpRtFlushCache(IP4_RT_TABLE *Table) {
  for (LIST_ENTRY &Bucket : Table->Cache) DropCacheEntries(&Bucket, [](IP4_RT_CACHE_ENTRY *) { return true; });
}

IP4_RT_ENTRY *IpRtCreateEntry(UINT32 Dest, UINT32 Netmask, UINT32 NextHop) {
  auto *Entry = static_cast<IP4_RT_ENTRY *>(AllocatePool(sizeof(IP4_RT_ENTRY)));
  if (Entry == nullptr) return nullptr;
  InitializeListHead(&Entry->Link);
  Entry->RefCnt = 1;
  Entry->Dest = Dest;
  Entry->Netmask = Netmask;
  Entry->NextHop = NextHop;
  Entry->Flags = 0;
  return Entry;
}

VOID IpRtFreeEntry(IP4_RT_ENTRY *Entry) {
  // Link is not touched here, so an entry must be off its list before its last reference goes.
  if (--Entry->RefCnt == 0) FreePool(Entry);
}

IP4_RT_CACHE_ENTRY *IpRtCreateCacheEntry(UINT32 Dest, UINT32 Src, UINT32 NextHop, IP4_RT_ENTRY *Tag) {
  auto *Entry = static_cast<IP4_RT_CACHE_ENTRY *>(AllocatePool(sizeof(IP4_RT_CACHE_ENTRY)));
  if (Entry == nullptr) return nullptr;
  InitializeListHead(&Entry->Link);
  Entry->RefCnt = 1;
  Entry->Dest = Dest;
  Entry->Src = Src;
  Entry->NextHop = NextHop;
  Entry->Tag = Tag;
  return Entry;
}

VOID IpRtFreeCacheEntry(IP4_RT_CACHE_ENTRY *Entry) {
  if (--Entry->RefCnt == 0) FreePool(Entry);
}

EFI_STATUS IpRtAddRoute(IP4_RT_TABLE *Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  UINTN Length = NetUtilGetMaskLength(Netmask);
  // Length indexes PrefixLists, which ends at 32; this check keeps a bad mask from reaching past
  // it.
  if (Length > IP4_MASK_MAX) return EFI_INVALID_PARAMETER;

  LIST_ENTRY *List = &Table->PrefixLists[Length];
  for (LIST_ENTRY *Link : ListLinks(List)) {
    IP4_RT_ENTRY *Entry = RouteOf(Link);
    if (Matches(Entry->Dest, Dest, Netmask) && Entry->NextHop == Gateway) return EFI_ACCESS_DENIED;
  }

  IP4_RT_ENTRY *Entry = IpRtCreateEntry(Dest, Netmask, Gateway);
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  if (Gateway == 0) Entry->Flags |= IP4_ROUTE_DIRECT;
  // Insertion at the head is what makes IpRtFindEntry meet the newest route first.
  InsertHeadList(List, &Entry->Link);
  Table->RouteCount++;
  return EFI_SUCCESS;
}

EFI_STATUS IpRtDelRoute(IP4_RT_TABLE *Table, UINT32 Dest, UINT32 Netmask, UINT32 Gateway) {
  UINTN Length = NetUtilGetMaskLength(Netmask);
  if (Length > IP4_MASK_MAX) return EFI_INVALID_PARAMETER;

  for (LIST_ENTRY *Link : ListLinks(&Table->PrefixLists[Length])) {
    IP4_RT_ENTRY *Entry = RouteOf(Link);
    if (!Matches(Entry->Dest, Dest, Netmask) || Entry->NextHop != Gateway) continue;

    // Answers made from this route go with it; the comparison is by
    // identity while the entry is still alive, so it cannot hit a newer one.
    for (LIST_ENTRY &Bucket : Table->Cache)
      DropCacheEntries(&Bucket, [Entry](IP4_RT_CACHE_ENTRY *Cached) { return Cached->Tag == Entry; });
    // The cache was purged first because this release may free the route, and a later allocation
    // could reuse its address and match an old Tag.
    RemoveEntryList(Link);
    IpRtFreeEntry(Entry);
    Table->RouteCount--;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

IP4_RT_ENTRY *IpRtFindEntry(IP4_RT_TABLE *Table, UINT32 Dest) {
  // Longest prefix first; at one length the asked table before its Next;
  // in a list the newest route first.
  for (INTN Length = IP4_MASK_MAX; Length >= 0; Length--) {
    // The chain is walked inside each length, so a /24 in Next beats a /16 in the asked table.
    for (IP4_RT_TABLE *Current = Table; Current != nullptr; Current = Current->Next) {
      for (LIST_ENTRY *Link : ListLinks(&Current->PrefixLists[Length])) {
        IP4_RT_ENTRY *Entry = RouteOf(Link);
        if (Matches(Dest, Entry->Dest, Entry->Netmask)) {
          // Counted before it is handed out, so deleting the route meanwhile cannot free it under
          // the caller.
          Entry->RefCnt++;
          return Entry;
        }
      }
    }
  }
  return nullptr;
}

IP4_RT_CACHE_ENTRY *IpRtFindCacheEntry(IP4_RT_TABLE *Table, UINT32 Dest, UINT32 Src) {
  for (LIST_ENTRY *Link : ListLinks(&Table->Cache[IpRtCacheBucket(Dest, Src)])) {
    IP4_RT_CACHE_ENTRY *Entry = CacheEntryOf(Link);
    if (Entry->Dest == Dest && Entry->Src == Src) {
      Entry->RefCnt++;
      return Entry;
    }
  }
  return nullptr;
}

IP4_RT_CACHE_ENTRY *IpRtRoute(IP4_RT_TABLE *Table, UINT32 Dest, UINT32 Src) {
  LIST_ENTRY *Bucket = &Table->Cache[IpRtCacheBucket(Dest, Src)];

  IP4_RT_CACHE_ENTRY *Cached = IpRtFindCacheEntry(Table, Dest, Src);
  if (Cached != nullptr) {
    // Moving a hit to the front keeps the tail least recently used, which the trimming below
    // depends on.
    if (Bucket->ForwardLink != &Cached->Link) {
      RemoveEntryList(&Cached->Link);
      InsertHeadList(Bucket, &Cached->Link);
    }
    return Cached;
  }

  IP4_RT_ENTRY *Route = IpRtFindEntry(Table, Dest);
  // A failed lookup is not cached, so a route added later is found at once.
  if (Route == nullptr) return nullptr;
  UINT32 NextHop = (Route->Flags & IP4_ROUTE_DIRECT) != 0 ? Dest : Route->NextHop;
  // The tag is only compared later; the lookup's reference is not kept.
  IpRtFreeEntry(Route);

  Cached = IpRtCreateCacheEntry(Dest, Src, NextHop, Route);
  if (Cached == nullptr) return nullptr;
  InsertHeadList(Bucket, &Cached->Link);
  // The count is now 2, so eviction from the bucket cannot free the answer while the caller holds
  // it.
  Cached->RefCnt++;  // the caller's

  // The least recently used answers past the bucket's bound go.
  UINTN Count = 0;
  for (LIST_ENTRY *Link : ListLinks(Bucket)) {
    // The new answer is at the front and counted first, so it survives: with 63 already cached, it
    // makes 64 and the one at the tail goes.
    if (++Count <= IP4_ROUTE_CACHE_BUCKET_LIMIT) continue;
    RemoveEntryList(Link);
    IpRtFreeCacheEntry(CacheEntryOf(Link));
  }
  return Cached;
}

bool IpRtRouteNextHop(IP4_RT_TABLE *Table, UINT32 Dest, UINT32 Src, UINT32 *NextHop) {
  IP4_RT_CACHE_ENTRY *Cached = IpRtRoute(Table, Dest, Src);
  if (Cached == nullptr) return false;
  *NextHop = Cached->NextHop;
  // Must follow the read of NextHop, since this may be the last reference.
  IpRtFreeCacheEntry(Cached);
  return true;
}

EFI_STATUS IpRtBuildModeTable(IP4_INSTANCE_DATA *Instance) {
  // The old array is dropped and both fields cleared first, so each early return below leaves an
  // empty but consistent pair.
  if (Instance->ModeRouteTable != nullptr) FreePool(Instance->ModeRouteTable);
  Instance->ModeRouteTable = nullptr;
  Instance->ModeRouteCount = 0;

  IP4_RT_TABLE *Table = Instance->RouteTable;
  if (Table == nullptr) return EFI_SUCCESS;
  // Summed in 64 bits, so adding two 32-bit counts cannot wrap before the range check.
  UINT64 Count = Table->RouteCount;
  if (Table->Next != nullptr) Count += Table->Next->RouteCount;
  if (Count == 0) return EFI_SUCCESS;
  if (Count > 0xFFFFFFFFull) return EFI_OUT_OF_RESOURCES;  // ModeRouteCount is 32-bit

  auto *Array = static_cast<EFI_IP4_ROUTE_TABLE *>(AllocatePool((UINTN)Count * sizeof(EFI_IP4_ROUTE_TABLE)));
  if (Array == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT32 Written = 0;
  auto Put = [](EFI_IPv4_ADDRESS &Out, UINT32 HostOrder) {
    UINT32 Wire = HTONL(HostOrder);
    CopyMem(&Out, &Wire, sizeof(Wire));
  };
  // Same walk as IpRtFindEntry, so the first array element matching an address is the route a
  // lookup would choose.
  for (INTN Length = IP4_MASK_MAX; Length >= 0; Length--) {
    for (IP4_RT_TABLE *Current = Table; Current != nullptr; Current = Current->Next) {
      for (LIST_ENTRY *Link : ListLinks(&Current->PrefixLists[Length])) {
        // Count covers the table and its direct Next only; this bound keeps writes inside the
        // array whatever the chain holds.
        if (Written == Count) break;
        IP4_RT_ENTRY *Entry = RouteOf(Link);
        Put(Array[Written].SubnetAddress, Entry->Dest & Entry->Netmask);
        Put(Array[Written].SubnetMask, Entry->Netmask);
        Put(Array[Written].GatewayAddress, Entry->NextHop);
        Written++;
      }
    }
  }
  Instance->ModeRouteTable = Array;
  Instance->ModeRouteCount = Written;
  return EFI_SUCCESS;
}
