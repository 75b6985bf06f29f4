// Binary device paths to their text form.
//
// Like the from-text parser, each conversion runs twice over the path: once
// counting the characters, once writing them into a pool block of exactly
// that size. A node's specific form is chosen only after its bytes have been
// checked to be what the form describes; otherwise the node takes the
// generic form, which names every byte. Nodes sit at any address: fields
// are read bytewise.
#include "devpath/DevicePathToText.h"

#include "runtime/Memory.h"
#include "runtime/Pool.h"

namespace {

// Four bytes: type, subtype and a two-byte little-endian length that counts the header itself. The
// literal offset 4 in the printers is the first byte after it.
inline constexpr UINTN kNodeHeaderBytes = sizeof(EFI_DEVICE_PATH_PROTOCOL);
inline constexpr UINT32 kEisaPnpVendor = 0x41D0;  // "PNP" compressed

// Node subtypes printed here beyond the ones the rest of the tree names.
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_BMC_DP = 0x06;
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_FIBRECHANNEL_DP = 0x03;
inline constexpr UINT8 MSG_1394_DP = 0x04;
inline constexpr UINT8 MSG_I2O_DP = 0x06;
inline constexpr UINT8 MSG_INFINIBAND_DP = 0x09;
inline constexpr UINT8 MSG_UART_DP = 0x0e;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_FIBRECHANNELEX_DP = 0x15;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_UFS_DP = 0x19;
inline constexpr UINT8 MSG_SD_DP = 0x1a;
inline constexpr UINT8 MSG_EMMC_DP = 0x1d;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;

inline constexpr UINT16 kIpProtocolTcp = 6;
inline constexpr UINT16 kIpProtocolUdp = 17;

// Writes characters into Out, or only counts them when Out is null.
class TextWriter {
 public:
  // A counting and a writing TextWriter must reach the same size for the same node, so nothing
  // printed may depend on which of the two is in use.
  explicit TextWriter(CHAR16 *Out) : Out_(Out) {}

  void Char(CHAR16 C) {
    // No bound is tested here: the writing pass relies on a block that the counting pass has
    // sized.
    if (Out_ != nullptr) Out_[Size_] = C;
    ++Size_;
  }
  void Str(const CHAR16 *Text) {
    while (*Text != 0) Char(*Text++);
  }
  // Digits come out lowest first, so they are gathered in Buffer and sent in reverse. The do loop
  // gives zero its one digit, and MinDigits pads with leading zeros: 0xA03 in base 16 with four
  // upper-case digits gives 0A03.
  void Digits(UINT64 Value, UINT32 Base, UINTN MinDigits, BOOLEAN Upper) {
    // A 64-bit value takes at most 20 decimal or 16 hexadecimal digits. MinDigits has to stay
    // within the buffer as well.
    CHAR16 Buffer[24];
    UINTN Count = 0;
    do {
      const UINT32 Digit = static_cast<UINT32>(Value % Base);
      Buffer[Count++] = static_cast<CHAR16>(Digit < 10 ? u'0' + Digit : (Upper ? u'A' : u'a') + Digit - 10);
      Value /= Base;
    } while (Value != 0 || Count < MinDigits);
    while (Count != 0) Char(Buffer[--Count]);
  }
  void Dec(UINT64 Value) { Digits(Value, 10, 1, FALSE); }
  void Hex(UINT64 Value) {
    Str(u"0x");
    Digits(Value, 16, 1, FALSE);
  }
  // Two digits for each byte in stored order and no separator, so the bytes 0x0A 0x03 read 0a03.
  void HexData(const UINT8 *Data, UINTN Length) {
    for (UINTN Index = 0; Index < Length; ++Index) Digits(Data[Index], 16, 2, FALSE);
  }
  // Registry form of a GUID stored in its in-memory order.
  void Guid(const UINT8 *Bytes) {
    EFI_GUID Value;
    // Copied out because Bytes may be unaligned. The first three fields are then printed as
    // numbers, so the stored bytes 53 47 c1 e0 read e0c14753, while Data4 is printed byte by byte.
    CopyMem(&Value, Bytes, sizeof(Value));
    Digits(Value.Data1, 16, 8, FALSE);
    Char(u'-');
    Digits(Value.Data2, 16, 4, FALSE);
    Char(u'-');
    Digits(Value.Data3, 16, 4, FALSE);
    Char(u'-');
    HexData(Value.Data4, 2);
    Char(u'-');
    HexData(Value.Data4 + 2, 6);
  }
  void Ipv4(const UINT8 *Address) {
    for (UINTN Index = 0; Index < 4; ++Index) {
      if (Index != 0) Char(u'.');
      Dec(Address[Index]);
    }
  }
  // Eight groups of four digits: no group is left out.
  void Ipv6(const UINT8 *Address) {
    for (UINTN Index = 0; Index < 16; Index += 2) {
      if (Index != 0) Char(u':');
      // The first byte is the high half of the group, the reverse of what U16 in NODE_VIEW does:
      // 0xFE 0x80 gives fe80.
      Digits(static_cast<UINT32>(Address[Index]) << 8 | Address[Index + 1], 16, 4, FALSE);
    }
  }

  UINTN Size() const { return Size_; }
  // Goes back to an earlier Size, so that later characters overwrite what was written after it.
  // Nothing is erased from the block.
  void Rewind(UINTN Mark) { Size_ = Mark; }

 private:
  CHAR16 *Out_;
  UINTN Size_ = 0;
};

// One node whose whole Length lies in readable memory.
struct NODE_VIEW {
  // Points into the caller's path and is not owned. The accessors below test no bound, so a
  // printer has to check Length before it reads past the header.
  const UINT8 *Bytes;
  UINTN Length;

