// Ip4Echo's load options: the text, then its three fields.
#include "Ip4EchoOptions.h"

namespace {

// Turns a raw load options buffer into checked fields in two stages: Ip4EchoOptionsText makes
// terminated ASCII, then Ip4EchoParseOptions reads it from left to right. The parsing helpers
// return the position after what they took, or null on failure, so a null must be caught before
// the next helper reads through it. FieldEnd passes a null on, which lets one test catch both a
// bad number and characters stuck to its end.
bool IsBlank(CHAR8 C) { return C == ' ' || C == '\t'; }
bool IsDigit(CHAR8 C) { return C >= '0' && C <= '9'; }

const CHAR8 *SkipBlanks(const CHAR8 *Text) {
  while (IsBlank(*Text)) Text++;
  return Text;
}

// A decimal number from Low to High; null when there is none or it is out
// of range. Stops adding digits once past High, so no value wraps.
const CHAR8 *ParseDecimal(const CHAR8 *Text, UINT32 Low, UINT32 High, UINT32 *Value) {
  if (!IsDigit(*Text)) return nullptr;
  UINT64 Number = 0;
  while (IsDigit(*Text)) {
    // With High 65535, "65536" is refused at its fifth digit, when 6553 * 10 + 6 passes the limit.
    // Leading zeros are accepted.
    Number = Number * 10 + (UINT64)(*Text++ - '0');
    if (Number > High) return nullptr;
  }
  if (Number < Low) return nullptr;
  *Value = (UINT32)Number;
  return Text;
}

const CHAR8 *ParseAddress(const CHAR8 *Text, EFI_IPv4_ADDRESS *Address) {
  for (UINTN Index = 0; Index < 4; Index++) {
    // The first part has no dot before it, and the short circuit then leaves Text in place.
    if (Index != 0 && *Text++ != '.') return nullptr;
    UINT32 Part = 0;
    Text = ParseDecimal(Text, 0, 255, &Part);
    if (Text == nullptr) return nullptr;
    Address->Addr[Index] = (UINT8)Part;
  }
  return Text;
}

// The end of a field: a blank or the end of the text.
const CHAR8 *FieldEnd(const CHAR8 *Text) { return Text != nullptr && (*Text == 0 || IsBlank(*Text)) ? Text : nullptr; }

}  // namespace

BOOLEAN Ip4EchoOptionsText(IN const VOID *LoadOptions, IN UINT32 LoadOptionsSize, OUT CHAR8 *Text,
                           IN UINTN Capacity) {
  if (Capacity == 0) return FALSE;
  const auto *Bytes = static_cast<const UINT8 *>(LoadOptions);
  const UINTN Size = Bytes != nullptr ? LoadOptionsSize : 0;
  const bool Wide = Size >= 2 && Bytes[1] == 0;
  const UINTN Step = Wide ? 2 : 1;
  UINTN Length = 0;
  for (UINTN Offset = 0; Offset + Step <= Size; Offset += Step) {
    UINT32 Char = Bytes[Offset];
    if (Wide) Char |= (UINT32)Bytes[Offset + 1] << 8;
    if (Char == 0) break;
    // One place stays reserved for the terminator: with Capacity 128, a 128th character is
    // refused.
    if (Length + 1 == Capacity) {
      Text[Length] = 0;
      return FALSE;
    }
    Text[Length++] = Char < 0x80 ? (CHAR8)Char : '?';
  }
  Text[Length] = 0;
  return TRUE;
}

BOOLEAN Ip4EchoParseOptions(IN const CHAR8 *Text, OUT IP4_ECHO_OPTIONS *Options) {
  IP4_ECHO_OPTIONS Parsed = {};
  UINT32 Prefix = 0, Port = 0, Seconds = 0;
  Text = SkipBlanks(Text);
  // Each && stops at the first mismatch, so a text shorter than "dhcp" is not read past its
  // terminator.
  if (Text[0] == 'd' && Text[1] == 'h' && Text[2] == 'c' && Text[3] == 'p' && FieldEnd(Text + 4) != nullptr) {
    Parsed.UseDefaultAddress = TRUE;
    Text += 4;
  } else {
    Text = ParseAddress(Text, &Parsed.Station);
    if (Text == nullptr || *Text++ != '/') return FALSE;
    Text = FieldEnd(ParseDecimal(Text, 1, 32, &Prefix));
    if (Text == nullptr) return FALSE;
  }
  Text = FieldEnd(ParseDecimal(SkipBlanks(Text), 1, 65535, &Port));
  if (Text == nullptr) return FALSE;
  Text = FieldEnd(ParseDecimal(SkipBlanks(Text), 0, IP4_ECHO_MAX_SECONDS, &Seconds));
  if (Text == nullptr || *SkipBlanks(Text) != 0) return FALSE;

  const UINT32 Mask = Prefix == 0 ? 0 : ~(UINT32)0 << (32 - Prefix);  // no shift by 32
  for (UINTN Index = 0; Index < 4; Index++) Parsed.SubnetMask.Addr[Index] = (UINT8)(Mask >> (24 - 8 * Index));
  Parsed.PrefixLength = (UINT8)Prefix;
  Parsed.Port = (UINT16)Port;
  Parsed.Seconds = Seconds;
  *Options = Parsed;
  return TRUE;
}
