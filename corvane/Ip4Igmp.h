// IGMP state of a service: the multicast groups its children joined. So far
// the membership records, the lookup the destination classification needs,
// and joining and leaving (a membership per group, counted, with the
// group's MAC in the managed network's receive filter); reports, queries,
// leave messages, the all-systems group and the timers join with the IGMP
// protocol itself.
#pragma once

#include "runtime/Containment.h"
#include "runtime/List.h"
#include "uefi/Base.h"

struct IGMP_MEMBERSHIP {
  LIST_ENTRY MembershipLink;  // on Memberships
  UINT32 RefCnt;              // joins not yet matched by a leave
  UINT32 MemberAddress;       // class D, host order
  INTN DelayTime;             // seconds to the next report; 0 when none is pending
  BOOLEAN LastReporter;
  EFI_MAC_ADDRESS MulticastMac;
};

struct IP4_INSTANCE_DATA;

struct IGMP_STATE {
  INTN V1RouterPresentTime;
  LIST_ENTRY Memberships;  // IGMP_MEMBERSHIP, in joining order
};

// The membership for Address (host order), or null.
inline IGMP_MEMBERSHIP *IpIgmpFindGroup(IN IGMP_STATE *Igmp, IN UINT32 Address) {
  for (LIST_ENTRY *Link : ListLinks(&Igmp->Memberships)) {
    IGMP_MEMBERSHIP *Group = CONTAINER_OF(Link, IGMP_MEMBERSHIP, MembershipLink);
    if (Group->MemberAddress == Address) return Group;
  }
  return nullptr;
}

// Joins Address (class D, host order) for the instance's service: the first
// join makes the membership and adds its MAC to the managed network's
// filter; later ones count. EFI_OUT_OF_RESOURCES, or the failure of the MAC
// mapping or the filter (nothing is left behind then).
EFI_STATUS IpIgmpJoin(IN IP4_INSTANCE_DATA *Instance, IN UINT32 Address);

// Gives back one join; the last one takes the MAC out of the filter (unless
// another membership uses it) and frees the membership. EFI_NOT_FOUND for a
// group not joined. A filter refusal is answered and the membership stays
// with no joins; the next leave retries the removal instead of counting
// below zero, and a join counts it up again.
EFI_STATUS IpIgmpLeave(IN IP4_INSTANCE_DATA *Instance, IN UINT32 Address);
