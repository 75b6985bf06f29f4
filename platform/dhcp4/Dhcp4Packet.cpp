// The message format: reading replies, listing a packet's options, and the
// UDP/IPv4 checks of a received datagram. Everything here reads untrusted
// bytes within the length it was given.
#include "Dhcp4Internal.h"

namespace {

constexpr UINT8 kCookie[4] = {99, 130, 83, 99};
// The cookie sits directly behind the 236 byte fixed header, so the size of that structure serves
// as its offset.
constexpr UINTN kMagicOffset = sizeof(EFI_DHCP4_HEADER);

// Reads four bytes past the fixed header without a length test, so the caller must check the
// length first, as Dhcp4ParseReply does.
bool HasCookie(const UINT8 *Message) { return CompareMem(Message + kMagicOffset, kCookie, 4) == 0; }

}  // namespace

// One's complement sum of big-endian 16-bit words, started from Sum and returned without
// inverting. Dhcp4UdpPayload sums data with its checksum field included and expects 0xffff;
// Dhcp4Send sums with that field at zero and stores the complement.
UINT16 Dhcp4Checksum(const UINT8 *Data, UINTN Length, UINT32 Sum) {
  UINT64 Total = Sum;
  UINTN Index = 0;
  for (; Index + 1 < Length; Index += 2) Total += Dhcp4Be16(Data + Index);
  // An odd last byte is the high half of a zero-padded word: 01 02 03 sums as 0x0102 + 0x0300 =
  // 0x0402.
  if (Index < Length) Total += (UINT32)Data[Index] << 8;
  while ((Total >> 16) != 0) Total = (Total & 0xffff) + (Total >> 16);
  return (UINT16)Total;
}

// The result points into Ip, so it lives only as long as the frame does. Both outputs are written
// on success only.
const UINT8 *Dhcp4UdpPayload(const UINT8 *Ip, UINTN Length, UINTN *PayloadLength, UINT32 *Destination) {
  if (Length < DHCP4_IP_HEADER_LEN || (Ip[0] >> 4) != 4) return nullptr;
  // The low nibble counts 32-bit words: 5 gives 20 bytes, and the largest value, 15, gives 60.
  const UINTN HeaderLength = (UINTN)(Ip[0] & 0x0f) * 4;
  const UINTN TotalLength = Dhcp4Be16(Ip + 2);
  // TotalLength may be smaller than Length because short Ethernet frames are padded; what follows
  // it is ignored. The test also guarantees that a whole UDP header can be read below.
  if (HeaderLength < DHCP4_IP_HEADER_LEN || TotalLength < HeaderLength + DHCP4_UDP_HEADER_LEN ||
      TotalLength > Length)
    return nullptr;
  if (Ip[9] != 17) return nullptr;
  // A fragment: the reply would need reassembly, which the client does not do.
  if ((Dhcp4Be16(Ip + 6) & 0x3fff) != 0) return nullptr;
  if (Dhcp4Checksum(Ip, HeaderLength, 0) != 0xffff) return nullptr;

  const UINT8 *Udp = Ip + HeaderLength;
  const UINTN UdpLength = Dhcp4Be16(Udp + 4);
  if (Dhcp4Be16(Udp) != DHCP4_SERVER_PORT || Dhcp4Be16(Udp + 2) != DHCP4_CLIENT_PORT) return nullptr;
  if (UdpLength < DHCP4_UDP_HEADER_LEN || UdpLength > TotalLength - HeaderLength) return nullptr;
  // In UDP over IPv4 a zero checksum field means that the sender computed none, so there is
  // nothing to verify.
  if (Dhcp4Be16(Udp + 6) != 0) {
    // The pseudo header: source, destination, protocol, UDP length.
    UINT32 Pseudo = Dhcp4Be16(Ip + 12) + Dhcp4Be16(Ip + 14) + Dhcp4Be16(Ip + 16) + Dhcp4Be16(Ip + 18) + 17 +
                    (UINT32)UdpLength;
    if (Dhcp4Checksum(Udp, UdpLength, Pseudo) != 0xffff) return nullptr;
  }
  *Destination = Dhcp4Be32(Ip + 16);
  *PayloadLength = UdpLength - DHCP4_UDP_HEADER_LEN;
  return Udp + DHCP4_UDP_HEADER_LEN;
}

