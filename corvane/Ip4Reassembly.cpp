// Fragment reassembly. Known limitations: overlapping data is resolved in
// favour of what was held first, without comparing bytes; a flood that
// keeps adding to many datagrams of many sources at once can still push a
// slow genuine datagram out (it is then lost, never corrupted).
#include "corvane/Ip4Reassembly.h"

#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Pool.h"

namespace {

// The fragment a link of Fragments belongs to.
NBUF *FragmentOf(LIST_ENTRY *Link) { return LINK_OWNER(Link, NBUF, List); }
IP4_FRAG_CLIP *ClipOf(LIST_ENTRY *Link) { return IP4_GET_CLIP(FragmentOf(Link)); }

UINTN BucketIndex(UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol) {
  UINT32 Sum = Dst + Src + ((UINT32)Id << 16) + Protocol;
  return Sum % IP4_REASM_HASH_SIZE;
}

// Entries come from the datapath's block cache, as the packet records do:
// a fragmented datagram then makes no pool call in the steady state. The
// cache is bounded and goes back to the pool when the last service stops
// and its last block is back, which may be an entry freed after its table
// (a reassembled datagram a child still holds).
[[gnu::noinline]] IP4_REASM_ENTRY *IpRxCreateReasmEntry(UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol) {
  auto *Entry = static_cast<IP4_REASM_ENTRY *>(NbufCacheAllocate(sizeof(IP4_REASM_ENTRY)));
  if (Entry == nullptr) return nullptr;
  InitializeListHead(&Entry->Link);
  Entry->Dst = Dst;
  Entry->Src = Src;
  Entry->Id = Id;
  Entry->Protocol = Protocol;
  Entry->TotalLen = 0;
  Entry->CurLen = 0;
  InitializeListHead(&Entry->Fragments);
  Entry->Head = nullptr;
  Entry->Info = nullptr;
  Entry->Life = IP4_FRAGMENT_LIFE;
  Entry->FragmentCount = 0;
  Entry->Charge = 0;
  Entry->LastUsed = 0;
  return Entry;
}

// What a held fragment keeps from the link: its whole receive buffer, not
// only the bytes left after trimming, and its packet record.
UINTN ChargeOf(const NBUF *Packet) { return (UINTN)Packet->Vector->Len + sizeof(NBUF); }

VOID Hold(IP4_REASM_TABLE *Table, IP4_REASM_ENTRY *Entry, NBUF *Packet) {
  Entry->FragmentCount++;
  Entry->Charge += ChargeOf(Packet);
  Table->Charge += ChargeOf(Packet);
}

VOID Unhold(IP4_REASM_TABLE *Table, IP4_REASM_ENTRY *Entry, NBUF *Packet) {
  Entry->FragmentCount--;
  Entry->Charge -= ChargeOf(Packet);
  Table->Charge -= ChargeOf(Packet);
}

// Releases every fragment (each hands its link buffer back) and the entry,
// which is off its bucket.
[[gnu::noinline]] VOID IpRxFreeReasmEntry(IP4_REASM_ENTRY *Entry) {
  // The list goes with the entry and a fragment's record with its only
  // reference: the links are walked, not undone one by one.
  LIST_ENTRY *Link = Entry->Fragments.ForwardLink;
  while (Link != &Entry->Fragments) {
    LIST_ENTRY *Next = Link->ForwardLink;
    NbufFreeReceived(FragmentOf(Link));
    Link = Next;
  }
  NbufCacheFree(Entry);
}

VOID EFIAPI IpRxOnFreeFragments(VOID *Arg) { IpRxFreeReasmEntry(static_cast<IP4_REASM_ENTRY *>(Arg)); }

// Takes the entry off the table; its fragments stay with it.
VOID TakeEntry(IP4_REASM_TABLE *Table, IP4_REASM_ENTRY *Entry) {
  RemoveEntryList(&Entry->Link);
  Table->EntryCount--;
  Table->Charge -= Entry->Charge;
}

VOID DropEntry(IP4_REASM_TABLE *Table, IP4_REASM_ENTRY *Entry) {
  TakeEntry(Table, Entry);
  IpRxFreeReasmEntry(Entry);
}

template <typename Visit>
VOID ForEachEntry(IP4_REASM_TABLE *Table, Visit &&Fn) {
  for (LIST_ENTRY &Bucket : Table->Bucket)
    for (LIST_ENTRY *Link : ListLinks(&Bucket)) Fn(CONTAINER_OF(Link, IP4_REASM_ENTRY, Link));
}

// The least recently added to of the datagrams other than Keep, of Src
// alone when OnlySrc.
IP4_REASM_ENTRY *LeastRecent(IP4_REASM_TABLE *Table, const IP4_REASM_ENTRY *Keep, bool OnlySrc, UINT32 Src) {
  IP4_REASM_ENTRY *Found = nullptr;
  ForEachEntry(Table, [&](IP4_REASM_ENTRY *Entry) {
    if (Entry == Keep || (OnlySrc && Entry->Src != Src)) return;
    if (Found == nullptr || Entry->LastUsed < Found->LastUsed) Found = Entry;
  });
  return Found;
}

// The datagram to drop for room, never Keep: one of the source holding
// more than half the storage bound when there is such a source, else the
// least recently added to of all. Null when only Keep is held. Runs only
// when the table is full, over at most IP4_REASM_MAX_DATAGRAMS entries.
IP4_REASM_ENTRY *Victim(IP4_REASM_TABLE *Table, const IP4_REASM_ENTRY *Keep) {
  if (Table->Charge > IP4_REASM_MAX_BYTES / 2) {
    IP4_REASM_ENTRY *Hog = nullptr;
    ForEachEntry(Table, [&](IP4_REASM_ENTRY *Entry) {
      if (Hog != nullptr) return;
      UINTN SourceCharge = 0;
      ForEachEntry(Table, [&](IP4_REASM_ENTRY *Other) {
        if (Other->Src == Entry->Src) SourceCharge += Other->Charge;
      });
      if (SourceCharge > IP4_REASM_MAX_BYTES / 2) Hog = Entry;
    });
    IP4_REASM_ENTRY *Found = Hog != nullptr ? LeastRecent(Table, Keep, true, Hog->Src) : nullptr;
    if (Found != nullptr) return Found;
  }
  return LeastRecent(Table, Keep, false, 0);
}

bool IsFull(const IP4_REASM_TABLE *Table, const IP4_REASM_ENTRY *Entry, UINTN Charge) {
  return (Entry == nullptr && Table->EntryCount >= IP4_REASM_MAX_DATAGRAMS) ||
         Table->Charge + Charge > IP4_REASM_MAX_BYTES;
}

// Drops other datagrams until Entry (null for a new one) can take a
// fragment charged Charge. False when no room can be made. Out of line:
// only a full table gets here.
[[gnu::noinline]] bool IpRxDropForRoom(IP4_REASM_TABLE *Table, const IP4_REASM_ENTRY *Entry, UINTN Charge) {
  while (IsFull(Table, Entry, Charge)) {
    IP4_REASM_ENTRY *Drop = Victim(Table, Entry);
    if (Drop == nullptr) return false;
    DropEntry(Table, Drop);
  }
  return true;
}

bool MakeRoom(IP4_REASM_TABLE *Table, const IP4_REASM_ENTRY *Entry, UINTN Charge) {
  return !IsFull(Table, Entry, Charge) || IpRxDropForRoom(Table, Entry, Charge);
}

// The first held fragment whose Start is above Start (the list head when
// none): fragments at an equal Start stay in front. In-order arrival finds
// its place at the tail, reverse arrival at the head, without a walk.
LIST_ENTRY *FirstAfter(IP4_REASM_ENTRY *Entry, INTN Start) {
  LIST_ENTRY *Head = &Entry->Fragments;
  if (IsListEmpty(Head)) return Head;
  if (ClipOf(Head->ForwardLink)->Start > Start) return Head->ForwardLink;
  LIST_ENTRY *Cur = Head;
  for (LIST_ENTRY *Node = Head->BackLink; Node != Head && ClipOf(Node)->Start > Start; Node = Node->BackLink)
    Cur = Node;
  return Cur;
}

// One packet over every held fragment, released through IpRxOnFreeFragments.
// Received fragments have one window each, so the fragment table fits on
// the stack; a datagram with more windows is joined through a table of the
// library's.
[[gnu::noinline]] NBUF *IpRxJoinFragments(IP4_REASM_ENTRY *Entry) {
  NBUF_FRAGMENT Table[IP4_REASM_MAX_FRAGMENTS];
  UINT32 Count = 0;
  for (LIST_ENTRY *Link : ListLinks(&Entry->Fragments)) {
    NBUF *Fragment = FragmentOf(Link);
    for (UINT32 Index = 0; Index < Fragment->BlockOpNum; Index++) {
      const NBUF_BLOCK_OP &Op = Fragment->BlockOp[Index];
      if (Op.Size == 0) continue;
      if (Count == IP4_REASM_MAX_FRAGMENTS) return NbufFromBufList(&Entry->Fragments, 0, 0, IpRxOnFreeFragments, Entry);
      Table[Count].Len = Op.Size;
      Table[Count].Data = Op.Head;
      Count++;
    }
  }
  return NbufFromExt(Table, Count, 0, 0, IpRxOnFreeFragments, Entry);
}

}  // namespace

