// Route tables and their caches.
//
// Every route decision goes through an IP4_RT_TABLE. The service owns one
// default table; each configured child owns one, which for a child on the
// default address is chained (Next) to the service's default table. A
// lookup takes the longest prefix; at equal length the asked table wins
// over the chained one, and within one list the most recently added route.
// Answers are remembered per (destination, source) in the asked table's
// cache, most recently used first per bucket, at most
// IP4_ROUTE_CACHE_BUCKET_LIMIT per bucket; an ICMP redirect rewrites the
// NextHop of a cached answer (IpRtFindCacheEntry gives it out).
//
// Ownership: a table holds one reference on each of its routes and each
// bucket one on each of its cache entries. Every operation that answers an
// entry or cache entry has added a reference for the caller, who gives it
// back with IpRtFreeEntry / IpRtFreeCacheEntry. A table does not own its
// Next: whoever sets Next takes a reference on that table and gives it up
// itself. A cache entry's Tag names the route it came from for identity
// only; it holds no reference and is never followed.
//
// Known limitations: adding a route leaves cached answers alone, and
// deleting one cleans only the cache of its own table (an answer a chained
// child table cached from a deleted default route lasts until it is
// evicted or the child's table goes).
//
// Addresses and masks are host order. No locking, no TPL changes: every
// caller runs at TPL_CALLBACK.
#pragma once

#include "netbuf/NetUtilIp4.h"
#include "runtime/Containment.h"
#include "uefi/Base.h"

struct IP4_INSTANCE_DATA;

inline constexpr UINTN IP4_ROUTE_CACHE_BUCKETS = 31;
inline constexpr UINTN IP4_ROUTE_CACHE_BUCKET_LIMIT = 63;

inline constexpr UINT32 IP4_ROUTE_DIRECT = 0x1;  // a route on the link: the gateway was 0

struct IP4_RT_ENTRY {
  LIST_ENTRY Link;  // on its table's prefix list
  INTN RefCnt;      // the table's, plus one per holder
  UINT32 Dest;      // as added; only the bits under Netmask are compared
  UINT32 Netmask;   // contiguous
  UINT32 NextHop;   // the gateway; 0 for a route on the link
  UINT32 Flags;     // IP4_ROUTE_DIRECT
};

struct IP4_RT_CACHE_ENTRY {
  LIST_ENTRY Link;  // on its bucket, most recently used first
  INTN RefCnt;      // the bucket's, plus one per holder
  UINT32 Dest;
  UINT32 Src;
  UINT32 NextHop;      // Dest for a direct route, else the gateway; a redirect may change it
  IP4_RT_ENTRY *Tag;   // the route this came from: compared, never followed
};

struct IP4_RT_TABLE {
  INTN RefCnt;
  UINT32 RouteCount;                       // routes on this table's own lists
  LIST_ENTRY PrefixLists[IP4_MASK_NUM];    // by prefix length 0..32, newest first
  IP4_RT_TABLE *Next;                      // searched after this one; not owned
  LIST_ENTRY Cache[IP4_ROUTE_CACHE_BUCKETS];
};

// The cache bucket of a (destination, source) pair: (Dest ^ Src) % 31,
// taken as the high word of the fraction's product with 31 (the
// multiply-high remainder, exact for every 32-bit value with a 64-bit
// M = ceil(2^64 / 31)): two multiplies instead of the division's
// multiply, shifts and fix-up.
inline constexpr UINT64 IP4_ROUTE_CACHE_M = ~0ull / IP4_ROUTE_CACHE_BUCKETS + 1;
constexpr UINTN IpRtCacheBucket(UINT32 Dest, UINT32 Src) {
  UINT64 Fraction = IP4_ROUTE_CACHE_M * (UINT64)(Dest ^ Src);
  return (UINTN)(((unsigned __int128)Fraction * IP4_ROUTE_CACHE_BUCKETS) >> 64);
}
static_assert(IpRtCacheBucket(0, 0) == 0 && IpRtCacheBucket(30, 0) == 30 && IpRtCacheBucket(31, 0) == 0 &&
              IpRtCacheBucket(0xFFFFFFFFu, 0) == 0xFFFFFFFFu % 31 && IpRtCacheBucket(0xFFFFFFFEu, 0) == 0xFFFFFFFEu % 31 &&
              IpRtCacheBucket(0x0A000001u, 0x0A000002u) == (0x0A000001u ^ 0x0A000002u) % 31);

