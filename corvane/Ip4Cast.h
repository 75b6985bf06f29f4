// How a destination address relates to an interface or to the whole host,
// interface lookups by address, the MAC of a multicast group and the byte
// order of an IPv4 header. None of these allocate, lock or change the TPL.
// Addresses are host order unless said otherwise.
#pragma once

#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Header.h"
#include "corvane/Ip4If.h"
#include "runtime/Containment.h"
#include "uefi/Base.h"
#include "uefi/protocol/ManagedNetwork.h"

struct IP4_SERVICE_DATA;
struct IP4_LINK_INTERFACE;

// Cast values, in increasing order of specificity.
inline constexpr UINTN IP4_CAST_NONE = 0;             // not addressed to this host
inline constexpr UINTN IP4_CAST_PROMISCUOUS = 1;      // only because MNP receives promiscuously
inline constexpr UINTN IP4_CAST_LOCAL_HOST = 2;       // an interface's own address
inline constexpr UINTN IP4_CAST_MULTICAST = 3;        // a group the service joined
inline constexpr UINTN IP4_CAST_LOCAL_BROADCAST = 4;  // 255.255.255.255 from an attached subnet
inline constexpr UINTN IP4_CAST_SUBNET_BROADCAST = 5;
inline constexpr UINTN IP4_CAST_NET_BROADCAST = 6;  // classful network broadcast

// LOCAL_HOST, SUBNET_BROADCAST, NET_BROADCAST or NONE, whether or not the
// interface is configured.
inline UINTN IpInstGetNetCast(IN UINT32 Address, IN const IP4_LINK_INTERFACE *Interface) {
  if (Address == Interface->Address) return IP4_CAST_LOCAL_HOST;
  if (Address == Interface->SubnetBroadcast) return IP4_CAST_SUBNET_BROADCAST;
  if (Address == Interface->NetBroadcast) return IP4_CAST_NET_BROADCAST;
  return IP4_CAST_NONE;
}

// IpInstGetHostCast for a Dst that no interface's addresses matched: the
// limited broadcast from an attached subnet, a joined group, else Type.
UINTN IpInstGetGroupOrBroadcastCast(IN IP4_SERVICE_DATA *Service, IN UINT32 Dst, IN UINT32 Src, IN UINTN Type);

// The cast value of a datagram from Src to Dst for the service: the most
// specific match over its configured interfaces, ignoring interfaces for
// which Src is a broadcast address. Inline: asked for every frame received.
inline UINTN IpInstGetHostCast(IN IP4_SERVICE_DATA *Service, IN UINT32 Dst, IN UINT32 Src) {
  UINTN Type = Service->MnpConfig.EnablePromiscuousReceive ? IP4_CAST_PROMISCUOUS : IP4_CAST_NONE;
  for (LIST_ENTRY *Link = Service->Interfaces.ForwardLink; Link != &Service->Interfaces; Link = Link->ForwardLink) {
    const IP4_LINK_INTERFACE *Interface = LINK_OWNER(Link, IP4_LINK_INTERFACE, Link);
    if (!Interface->Configured) continue;
    // A datagram from this subnet's broadcast address is nobody's.
    if (IpInstGetNetCast(Src, Interface) > IP4_CAST_LOCAL_HOST) continue;
    UINTN Class = IpInstGetNetCast(Dst, Interface);
    if (Class > Type) return Class;
  }
  if (Dst == IP4_ALLONE_ADDRESS || Ip4IsMulticast(Dst)) return IpInstGetGroupOrBroadcastCast(Service, Dst, Src, Type);
  return Type;
}

// The first configured interface, in list order, whose address is Address /
// whose subnet holds Address / whose address and mask are exactly these.
IP4_LINK_INTERFACE *IpInstFindInterface(IN IP4_SERVICE_DATA *Service, IN UINT32 Address);
IP4_LINK_INTERFACE *IpInstFindNet(IN IP4_SERVICE_DATA *Service, IN UINT32 Address);
IP4_LINK_INTERFACE *IpInstFindAddress(IN IP4_SERVICE_DATA *Service, IN UINT32 Address, IN UINT32 SubnetMask);

// The link address of a multicast group, from MNP.
EFI_STATUS IpInstMulticastMac(IN EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IN UINT32 Multicast, OUT EFI_MAC_ADDRESS *Mac);

// Swaps the 16-bit total length, identification and fragment fields and the
// source and destination addresses in place (wire to host order and back);
// the checksum stays in wire order. Answers Head. Inline: every datagram
// received is swapped twice.
inline IP4_HEADER *IpInstHeaderByteOrder(IN OUT IP4_HEADER *Head) {
  Head->TotalLength = NTOHS(Head->TotalLength);
  Head->Identification = NTOHS(Head->Identification);
  Head->Fragment = NTOHS(Head->Fragment);
  Head->Source = NTOHL(Head->Source);
  Head->Destination = NTOHL(Head->Destination);
  return Head;
}