VOID IpRxInitReassembly(OUT IP4_REASM_TABLE *Table) {
  for (UINTN Index = 0; Index < IP4_REASM_HASH_SIZE; Index++) InitializeListHead(&Table->Bucket[Index]);
  Table->EntryCount = 0;
  Table->Charge = 0;
  Table->Clock = 0;
}

VOID IpRxCleanReassembly(IN OUT IP4_REASM_TABLE *Table) {
  for (UINTN Index = 0; Index < IP4_REASM_HASH_SIZE; Index++) {
    while (!IsListEmpty(&Table->Bucket[Index]))
      DropEntry(Table, CONTAINER_OF(Table->Bucket[Index].ForwardLink, IP4_REASM_ENTRY, Link));
  }
}

VOID IpRxAgeReassembly(IN OUT IP4_REASM_TABLE *Table) {
  for (UINTN Index = 0; Index < IP4_REASM_HASH_SIZE; Index++) {
    for (LIST_ENTRY *Link : ListLinks(&Table->Bucket[Index])) {
      IP4_REASM_ENTRY *Entry = CONTAINER_OF(Link, IP4_REASM_ENTRY, Link);
      if (Entry->Life > 0) Entry->Life--;
      if (Entry->Life == 0) DropEntry(Table, Entry);
    }
  }
}

