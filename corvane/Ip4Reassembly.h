// Fragment reassembly: one table per service. The receive path hands it
// every checked fragment, header stripped (the header stays readable
// through Ip.Ip4) and carrying its IP4_FRAG_CLIP. Fragments of a datagram
// are kept in increasing Start, never overlapping: a new fragment is cut
// behind what is held before it, covered fragments after it are dropped,
// and it is cut in front of the first one it partly overlaps. The fragment
// at offset 0 is never removed once held, so its header stays valid.
//
// A complete datagram is answered as one packet over all its fragments (no
// copying); the fragments, their link buffers and the entry live until that
// packet's last reference goes. Its header, that of the fragment at offset
// 0, carries the whole datagram's total length, with more-fragments and the
// offset cleared.
//
// Bounds, since every fragment holds a link receive buffer: at most
// IP4_REASM_MAX_DATAGRAMS entries and IP4_REASM_MAX_BYTES of fragment
// storage at once, IP4_REASM_MAX_FRAGMENTS fragments held per datagram and
// at most IP4_MAX_PACKET_SIZE bytes with its header (a datagram beyond
// either of the last two is dropped whole). Entries expire
// IP4_FRAGMENT_LIFE ticks after their first fragment.
//
// Room for a new datagram or fragment is made by dropping other datagrams,
// never the one the fragment belongs to: first those of a source that
// holds more than half of the storage bound, least recently added to
// first; otherwise the datagram least recently added to, whatever its
// source. A stream of spoofed first fragments thus pushes out only its
// own stale entries, while a datagram whose fragments keep arriving stays,
// and a single sender cannot take the table from the others.
//
// Runs at TPL_CALLBACK; no locking.
#pragma once

#include "corvane/Ip4Input.h"
#include "netbuf/NetBuffer.h"
#include "uefi/Base.h"

inline constexpr UINTN IP4_REASM_HASH_SIZE = 31;
inline constexpr INTN IP4_FRAGMENT_LIFE = 120;  // ticks, not renewed
// Datagrams under reassembly at once.
inline constexpr UINTN IP4_REASM_MAX_DATAGRAMS = 64;
// Storage the held fragments may keep from the link at once, charged per
// fragment as its whole receive buffer and packet record: room for about
// six datagrams of the largest size in 1480-byte pieces.
inline constexpr UINTN IP4_REASM_MAX_BYTES = 512 * 1024;
// Fragments held for one datagram: a datagram of the largest size in
// 1480-byte pieces needs 45.
inline constexpr UINTN IP4_REASM_MAX_FRAGMENTS = 64;

struct IP4_REASM_ENTRY {
  LIST_ENTRY Link;  // in its bucket
  UINT32 Dst;
  UINT32 Src;
  UINT16 Id;
  UINT8 Protocol;
  INTN TotalLen;         // payload length of the whole datagram; 0 until the last fragment
  INTN CurLen;           // payload bytes held
  LIST_ENTRY Fragments;  // NBUF through List, increasing Start
  IP4_HEADER *Head;      // header of the fragment at offset 0 (host order); null until it arrives
  IP4_FRAG_CLIP *Info;   // clip of that fragment
  INTN Life;             // ticks left
  UINTN FragmentCount;   // packets on Fragments
  UINTN Charge;          // storage charged for the fragments held
  UINT64 LastUsed;       // the table's Clock when a fragment last joined
};

struct IP4_REASM_TABLE {
  LIST_ENTRY Bucket[IP4_REASM_HASH_SIZE];
  UINTN EntryCount;  // entries in the buckets
  UINTN Charge;      // storage charged for every entry's fragments
  UINT64 Clock;      // counts the fragments taken in, for LastUsed
};

VOID IpRxInitReassembly(OUT IP4_REASM_TABLE *Table);

// Drops every datagram under reassembly, releasing its fragments.
VOID IpRxCleanReassembly(IN OUT IP4_REASM_TABLE *Table);

// Takes over Packet, a fragment. Answers the whole datagram when Packet
// completes it; otherwise null (held for later, or dropped).
NBUF *IpRxReassemble(IN OUT IP4_REASM_TABLE *Table, IN NBUF *Packet);

// Cuts a held fragment down to [Start, End), which overlaps it.
VOID IpRxTrimFragment(IN OUT NBUF *Packet, IN INTN Start, IN INTN End);

// One tick of ageing: entries whose life runs out are dropped.
VOID IpRxAgeReassembly(IN OUT IP4_REASM_TABLE *Table);