  UINT8 Type() const { return Bytes[0]; }
  UINT8 SubType() const { return Bytes[1]; }
  const UINT8 *At(UINTN Offset) const { return Bytes + Offset; }
  UINT8 U8(UINTN Offset) const { return Bytes[Offset]; }
  // Little-endian, put together from single bytes, so no alignment is needed: 0xD0 0x41 gives
  // 0x41D0.
  UINT16 U16(UINTN Offset) const { return static_cast<UINT16>(Bytes[Offset] | Bytes[Offset + 1] << 8); }
  // The high half is widened to UINT32 before the shift, so that a set top bit does not land in
  // the sign bit of an int.
  UINT32 U32(UINTN Offset) const { return U16(Offset) | static_cast<UINT32>(U16(Offset + 2)) << 16; }
  UINT64 U64(UINTN Offset) const { return U32(Offset) | static_cast<UINT64>(U32(Offset + 4)) << 32; }
  // TRUE for a Count of 0, which Mac relies on when the address fills its whole field.
  BOOLEAN Zero(UINTN Offset, UINTN Count) const {
    for (UINTN Index = 0; Index < Count; ++Index)
      if (Bytes[Offset + Index] != 0) return FALSE;
    return TRUE;
  }
};

// DisplayOnly drops arguments from the Ata, IPv4, IPv6, HD and CDROM forms. AllowShortcuts permits
// the alias names for ACPI, extended ACPI, vendor messaging and USB class nodes. Neither changes
// which nodes fall back to the generic form.
struct TEXT_OPTIONS {
  BOOLEAN DisplayOnly;
  BOOLEAN AllowShortcuts;
};

// Writes the node's specific form; FALSE (after writing anything at all,
// which the caller rewinds) when the bytes are not exactly that form.
typedef BOOLEAN (*NODE_PRINTER)(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options);

// ---- Hardware ---------------------------------------------------------------

BOOLEAN Pci(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // The node stores the function at 4 and the device at 5, but the text has the device first:
  // function 0 of device 0x1F gives Pci(0x1f,0x0).
  if (Node.Length != 6) return FALSE;
  Out.Str(u"Pci(");
  Out.Hex(Node.U8(5));
  Out.Char(u',');
  Out.Hex(Node.U8(4));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN PcCard(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 5) return FALSE;
  Out.Str(u"PcCard(");
  Out.Hex(Node.U8(4));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN MemoryMapped(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // The header, one 32-bit field and two 64-bit fields make 24 bytes. The test is for equality
  // because a longer node would hold bytes that the text does not show.
  if (Node.Length != 24) return FALSE;
  Out.Str(u"MemoryMapped(");
  Out.Hex(Node.U32(4));
  Out.Char(u',');
  Out.Hex(Node.U64(8));
  Out.Char(u',');
  Out.Hex(Node.U64(16));
  Out.Char(u')');
  return TRUE;
}

// Name(Guid[,Data]) for the three vendor nodes.
BOOLEAN VendorForm(const CHAR16 *Name, const NODE_VIEW &Node, TextWriter &Out) {
  // Tested first because the subtraction for DataBytes is unsigned and would wrap on a shorter
  // node.
  if (Node.Length < kNodeHeaderBytes + sizeof(EFI_GUID)) return FALSE;
  Out.Str(Name);
  Out.Char(u'(');
  Out.Guid(Node.At(4));
  const UINTN DataBytes = Node.Length - kNodeHeaderBytes - sizeof(EFI_GUID);
  // Without data there is no second argument and no comma, so a bare GUID is not followed by an
  // empty argument.
  if (DataBytes != 0) {
    Out.Char(u',');
    Out.HexData(Node.At(20), DataBytes);
  }
  Out.Char(u')');
  return TRUE;
}

BOOLEAN VenHw(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) { return VendorForm(u"VenHw", Node, Out); }

BOOLEAN Ctrl(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 8) return FALSE;
  Out.Str(u"Ctrl(");
  Out.Hex(Node.U32(4));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN Bmc(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 13) return FALSE;
  Out.Str(u"BMC(");
  Out.Hex(Node.U8(4));
  Out.Char(u',');
  // This 64-bit field starts at the odd offset 5; U64 gathers it from bytes and so does not mind.
  Out.Hex(Node.U64(5));
  Out.Char(u')');
  return TRUE;
}

// ---- ACPI -------------------------------------------------------------------

struct PNP_ALIAS {
  UINT32 Product;
  const CHAR16 *Name;
};
// Product is the upper half of the HID, so 0x0A03 stands for PNP0A03. Acpi looks here only after
// the lower half has matched kEisaPnpVendor.
inline constexpr PNP_ALIAS kPnpAliases[] = {
    {0x0A03, u"PciRoot"}, {0x0A08, u"PcieRoot"}, {0x0604, u"Floppy"},
    {0x0301, u"Keyboard"}, {0x0501, u"Serial"},  {0x0401, u"ParallelPort"},
};

BOOLEAN Acpi(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  if (Node.Length != 12) return FALSE;
  const UINT32 Hid = Node.U32(4);
  const UINT32 Uid = Node.U32(8);
  // For Hid 0x0A0341D0 the lower half matches and Product is 0x0A03. With Uid 0 that gives
  // PciRoot(0x0) when shortcuts are allowed and Acpi(PNP0A03,0x0) when they are not.
  if ((Hid & 0xFFFF) == kEisaPnpVendor) {
    const UINT32 Product = Hid >> 16;
    if (Options.AllowShortcuts) {
      for (const PNP_ALIAS &Alias : kPnpAliases) {
        if (Alias.Product != Product) continue;
        Out.Str(Alias.Name);
        Out.Char(u'(');
        Out.Hex(Uid);
        Out.Char(u')');
        return TRUE;
      }
    }
    Out.Str(u"Acpi(PNP");
    Out.Digits(Product, 16, 4, TRUE);
  } else {
    // Here the text does not imply the vendor half, so the whole Hid is printed, padded to eight
    // digits.
    Out.Str(u"Acpi(0x");
    Out.Digits(Hid, 16, 8, FALSE);
  }
  Out.Char(u',');
  Out.Hex(Uid);
  Out.Char(u')');
  return TRUE;
}

// An EISA identifier: three compressed letters and four hexadecimal digits,
// or the number when the letters are not letters.
void EisaId(UINT32 Id, TextWriter &Out) {
  // Five bits for each letter, with A as 1. The lower half 0x41D0 splits into 16, 14 and 16, which
  // is PNP, so the Id 0x0A0341D0 prints as PNP0A03.
  const UINT32 Letters[3] = {(Id >> 10) & 0x1F, (Id >> 5) & 0x1F, Id & 0x1F};
  // Bit 15 belongs to no letter and would be lost in the letter form, so an Id that has it set is
  // printed as a number. So is 0, whose letters are all 0.
  BOOLEAN Valid = (Id & 0x8000) == 0;
  for (UINT32 Letter : Letters) Valid = Valid && Letter >= 1 && Letter <= 26;
  if (!Valid) {
    Out.Hex(Id);
    return;
  }
  for (UINT32 Letter : Letters) Out.Char(static_cast<CHAR16>(u'A' + Letter - 1));
  Out.Digits(Id >> 16, 16, 4, TRUE);
}

// Text that a node form can carry as it is: printable, without the
// characters that end arguments or nodes.
BOOLEAN PlainCharacter(UINT32 C) {
  // A space is refused too. UsbWwid lets it through by a test of its own, because its string
  // stands in quotes.
  return C > 0x20 && C < 0x7F && C != u',' && C != u'(' && C != u')' && C != u'/' && C != u'"';
}

// The three strings of an extended ACPI node, each terminated, filling the
// node exactly; FALSE otherwise.
BOOLEAN AcpiExStrings(const NODE_VIEW &Node, UINTN Start[3], UINTN Length[3]) {
  // The strings follow the header and three 32-bit identifiers: 4 + 3 * 4 = 16.
  UINTN Offset = 16;
  for (UINTN Index = 0; Index < 3; ++Index) {
    Start[Index] = Offset;
    while (Offset < Node.Length && Node.U8(Offset) != 0) {
      if (!PlainCharacter(Node.U8(Offset))) return FALSE;
      ++Offset;
    }
    // The node ended before the terminator. An empty string does pass, with length 0, so the
    // shortest valid node has three zero bytes at 16 to 18 and is 19 bytes long.
    if (Offset == Node.Length) return FALSE;
    Length[Index] = Offset - Start[Index];
    ++Offset;
  }
  // Bytes after the third terminator would not show in the text, so they send the node to the
  // generic form.
  return Offset == Node.Length;
}

void AsciiRun(const NODE_VIEW &Node, UINTN Start, UINTN Length, TextWriter &Out) {
  for (UINTN Index = 0; Index < Length; ++Index) Out.Char(Node.U8(Start + Index));
}

BOOLEAN AcpiEx(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  if (Node.Length < 19) return FALSE;
  UINTN Start[3], Length[3];  // HIDSTR, UIDSTR, CIDSTR in node order
  if (!AcpiExStrings(Node, Start, Length)) return FALSE;
  const UINT32 Hid = Node.U32(4), Uid = Node.U32(8), Cid = Node.U32(12);
  // The short form carries only the HID, the CID and the UID string, so the fields it leaves out
  // must be zero or empty. With an empty UID string the full form is used as well.
  if (Options.AllowShortcuts && Length[0] == 0 && Length[2] == 0 && Uid == 0 && Length[1] != 0) {
    Out.Str(u"AcpiExp(");
    EisaId(Hid, Out);
    Out.Char(u',');
    // EisaId would turn 0 into 0x0; an absent CID is written as a plain 0 instead.
    if (Cid == 0) Out.Char(u'0'); else EisaId(Cid, Out);
    Out.Char(u',');
    AsciiRun(Node, Start[1], Length[1], Out);
    Out.Char(u')');
    return TRUE;
  }
  Out.Str(u"AcpiEx(");
  EisaId(Hid, Out);
  Out.Char(u',');
  if (Cid == 0) Out.Char(u'0'); else EisaId(Cid, Out);
  Out.Char(u',');
  Out.Hex(Uid);
  Out.Char(u',');
  // The text wants the HID, CID and UID strings in that order while the node stores HID, UID, CID,
  // hence index 2 before index 1.
  AsciiRun(Node, Start[0], Length[0], Out);
  Out.Char(u',');
  AsciiRun(Node, Start[2], Length[2], Out);
  Out.Char(u',');
  AsciiRun(Node, Start[1], Length[1], Out);
  Out.Char(u')');
  return TRUE;
}

BOOLEAN AcpiAdr(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // At least one 32-bit value and no partial one at the end, so lengths of 8, 12, 16 and so on
  // pass.
  if (Node.Length < 8 || (Node.Length - kNodeHeaderBytes) % 4 != 0) return FALSE;
  Out.Str(u"AcpiAdr(");
  for (UINTN Offset = 4; Offset < Node.Length; Offset += 4) {
    if (Offset != 4) Out.Char(u',');
    Out.Hex(Node.U32(Offset));
  }
  Out.Char(u')');
  return TRUE;
}

// ---- Messaging --------------------------------------------------------------

BOOLEAN Atapi(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  // The text has two words for each of these bytes. A value above 1 would read as Secondary or
  // Slave and lose its number, so it is refused.
  if (Node.Length != 8 || Node.U8(4) > 1 || Node.U8(5) > 1) return FALSE;
  Out.Str(u"Ata(");
  // For display only the last field remains, as in Ata(0x0).
  if (!Options.DisplayOnly) {
    Out.Str(Node.U8(4) != 0 ? u"Secondary," : u"Primary,");
    Out.Str(Node.U8(5) != 0 ? u"Slave," : u"Master,");
  }
  Out.Hex(Node.U16(6));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN Scsi(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 8) return FALSE;
  Out.Str(u"Scsi(");
  Out.Hex(Node.U16(4));
  Out.Char(u',');
  Out.Hex(Node.U16(6));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN Fibre(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // Bytes 4 to 7 have no place in the text. If they were not required to be zero, two different
  // nodes could print alike. The other reserved-field tests below have the same reason.
  if (Node.Length != 24 || !Node.Zero(4, 4)) return FALSE;
  Out.Str(u"Fibre(");
  Out.Hex(Node.U64(8));
  Out.Char(u',');
  Out.Hex(Node.U64(16));
  Out.Char(u')');
  return TRUE;
}

// The world-wide name and LUN as the bytes are stored, most significant first.
BOOLEAN FibreEx(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 24 || !Node.Zero(4, 4)) return FALSE;
  Out.Str(u"FibreEx(0x");
  // HexData keeps the stored order and the leading zeros, so eight bytes give sixteen digits;
  // Fibre reads its fields as little-endian numbers instead.
  Out.HexData(Node.At(8), 8);
  Out.Str(u",0x");
  Out.HexData(Node.At(16), 8);
  Out.Char(u')');
  return TRUE;
}

BOOLEAN I1394(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 16 || !Node.Zero(4, 4)) return FALSE;
  Out.Str(u"I1394(");
  // Sixteen padded upper-case digits without a 0x prefix, unlike the output of Hex.
  Out.Digits(Node.U64(8), 16, 16, TRUE);
  Out.Char(u')');
  return TRUE;
}

