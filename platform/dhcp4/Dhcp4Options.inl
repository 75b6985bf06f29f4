// The option walker of Dhcp4Internal.h (a template: Parse, Build and the
// reply reader each visit options their own way).
#pragma once

inline constexpr UINTN DHCP4_SNAME_OFFSET = offsetof(EFI_DHCP4_HEADER, ServerName);
inline constexpr UINTN DHCP4_SNAME_LEN = sizeof(EFI_DHCP4_HEADER::ServerName);
inline constexpr UINTN DHCP4_FILE_OFFSET = offsetof(EFI_DHCP4_HEADER, BootFileName);
inline constexpr UINTN DHCP4_FILE_LEN = sizeof(EFI_DHCP4_HEADER::BootFileName);
inline constexpr UINT8 DHCP4_OVERLOAD_FILE = 1;
inline constexpr UINT8 DHCP4_OVERLOAD_SNAME = 2;

template <typename Visitor>
bool Dhcp4WalkField(const UINT8 *Field, UINTN Length, Visitor &Visit) {
  UINTN Pos = 0;
  while (Pos < Length) {
    const UINT8 Tag = Field[Pos];
    if (Tag == DHCP4_TAG_PAD) {
      Pos++;
      continue;
    }
    if (Tag == DHCP4_TAG_EOP) return true;
    if (Length - Pos < 2) return false;
    const UINTN OptionLength = Field[Pos + 1];
    if (OptionLength > Length - Pos - 2) return false;
    if (!Visit(Field + Pos)) return false;
    Pos += 2 + OptionLength;
  }
  return true;
}

template <typename Visitor>
bool Dhcp4WalkOptions(const UINT8 *Message, UINTN Length, Visitor &&Visit) {
  if (Length < DHCP4_FIXED_LEN) return false;
  UINT8 Overload = 0;
  bool OverloadSeen = false;
  bool Sound = true;
  auto First = [&](const UINT8 *Option) {
    if (Option[0] == DHCP4_TAG_OVERLOAD) {
      // Once, one byte, 1 to 3.
      if (OverloadSeen || Option[1] != 1 || Option[2] < 1 || Option[2] > 3) {
        Sound = false;
        return false;
      }
      OverloadSeen = true;
      Overload = Option[2];
    }
    return Visit(Option);
  };
  if (!Dhcp4WalkField(Message + DHCP4_FIXED_LEN, Length - DHCP4_FIXED_LEN, First) || !Sound) return false;
  // The overloaded fields hold options only; an overload option inside them
  // is not a second one to follow.
  auto Inner = [&](const UINT8 *Option) { return Option[0] != DHCP4_TAG_OVERLOAD && Visit(Option); };
  if ((Overload & DHCP4_OVERLOAD_FILE) != 0 &&
      !Dhcp4WalkField(Message + DHCP4_FILE_OFFSET, DHCP4_FILE_LEN, Inner))
    return false;
  if ((Overload & DHCP4_OVERLOAD_SNAME) != 0 &&
      !Dhcp4WalkField(Message + DHCP4_SNAME_OFFSET, DHCP4_SNAME_LEN, Inner))
    return false;
  return true;
}
