// Cast classification and interface lookups over a service's interfaces.
#include "corvane/Ip4Cast.h"

#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Igmp.h"
#include "runtime/Containment.h"
#include "runtime/List.h"

// Decides the remaining cast cases and finds interfaces by walking the service's list from its
// head, so where several match, the first in list order wins. Configured interfaces are the only
// ones considered, and each lookup answers nullptr when none fits. The limited-broadcast case
// relies on the subnet lookup to tie the source to an attached network.
UINTN IpInstGetGroupOrBroadcastCast(IN IP4_SERVICE_DATA *Service, IN UINT32 Dst, IN UINT32 Src, IN UINTN Type) {
  if (Dst == IP4_ALLONE_ADDRESS) {
    IP4_LINK_INTERFACE *Interface = IpInstFindNet(Service, Src);
    // A source that is itself a subnet or net broadcast (5 or 6) fails this test, and Type is
    // kept.
    if (Interface != nullptr && IpInstGetNetCast(Src, Interface) <= IP4_CAST_LOCAL_HOST)
      Type = IP4_CAST_LOCAL_BROADCAST;
  } else if (Ip4IsMulticast(Dst) && IpIgmpFindGroup(&Service->Igmp, Dst) != nullptr) {
    Type = IP4_CAST_MULTICAST;
  }
  return Type;
}

IP4_LINK_INTERFACE *IpInstFindInterface(IN IP4_SERVICE_DATA *Service, IN UINT32 Address) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
    IP4_LINK_INTERFACE *Interface = CONTAINER_OF(Link, IP4_LINK_INTERFACE, Link);
    if (Interface->Configured && Interface->Address == Address) return Interface;
  }
  return nullptr;
}

IP4_LINK_INTERFACE *IpInstFindNet(IN IP4_SERVICE_DATA *Service, IN UINT32 Address) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
    IP4_LINK_INTERFACE *Interface = CONTAINER_OF(Link, IP4_LINK_INTERFACE, Link);
    if (Interface->Configured && ((Address ^ Interface->Address) & Interface->SubnetMask) == 0) return Interface;
  }
  return nullptr;
}

IP4_LINK_INTERFACE *IpInstFindAddress(IN IP4_SERVICE_DATA *Service, IN UINT32 Address, IN UINT32 SubnetMask) {
  for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
    IP4_LINK_INTERFACE *Interface = CONTAINER_OF(Link, IP4_LINK_INTERFACE, Link);
    if (Interface->Configured && Interface->Address == Address && Interface->SubnetMask == SubnetMask)
      return Interface;
  }
  return nullptr;
}

EFI_STATUS IpInstMulticastMac(IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IN UINT32 Multicast, OUT EFI_MAC_ADDRESS *Mac) {
  EFI_IP_ADDRESS Group = {};
  // MNP takes the group in network order; FALSE selects IPv4.
  Group.Addr[0] = HTONL(Multicast);
  return Mnp->McastIpToMac(Mnp, FALSE, &Group, Mac);
}