BOOLEAN Usb(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 6) return FALSE;
  Out.Str(u"USB(");
  Out.Hex(Node.U8(4));
  Out.Char(u',');
  Out.Hex(Node.U8(5));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN I2o(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 8) return FALSE;
  Out.Str(u"I2O(");
  Out.Hex(Node.U32(4));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN Infiniband(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // The header, a 32-bit field, 16 bytes printed as a GUID and three 64-bit fields add up to 48.
  if (Node.Length != 48) return FALSE;
  Out.Str(u"Infiniband(");
  Out.Hex(Node.U32(4));
  Out.Char(u',');
  Out.Guid(Node.At(8));
  Out.Char(u',');
  Out.Hex(Node.U64(24));
  Out.Char(u',');
  Out.Hex(Node.U64(32));
  Out.Char(u',');
  Out.Hex(Node.U64(40));
  Out.Char(u')');
  return TRUE;
}

struct VENDOR_ALIAS {
  EFI_GUID Guid;
  const CHAR16 *Name;
};
// The names carry their own empty parentheses, because VenMsg writes them as they are and adds
// nothing.
inline constexpr VENDOR_ALIAS kTerminalAliases[] = {
    {{0xe0c14753, 0xf9be, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}, u"VenPcAnsi()"},
    {{0xdfa66065, 0xb419, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}, u"VenVt100()"},
    {{0x7baec70b, 0x57e0, 0x4c76, {0x8e, 0x87, 0x2f, 0x9e, 0x28, 0x08, 0x83, 0x43}}, u"VenVt100Plus()"},
    {{0xad15a0d6, 0x8bec, 0x4acf, {0xa0, 0x73, 0xd0, 0x1d, 0xe7, 0x7e, 0x2d, 0x88}}, u"VenUtf8()"},
};

