// The ARP cache, the pending requests and the packet handler (RFC 826's
// merge: update what we know of the sender; if the packet is for one of our
// station addresses, learn the sender and answer a request).
#include "ArpInternal.h"

namespace {

// Keeps the table of IPv4 to Ethernet address mappings and the requests still waiting for an
// answer. ArpProcessPacket feeds incoming packets in: a useful sender goes through ArpLearn into
// the cache, and ArpCompletePending wakes whoever waited for it. ArpAge moves time forward,
// resending or giving up requests and dropping expired entries. All state hangs off ARP_SERVICE,
// whose counters must match its lists, so entries are added, removed and retimed only through
// ArpNewEntry, ArpRemoveEntry and ArpSetLifetime.
bool IpIsZero(const UINT8 *Ip) { return Ip[0] == 0 && Ip[1] == 0 && Ip[2] == 0 && Ip[3] == 0; }

}  // namespace

ARP_CACHE_ENTRY *ArpFindByIp(ARP_SERVICE *Service, const UINT8 *Ip) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
    // An entry may hold only a hardware address, in which case its Ip bytes mean nothing. The
    // pointer returned is borrowed and dies with ArpRemoveEntry.
    if (Entry->HasIp && IpEqual(Entry->Ip, Ip)) return Entry;
  }
  return nullptr;
}

ARP_CACHE_ENTRY *ArpFindByMac(ARP_SERVICE *Service, const UINT8 *Mac) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
    if (Entry->HasMac && MacEqual(Entry->Mac, Mac)) return Entry;
  }
  return nullptr;
}

bool ArpIsDeniedIp(ARP_SERVICE *Service, const UINT8 *Ip) {
  ARP_CACHE_ENTRY *Entry = ArpFindByIp(Service, Ip);
  return Entry != nullptr && Entry->Deny;
}

// Walks the list itself rather than use ArpFindByMac, which stops at the first match: several
// entries can share a hardware address, and the denying one may come later.
bool ArpIsDeniedMac(ARP_SERVICE *Service, const UINT8 *Mac) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
    if (Entry->Deny && Entry->HasMac && MacEqual(Entry->Mac, Mac)) return true;
  }
  return false;
}

// Returns null when the cache is full of static entries or when allocation fails. It may free a
// dynamic entry, so pointers to entries obtained before the call can be stale after it.
ARP_CACHE_ENTRY *ArpNewEntry(ARP_SERVICE *Service) {
  if (Service->CacheCount >= ARP_MAX_CACHE_ENTRIES) {
    // Full: the dynamic entry closest to expiry makes room; static entries
    // are the caller's and stay.
    ARP_CACHE_ENTRY *Victim = nullptr;
    for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
      ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
      // The strict comparison keeps the earlier entry on a tie, which is the older one because new
      // entries join at the tail.
      if (!Entry->Static && (Victim == nullptr || Entry->Remaining < Victim->Remaining)) Victim = Entry;
    }
    if (Victim == nullptr) return nullptr;
    ArpRemoveEntry(Service, Victim);
  }
  ARP_CACHE_ENTRY *Entry = LinkAllocateRecord<ARP_CACHE_ENTRY>(&Service->Env);
  if (Entry == nullptr) return nullptr;
  // Static entries are not in DynamicCount, so the new entry needs no count yet. ArpSetLifetime
  // adds it when it is given a nonzero lifetime.
  Entry->Static = TRUE;  // until ArpSetLifetime says otherwise
  InsertTailList(&Service->Cache, &Entry->Link);
  Service->CacheCount++;
  return Entry;
}

// A lifetime of 0 makes the entry static. The key and address are left alone.
VOID ArpSetLifetime(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry, UINT64 Lifetime) {
  const bool Static = Lifetime == 0;
  // The count moves only when the kind changes. Going from static to 300 adds one; going on from
  // 300 to 600 only restarts the clock.
  if (Static != (Entry->Static != FALSE)) {
    if (Static) {
      Service->DynamicCount--;
    } else {
      Service->DynamicCount++;
    }
  }
  Entry->Static = Static ? TRUE : FALSE;
  Entry->Lifetime = Lifetime;
  Entry->Remaining = Lifetime;
  ArpUpdateTick(Service);
}

VOID ArpRemoveEntry(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry) {
  // Has to come before the free, since it reads the entry. The tick is not updated here.
  if (!Entry->Static) Service->DynamicCount--;
  RemoveEntryList(&Entry->Link);
  Service->CacheCount--;
  LinkFree(&Service->Env, Entry);
}