// Info is cleared first and filled option by option, so after a false return it may hold part of a
// reply.
bool Dhcp4ParseReply(const UINT8 *Message, UINTN Length, UINT32 Xid, const UINT8 *Mac, DHCP4_REPLY_INFO *Info) {
  *Info = DHCP4_REPLY_INFO{};
  if (Length < DHCP4_FIXED_LEN) return false;
  const auto *Header = reinterpret_cast<const EFI_DHCP4_HEADER *>(Message);
  if (Header->OpCode != DHCP4_OPCODE_REPLY || Header->HwType != 1 || Header->HwAddrLen != DHCP4_ETHER_ADDR_LEN)
    return false;
  if (Dhcp4Be32(Message + offsetof(EFI_DHCP4_HEADER, Xid)) != Xid) return false;
  if (CompareMem(Header->ClientHwAddr, Mac, DHCP4_ETHER_ADDR_LEN) != 0) return false;
  if (!HasCookie(Message)) return false;

  // The first of each option counts; each must have its length.
  bool Seen[256] = {};
  auto Read = [&](const UINT8 *Option) {
    const UINT8 Tag = Option[0];
    const UINT8 Len = Option[1];
    const UINT8 *Data = Option + 2;
    // A repeat is skipped before its length is looked at, so a badly sized second copy does not
    // fail the reply.
    if (Seen[Tag]) return true;
    Seen[Tag] = true;
    switch (Tag) {
      case DHCP4_TAG_MSG_TYPE:
        if (Len != 1) return false;
        Info->MessageType = Data[0];
        return true;
      case DHCP4_TAG_SERVER_ID:
        if (Len != 4) return false;
        Info->HasServerId = TRUE;
        Info->ServerId = Dhcp4Be32(Data);
        return true;
      case DHCP4_TAG_LEASE:
      case DHCP4_TAG_T1:
      case DHCP4_TAG_T2:
      case DHCP4_TAG_NETMASK: {
        if (Len != 4) return false;
        const UINT32 Value = Dhcp4Be32(Data);
        if (Tag == DHCP4_TAG_LEASE) Info->HasLease = TRUE, Info->Lease = Value;
        if (Tag == DHCP4_TAG_T1) Info->HasT1 = TRUE, Info->T1 = Value;
        if (Tag == DHCP4_TAG_T2) Info->HasT2 = TRUE, Info->T2 = Value;
        if (Tag == DHCP4_TAG_NETMASK) Info->HasMask = TRUE, Info->Mask = Value;
        return true;
      }
      case DHCP4_TAG_ROUTER:
        // Routers come as four bytes each and only the first is kept: a length of 8 is accepted, 6
        // is refused.
        if (Len == 0 || Len % 4 != 0) return false;
        Info->Router = Dhcp4Be32(Data);
        return true;
      default:
        return true;
    }
  };
  if (!Dhcp4WalkOptions(Message, Length, Read)) return false;
  // Zero is left over from the clearing when no type option came; an option carrying the value 0
  // ends here too.
  if (Info->MessageType == 0) return false;  // BOOTP, not DHCP
  Info->YourAddr = Dhcp4AddrHost(Header->YourAddr);
  return true;
}

bool Dhcp4PacketIsSound(const EFI_DHCP4_PACKET *Packet) {
  const UINTN Fields = offsetof(EFI_DHCP4_PACKET, Dhcp4);
  // Size is compared with Fields first, since the subtraction would otherwise wrap for a tiny Size
  // and admit almost any Length.
  return Packet->Size >= Fields && Packet->Length >= DHCP4_FIXED_LEN && Packet->Length <= Packet->Size - Fields &&
         Packet->Dhcp4.Magik == DHCP4_MAGIC_COOKIE_LE;
}

EFI_STATUS Dhcp4ListOptions(const EFI_DHCP4_PACKET *Packet, UINT32 *Count, EFI_DHCP4_PACKET_OPTION **List) {
  if (!Dhcp4PacketIsSound(Packet)) return EFI_INVALID_PARAMETER;
  const auto *Message = reinterpret_cast<const UINT8 *>(&Packet->Dhcp4);
  // Without a list the room is zero whatever *Count holds, so such a call only counts: five
  // options set *Count to 5 and return EFI_BUFFER_TOO_SMALL.
  const UINT32 Room = List != nullptr ? *Count : 0;
  UINT32 Found = 0;
  auto Note = [&](const UINT8 *Option) {
    // Entries point into the packet itself and are valid only as long as it is. Counting continues
    // past Room so that *Count reports the full number.
    if (Found < Room) List[Found] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(const_cast<UINT8 *>(Option));
    Found++;
    return true;
  };
  if (!Dhcp4WalkOptions(Message, Packet->Length, Note)) return EFI_INVALID_PARAMETER;
  *Count = Found;
  return Found > Room ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}