BOOLEAN VenMsg(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  // A node with data after the GUID keeps the VenMsg form, since an alias has no place for the
  // data.
  if (Options.AllowShortcuts && Node.Length == kNodeHeaderBytes + sizeof(EFI_GUID)) {
    for (const VENDOR_ALIAS &Alias : kTerminalAliases) {
      // Compared as raw bytes: the node's GUID may be unaligned, and the table holds its GUIDs in
      // the same in-memory order.
      if (CompareMem(Node.At(4), &Alias.Guid, sizeof(EFI_GUID)) != 0) continue;
      Out.Str(Alias.Name);
      return TRUE;
    }
  }
  return VendorForm(u"VenMsg", Node, Out);
}

// The hardware address has 6 bytes for Ethernet (interface types 0 and 1),
// all 32 otherwise; the bytes past it must be the zeros the text implies.
BOOLEAN Mac(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != sizeof(MAC_ADDR_DEVICE_PATH)) return FALSE;
  const UINT8 IfType = Node.U8(36);
  const UINTN AddressBytes = IfType <= 1 ? 6 : sizeof(EFI_MAC_ADDRESS);
  // For interface type 1 this covers the 26 bytes from offset 10. For a type above 1 the count is
  // 0 and the test passes.
  if (!Node.Zero(4 + AddressBytes, sizeof(EFI_MAC_ADDRESS) - AddressBytes)) return FALSE;
  Out.Str(u"MAC(");
  Out.HexData(Node.At(4), AddressBytes);
  Out.Char(u',');
  Out.Hex(IfType);
  Out.Char(u')');
  return TRUE;
}

void Port(UINT16 Value, TextWriter &Out) {
  // Port 0 is left out, which agrees with DevPathReadIpv4: it reports 0 when an address has no
  // port after it.
  if (Value == 0) return;
  Out.Char(u':');
  Out.Dec(Value);
}

// Protocols without a word here are printed as numbers, so 1 reads 0x1.
void NetworkProtocol(UINT16 Protocol, TextWriter &Out) {
  if (Protocol == kIpProtocolUdp) {
    Out.Str(u"UDP");
  } else if (Protocol == kIpProtocolTcp) {
    Out.Str(u"TCP");
  } else {
    Out.Hex(Protocol);
  }
}

// The 19-byte form of older revisions has no gateway and mask.
inline constexpr UINTN kIpv4NodeShortBytes = 19;

BOOLEAN Ipv4(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  // The address-origin flag is the last byte of the short form, so the fields read before the
  // gateway lie within both lengths.
  if (Node.Length != sizeof(IPv4_DEVICE_PATH) && Node.Length != kIpv4NodeShortBytes) return FALSE;
  const UINT8 Static = Node.U8(offsetof(IPv4_DEVICE_PATH, StaticIpAddress));
  // The text knows only DHCP for 0 and Static for 1; any other value has to keep its number in the
  // generic form.
  if (Static > 1) return FALSE;
  Out.Str(u"IPv4(");
  // The remote end is printed first, though the local one is stored first, and it is all that the
  // display form shows.
  Out.Ipv4(Node.At(offsetof(IPv4_DEVICE_PATH, RemoteIpAddress)));
  Port(Node.U16(offsetof(IPv4_DEVICE_PATH, RemotePort)), Out);
  if (!Options.DisplayOnly) {
    Out.Char(u',');
    NetworkProtocol(Node.U16(offsetof(IPv4_DEVICE_PATH, Protocol)), Out);
    Out.Str(Static != 0 ? u",Static," : u",DHCP,");
    Out.Ipv4(Node.At(offsetof(IPv4_DEVICE_PATH, LocalIpAddress)));
    Port(Node.U16(offsetof(IPv4_DEVICE_PATH, LocalPort)), Out);
    // The short form simply ends after the local end; reading the gateway there would go past the
    // node.
    if (Node.Length == sizeof(IPv4_DEVICE_PATH)) {
      Out.Char(u',');
      Out.Ipv4(Node.At(offsetof(IPv4_DEVICE_PATH, GatewayIpAddress)));
      Out.Char(u',');
      Out.Ipv4(Node.At(offsetof(IPv4_DEVICE_PATH, SubnetMask)));
    }
  }
  Out.Char(u')');
  return TRUE;
}

