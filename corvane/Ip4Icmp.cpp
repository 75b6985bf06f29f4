// ICMP input: echo replies, redirects, and delivery of the rest to the
// children.
#include "corvane/Ip4Icmp.h"

#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "corvane/Ip4Input.h"
#include "corvane/Ip4Output.h"
#include "corvane/Ip4Route.h"
#include "netbuf/NetUtilIp4.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Memory.h"

namespace {

constexpr ICMP_CLASS kClassOf[ICMP_TYPE_MAX + 1] = {
    ICMP_QUERY_MESSAGE,    // 0 echo reply
    ICMP_INVALID_MESSAGE,  // 1
    ICMP_INVALID_MESSAGE,  // 2
    ICMP_ERROR_MESSAGE,    // 3 destination unreachable
    ICMP_ERROR_MESSAGE,    // 4 source quench
    ICMP_ERROR_MESSAGE,    // 5 redirect
    ICMP_INVALID_MESSAGE,  // 6
    ICMP_INVALID_MESSAGE,  // 7
    ICMP_QUERY_MESSAGE,    // 8 echo request
    ICMP_INVALID_MESSAGE,  // 9
    ICMP_INVALID_MESSAGE,  // 10
    ICMP_ERROR_MESSAGE,    // 11 time exceeded
    ICMP_ERROR_MESSAGE,    // 12 parameter problem
    ICMP_QUERY_MESSAGE,    // 13 timestamp
    ICMP_INVALID_MESSAGE,  // 14
    ICMP_QUERY_MESSAGE,    // 15 information request
    ICMP_QUERY_MESSAGE,    // 16 information reply
};

// Offsets in a message.
constexpr UINT32 kTypeOffset = 0;
constexpr UINT32 kChecksumOffset = 2;
constexpr UINT32 kGatewayOffset = 4;  // a redirect's second word
// In the IPv4 header an error quotes, behind the message's 8-byte header.
constexpr UINT32 kQuotedSourceOffset = ICMP_QUERY_HEADER_LEN + 12;
constexpr UINT32 kQuotedDestinationOffset = ICMP_QUERY_HEADER_LEN + 16;

UINT32 Be32(const UINT8 *Bytes) {
  return (UINT32)Bytes[0] << 24 | (UINT32)Bytes[1] << 16 | (UINT32)Bytes[2] << 8 | Bytes[3];
}

EFI_STATUS Drop(NBUF *Packet) {
  NbufFree(Packet);
  return EFI_INVALID_PARAMETER;
}

// Whether Address is a broadcast address for the service: the limited one,
// or the subnet or network broadcast of a configured interface.
bool IsBroadcast(IP4_SERVICE_DATA *Service, UINT32 Address) {
  if (Address == IP4_ALLONE_ADDRESS) return true;
  for (LIST_ENTRY *Link : ListLinks(&Service->Interfaces)) {
    IP4_LINK_INTERFACE *Interface = CONTAINER_OF(Link, IP4_LINK_INTERFACE, Link);
    if (Interface->Configured && Interface->Address != 0 &&
        IpInstGetNetCast(Address, Interface) >= IP4_CAST_SUBNET_BROADCAST)
      return true;
  }
  return false;
}

EFI_STATUS IpIcmpEchoReply(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet) {
  // A reply to these would go to many hosts, or to none that asked.
  UINT32 Requester = Head->Source;
  if (Requester == 0 || Ip4IsMulticast(Requester) || IsBroadcast(Service, Requester)) return Drop(Packet);

  // The copy is one contiguous block, with room for the header in front.
  NBUF *Reply = NbufDuplicate(Packet, nullptr, IP4_MAX_HEADER_LEN);
  NbufFree(Packet);
  if (Reply == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8 *Message = NbufGetByte(Reply, 0, nullptr);
  Message[kTypeOffset] = ICMP_ECHO_REPLY;
  Message[kChecksumOffset] = 0;
  Message[kChecksumOffset + 1] = 0;
  UINT16 Checksum = (UINT16)~NbufBlockChecksum(Message, Reply->TotalSize);
  CopyMem(Message + kChecksumOffset, &Checksum, sizeof(Checksum));

  // Code, identifier, sequence number and data stay; the request's options
  // (record route, source routes) are not reflected.
  IP4_HEADER ReplyHead = {};
  ReplyHead.Tos = 0;
  ReplyHead.Fragment = 0;
  ReplyHead.Ttl = ICMP_REPLY_TTL;
  ReplyHead.Protocol = IP4_PROTO_ICMP;
  ReplyHead.Source = 0;  // the address of the interface the reply leaves by
  ReplyHead.Destination = Requester;
  EFI_STATUS Status = IpTxOutput(Service, nullptr, Reply, &ReplyHead, nullptr, 0, 0, IpLinkSysPacketSent, nullptr);
  if (EFI_ERROR(Status)) NbufFree(Reply);
  return Status;
}

EFI_STATUS IpIcmpQuery(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet, UINT8 Type) {
  if (Packet->TotalSize < ICMP_QUERY_HEADER_LEN) return Drop(Packet);
  if (Type == ICMP_ECHO_REQUEST) return IpIcmpEchoReply(Service, Head, Packet);
  return IpRxDemultiplex(Service, Head, Packet, nullptr, 0);
}

EFI_STATUS IpIcmpRedirect(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet) {
  UINT8 Message[ICMP_ERROR_MIN_LEN];
  NbufCopy(Packet, 0, sizeof(Message), Message);
  UINT32 Gateway = Be32(Message + kGatewayOffset);
  UINT32 QuotedSource = Be32(Message + kQuotedSourceOffset);
  UINT32 QuotedDestination = Be32(Message + kQuotedDestinationOffset);
  UINT32 Router = Head->Source;

  // The datagram it is about left by one of our interfaces; the new
  // gateway must be a unicast neighbour there, and not this host.
  IP4_LINK_INTERFACE *Interface = IpInstFindInterface(Service, QuotedSource);
  if (Interface == nullptr || Interface->Address == 0) return Drop(Packet);
  if (((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0) return Drop(Packet);
  if (!NetUtilIp4IsUnicast(Gateway, Interface->SubnetMask) ||
      IpInstGetNetCast(Gateway, Interface) >= IP4_CAST_SUBNET_BROADCAST ||
      IpInstFindInterface(Service, Gateway) != nullptr)
    return Drop(Packet);

  // Only answers the redirecting router gave change; routes do not.
  for (LIST_ENTRY *Link : ListLinks(&Interface->IpInstances)) {
    IP4_INSTANCE_DATA *Instance = CONTAINER_OF(Link, IP4_INSTANCE_DATA, InterfaceLink);
    if (Instance->RouteTable == nullptr) continue;
    IP4_RT_CACHE_ENTRY *Cached = IpRtFindCacheEntry(Instance->RouteTable, QuotedDestination, QuotedSource);
    if (Cached == nullptr) continue;
    if (Cached->NextHop == Router) Cached->NextHop = Gateway;
    IpRtFreeCacheEntry(Cached);
  }
  NbufFree(Packet);
  return EFI_SUCCESS;
}

EFI_STATUS IpIcmpError(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet, UINT8 Type) {
  if (Packet->TotalSize < ICMP_ERROR_MIN_LEN) return Drop(Packet);
  if (Type == ICMP_REDIRECT) return IpIcmpRedirect(Service, Head, Packet);
  IP4_GET_CLIP(Packet)->Status = EFI_ICMP_ERROR;
  return IpRxDemultiplex(Service, Head, Packet, nullptr, 0);
}

}  // namespace

ICMP_CLASS IpIcmpClassOf(UINT8 Type) { return Type <= ICMP_TYPE_MAX ? kClassOf[Type] : ICMP_INVALID_MESSAGE; }

EFI_STATUS IpIcmpInput(IP4_SERVICE_DATA *Service, IP4_HEADER *Head, NBUF *Packet) {
  UINT8 Start[ICMP_MIN_LEN];
  if (NbufCopy(Packet, 0, ICMP_MIN_LEN, Start) < ICMP_MIN_LEN) return Drop(Packet);
  UINT8 Type = Start[kTypeOffset];
  bool Summed = Start[kChecksumOffset] != 0 || Start[kChecksumOffset + 1] != 0;
  // The sum runs over every window, wherever the message was cut.
  if (Summed && NbufChecksum(Packet) != 0xFFFF) return Drop(Packet);

  switch (IpIcmpClassOf(Type)) {
    case ICMP_QUERY_MESSAGE:
      return IpIcmpQuery(Service, Head, Packet, Type);
    case ICMP_ERROR_MESSAGE:
      return IpIcmpError(Service, Head, Packet, Type);
    case ICMP_INVALID_MESSAGE:
      break;
  }
  return Drop(Packet);
}
