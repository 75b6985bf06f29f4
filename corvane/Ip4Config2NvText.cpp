// Addresses as the form's text fields hold them. Every parser takes the
// field's length: a browser may hand back a field filled to its last
// character with no terminator inside it.
#include "corvane/Ip4Config2Nv.h"
#include "runtime/Format.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

// A digit run is refused once its value passes 255, however long it is.
inline constexpr UINT32 IP4_MAX_BYTE = 255;

BOOLEAN IsDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }

}  // namespace

VOID IpCfgIpToText(const EFI_IPv4_ADDRESS *Ip, CHAR16 Text[IP4_STR_MAX_SIZE]) {
  FormatString(Text, IP4_STR_MAX_SIZE, u"%d.%d.%d.%d", Ip->Addr[0], Ip->Addr[1], Ip->Addr[2], Ip->Addr[3]);
}

// Writes addresses separated by single spaces and stops at the first one that would not fit whole,
// so the field never ends in a truncated address.
VOID IpCfgIpListToText(const EFI_IPv4_ADDRESS *Ips, UINTN Count, CHAR16 *Text, UINTN FieldChars) {
  if (Count == 0 || FieldChars == 0) return;
  UINTN Used = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    CHAR16 One[IP4_STR_MAX_SIZE];
    IpCfgIpToText(&Ips[Index], One);
    UINTN Length = 0;
    while (One[Length] != 0) ++Length;
    UINTN Separator = Used == 0 ? 0 : 1;
    if (Used + Separator + Length + 1 > FieldChars) break;  // the rest would not fit whole
    if (Separator != 0) Text[Used++] = u' ';
    CopyMem(&Text[Used], One, Length * sizeof(CHAR16));
    Used += Length;
  }
  Text[Used] = 0;
}

EFI_STATUS IpCfgTextToIp(const CHAR16 *Text, UINTN MaxChars, EFI_IPv4_ADDRESS *Ip) {
  if (Text == nullptr || Ip == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Bytes[4] = {};
  UINTN Read = 0;
  UINTN Pos = 0;
  // The bound is tested before the character, so Text[MaxChars] is never read.
  auto AtEnd = [&] { return Pos >= MaxChars || Text[Pos] == 0; };
  while (!AtEnd()) {
    if (Read == 4) return EFI_INVALID_PARAMETER;
    UINT32 Number = 0;
    while (!AtEnd() && IsDigit(Text[Pos])) {
      Number = Number * 10 + (Text[Pos] - u'0');
      // Testing after each digit keeps Number at 2559 or less, so a long digit run cannot overflow
      // it; leading zeros are accepted.
      if (Number > IP4_MAX_BYTE) return EFI_INVALID_PARAMETER;
      ++Pos;
    }
    Bytes[Read++] = static_cast<UINT8>(Number);
    if (AtEnd()) break;
    if (Text[Pos] != u'.') return EFI_INVALID_PARAMETER;
    ++Pos;
  }
  if (Read != 4) return EFI_INVALID_PARAMETER;
  // Ip is written only here, so a refused text leaves the caller's address unchanged.
  CopyMem(Ip->Addr, Bytes, sizeof(Bytes));
  return EFI_SUCCESS;
}

// Counts the space-separated tokens, then parses them into one pool allocation that the caller
// must free. Null or blank text succeeds with a null list and a count of 0; one bad token fails
// the whole list.
EFI_STATUS IpCfgTextToIpList(const CHAR16 *Text, UINTN MaxChars, EFI_IPv4_ADDRESS **Ips, UINTN *Count) {
  if (Ips == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  *Ips = nullptr;
  *Count = 0;
  if (Text == nullptr) return EFI_SUCCESS;
  UINTN End = 0;
  while (End < MaxChars && Text[End] != 0) ++End;

  UINTN Tokens = 0;
  for (UINTN Pos = 0; Pos < End;) {
    while (Pos < End && Text[Pos] == u' ') ++Pos;
    if (Pos == End) break;
    ++Tokens;
    while (Pos < End && Text[Pos] != u' ') ++Pos;
  }
  if (Tokens == 0) return EFI_SUCCESS;

  auto *List = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(Tokens * sizeof(EFI_IPv4_ADDRESS)));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Index = 0;
  for (UINTN Pos = 0; Pos < End;) {
    while (Pos < End && Text[Pos] == u' ') ++Pos;
    if (Pos == End) break;
    UINTN Start = Pos;
    while (Pos < End && Text[Pos] != u' ') ++Pos;
    // The token's length serves as MaxChars, so parsing ends at the separating space without a
    // terminator.
    if (EFI_ERROR(IpCfgTextToIp(&Text[Start], Pos - Start, &List[Index]))) {
      FreePool(List);
      return EFI_INVALID_PARAMETER;
    }
    ++Index;
  }
  *Ips = List;
  *Count = Tokens;
  return EFI_SUCCESS;
}

// 0xFFFFFF00 gives 24. 0xFF00FF00 has a leading run of 8, but Run is 0xFF000000, so it gives 0, as
// does an empty mask.
UINTN IpCfgMaskPrefixLength(UINT32 Mask) {
  UINTN Ones = 0;
  while (Ones < 32 && (Mask & (0x80000000u >> Ones)) != 0) ++Ones;
  // Contiguous: nothing set below the run of ones.
  UINT32 Run = Ones == 0 ? 0 : ~UINT32(0) << (32 - Ones);
  return Mask == Run ? Ones : 0;
}