// IPv6 node: Local (4), Remote (20), LocalPort (36), RemotePort (38),
// Protocol (40), IpAddressOrigin (42), PrefixLength (43), Gateway (44).
inline constexpr UINTN kIpv6NodeBytes = 60;
// Indexed by the origin byte, so the order matters, and a name added here needs the limit of 2 in
// Ipv6 raised with it.
inline constexpr const CHAR16 *kIpv6Origins[] = {u"Static", u"StatelessAutoConfigure", u"StatefulAutoConfigure"};

BOOLEAN Ipv6(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  // No port: after the eight groups of an address it would read as a ninth.
  if (Node.Length != kIpv6NodeBytes || Node.U8(42) > 2 || Node.U16(36) != 0 || Node.U16(38) != 0) return FALSE;
  Out.Str(u"IPv6(");
  Out.Ipv6(Node.At(20));
  if (!Options.DisplayOnly) {
    Out.Char(u',');
    NetworkProtocol(Node.U16(40), Out);
    Out.Char(u',');
    // The test at the top has limited this index to 0, 1 or 2.
    Out.Str(kIpv6Origins[Node.U8(42)]);
    Out.Char(u',');
    Out.Ipv6(Node.At(4));
    Out.Char(u',');
    Out.Hex(Node.U8(43));
    Out.Char(u',');
    Out.Ipv6(Node.At(44));
  }
  Out.Char(u')');
  return TRUE;
}

// UART: Reserved (4), BaudRate (8), DataBits (16), Parity (17), StopBits (18);
// zero in the first three settings is the device's default.
BOOLEAN Uart(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // Indexed by the parity byte: 0 gives D, 1 gives N, 2 gives E. The limits of 5 and 3 in the test
  // below keep both lookups inside their arrays.
  constexpr CHAR16 kParity[] = u"DNEOMS";
  constexpr const CHAR16 *kStopBits[] = {u"D", u"1", u"1.5", u"2"};
  if (Node.Length != 19 || !Node.Zero(4, 4) || Node.U8(17) > 5 || Node.U8(18) > 3) return FALSE;
  Out.Str(u"Uart(");
  // A rate of 115200 with 8 data bits, parity 1 and stop bits 1 gives Uart(115200,8,N,1).
  if (Node.U64(8) == 0) Out.Str(u"DEFAULT"); else Out.Dec(Node.U64(8));
  Out.Char(u',');
  if (Node.U8(16) == 0) Out.Str(u"DEFAULT"); else Out.Dec(Node.U8(16));
  Out.Char(u',');
  Out.Char(kParity[Node.U8(17)]);
  Out.Char(u',');
  Out.Str(kStopBits[Node.U8(18)]);
  Out.Char(u')');
  return TRUE;
}

struct USB_CLASS_ALIAS {
  UINT8 Class;
  UINT8 SubClass;  // only for the application-specific class (0xFE)
  const CHAR16 *Name;
};
inline constexpr UINT8 kUsbApplicationSpecificClass = 0xFE;
// The 0 in the SubClass column is never compared. For those classes the node's own subclass is
// printed as an argument.
inline constexpr USB_CLASS_ALIAS kUsbClassAliases[] = {
    {0x01, 0, u"UsbAudio"},      {0x02, 0, u"UsbCDCControl"},   {0x03, 0, u"UsbHID"},
    {0x06, 0, u"UsbImage"},      {0x07, 0, u"UsbPrinter"},      {0x08, 0, u"UsbMassStorage"},
    {0x09, 0, u"UsbHub"},        {0x0A, 0, u"UsbCDCData"},      {0x0B, 0, u"UsbSmartCard"},
    {0x0E, 0, u"UsbVideo"},      {0xDC, 0, u"UsbDiagnostic"},   {0xE0, 0, u"UsbWireless"},
    {0xFE, 1, u"UsbDeviceFirmwareUpdate"}, {0xFE, 2, u"UsbIrdaBridge"}, {0xFE, 3, u"UsbTestAndMeasurement"},
};

BOOLEAN UsbClass(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  if (Node.Length != sizeof(USB_CLASS_DEVICE_PATH)) return FALSE;
  const UINT8 Class = Node.U8(8), SubClass = Node.U8(9), Protocol = Node.U8(10);
  if (Options.AllowShortcuts) {
    for (const USB_CLASS_ALIAS &Alias : kUsbClassAliases) {
      // Class 0xFE has one entry for each named subclass, so both must match. Subclass 5 of 0xFE
      // finds none and is printed as UsbClass.
      if (Alias.Class != Class || (Class == kUsbApplicationSpecificClass && Alias.SubClass != SubClass)) continue;
      Out.Str(Alias.Name);
      Out.Char(u'(');
      Out.Hex(Node.U16(4));
      Out.Char(u',');
      Out.Hex(Node.U16(6));
      // The names for class 0xFE already imply the subclass; with the others it would be lost if
      // it were not printed.
      if (Class != kUsbApplicationSpecificClass) {
        Out.Char(u',');
        Out.Hex(SubClass);
      }
      Out.Char(u',');
      Out.Hex(Protocol);
      Out.Char(u')');
      return TRUE;
    }
  }
  Out.Str(u"UsbClass(");
  Out.Hex(Node.U16(4));
  Out.Char(u',');
  Out.Hex(Node.U16(6));
  Out.Char(u',');
  Out.Hex(Class);
  Out.Char(u',');
  Out.Hex(SubClass);
  Out.Char(u',');
  Out.Hex(Protocol);
  Out.Char(u')');
  return TRUE;
}

