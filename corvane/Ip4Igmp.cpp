// IGMP memberships: joining and leaving groups, with the managed network's
// multicast filter following them.
#include "corvane/Ip4Igmp.h"

#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Impl.h"
#include "runtime/Pool.h"

namespace {

// Memberships whose MAC is Mac (compared on the whole record).
UINTN IpIgmpCountMac(IGMP_STATE *Igmp, const EFI_MAC_ADDRESS &Mac) {
  UINTN Count = 0;
  for (LIST_ENTRY *Link : ListLinks(&Igmp->Memberships)) {
    IGMP_MEMBERSHIP *Group = CONTAINER_OF(Link, IGMP_MEMBERSHIP, MembershipLink);
    if (CompareMem(&Group->MulticastMac, &Mac, sizeof(Mac)) == 0) Count++;
  }
  return Count;
}

}  // namespace

EFI_STATUS IpIgmpJoin(IP4_INSTANCE_DATA *Instance, UINT32 Address) {
  IP4_SERVICE_DATA *Service = Instance->Service;
  IGMP_MEMBERSHIP *Group = IpIgmpFindGroup(&Service->Igmp, Address);
  if (Group != nullptr) {
    Group->RefCnt++;
    return EFI_SUCCESS;
  }

  Group = static_cast<IGMP_MEMBERSHIP *>(AllocateZeroPool(sizeof(IGMP_MEMBERSHIP)));
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;
  InitializeListHead(&Group->MembershipLink);
  Group->RefCnt = 1;
  Group->MemberAddress = Address;
  // The record is zeroed, so bytes past the hardware address compare equal.
  EFI_STATUS Status = IpInstMulticastMac(Service->Mnp, Address, &Group->MulticastMac);
  if (!EFI_ERROR(Status)) {
    Status = Service->Mnp->Groups(Service->Mnp, TRUE, &Group->MulticastMac);
    if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  }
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
  // At 0 a previous removal from the filter failed: retry it.
  if (Group->RefCnt > 0 && --Group->RefCnt > 0) return EFI_SUCCESS;

  if (IpIgmpCountMac(&Service->Igmp, Group->MulticastMac) == 1) {
    EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, FALSE, &Group->MulticastMac);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  }
  RemoveEntryList(&Group->MembershipLink);
  FreePool(Group);
  return EFI_SUCCESS;
}
