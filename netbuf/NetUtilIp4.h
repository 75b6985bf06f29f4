// IPv4 address classification and masks. Addresses and masks are 32-bit
// values in host byte order: the most significant byte is the first byte on
// the wire.
#pragma once

#include "uefi/Base.h"

// Prefix lengths 0..32 and the answer of NetUtilGetMaskLength for a mask
// that is not contiguous.
inline constexpr UINTN IP4_MASK_MAX = 32;
inline constexpr UINTN IP4_MASK_NUM = IP4_MASK_MAX + 1;

// Classes NetUtilGetIpClass answers, by the top bits of the address.
inline constexpr UINTN IP4_ADDR_CLASSA = 1;  // 0
inline constexpr UINTN IP4_ADDR_CLASSB = 2;  // 10
inline constexpr UINTN IP4_ADDR_CLASSC = 3;  // 110
inline constexpr UINTN IP4_ADDR_CLASSD = 4;  // 1110, multicast
inline constexpr UINTN IP4_ADDR_CLASSE = 5;  // 1111

// Entry n has the n most significant bits set. Also the classful default
// masks: class A, B and C use entries 8, 16 and 24 (class number x 8).
inline constexpr UINT32 IP4_NETMASK_TABLE[IP4_MASK_NUM] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000,
    0xF0000000, 0xF8000000, 0xFC000000, 0xFE000000,
    0xFF000000, 0xFF800000, 0xFFC00000, 0xFFE00000,
    0xFFF00000, 0xFFF80000, 0xFFFC0000, 0xFFFE0000,
    0xFFFF0000, 0xFFFF8000, 0xFFFFC000, 0xFFFFE000,
    0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00,
    0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0, 0xFFFFFFE0,
    0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE,
    0xFFFFFFFF,
};
static_assert(IP4_NETMASK_TABLE[0] == 0 && IP4_NETMASK_TABLE[8] == 0xFF000000 &&
              IP4_NETMASK_TABLE[16] == 0xFFFF0000 && IP4_NETMASK_TABLE[24] == 0xFFFFFF00 &&
              IP4_NETMASK_TABLE[32] == 0xFFFFFFFF);

// The prefix length n whose table entry equals Mask; IP4_MASK_NUM (33) when
// the mask is not contiguous.
constexpr UINTN NetUtilGetMaskLength(UINT32 Mask) {
  for (UINTN Length = 0; Length < IP4_MASK_NUM; Length++)
    if (IP4_NETMASK_TABLE[Length] == Mask) return Length;
  return IP4_MASK_NUM;
}

constexpr UINTN NetUtilGetIpClass(UINT32 Address) {
  UINT8 Top = (UINT8)(Address >> 24);
  if ((Top & 0x80) == 0) return IP4_ADDR_CLASSA;
  if ((Top & 0xC0) == 0x80) return IP4_ADDR_CLASSB;
  if ((Top & 0xE0) == 0xC0) return IP4_ADDR_CLASSC;
  if ((Top & 0xF0) == 0xE0) return IP4_ADDR_CLASSD;
  return IP4_ADDR_CLASSE;
}

// FALSE for 0 and for class D and E; with Mask 0 the classful mask is used.
// TRUE exactly when the host part is neither all zeros nor all ones.
constexpr BOOLEAN NetUtilIp4IsUnicast(UINT32 Address, UINT32 Mask) {
  if (Address == 0) return FALSE;
  UINTN Class = NetUtilGetIpClass(Address);
  if (Class > IP4_ADDR_CLASSC) return FALSE;
  if (Mask == 0) Mask = IP4_NETMASK_TABLE[Class * 8];
  UINT32 Host = Address & ~Mask;
  return (Host != 0 && Host != ~Mask) ? TRUE : FALSE;
}