// UsbWwid(VendorId,ProductId,InterfaceNumber,"SerialNumber").
BOOLEAN UsbWwid(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // The first test keeps the unsigned subtraction from wrapping. The serial number consists of
  // 16-bit characters, so an odd rest is refused, while an empty one is accepted and prints as two
  // quotes.
  if (Node.Length < sizeof(USB_WWID_DEVICE_PATH) || (Node.Length - sizeof(USB_WWID_DEVICE_PATH)) % 2 != 0)
    return FALSE;
  // The whole string is tested before anything is written. PlainCharacter refuses a quote, which
  // would end the string early.
  for (UINTN Offset = sizeof(USB_WWID_DEVICE_PATH); Offset < Node.Length; Offset += 2)
    if (!PlainCharacter(Node.U16(Offset)) && Node.U16(Offset) != u' ') return FALSE;
  Out.Str(u"UsbWwid(");
  // The interface number is stored at 4, ahead of vendor and product, but comes third in the text.
  Out.Hex(Node.U16(6));
  Out.Char(u',');
  Out.Hex(Node.U16(8));
  Out.Char(u',');
  Out.Hex(Node.U16(4));
  Out.Str(u",\"");
  for (UINTN Offset = sizeof(USB_WWID_DEVICE_PATH); Offset < Node.Length; Offset += 2) Out.Char(Node.U16(Offset));
  Out.Str(u"\")");
  return TRUE;
}

BOOLEAN Unit(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 5) return FALSE;
  Out.Str(u"Unit(");
  Out.Hex(Node.U8(4));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN Sata(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 10) return FALSE;
  Out.Str(u"Sata(");
  Out.Hex(Node.U16(4));
  Out.Char(u',');
  Out.Hex(Node.U16(6));
  Out.Char(u',');
  Out.Hex(Node.U16(8));
  Out.Char(u')');
  return TRUE;
}

BOOLEAN Vlan(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != sizeof(VLAN_DEVICE_PATH)) return FALSE;
  Out.Str(u"Vlan(");
  // Printed in decimal, so a stored 0x10 reads Vlan(16).
  Out.Dec(Node.U16(4));
  Out.Char(u')');
  return TRUE;
}

// The URI's characters, not terminated; parentheses would end the node.
BOOLEAN Uri(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // PlainCharacter is not used because it would refuse the slashes and commas that a URI can
  // contain. A node with no URI passes and prints as Uri().
  for (UINTN Offset = kNodeHeaderBytes; Offset < Node.Length; ++Offset) {
    const UINT8 C = Node.U8(Offset);
    if (C <= 0x20 || C >= 0x7F || C == u'(' || C == u')') return FALSE;
  }
  Out.Str(u"Uri(");
  AsciiRun(Node, kNodeHeaderBytes, Node.Length - kNodeHeaderBytes, Out);
  Out.Char(u')');
  return TRUE;
}

BOOLEAN Ufs(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 6) return FALSE;
  Out.Str(u"UFS(");
  Out.Hex(Node.U8(4));
  Out.Char(u',');
  Out.Hex(Node.U8(5));
  Out.Char(u')');
  return TRUE;
}

// Both nodes that use this have a single byte after the header, hence the length of 5.
BOOLEAN SlotForm(const CHAR16 *Name, const NODE_VIEW &Node, TextWriter &Out) {
  if (Node.Length != 5) return FALSE;
  Out.Str(Name);
  Out.Char(u'(');
  Out.Hex(Node.U8(4));
  Out.Char(u')');
  return TRUE;
}
BOOLEAN Sd(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) { return SlotForm(u"SD", Node, Out); }
BOOLEAN Emmc(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) { return SlotForm(u"eMMC", Node, Out); }

// ---- Media ------------------------------------------------------------------

// HD(Partition,MBR,Signature,Start,Size), HD(Partition,GPT,Guid,Start,Size),
// and for a partition without a disk signature HD(Partition,MbrType,0,...),
// the partition-map type in the type's place, as firmware prints such nodes
// and the from-text parser reads them.
BOOLEAN Hd(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  if (Node.Length != sizeof(HARDDRIVE_DEVICE_PATH)) return FALSE;
  const UINT8 MbrType = Node.U8(offsetof(HARDDRIVE_DEVICE_PATH, MBRType));
  const UINT8 SignatureType = Node.U8(offsetof(HARDDRIVE_DEVICE_PATH, SignatureType));
  constexpr UINTN kSignature = offsetof(HARDDRIVE_DEVICE_PATH, Signature);
  Out.Str(u"HD(");
  Out.Dec(Node.U32(4));
  // The partition number is already written when a case returns FALSE; WriteNode takes it back
  // before it prints the generic form.
  switch (SignatureType) {
    case SIGNATURE_TYPE_MBR:
      // Only the first four signature bytes are printed, so the other twelve must be zero. The
      // word MBR also stands for the map type, which is why that has to agree.
      if (MbrType != MBR_TYPE_PCAT || !Node.Zero(kSignature + 4, 12)) return FALSE;
      Out.Str(u",MBR,0x");
      Out.Digits(Node.U32(kSignature), 16, 8, FALSE);
      break;
    case SIGNATURE_TYPE_GUID:
      // GPT stands for the signature type and the map type together, so a pair that disagrees
      // takes the generic form, where both bytes show.
      if (MbrType != MBR_TYPE_EFI_PARTITION_TABLE_HEADER) return FALSE;
      Out.Str(u",GPT,");
      Out.Guid(Node.At(kSignature));
      break;
    case NO_DISK_SIGNATURE:
      if (!Node.Zero(kSignature, 16)) return FALSE;
      Out.Char(u',');
      // Partition 1 with map type 1 starts as HD(1,0x1,0 and goes on with start and size.
      Out.Hex(MbrType);
      Out.Str(u",0");
      break;
    default:
      return FALSE;
  }
  // In display mode the form ends after the signature, and start and size are left out.
  if (!Options.DisplayOnly) {
    Out.Char(u',');
    Out.Hex(Node.U64(offsetof(HARDDRIVE_DEVICE_PATH, PartitionStart)));
    Out.Char(u',');
    Out.Hex(Node.U64(offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize)));
  }
  Out.Char(u')');
  return TRUE;
}

