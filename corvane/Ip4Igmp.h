// IGMP state of a service: the multicast groups its children joined. So far
// only the membership records and the lookup the destination
// classification needs; joining, leaving, reports and the timers join with
// the IGMP protocol itself.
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
