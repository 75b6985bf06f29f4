// The IPv4 header (RFC 791) as the driver handles it.
//
// IP4_HEADER has the wire layout, but the receive path converts a checked
// header in place to host byte order (IpInstHeaderByteOrder) and the send
// path fills one in host order; which order a given header is in is a
// property of where it is in the path, not of the type. The record is
// byte-aligned: a received header sits wherever the link put the frame
// (two bytes past a 4-byte boundary behind an Ethernet header), so its
// 32-bit fields must not be read with aligned loads.
#pragma once

#include "uefi/Base.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte-order helpers assume a little-endian machine");

// Network to host order and back (the same swap both ways).
constexpr UINT16 NTOHS(UINT16 Value) { return __builtin_bswap16(Value); }
constexpr UINT16 HTONS(UINT16 Value) { return __builtin_bswap16(Value); }
constexpr UINT32 NTOHL(UINT32 Value) { return __builtin_bswap32(Value); }
constexpr UINT32 HTONL(UINT32 Value) { return __builtin_bswap32(Value); }

inline constexpr UINT8 IP4_VERSION = 4;
inline constexpr UINT32 IP4_MIN_HEADER_LEN = 20;
inline constexpr UINT32 IP4_MAX_HEADER_LEN = 60;
inline constexpr UINT32 IP4_MAX_OPTIONS = IP4_MAX_HEADER_LEN - IP4_MIN_HEADER_LEN;
// The largest datagram, header included (the 16-bit total length).
inline constexpr UINT32 IP4_MAX_PACKET_SIZE = 0xFFFF;

// The fragment field.
inline constexpr UINT16 IP4_HEAD_DF_MASK = 0x4000;
inline constexpr UINT16 IP4_HEAD_MF_MASK = 0x2000;
inline constexpr UINT16 IP4_HEAD_OFFSET_MASK = 0x1FFF;
// Fragment offsets count 8-byte units.
inline constexpr UINT32 IP4_FRAGMENT_UNIT = 8;

inline constexpr UINT8 IP4_PROTO_ICMP = 1;
inline constexpr UINT8 IP4_PROTO_IGMP = 2;

inline constexpr UINT32 IP4_ALLONE_ADDRESS = 0xFFFFFFFF;

struct [[gnu::packed]] IP4_HEADER {
  UINT8 VersionIhl;  // version (high 4 bits), header length in 32-bit words (low 4 bits)
  UINT8 Tos;
  UINT16 TotalLength;
  UINT16 Identification;
  UINT16 Fragment;  // IP4_HEAD_DF_MASK, IP4_HEAD_MF_MASK, offset in 8-byte units
  UINT8 Ttl;
  UINT8 Protocol;
  UINT16 Checksum;  // always in wire order
  UINT32 Source;
  UINT32 Destination;
};
static_assert(sizeof(IP4_HEADER) == IP4_MIN_HEADER_LEN && alignof(IP4_HEADER) == 1);
static_assert(offsetof(IP4_HEADER, TotalLength) == 2 && offsetof(IP4_HEADER, Identification) == 4 &&
              offsetof(IP4_HEADER, Fragment) == 6 && offsetof(IP4_HEADER, Ttl) == 8 &&
              offsetof(IP4_HEADER, Protocol) == 9 && offsetof(IP4_HEADER, Checksum) == 10 &&
              offsetof(IP4_HEADER, Source) == 12 && offsetof(IP4_HEADER, Destination) == 16);

inline UINT8 Ip4HeaderVersion(const IP4_HEADER *Head) { return (UINT8)(Head->VersionIhl >> 4); }
// Header length in bytes (0 to 60; below 20 is malformed).
inline UINT32 Ip4HeaderLength(const IP4_HEADER *Head) { return (UINT32)(Head->VersionIhl & 0x0F) * 4; }

// Host-order fragment field helpers.
inline UINT32 Ip4FragmentStart(UINT16 Fragment) { return (UINT32)(Fragment & IP4_HEAD_OFFSET_MASK) * IP4_FRAGMENT_UNIT; }
inline bool Ip4MoreFragments(UINT16 Fragment) { return (Fragment & IP4_HEAD_MF_MASK) != 0; }
inline bool Ip4DontFragment(UINT16 Fragment) { return (Fragment & IP4_HEAD_DF_MASK) != 0; }

// Class D: the top four bits are 1110.
constexpr bool Ip4IsMulticast(UINT32 Address) { return (Address & 0xF0000000) == 0xE0000000; }