BOOLEAN CdRom(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  if (Node.Length != sizeof(CDROM_DEVICE_PATH)) return FALSE;
  Out.Str(u"CDROM(");
  Out.Hex(Node.U32(4));
  if (!Options.DisplayOnly) {
    Out.Char(u',');
    Out.Hex(Node.U64(8));
    Out.Char(u',');
    Out.Hex(Node.U64(16));
  }
  Out.Char(u')');
  return TRUE;
}

BOOLEAN VenMedia(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  return VendorForm(u"VenMedia", Node, Out);
}

// The path name as it is: one terminator, at the node's end, and a name of
// at least one character (an empty name would vanish from the text).
BOOLEAN FilePath(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  // The subtraction cannot wrap, because NodeAt admits no node shorter than its header. The
  // minimum of 4 is one character and its terminator.
  const UINTN Bytes = Node.Length - kNodeHeaderBytes;
  if (Bytes < 4 || Bytes % 2 != 0 || Node.U16(Node.Length - 2) != 0) return FALSE;
  // A zero inside the name would end the finished text early for anyone who reads up to the
  // terminator.
  for (UINTN Offset = kNodeHeaderBytes; Offset < Node.Length - 2; Offset += 2)
    if (Node.U16(Offset) == 0) return FALSE;
  // The name stands bare, without a keyword or parentheses, and the terminator is left out because
  // more nodes may follow.
  for (UINTN Offset = kNodeHeaderBytes; Offset < Node.Length - 2; Offset += 2) Out.Char(Node.U16(Offset));
  return TRUE;
}

BOOLEAN GuidForm(const CHAR16 *Name, const NODE_VIEW &Node, TextWriter &Out) {
  // Equality, where VendorForm accepts more: these forms have no argument for data after the GUID.
  if (Node.Length != kNodeHeaderBytes + sizeof(EFI_GUID)) return FALSE;
  Out.Str(Name);
  Out.Char(u'(');
  Out.Guid(Node.At(4));
  Out.Char(u')');
  return TRUE;
}
BOOLEAN Media(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) { return GuidForm(u"Media", Node, Out); }
BOOLEAN FvFile(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) { return GuidForm(u"FvFile", Node, Out); }
BOOLEAN Fv(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) { return GuidForm(u"Fv", Node, Out); }

BOOLEAN Offset(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &) {
  if (Node.Length != 24 || !Node.Zero(4, 4)) return FALSE;
  Out.Str(u"Offset(");
  Out.Hex(Node.U64(8));
  Out.Char(u',');
  Out.Hex(Node.U64(16));
  Out.Char(u')');
  return TRUE;
}

// ---- Table and generic forms -----------------------------------------------

struct NODE_FORM {
  UINT8 Type;
  UINT8 SubType;
  NODE_PRINTER Print;
};

// WriteNode stops at the first entry whose type and subtype match, so a second entry for the same
// pair would not be reached. A pair that is not listed takes the generic form.
inline constexpr NODE_FORM kNodeForms[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci},
    {HARDWARE_DEVICE_PATH, HW_PCCARD_DP, PcCard},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, MemoryMapped},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, VenHw},
    {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Ctrl},
    {HARDWARE_DEVICE_PATH, HW_BMC_DP, Bmc},
    {ACPI_DEVICE_PATH, ACPI_DP, Acpi},
    {ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, AcpiEx},
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, AcpiAdr},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, Atapi},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, Scsi},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, Fibre},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, FibreEx},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, I1394},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, Usb},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, I2o},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, Infiniband},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, VenMsg},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ipv4},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ipv6},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, Uart},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, UsbClass},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, UsbWwid},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, Unit},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, Sata},
    {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, Vlan},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, Uri},
    {MESSAGING_DEVICE_PATH, MSG_UFS_DP, Ufs},
    {MESSAGING_DEVICE_PATH, MSG_SD_DP, Sd},
    {MESSAGING_DEVICE_PATH, MSG_EMMC_DP, Emmc},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Hd},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, CdRom},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, VenMedia},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FilePath},
    {MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, Media},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FvFile},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Fv},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Offset},
};

// Name(SubType[,Data]) by type, Path(Type,SubType[,Data]) for the others.
void GenericNode(const NODE_VIEW &Node, TextWriter &Out) {
  switch (Node.Type()) {
    case HARDWARE_DEVICE_PATH: Out.Str(u"HardwarePath("); break;
    case ACPI_DEVICE_PATH: Out.Str(u"AcpiPath("); break;
    case MESSAGING_DEVICE_PATH: Out.Str(u"Msg("); break;
    case MEDIA_DEVICE_PATH: Out.Str(u"MediaPath("); break;
    case BBS_DEVICE_PATH: Out.Str(u"BbsPath("); break;
    // The type number is printed only here, because the named forms already tell it. Type 9 with
    // subtype 1 and no data gives Path(9,1).
    default:
      Out.Str(u"Path(");
      Out.Dec(Node.Type());
      Out.Char(u',');
      break;
  }
  Out.Dec(Node.SubType());
  if (Node.Length > kNodeHeaderBytes) {
    Out.Char(u',');
    // The bytes are shown as stored, so data 0x0A 0x03 in a hardware node of subtype 9 gives
    // HardwarePath(9,0a03).
    Out.HexData(Node.At(kNodeHeaderBytes), Node.Length - kNodeHeaderBytes);
  }
  Out.Char(u')');
}

