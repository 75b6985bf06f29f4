// IGMP: memberships with the managed network's filter, reports, queries,
// Leave Group messages and their timers.
#include "corvane/Ip4Igmp.h"

#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Output.h"
#include "runtime/Pool.h"

namespace {

// Router Alert (RFC 2113): routers look at the message even though it is
// not addressed to them.
constexpr UINT8 kRouterAlert[] = {0x94, 0x04, 0x00, 0x00};
constexpr UINT32 kMessageBufferLen = IP4_MAX_HEADER_LEN + IGMP_MESSAGE_LEN;
constexpr UINT32 kSecondsPerMaxRespUnit = 10;  // Max Resp Time counts tenths of a second

struct [[gnu::packed]] IGMP_MESSAGE {
  UINT8 Type;
  UINT8 MaxRespTime;
  UINT16 Checksum;  // wire order
  UINT32 Group;     // wire order
};
static_assert(sizeof(IGMP_MESSAGE) == IGMP_MESSAGE_LEN && offsetof(IGMP_MESSAGE, Checksum) == 2 &&
              offsetof(IGMP_MESSAGE, Group) == 4);

// Memberships whose MAC is Mac (compared on the whole record).
UINTN IpIgmpCountMac(IGMP_STATE *Igmp, const EFI_MAC_ADDRESS &Mac) {
  UINTN Count = 0;
  for (LIST_ENTRY *Link : ListLinks(&Igmp->Memberships)) {
    IGMP_MEMBERSHIP *Group = CONTAINER_OF(Link, IGMP_MEMBERSHIP, MembershipLink);
    if (CompareMem(&Group->MulticastMac, &Mac, sizeof(Mac)) == 0) Count++;
  }
  return Count;
}

EFI_STATUS IpIgmpSendMessage(IP4_SERVICE_DATA *Service, UINT32 Destination, UINT8 Type, UINT32 Group) {
  NBUF *Packet = NbufAlloc(kMessageBufferLen);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  NbufReserve(Packet, IP4_MAX_HEADER_LEN);
  auto *Message = reinterpret_cast<IGMP_MESSAGE *>(NbufAllocSpace(Packet, IGMP_MESSAGE_LEN, NBUF_TAIL));
  Message->Type = Type;
  Message->MaxRespTime = 0;
  Message->Checksum = 0;
  Message->Group = HTONL(Group);
  Message->Checksum = (UINT16)~NbufBlockChecksum(reinterpret_cast<UINT8 *>(Message), IGMP_MESSAGE_LEN);

  IP4_HEADER Head = {};
  Head.Tos = 0;
  Head.Fragment = 0;
  Head.Ttl = IGMP_TTL;
  Head.Protocol = IP4_PROTO_IGMP;
  Head.Source = 0;  // the address of the interface the message leaves by
  Head.Destination = Destination;
  EFI_STATUS Status = IpTxOutput(Service, nullptr, Packet, &Head, const_cast<UINT8 *>(kRouterAlert),
                                 sizeof(kRouterAlert), 0, IpLinkSysPacketSent, nullptr);
  if (EFI_ERROR(Status)) NbufFree(Packet);
  return Status;
}

EFI_STATUS IpIgmpSendReport(IP4_SERVICE_DATA *Service, UINT32 Group) {
  UINT8 Type = Service->Igmp.V1RouterPresentTime != 0 ? IGMP_V1_MEMBERSHIP_REPORT : IGMP_V2_MEMBERSHIP_REPORT;
  return IpIgmpSendMessage(Service, Group, Type, Group);
}

// A zeroed membership of one join: the bytes of the MAC record past the
// hardware address then compare equal for equal groups.
IGMP_MEMBERSHIP *NewMembership(UINT32 Address) {
  auto *Group = static_cast<IGMP_MEMBERSHIP *>(AllocateZeroPool(sizeof(IGMP_MEMBERSHIP)));
  if (Group == nullptr) return nullptr;
  InitializeListHead(&Group->MembershipLink);
  Group->RefCnt = 1;
  Group->MemberAddress = Address;
  return Group;
}

EFI_STATUS AddToFilter(IP4_SERVICE_DATA *Service, EFI_MAC_ADDRESS *Mac) {
  EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, TRUE, Mac);
  return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
}

}  // namespace

EFI_STATUS IpIgmpInit(IP4_SERVICE_DATA *Service) {
  IGMP_MEMBERSHIP *Group = NewMembership(IGMP_ALL_SYSTEMS);
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = IpInstMulticastMac(Service->Mnp, IGMP_ALL_SYSTEMS, &Group->MulticastMac);
  if (!EFI_ERROR(Status)) Status = AddToFilter(Service, &Group->MulticastMac);
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  InsertTailList(&Service->Igmp.Memberships, &Group->MembershipLink);
  return EFI_SUCCESS;
}

VOID IpIgmpCleanService(IP4_SERVICE_DATA *Service) {
  while (!IsListEmpty(&Service->Igmp.Memberships)) {
    LIST_ENTRY *Link = Service->Igmp.Memberships.ForwardLink;
    RemoveEntryList(Link);
    FreePool(CONTAINER_OF(Link, IGMP_MEMBERSHIP, MembershipLink));
  }
  Service->Igmp.V1RouterPresentTime = 0;
}

