// IGMP (RFC 2236, with RFC 1112 hosts' version-1 fallback): the multicast
// groups a service's children joined, reported on the link, with the
// managed network's multicast filter following them.
//
// A membership per group address, counted over the joins of all children.
// The first join sends a version-2 report at once and arms a repeat ten
// seconds later; the last leave takes the group's MAC out of the filter
// (unless another membership maps to the same MAC) and, when this host sent
// the last report and no version-1 querier is about, sends a Leave Group
// message to 224.0.0.2. A query arms every membership it names (every one
// for a general query) with exactly its maximum response time, unless a
// report is due sooner; another member's report disarms ours. The
// all-systems group 224.0.0.1 is joined when the service is created and
// never left; a query for it is ignored. A version-1 query (maximum
// response time 0) turns reports into version 1 and silences Leave Group
// messages for IGMP_V1_ROUTER_PRESENT_TIME seconds.
//
// Sent messages: 8 bytes, TTL 1, protocol 2, source chosen by the send
// path, with the Router Alert option (RFC 2113). Received messages are
// untrusted and may be split anywhere (a reassembled or IPsec-processed
// datagram): the whole datagram's checksum is verified and the 8 bytes are
// read from a copy; what follows them is ignored.
//
// A leave whose filter removal fails changes nothing: the membership keeps
// the count it had, so the leave is answered with the failure and the next
// leave of that group retries the removal (the count never wraps).
//
// Runs at TPL_CALLBACK (Groups, the receive path, the tick); no locking.
// Addresses are host order.
#pragma once

#include "corvane/Ip4Header.h"
#include "netbuf/NetBuffer.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "uefi/Base.h"

struct IP4_SERVICE_DATA;
struct IP4_INSTANCE_DATA;

inline constexpr UINT32 IGMP_ALL_SYSTEMS = 0xE0000001;  // 224.0.0.1
inline constexpr UINT32 IGMP_ALL_ROUTERS = 0xE0000002;  // 224.0.0.2: Leave Group messages go here

inline constexpr UINT8 IGMP_MEMBERSHIP_QUERY = 0x11;
inline constexpr UINT8 IGMP_V1_MEMBERSHIP_REPORT = 0x12;
inline constexpr UINT8 IGMP_V2_MEMBERSHIP_REPORT = 0x16;
inline constexpr UINT8 IGMP_LEAVE_GROUP = 0x17;

inline constexpr UINT32 IGMP_MESSAGE_LEN = 8;
inline constexpr UINT8 IGMP_TTL = 1;
inline constexpr INTN IGMP_UNSOLICITED_REPORT_DELAY = 10;  // seconds, the repeat after a join
inline constexpr INTN IGMP_V1_ROUTER_PRESENT_TIME = 400;   // seconds after a version-1 query
inline constexpr UINT8 IGMP_V1_MAX_RESP_TIME = 100;        // tenths of a second, assumed for version 1

struct IGMP_MEMBERSHIP {
  LIST_ENTRY MembershipLink;  // on Memberships
  UINT32 RefCnt;              // joins not yet matched by a leave; never 0 while listed
  UINT32 MemberAddress;       // class D, host order
  INTN DelayTime;             // seconds to the next report; 0 when none is pending
  BOOLEAN LastReporter;       // this host sent the last report: its last leave says so
  EFI_MAC_ADDRESS MulticastMac;
};

struct IGMP_STATE {
  INTN V1RouterPresentTime;  // seconds a version-1 querier is taken to be present
  LIST_ENTRY Memberships;    // IGMP_MEMBERSHIP, in joining order, the all-systems group first
};

// The membership for Address (host order), or null.
inline IGMP_MEMBERSHIP *IpIgmpFindGroup(IN IGMP_STATE *Igmp, IN UINT32 Address) {
  for (LIST_ENTRY *Link : ListLinks(&Igmp->Memberships)) {
    IGMP_MEMBERSHIP *Group = CONTAINER_OF(Link, IGMP_MEMBERSHIP, MembershipLink);
    if (Group->MemberAddress == Address) return Group;
  }
  return nullptr;
}

// Joins the all-systems group for a new service (its MAC in the filter; no
// report). EFI_OUT_OF_RESOURCES, or the failure of the MAC mapping or of
// the filter (nothing is left behind then).
EFI_STATUS IpIgmpInit(IN IP4_SERVICE_DATA *Service);

// Frees every membership of a service that is going (the managed network
// child goes with it, and its filter).
VOID IpIgmpCleanService(IN IP4_SERVICE_DATA *Service);

// Joins Address (class D) for the instance's service: the first join sends
// a report, adds the MAC to the filter and makes the membership; later ones
// count. EFI_OUT_OF_RESOURCES, or the failure of the MAC mapping, of the
// report (a service that cannot send yet cannot join) or of the filter;
// a failed join leaves no membership behind.
EFI_STATUS IpIgmpJoin(IN IP4_INSTANCE_DATA *Instance, IN UINT32 Address);

// Gives back one join. EFI_NOT_FOUND for a group without membership; the
// filter's failure on the last one (the membership stays as it was).
EFI_STATUS IpIgmpLeave(IN IP4_INSTANCE_DATA *Instance, IN UINT32 Address);

// One received IGMP datagram (Head: its checked header, host order).
// Consumes Packet. EFI_INVALID_PARAMETER for one shorter than 8 bytes or
// with a bad checksum.
EFI_STATUS IpIgmpInput(IN IP4_SERVICE_DATA *Service, IN IP4_HEADER *Head, IN NBUF *Packet);

// One second: the version-1 querier's time and the report delays run down;
// a delay that reaches 0 sends its report.
VOID IpIgmpTick(IN IP4_SERVICE_DATA *Service);