void WriteNode(const NODE_VIEW &Node, TextWriter &Out, const TEXT_OPTIONS &Options) {
  for (const NODE_FORM &Form : kNodeForms) {
    if (Form.Type != Node.Type() || Form.SubType != Node.SubType()) continue;
    // Both passes rewind, so the block is sized for the text that stays. A printer that writes
    // before it fails must therefore not write more than the generic form will: Hd writes at most
    // 13 characters by then, and its generic form has 89.
    const UINTN Mark = Out.Size();
    if (Form.Print(Node, Out, Options)) return;
    Out.Rewind(Mark);
    // One attempt is enough: a node whose bytes do not fit its form goes straight to the generic
    // one.
    break;
  }
  GenericNode(Node, Out);
}

// The node at Bytes, if a whole one lies within Limit bytes.
BOOLEAN NodeAt(const UINT8 *Bytes, UINTN Limit, NODE_VIEW *Node) {
  // The length field lies within the header, so four bytes must be available before it is read.
  if (Limit < kNodeHeaderBytes) return FALSE;
  const UINTN Length = static_cast<UINTN>(Bytes[2] | Bytes[3] << 8);
  // A length of 0 would keep WritePath at the same node forever, and one above Limit would reach
  // past the memory the caller has given.
  if (Length < kNodeHeaderBytes || Length > Limit) return FALSE;
  *Node = {Bytes, Length};
  return TRUE;
}

BOOLEAN WritePath(const UINT8 *Path, UINTN MaxBytes, TextWriter &Out, const TEXT_OPTIONS &Options) {
  UINTN Offset = 0;
  BOOLEAN InstanceStart = TRUE;
  for (;;) {
    NODE_VIEW Node;
    // NodeAt holds each length to what is left, so Offset never passes MaxBytes and the
    // subtraction cannot wrap. A path without an end node within MaxBytes gives FALSE.
    if (!NodeAt(Path + Offset, MaxBytes - Offset, &Node)) return FALSE;
    Offset += Node.Length;
    if (Node.Type() == END_DEVICE_PATH_TYPE) {
      // Any end subtype other than the instance one ends the path. A path that holds only such a
      // node gives an empty text, which is not a failure.
      if (Node.SubType() != END_INSTANCE_DEVICE_PATH_SUBTYPE) return TRUE;
      Out.Char(u',');
      // The comma already separates the instances, so the next node takes no slash: two instances
      // of two nodes read a/b,c/d.
      InstanceStart = TRUE;
      continue;
    }
    if (!InstanceStart) Out.Char(u'/');
    WriteNode(Node, Out, Options);
    InstanceStart = FALSE;
  }
}

BOOLEAN WriteSingleNode(const UINT8 *Bytes, UINTN MaxBytes, TextWriter &Out, const TEXT_OPTIONS &Options) {
  NODE_VIEW Node;
  if (!NodeAt(Bytes, MaxBytes, &Node)) return FALSE;
  // An end node on its own gives the characters it has within a path: a comma if it ends an
  // instance, otherwise an empty text.
  if (Node.Type() == END_DEVICE_PATH_TYPE) {
    if (Node.SubType() == END_INSTANCE_DEVICE_PATH_SUBTYPE) Out.Char(u',');
    return TRUE;
  }
  WriteNode(Node, Out, Options);
  return TRUE;
}

// Returns a terminated pool block that the caller has to free, or null when Path is null, when a
// node does not fit in MaxBytes, or when the allocation fails. Write runs twice over the same
// memory, so the path must not change during the call.
CHAR16 *Convert(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxBytes, const TEXT_OPTIONS &Options,
                BOOLEAN (*Write)(const UINT8 *, UINTN, TextWriter &, const TEXT_OPTIONS &)) {
  if (Path == nullptr) return nullptr;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  TextWriter Counter(nullptr);
  if (!Write(Bytes, MaxBytes, Counter, Options)) return nullptr;
  // Size leaves out the terminator, hence the added one: the 12 characters of PciRoot(0x0) take 26
  // bytes.
  auto *Text = static_cast<CHAR16 *>(AllocatePool((Counter.Size() + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  TextWriter Writer(Text);
  Write(Bytes, MaxBytes, Writer, Options);  // the same bytes print the same way
  Text[Writer.Size()] = 0;
  return Text;
}

// The protocol's entries are called with the EFIAPI convention, so these two functions stand
// between it and the ordinary ones and pass the arguments on unchanged.
CHAR16 *EFIAPI ConvertDeviceNodeToTextService(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly,
                                              BOOLEAN AllowShortcuts) {
  return DevPathConvertDeviceNodeToText(Node, DisplayOnly, AllowShortcuts);
}
CHAR16 *EFIAPI ConvertDevicePathToTextService(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly,
                                              BOOLEAN AllowShortcuts) {
  return DevPathConvertDevicePathToText(Path, DisplayOnly, AllowShortcuts);
}

}  // namespace

// For callers who know how many bytes are readable. The end node has to lie within MaxBytes, or
// the result is null.
CHAR16 *DevPathConvertDevicePathToTextBounded(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxBytes,
                                              BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return Convert(DevicePath, MaxBytes, {DisplayOnly, AllowShortcuts}, WritePath);
}

CHAR16 *DevPathConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts) {
  // No size is known here, so a fixed limit stops the walk over a path that has no end node.
  return DevPathConvertDevicePathToTextBounded(DevicePath, kDevPathToTextMaxPathBytes, DisplayOnly, AllowShortcuts);
}

CHAR16 *DevPathConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts) {
  // Convert tests for null too, but the call below reads the node's length before Convert is
  // entered.
  if (DeviceNode == nullptr) return nullptr;
  // The limit is the length that the node itself states, so NodeAt can refuse it only for being
  // shorter than a header.
  return Convert(DeviceNode, DevicePathNodeLength(DeviceNode), {DisplayOnly, AllowShortcuts}, WriteSingleNode);
}

// constinit demands constant initialization, so the table is filled before any code runs. The node
// entry comes before the path entry, as the protocol structure has them; both take the same
// arguments, so a swap would still compile.
constinit EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gDevPathToTextProtocol = {
    ConvertDeviceNodeToTextService,
    ConvertDevicePathToTextService,
};