// Records a mapping seen on the network. Denied and static entries were set on purpose and are not
// overwritten, and a failed allocation just means nothing is learned.
VOID ArpLearn(ARP_SERVICE *Service, const UINT8 *Ip, const UINT8 *Mac, UINT64 Lifetime) {
  ARP_CACHE_ENTRY *Entry = ArpFindByIp(Service, Ip);
  if (Entry != nullptr && (Entry->Deny || Entry->Static)) return;
  if (Entry == nullptr) {
    Entry = ArpNewEntry(Service);
    if (Entry == nullptr) return;
    Entry->HasIp = TRUE;
    CopyMem(Entry->Ip, Ip, IPV4_ADDR_LEN);
  }
  Entry->HasMac = TRUE;
  CopyMem(Entry->Mac, Mac, ETHER_ADDR_LEN);
  // A zero must not get through: ArpSetLifetime would take it as static and the learned address
  // would never expire.
  ArpSetLifetime(Service, Entry, Lifetime != 0 ? Lifetime : ARP_DEFAULT_ENTRY_TIMEOUT);
}

ARP_PENDING *ArpFindPending(ARP_SERVICE *Service, const UINT8 *Ip) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Pending)) {
    ARP_PENDING *Pending = CONTAINER_OF(Link, ARP_PENDING, Link);
    if (IpEqual(Pending->TargetIp, Ip)) return Pending;
  }
  return nullptr;
}

// Ends a request for all its waiters. A null Mac means failure, which they see as an all-zero
// address. Pending is freed, so the caller can't use it afterwards.
VOID ArpCompletePending(ARP_SERVICE *Service, ARP_PENDING *Pending, const UINT8 *Mac) {
  // Off the service's list before any event is signalled.
  RemoveEntryList(&Pending->Link);
  Service->PendingCount--;
  for (LIST_ENTRY *Link : ListLinks(&Pending->Waiters)) {
    ARP_WAITER *Waiter = CONTAINER_OF(Link, ARP_WAITER, Link);
    RemoveEntryList(Link);
    if (Mac != nullptr) {
      CopyMem(Waiter->HwAddress, Mac, ETHER_ADDR_LEN);
    } else {
      ZeroMem(Waiter->HwAddress, ETHER_ADDR_LEN);
    }
    // SignalEvent can run the waiter's notify function at once, so the address is already stored,
    // the event is copied out and the record is freed before the call.
    EFI_EVENT Event = Waiter->Event;
    LinkFree(&Service->Env, Waiter);
    Service->Env.BootServices->SignalEvent(Event);
  }
  LinkFree(&Service->Env, Pending);
  ArpUpdateTick(Service);
}

// Cancels this instance's waiters and returns how many there were. A null Ip matches every request
// and a null Event every event. The request itself stays pending, even with no waiters left.
UINTN ArpCancelWaiters(ARP_SERVICE *Service, ARP_INSTANCE *Instance, const UINT8 *Ip, EFI_EVENT Event) {
  // First unlinked into a list of our own, then signalled.
  LIST_ENTRY Cancelled;
  InitializeListHead(&Cancelled);
  UINTN Count = 0;
  for (LIST_ENTRY *PendingLink : ListLinks(&Service->Pending)) {
    ARP_PENDING *Pending = CONTAINER_OF(PendingLink, ARP_PENDING, Link);
    if (Ip != nullptr && !IpEqual(Pending->TargetIp, Ip)) continue;
    for (LIST_ENTRY *Link : ListLinks(&Pending->Waiters)) {
      ARP_WAITER *Waiter = CONTAINER_OF(Link, ARP_WAITER, Link);
      if (Waiter->Instance != Instance || (Event != nullptr && Waiter->Event != Event)) continue;
      RemoveEntryList(Link);
      // Signalling inside this loop could let a notify function change the lists being walked.
      InsertTailList(&Cancelled, Link);
      Count++;
    }
  }
  for (LIST_ENTRY *Link : ListLinks(&Cancelled)) {
    ARP_WAITER *Waiter = CONTAINER_OF(Link, ARP_WAITER, Link);
    RemoveEntryList(Link);
    ZeroMem(Waiter->HwAddress, ETHER_ADDR_LEN);
    EFI_EVENT Signal = Waiter->Event;
    LinkFree(&Service->Env, Waiter);
    Service->Env.BootServices->SignalEvent(Signal);
  }
  return Count;
}