EFI_STATUS IpIgmpJoin(IP4_INSTANCE_DATA *Instance, UINT32 Address) {
  IP4_SERVICE_DATA *Service = Instance->Service;
  IGMP_MEMBERSHIP *Group = IpIgmpFindGroup(&Service->Igmp, Address);
  if (Group != nullptr) {
    Group->RefCnt++;
    return EFI_SUCCESS;
  }

  Group = NewMembership(Address);
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;
  Group->DelayTime = IGMP_UNSOLICITED_REPORT_DELAY;  // the repeat
  Group->LastReporter = TRUE;
  EFI_STATUS Status = IpInstMulticastMac(Service->Mnp, Address, &Group->MulticastMac);
  if (!EFI_ERROR(Status)) Status = IpIgmpSendReport(Service, Address);
  // The report may have gone when the filter refuses: the join fails all the same.
  if (!EFI_ERROR(Status)) Status = AddToFilter(Service, &Group->MulticastMac);
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  InsertTailList(&Service->Igmp.Memberships, &Group->MembershipLink);
  return EFI_SUCCESS;
}

EFI_STATUS IpIgmpLeave(IP4_INSTANCE_DATA *Instance, UINT32 Address) {
  IP4_SERVICE_DATA *Service = Instance->Service;
  IGMP_MEMBERSHIP *Group = IpIgmpFindGroup(&Service->Igmp, Address);
  if (Group == nullptr) return EFI_NOT_FOUND;
  if (Group->RefCnt > 1) {
    Group->RefCnt--;
    return EFI_SUCCESS;
  }

  // The last join. A refused removal changes nothing, so the child keeps
  // the group and its next leave tries again.
  if (IpIgmpCountMac(&Service->Igmp, Group->MulticastMac) == 1) {
    EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, FALSE, &Group->MulticastMac);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  }
  if (Group->LastReporter && Service->Igmp.V1RouterPresentTime == 0)
    IpIgmpSendMessage(Service, IGMP_ALL_ROUTERS, IGMP_LEAVE_GROUP, Address);  // not retried
  RemoveEntryList(&Group->MembershipLink);
  FreePool(Group);
  return EFI_SUCCESS;
}

EFI_STATUS IpIgmpInput(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet) {
  IGMP_MESSAGE Message;
  if (Packet->TotalSize < IGMP_MESSAGE_LEN || NbufChecksum(Packet) != 0xFFFF) {
    NbufFree(Packet);
    return EFI_INVALID_PARAMETER;
  }
  NbufCopy(Packet, 0, IGMP_MESSAGE_LEN, reinterpret_cast<UINT8 *>(&Message));
  NbufFree(Packet);
  UINT32 Address = NTOHL(Message.Group);
  IGMP_STATE &Igmp = Service->Igmp;

  switch (Message.Type) {
    case IGMP_MEMBERSHIP_QUERY: {
      UINT32 MaxResp = Message.MaxRespTime;
      if (MaxResp == 0) {  // a version-1 querier
        Igmp.V1RouterPresentTime = IGMP_V1_ROUTER_PRESENT_TIME;
        MaxResp = IGMP_V1_MAX_RESP_TIME;
      }
      if (Address == IGMP_ALL_SYSTEMS) break;
      // Exactly the maximum the query allows; a report due sooner stays.
      INTN Seconds = (INTN)(MaxResp / kSecondsPerMaxRespUnit);
      if (Seconds == 0) Seconds = 1;
      for (LIST_ENTRY *Link : ListLinks(&Igmp.Memberships)) {
        IGMP_MEMBERSHIP *Group = CONTAINER_OF(Link, IGMP_MEMBERSHIP, MembershipLink);
        if (Address != 0 && Group->MemberAddress != Address) continue;
        if (Group->DelayTime == 0 || Group->DelayTime > Seconds) Group->DelayTime = Seconds;
      }
      break;
    }
    case IGMP_V1_MEMBERSHIP_REPORT:
    case IGMP_V2_MEMBERSHIP_REPORT: {
      // Another member answered first: ours is not needed, and its leave
      // is not ours to announce.
      IGMP_MEMBERSHIP *Group = IpIgmpFindGroup(&Igmp, Address);
      if (Group != nullptr && Group->DelayTime > 0) {
        Group->DelayTime = 0;
        Group->LastReporter = FALSE;
      }
      break;
    }
    default:
      break;  // Leave Group and anything else: nothing for a host to do
  }
  return EFI_SUCCESS;
}

VOID IpIgmpTick(IP4_SERVICE_DATA *Service) {
  IGMP_STATE &Igmp = Service->Igmp;
  if (Igmp.V1RouterPresentTime > 0) Igmp.V1RouterPresentTime--;
  for (LIST_ENTRY *Link : ListLinks(&Igmp.Memberships)) {
    IGMP_MEMBERSHIP *Group = CONTAINER_OF(Link, IGMP_MEMBERSHIP, MembershipLink);
    if (Group->DelayTime > 0 && --Group->DelayTime == 0) {
      IpIgmpSendReport(Service, Group->MemberAddress);  // not retried
      Group->LastReporter = TRUE;
    }
  }
}