// An empty table with one reference, or null when memory runs out.
IP4_RT_TABLE *IpRtCreateTable();

// Drops one reference; the last one releases every route and cache entry
// and frees the table. Next is left alone.
VOID IpRtFreeTable(IN IP4_RT_TABLE *Table);

IP4_RT_ENTRY *IpRtCreateEntry(IN UINT32 Dest, IN UINT32 Netmask, IN UINT32 NextHop);
VOID IpRtFreeEntry(IN IP4_RT_ENTRY *Entry);
IP4_RT_CACHE_ENTRY *IpRtCreateCacheEntry(IN UINT32 Dest, IN UINT32 Src, IN UINT32 NextHop, IN IP4_RT_ENTRY *Tag);
VOID IpRtFreeCacheEntry(IN IP4_RT_CACHE_ENTRY *Entry);

// Drops every answer cached in this table (only): for a table whose Next
// was replaced.
VOID IpRtFlushCache(IN OUT IP4_RT_TABLE *Table);

// Adds a route (Gateway 0: on the link). EFI_INVALID_PARAMETER for a mask
// that is not contiguous; EFI_ACCESS_DENIED when a route of the same prefix
// length covers Dest through the same gateway; EFI_OUT_OF_RESOURCES.
EFI_STATUS IpRtAddRoute(IN OUT IP4_RT_TABLE *Table, IN UINT32 Dest, IN UINT32 Netmask, IN UINT32 Gateway);

// Deletes the newest such route and the answers this table cached from it.
// EFI_INVALID_PARAMETER for a mask that is not contiguous; EFI_NOT_FOUND.
EFI_STATUS IpRtDelRoute(IN OUT IP4_RT_TABLE *Table, IN UINT32 Dest, IN UINT32 Netmask, IN UINT32 Gateway);

// The longest-prefix route for Dest through the chain, with a reference for
// the caller; null when none matches.
IP4_RT_ENTRY *IpRtFindEntry(IN IP4_RT_TABLE *Table, IN UINT32 Dest);

// The answer cached in this table (only) for (Dest, Src), with a reference
// for the caller; the bucket's order is left alone. Null when none.
IP4_RT_CACHE_ENTRY *IpRtFindCacheEntry(IN IP4_RT_TABLE *Table, IN UINT32 Dest, IN UINT32 Src);

// The next hop for (Dest, Src): the cached answer, moved to the front of
// its bucket, or a new one made from IpRtFindEntry and cached in Table. With
// a reference for the caller; null when no route matches or memory runs
// out.
IP4_RT_CACHE_ENTRY *IpRtRoute(IN IP4_RT_TABLE *Table, IN UINT32 Dest, IN UINT32 Src);

// IpRtRoute's answer for (Dest, Src) as a next hop, its reference given
// back: FALSE when no route matches or memory runs out.
bool IpRtRouteNextHop(IN IP4_RT_TABLE *Table, IN UINT32 Dest, IN UINT32 Src, OUT UINT32 *NextHop);

// IpRtRouteNextHop, the answer at the front of its bucket (the one each
// datagram of a run to one peer finds) taken inline: it is already where
// IpRtRoute would move it.
inline bool IpRtNextHop(IP4_RT_TABLE *Table, UINT32 Dest, UINT32 Src, UINT32 *NextHop) {
  const LIST_ENTRY *Bucket = &Table->Cache[IpRtCacheBucket(Dest, Src)];
  if (Bucket->ForwardLink != Bucket) {
    const IP4_RT_CACHE_ENTRY *Front = LINK_OWNER(Bucket->ForwardLink, IP4_RT_CACHE_ENTRY, Link);
    if (Front->Dest == Dest && Front->Src == Src) {
      *NextHop = Front->NextHop;
      return true;
    }
  }
  return IpRtRouteNextHop(Table, Dest, Src, NextHop);
}

// Rebuilds the instance's ModeRouteTable (in network byte order, in lookup
// order) and ModeRouteCount from its table and that table's Next.
// EFI_OUT_OF_RESOURCES leaves no array and a count of 0.
EFI_STATUS IpRtBuildModeTable(IN OUT IP4_INSTANCE_DATA *Instance);