VOID ArpProcessPacket(ARP_SERVICE *Service, const UINT8 *Packet, UINTN Length) {
  // Untrusted: the length first, then the fixed fields in order.
  if (Length < ARP_PACKET_LEN || ReadBe16(Packet + ARP_OFFSET_HW_TYPE) != ARP_HW_TYPE_ETHERNET ||
      ReadBe16(Packet + ARP_OFFSET_PROTOCOL_TYPE) != ETHER_TYPE_IPV4 || Packet[ARP_OFFSET_HW_LEN] != ETHER_ADDR_LEN ||
      Packet[ARP_OFFSET_PROTOCOL_LEN] != IPV4_ADDR_LEN) {
    Service->Stats.PacketsIgnored++;
    return;
  }
  const UINT16 Opcode = ReadBe16(Packet + ARP_OFFSET_OPCODE);
  // These point into the caller's packet; nothing is copied until an entry takes the address.
  const UINT8 *SenderMac = Packet + ARP_OFFSET_SENDER_HW;
  const UINT8 *SenderIp = Packet + ARP_OFFSET_SENDER_IP;
  const UINT8 *TargetIp = Packet + ARP_OFFSET_TARGET_IP;

  UINT8 OurMac[ETHER_ADDR_LEN];
  MnpServiceGetStationAddress(Service->MnpService, OurMac);
  // Drops our own frames coming back, group addresses (lowest bit of the first byte set), which
  // can't be a sender, denied hardware addresses, other opcodes, and senders claiming one of our
  // station addresses.
  if (MacEqual(SenderMac, OurMac) || (SenderMac[0] & 0x01) != 0 || ArpIsDeniedMac(Service, SenderMac) ||
      (Opcode != ARP_OP_REQUEST && Opcode != ARP_OP_REPLY) || ArpFindStation(Service, SenderIp) != nullptr) {
    Service->Stats.PacketsIgnored++;
    return;
  }

  // Merge: a sender we already know or wait for is brought up to date.
  bool Merged = false;
  const bool SenderKnown = !IpIsZero(SenderIp) && !ArpIsDeniedIp(Service, SenderIp);
  if (SenderKnown) {
    ARP_CACHE_ENTRY *Entry = ArpFindByIp(Service, SenderIp);
    // A static entry keeps its address whatever the packet says. Restarting Remaining leaves the
    // entry dynamic, so DynamicCount needs no change.
    if (Entry != nullptr && !Entry->Static) {
      CopyMem(Entry->Mac, SenderMac, ETHER_ADDR_LEN);
      Entry->HasMac = TRUE;
      Entry->Remaining = Entry->Lifetime;
      Merged = true;
    }
    if (ARP_PENDING *Pending = ArpFindPending(Service, SenderIp)) {
      // Learn first: completing frees Pending, whose EntryLifetime is read here, and the woken
      // waiters should find the address in the cache.
      ArpLearn(Service, SenderIp, SenderMac, Pending->EntryLifetime);
      ArpCompletePending(Service, Pending, SenderMac);
      Merged = true;
    }
  }

  ARP_INSTANCE *Station = ArpFindStation(Service, TargetIp);
  if (Station == nullptr) return;
  // A stranger is cached only when it asked for one of our addresses, so other hosts' traffic
  // doesn't fill the cache.
  if (!Merged && SenderKnown) ArpLearn(Service, SenderIp, SenderMac, Station->EntryTimeOut);
  // Does not depend on SenderKnown: a request with an all-zero sender address is answered though
  // nothing is learned from it.
  if (Opcode == ARP_OP_REQUEST) {
    if (ArpSendPacket(Service, ARP_OP_REPLY, SenderMac, SenderMac, TargetIp, SenderIp)) Service->Stats.RepliesSent++;
  }
}

// Elapsed is in the same unit as the lifetimes and retry intervals. Requests are handled before
// cache entries.
VOID ArpAge(ARP_SERVICE *Service, UINT64 Elapsed) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Pending)) {
    ARP_PENDING *Pending = CONTAINER_OF(Link, ARP_PENDING, Link);
    // With 10 left and 4 elapsed, 6 remain; another 6 reaches the limit and triggers a retry.
    if (Pending->UntilRetry > Elapsed) {
      Pending->UntilRetry -= Elapsed;
      continue;
    }
    if (Pending->RetriesLeft == 0) {
      // Completing frees this request only; the loop already holds the next.
      ArpCompletePending(Service, Pending, nullptr);
      continue;
    }
    Pending->RetriesLeft--;
    // Starts a full interval and does not carry over any excess, so one long Elapsed uses up a
    // single retry. With RetriesLeft at 2, two more requests go out and the third expiry fails the
    // request.
    Pending->UntilRetry = Pending->RetryInterval;
    ArpSendRequest(Service, Pending);
  }
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ARP_CACHE_ENTRY *Entry = CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link);
    if (Entry->Static) continue;
    if (Entry->Remaining > Elapsed) {
      Entry->Remaining -= Elapsed;
    } else {
      ArpRemoveEntry(Service, Entry);
    }
  }
}

// Tears down both lists without signalling anyone.
VOID ArpFreeAll(ARP_SERVICE *Service) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Pending)) {
    ARP_PENDING *Pending = CONTAINER_OF(Link, ARP_PENDING, Link);
    // Waiters must have been cancelled first; freeing the request under them would leak their
    // records and leave their events unsignalled.
    RUNTIME_INVARIANT(IsListEmpty(&Pending->Waiters));
    RemoveEntryList(Link);
    LinkFree(&Service->Env, Pending);
  }
  Service->PendingCount = 0;
  for (LIST_ENTRY *Link : ListLinks(&Service->Cache)) {
    ArpRemoveEntry(Service, CONTAINER_OF(Link, ARP_CACHE_ENTRY, Link));
  }
}