VOID IpRxTrimFragment(IN OUT NBUF *Packet, IN INTN Start, IN INTN End) {
  IP4_FRAG_CLIP *Clip = IP4_GET_CLIP(Packet);
  if (Clip->Start < Start) {
    INTN Cut = Start - Clip->Start;
    NbufTrim(Packet, (UINT32)Cut, NBUF_HEAD);
    Clip->Start = Start;
    Clip->Length -= Cut;
  }
  if (End < Clip->End) {
    INTN Cut = Clip->End - End;
    NbufTrim(Packet, (UINT32)Cut, NBUF_TAIL);
    Clip->End = End;
    Clip->Length -= Cut;
  }
}

NBUF *IpRxReassemble(IN OUT IP4_REASM_TABLE *Table, IN NBUF *Packet) {
  IP4_HEADER *IpHead = Packet->Ip.Ip4;
  IP4_FRAG_CLIP *This = IP4_GET_CLIP(Packet);

  UINTN Index = BucketIndex(IpHead->Destination, IpHead->Source, IpHead->Identification, IpHead->Protocol);
  IP4_REASM_ENTRY *Entry = nullptr;
  for (LIST_ENTRY *Link : ListLinks(&Table->Bucket[Index])) {
    IP4_REASM_ENTRY *Candidate = CONTAINER_OF(Link, IP4_REASM_ENTRY, Link);
    if (Candidate->Dst == IpHead->Destination && Candidate->Src == IpHead->Source &&
        Candidate->Id == IpHead->Identification && Candidate->Protocol == IpHead->Protocol) {
      Entry = Candidate;
      break;
    }
  }

  // Even the shortest header in front of this payload would pass the 16-bit
  // total length: the datagram can never be whole.
  bool TooLong = (UINT64)This->End + IP4_MIN_HEADER_LEN > IP4_MAX_PACKET_SIZE;
  if (Entry != nullptr && (TooLong || Entry->FragmentCount >= IP4_REASM_MAX_FRAGMENTS)) {
    DropEntry(Table, Entry);
    NbufFree(Packet);
    return nullptr;
  }
  if (TooLong || !MakeRoom(Table, Entry, ChargeOf(Packet))) {
    NbufFree(Packet);
    return nullptr;
  }
  if (Entry == nullptr) {
    Entry = IpRxCreateReasmEntry(IpHead->Destination, IpHead->Source, IpHead->Identification, IpHead->Protocol);
    if (Entry == nullptr) {
      NbufFree(Packet);
      return nullptr;
    }
    InsertHeadList(&Table->Bucket[Index], &Entry->Link);
    Table->EntryCount++;
  }
  Entry->LastUsed = ++Table->Clock;

  LIST_ENTRY *Cur = FirstAfter(Entry, This->Start);

  // Cut the new fragment behind the one in front of it.
  if (Cur->BackLink != &Entry->Fragments) {
    IP4_FRAG_CLIP *Prev = ClipOf(Cur->BackLink);
    if (This->Start < Prev->End) {
      if (This->End <= Prev->End) {
        NbufFree(Packet);  // adds nothing
        return nullptr;
      }
      IpRxTrimFragment(Packet, Prev->End, This->End);
    }
  }

  InsertTailList(Cur, &Packet->List);  // links Packet in front of Cur
  Hold(Table, Entry, Packet);

  // Drop what it covers; cut it in front of the first one it overlaps.
  while (Cur != &Entry->Fragments) {
    IP4_FRAG_CLIP *Node = ClipOf(Cur);
    if (Node->End <= This->End) {
      LIST_ENTRY *Covered = Cur;
      Cur = Cur->ForwardLink;
      RemoveEntryList(Covered);
      Unhold(Table, Entry, FragmentOf(Covered));
      Entry->CurLen -= Node->Length;
      NbufFree(FragmentOf(Covered));
      continue;
    }
    if (Node->Start < This->End) {
      if (This->Start == Node->Start) {
        RemoveEntryList(&Packet->List);
        Unhold(Table, Entry, Packet);
        NbufFree(Packet);
        return nullptr;
      }
      IpRxTrimFragment(Packet, This->Start, Node->Start);
    }
    break;
  }

  Entry->CurLen += This->Length;

  if (This->Start == 0) {
    Entry->Head = IpHead;
    Entry->Info = This;
  }
  if (!Ip4MoreFragments(IpHead->Fragment) && Entry->TotalLen == 0) Entry->TotalLen = This->End;

  if (Entry->TotalLen == 0 || Entry->CurLen < Entry->TotalLen) return nullptr;

  // Complete by count. It is whole only when the fragments run without a
  // gap from 0 to the stated end and its header fits the total length.
  TakeEntry(Table, Entry);
  IP4_FRAG_CLIP *Last = ClipOf(Entry->Fragments.BackLink);
  if (Last->End != Entry->TotalLen || Entry->Head == nullptr ||
      (UINT64)Entry->TotalLen + Ip4HeaderLength(Entry->Head) > IP4_MAX_PACKET_SIZE) {
    IpRxFreeReasmEntry(Entry);
    return nullptr;
  }

  NBUF *Whole = IpRxJoinFragments(Entry);
  if (Whole == nullptr) {
    IpRxFreeReasmEntry(Entry);
    return nullptr;
  }
  // The datagram carries its first fragment's header as it came: its
  // checksum still verifies for the child that reads it. The packet's size
  // is the whole length.
  Whole->Ip.Ip4 = Entry->Head;
  CopyMem(Whole->ProtocolData, Entry->Info, sizeof(IP4_FRAG_CLIP));
  return Whole;
}
