// Device-path text to binary device paths.
//
// Each conversion runs twice over the text: once counting the bytes the
// binary path needs, once writing them into a pool block of exactly that
// size, so no intermediate buffer grows and nothing is written out of
// bounds. A node's binary form is bounded by its 16-bit length field.
#include "devpath/DevicePathFromText.h"

#include "DevPathTextScan.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/String.h"

namespace {

// Largest value the two-byte length field can hold; it counts the four header bytes as well as the
// data.
inline constexpr UINTN kMaxNodeBytes = 0xFFFF;
// Capacity of NODE_ARGS; the widest form below, IPv4, takes six arguments.
inline constexpr UINTN kMaxArgs = 8;
// Fixed width of the address field in a MAC node, whatever the length of the real address.
inline constexpr UINTN kMacAddressBytes = 32;
inline constexpr UINT32 kEisaPnpVendor = 0x41D0;  // "PNP" compressed
inline constexpr UINT32 kPnpPciRoot = 0x0A03;
inline constexpr UINT32 kPnpPcieRoot = 0x0A08;
inline constexpr UINT16 kIpProtocolTcp = 6;
inline constexpr UINT16 kIpProtocolUdp = 17;
inline constexpr UINT8 kBbsDevicePath = 0x05;

// The product number goes in the upper half: 0x0A03 becomes 0x0A0341D0.
constexpr UINT32 EisaPnpId(UINT32 Product) { return (Product << 16) | kEisaPnpVendor; }

// Writes nodes into Out, or only counts when Out is null.
class NodeWriter {
 public:
  explicit NodeWriter(UINT8 *Out) : Out_(Out) {}

  // Writes the four-byte header and remembers where it starts. Only one start is kept, so each
  // node must be closed by End before the next Begin.
  void Begin(UINT8 Type, UINT8 SubType) {
    NodeStart_ = Size_;
    U8(Type);
    U8(SubType);
    U16(0);  // patched by End
  }
  // FALSE when the node outgrew its length field.
  BOOLEAN End() {
    UINTN Length = Size_ - NodeStart_;
    if (Length > kMaxNodeBytes) return FALSE;
    if (Out_ != nullptr) {
      // The length is stored low byte first: a node of 12 bytes gets 0x0C, 0x00.
      Out_[NodeStart_ + 2] = static_cast<UINT8>(Length);
      Out_[NodeStart_ + 3] = static_cast<UINT8>(Length >> 8);
    }
    return TRUE;
  }
  // An end node is a bare header of four bytes, so the result of End cannot be FALSE here and is
  // not looked at.
  void EndMarker(UINT8 SubType) {
    Begin(END_DEVICE_PATH_TYPE, SubType);
    End();
  }

  // Size_ advances whether or not anything is copied. That keeps the counting pass and the writing
  // pass at the same offsets, and the block size depends on it.
  void Bytes(const void *Data, UINTN Length) {
    if (Out_ != nullptr) CopyMem(Out_ + Size_, Data, Length);
    Size_ += Length;
  }
  void Zeros(UINTN Length) {
    if (Out_ != nullptr) ZeroMem(Out_ + Size_, Length);
    Size_ += Length;
  }
  void U8(UINT8 Value) { Bytes(&Value, 1); }
  // The wider integers are copied as they lie in memory, which on UEFI's little-endian processors
  // is the byte order device paths use.
  void U16(UINT16 Value) { Bytes(&Value, 2); }
  void U32(UINT32 Value) { Bytes(&Value, 4); }
  void U64(UINT64 Value) { Bytes(&Value, 8); }
  void Guid(const EFI_GUID &Value) { Bytes(&Value, sizeof(Value)); }
  // Hexadecimal data bytes; FALSE when they do not parse.
  BOOLEAN HexData(TEXT_RANGE Text, UINTN Max) {
    UINTN Count = 0;
    // The counting pass has no destination to offer and takes only Count from the reader.
    if (!DevPathReadHexBytes(Text, Max, Out_ != nullptr ? Out_ + Size_ : nullptr, &Count)) return FALSE;
    Size_ += Count;
    return TRUE;
  }

  UINTN Size() const { return Size_; }

 private:
  UINT8 *Out_;
  UINTN Size_ = 0;
  UINTN NodeStart_ = 0;
};

// The arguments of one node. Slots from Count on are not filled, so parsers check Count before
// they read Arg directly and use Get for arguments that may be missing.
struct NODE_ARGS {
  TEXT_RANGE Arg[kMaxArgs];
  UINTN Count;
  // Argument Index, or an empty range when it was left out.
  TEXT_RANGE Get(UINTN Index) const { return Index < Count ? Arg[Index] : TEXT_RANGE{nullptr, nullptr}; }
};

// An optional number: absent or empty gives Default.
BOOLEAN OptionalNumber(TEXT_RANGE Text, UINT64 Max, UINT64 Default, UINT64 *Value) {
  if (Text.Empty()) {
    *Value = Default;
    return TRUE;
  }
  // Text that is present must parse and stay within Max; a bad number is an error and does not
  // fall back to Default.
  return DevPathReadNumber(Text, Max, Value);
}

// Checks the arguments of one form and writes its node. It runs once per pass, so its output may
// depend only on Args. Returning FALSE after Begin does no harm: the counting pass then fails
// before a block is allocated.
typedef BOOLEAN (*NODE_PARSER)(const NODE_ARGS &Args, NodeWriter &Out);

BOOLEAN Pci(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Device, Function;
  // The limits are those of PCI addressing: five bits of device, three bits of function.
  if (Args.Count != 2 || !DevPathReadNumber(Args.Arg[0], 0x1F, &Device) ||
      !DevPathReadNumber(Args.Arg[1], 0x07, &Function))
    return FALSE;
  Out.Begin(HARDWARE_DEVICE_PATH, HW_PCI_DP);
  // The node stores the function first, the reverse of the text: device 0x1F, function 2 gives the
  // bytes 02 1F after the header.
  Out.U8(static_cast<UINT8>(Function));
  Out.U8(static_cast<UINT8>(Device));
  return Out.End();
}

BOOLEAN Ctrl(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Controller;
  if (Args.Count != 1 || !DevPathReadNumber(Args.Arg[0], 0xFFFFFFFF, &Controller)) return FALSE;
  Out.Begin(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP);
  Out.U32(static_cast<UINT32>(Controller));
  return Out.End();
}

BOOLEAN MemoryMapped(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Type, Start, Last;
  if (Args.Count != 3 || !DevPathReadNumber(Args.Arg[0], 0xFFFFFFFF, &Type) ||
      !DevPathReadNumber(Args.Arg[1], ~0ULL, &Start) || !DevPathReadNumber(Args.Arg[2], ~0ULL, &Last))
    return FALSE;
  // The end is the range's last byte: an end below the start names no range.
  if (Last < Start) return FALSE;
  Out.Begin(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
  Out.U32(static_cast<UINT32>(Type));
  Out.U64(Start);
  Out.U64(Last);
  return Out.End();
}

// Shared body of VenHw, VenMsg and VenMedia, which differ only in type and subtype. A GUID alone
// makes a node of 4 + 16 = 20 bytes; the optional hexadecimal data follows it.
BOOLEAN Vendor(UINT8 Type, UINT8 SubType, const NODE_ARGS &Args, NodeWriter &Out) {
  EFI_GUID Guid;
  if (Args.Count < 1 || Args.Count > 2 || !DevPathReadGuid(Args.Arg[0], &Guid)) return FALSE;
  Out.Begin(Type, SubType);
  Out.Guid(Guid);
  // The limit leaves out the header and the GUID; End catches data that fits here but makes the
  // whole node too long.
  if (!Out.HexData(Args.Get(1), kMaxNodeBytes)) return FALSE;
  return Out.End();
}
BOOLEAN VenHw(const NODE_ARGS &Args, NodeWriter &Out) { return Vendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Args, Out); }
BOOLEAN VenMsg(const NODE_ARGS &Args, NodeWriter &Out) {
  return Vendor(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, Args, Out);
}
BOOLEAN VenMedia(const NODE_ARGS &Args, NodeWriter &Out) {
  return Vendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, Args, Out);
}

// Hid is already in its compressed numeric form; the UID is required and must fit in 32 bits.
BOOLEAN AcpiNode(UINT32 Hid, TEXT_RANGE UidText, NodeWriter &Out) {
  UINT64 Uid;
  if (!DevPathReadNumber(UidText, 0xFFFFFFFF, &Uid)) return FALSE;
  Out.Begin(ACPI_DEVICE_PATH, ACPI_DP);
  Out.U32(Hid);
  Out.U32(static_cast<UINT32>(Uid));
  return Out.End();
}
BOOLEAN PciRoot(const NODE_ARGS &Args, NodeWriter &Out) {
  // PciRoot(0) is thus the same node as Acpi(PNP0A03,0): HID 0x0A0341D0, UID 0.
  return Args.Count == 1 && AcpiNode(EisaPnpId(kPnpPciRoot), Args.Arg[0], Out);
}
BOOLEAN PcieRoot(const NODE_ARGS &Args, NodeWriter &Out) {
  return Args.Count == 1 && AcpiNode(EisaPnpId(kPnpPcieRoot), Args.Arg[0], Out);
}
// Acpi(PNP0A03,0): a PNP identifier of four hexadecimal digits, or a number.
BOOLEAN Acpi(const NODE_ARGS &Args, NodeWriter &Out) {
  if (Args.Count != 2) return FALSE;
  TEXT_RANGE HidText = Args.Arg[0];
  UINT64 Hid;
  // Seven characters are "PNP" plus four digits. Text of another length or prefix is read as a
  // plain number, the complete HID.
  if (HidText.Length() == 7 && HidText.Begin[0] == u'P' && HidText.Begin[1] == u'N' && HidText.Begin[2] == u'P') {
    UINT64 Product;
    // The digits carry no prefix of their own, so "0x" is put in front to have them read as
    // hexadecimal. PNP0A08 becomes "0x0A08", then 0x0A08, then the HID 0x0A0841D0.
    const CHAR16 Prefix[] = u"0x";
    CHAR16 Digits[7];
    CopyMem(Digits, Prefix, 2 * sizeof(CHAR16));
    CopyMem(Digits + 2, HidText.Begin + 3, 4 * sizeof(CHAR16));
    Digits[6] = 0;
    // The range covers the six characters and leaves out the terminator.
    if (!DevPathReadNumber({Digits, Digits + 6}, 0xFFFF, &Product)) return FALSE;
    Hid = EisaPnpId(static_cast<UINT32>(Product));
  } else if (!DevPathReadNumber(HidText, 0xFFFFFFFF, &Hid)) {
    return FALSE;
  }
  return AcpiNode(static_cast<UINT32>(Hid), Args.Arg[1], Out);
}

BOOLEAN Usb(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Port, Interface;
  if (Args.Count != 2 || !DevPathReadNumber(Args.Arg[0], 0xFF, &Port) ||
      !DevPathReadNumber(Args.Arg[1], 0xFF, &Interface))
    return FALSE;
  Out.Begin(MESSAGING_DEVICE_PATH, MSG_USB_DP);
  Out.U8(static_cast<UINT8>(Port));
  Out.U8(static_cast<UINT8>(Interface));
  return Out.End();
}

BOOLEAN Mac(const NODE_ARGS &Args, NodeWriter &Out) {
  // Cleared because the whole array goes into the node: a six-byte address is followed by 26 zero
  // bytes.
  UINT8 Address[kMacAddressBytes] = {};
  UINTN Count;
  UINT64 IfType;
  // An address without any bytes is refused; a missing interface type becomes 0.
  if (Args.Count < 1 || Args.Count > 2 || !DevPathReadHexBytes(Args.Arg[0], kMacAddressBytes, Address, &Count) ||
      Count == 0 || !OptionalNumber(Args.Get(1), 0xFF, 0, &IfType))
    return FALSE;
  Out.Begin(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  Out.Bytes(Address, sizeof(Address));
  Out.U8(static_cast<UINT8>(IfType));
  return Out.End();
}

BOOLEAN Vlan(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Id;
  // A VLAN identifier has 12 bits, hence the limit of 4095.
  if (Args.Count != 1 || !DevPathReadNumber(Args.Arg[0], 0x0FFF, &Id)) return FALSE;
  Out.Begin(MESSAGING_DEVICE_PATH, MSG_VLAN_DP);
  Out.U16(static_cast<UINT16>(Id));
  return Out.End();
}

BOOLEAN OptionalIpv4(TEXT_RANGE Text, EFI_IPv4_ADDRESS *Address, UINT16 *Port) {
  *Address = {};
  if (Port != nullptr) *Port = 0;
  return Text.Empty() || DevPathReadIpv4(Text, Address, Port);
}

// Only the remote address is required. With nothing else given, the protocol, both optional
// addresses, the local address and its port are 0 and the node is marked as not static.
BOOLEAN Ipv4(const NODE_ARGS &Args, NodeWriter &Out) {
  EFI_IPv4_ADDRESS Remote, Local, Gateway, Mask;
  UINT16 RemotePort, LocalPort;
  if (Args.Count < 1 || Args.Count > 6 || !DevPathReadIpv4(Args.Arg[0], &Remote, &RemotePort)) return FALSE;

  UINT64 Protocol = 0;
  TEXT_RANGE ProtocolText = Args.Get(1);
  // The two names stand for 17 and 6; other text must be a number of at most 0xFFFF, and a missing
  // argument gives 0.
  if (ProtocolText.Is(u"UDP")) {
    Protocol = kIpProtocolUdp;
  } else if (ProtocolText.Is(u"TCP")) {
    Protocol = kIpProtocolTcp;
  } else if (!OptionalNumber(ProtocolText, 0xFFFF, 0, &Protocol)) {
    return FALSE;
  }

  BOOLEAN Static = FALSE;
  TEXT_RANGE TypeText = Args.Get(2);
  if (TypeText.Is(u"Static")) {
    Static = TRUE;
  } else if (!TypeText.Empty() && !TypeText.Is(u"DHCP")) {
    return FALSE;
  }

  if (!OptionalIpv4(Args.Get(3), &Local, &LocalPort) || !OptionalIpv4(Args.Get(4), &Gateway, nullptr) ||
      !OptionalIpv4(Args.Get(5), &Mask, nullptr))
    return FALSE;

  Out.Begin(MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
  // The node holds the local address and port before the remote ones, although the text names the
  // remote address first.
  Out.Bytes(&Local, sizeof(Local));
  Out.Bytes(&Remote, sizeof(Remote));
  Out.U16(LocalPort);
  Out.U16(RemotePort);
  Out.U16(static_cast<UINT16>(Protocol));
  Out.U8(Static);
  Out.Bytes(&Gateway, sizeof(Gateway));
  Out.Bytes(&Mask, sizeof(Mask));
  return Out.End();
}

// HD(Partition,MBR,0x1234ABCD[,Start,Size]) or HD(Partition,GPT,Guid[,Start,Size]);
// a number for the type is the partition-map type of a partition without a
// disk signature, as U-Boot prints one: HD(1,0x01,0,0x800,0x1f800).
BOOLEAN Hd(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Partition, Start, Size;
  // Start and Size come as a pair, so four arguments are refused. With three, Get answers empty
  // ranges and both become 0.
  if ((Args.Count != 3 && Args.Count != 5) || !DevPathReadNumber(Args.Arg[0], 0xFFFFFFFF, &Partition) ||
      !OptionalNumber(Args.Get(3), ~0ULL, 0, &Start) || !OptionalNumber(Args.Get(4), ~0ULL, 0, &Size))
    return FALSE;
  // Cleared because an MBR signature fills only the first 4 of the 16 bytes; the other 12 must be
  // zero.
  UINT8 Signature[16] = {};
  UINT8 MbrType, SignatureType;
  if (Args.Arg[1].Is(u"MBR")) {
    UINT64 Value;
    if (!DevPathReadNumber(Args.Arg[2], 0xFFFFFFFF, &Value)) return FALSE;
    UINT32 Mbr = static_cast<UINT32>(Value);
    CopyMem(Signature, &Mbr, sizeof(Mbr));
    MbrType = MBR_TYPE_PCAT;
    SignatureType = SIGNATURE_TYPE_MBR;
  } else if (Args.Arg[1].Is(u"GPT")) {
    EFI_GUID Guid;
    if (!DevPathReadGuid(Args.Arg[2], &Guid)) return FALSE;
    CopyMem(Signature, &Guid, sizeof(Guid));
    MbrType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    SignatureType = SIGNATURE_TYPE_GUID;
  } else {
    // For HD(1,0x01,0,0x800,0x1f800) this reads Type 1 and Value 0. The number is still stored in
    // the signature field, but the signature type says there is none.
    UINT64 Type, Value;
    if (!DevPathReadNumber(Args.Arg[1], 0xFF, &Type) || !DevPathReadNumber(Args.Arg[2], 0xFFFFFFFF, &Value))
      return FALSE;
    UINT32 Number = static_cast<UINT32>(Value);
    CopyMem(Signature, &Number, sizeof(Number));
    MbrType = static_cast<UINT8>(Type);
    SignatureType = NO_DISK_SIGNATURE;
  }
  // The node is always 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42 bytes long.
  Out.Begin(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  Out.U32(static_cast<UINT32>(Partition));
  Out.U64(Start);
  Out.U64(Size);
  Out.Bytes(Signature, sizeof(Signature));
  Out.U8(MbrType);
  Out.U8(SignatureType);
  return Out.End();
}

BOOLEAN CdRom(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Entry, Start, Size;
  // As in Hd, Start and Size are given together or not at all; left out, both are 0.
  if ((Args.Count != 1 && Args.Count != 3) || !DevPathReadNumber(Args.Arg[0], 0xFFFFFFFF, &Entry) ||
      !OptionalNumber(Args.Get(1), ~0ULL, 0, &Start) || !OptionalNumber(Args.Get(2), ~0ULL, 0, &Size))
    return FALSE;
  Out.Begin(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP);
  Out.U32(static_cast<UINT32>(Entry));
  Out.U64(Start);
  Out.U64(Size);
  return Out.End();
}

// Offset(StartingOffset,EndingOffset): a byte range of the device so far.
BOOLEAN RelativeOffsetRange(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Start, End;
  if (Args.Count != 2 || !DevPathReadNumber(Args.Arg[0], ~0ULL, &Start) || !DevPathReadNumber(Args.Arg[1], ~0ULL, &End))
    return FALSE;
  Out.Begin(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
  // Reserved field ahead of the two 64-bit offsets.
  Out.U32(0);
  Out.U64(Start);
  Out.U64(End);
  return Out.End();
}

// Shared body of Fv and FvFile: a media node holding one GUID, 20 bytes in all.
BOOLEAN GuidNode(UINT8 SubType, const NODE_ARGS &Args, NodeWriter &Out) {
  EFI_GUID Guid;
  if (Args.Count != 1 || !DevPathReadGuid(Args.Arg[0], &Guid)) return FALSE;
  Out.Begin(MEDIA_DEVICE_PATH, SubType);
  Out.Guid(Guid);
  return Out.End();
}
BOOLEAN Fv(const NODE_ARGS &Args, NodeWriter &Out) { return GuidNode(MEDIA_PIWG_FW_VOL_DP, Args, Out); }
BOOLEAN FvFile(const NODE_ARGS &Args, NodeWriter &Out) { return GuidNode(MEDIA_PIWG_FW_FILE_DP, Args, Out); }

// Path(Type,SubType[,Data]): any node, given raw. End nodes are not nodes.
BOOLEAN GenericPath(const NODE_ARGS &Args, NodeWriter &Out) {
  UINT64 Type, SubType;
  // An end node in the middle would make readers of the binary path stop early, so that type is
  // refused; ParsePath and ParseSingleNode add the end nodes themselves.
  if (Args.Count < 2 || Args.Count > 3 || !DevPathReadNumber(Args.Arg[0], 0xFF, &Type) ||
      !DevPathReadNumber(Args.Arg[1], 0xFF, &SubType) || Type == END_DEVICE_PATH_TYPE)
    return FALSE;
  Out.Begin(static_cast<UINT8>(Type), static_cast<UINT8>(SubType));
  // Without data the node is its header alone: Path(1,4) gives 01 04 04 00.
  if (!Out.HexData(Args.Get(2), kMaxNodeBytes)) return FALSE;
  return Out.End();
}

// HardwarePath(SubType[,Data]) and its kin: the generic form of one type.
BOOLEAN TypedPath(UINT8 Type, const NODE_ARGS &Args, NodeWriter &Out) {
  // Type comes from the wrapper that was named in the text, so only the subtype and the data are
  // read here.
  UINT64 SubType;
  if (Args.Count < 1 || Args.Count > 2 || !DevPathReadNumber(Args.Arg[0], 0xFF, &SubType)) return FALSE;
  Out.Begin(Type, static_cast<UINT8>(SubType));
  if (!Out.HexData(Args.Get(1), kMaxNodeBytes)) return FALSE;
  return Out.End();
}
BOOLEAN HardwarePath(const NODE_ARGS &Args, NodeWriter &Out) { return TypedPath(HARDWARE_DEVICE_PATH, Args, Out); }
BOOLEAN AcpiPath(const NODE_ARGS &Args, NodeWriter &Out) { return TypedPath(ACPI_DEVICE_PATH, Args, Out); }
BOOLEAN MsgPath(const NODE_ARGS &Args, NodeWriter &Out) { return TypedPath(MESSAGING_DEVICE_PATH, Args, Out); }
BOOLEAN MediaPath(const NODE_ARGS &Args, NodeWriter &Out) { return TypedPath(MEDIA_DEVICE_PATH, Args, Out); }
BOOLEAN BbsPath(const NODE_ARGS &Args, NodeWriter &Out) { return TypedPath(kBbsDevicePath, Args, Out); }

struct NODE_FORM {
  const CHAR16 *Name;
  NODE_PARSER Parse;
};

// Maps the name before the parenthesis to its parser. A name may hold only ASCII letters and
// digits, since ParseNode stops collecting it at any other character, and each name should appear
// once because the first match is used.
inline constexpr NODE_FORM kNodeForms[] = {
    {u"Pci", Pci},           {u"Ctrl", Ctrl},         {u"MemoryMapped", MemoryMapped},
    {u"VenHw", VenHw},       {u"VenMsg", VenMsg},     {u"VenMedia", VenMedia},
    {u"PciRoot", PciRoot},   {u"PcieRoot", PcieRoot}, {u"Acpi", Acpi},
    {u"USB", Usb},           {u"MAC", Mac},           {u"Vlan", Vlan},
    {u"IPv4", Ipv4},         {u"HD", Hd},             {u"CDROM", CdRom},
    {u"Fv", Fv},             {u"FvFile", FvFile},     {u"Path", GenericPath},
    {u"HardwarePath", HardwarePath}, {u"AcpiPath", AcpiPath}, {u"Msg", MsgPath},
    {u"MediaPath", MediaPath},       {u"BbsPath", BbsPath},
    {u"Offset", RelativeOffsetRange},
};

BOOLEAN IsNameCharacter(CHAR16 C) {
  return (C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9');
}

// Keeps the text unchanged as a null-terminated CHAR16 string: "\EFI" takes 4 + 8 + 2 = 14 bytes.
// End refuses names of more than 32764 characters.
BOOLEAN FilePathNode(TEXT_RANGE Text, NodeWriter &Out) {
  Out.Begin(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
  Out.Bytes(Text.Begin, Text.Length() * sizeof(CHAR16));
  Out.U16(0);
  return Out.End();
}

// One node's text (no separators at depth 0 inside).
BOOLEAN ParseNode(TEXT_RANGE Text, NodeWriter &Out) {
  // Refuses a doubled or trailing separator, which would leave a node without text.
  if (Text.Empty()) return FALSE;
  const CHAR16 *C = Text.Begin;
  while (C != Text.End && IsNameCharacter(*C)) ++C;
  // A named form needs at least one name character directly followed by '('. Anything else is a
  // file path: in "EFI\BOOT" the scan stops at the backslash.
  BOOLEAN NamedForm = C != Text.Begin && C != Text.End && *C == u'(';
  if (!NamedForm) return FilePathNode(Text, Out);

  // Name(arguments) and nothing after the closing parenthesis.
  if (*(Text.End - 1) != u')') return FALSE;
  TEXT_RANGE Name = {Text.Begin, C};
  // The last character is known to be ')', so this range is at worst empty, as for "Pci()".
  TEXT_RANGE Inside = {C + 1, Text.End - 1};
  for (const NODE_FORM &Form : kNodeForms) {
    if (!Name.Is(Form.Name)) continue;
    NODE_ARGS Args;
    if (!DevPathSplitArgs(Inside, Args.Arg, kMaxArgs, &Args.Count)) return FALSE;
    return Form.Parse(Args, Out);
  }
  // A form with an unknown name is an error and is not taken for a file name.
  return FALSE;
}

// The whole path into Out: nodes split at '/' and instances at ',' outside
// parentheses, each instance closed by its end node.
BOOLEAN ParsePath(const CHAR16 *Text, NodeWriter &Out) {
  // Firmware printers (U-Boot's) start a path with a separator.
  if (Text[0] == u'/' && Text[1] != 0) ++Text;
  // Start marks the beginning of the current node. "PciRoot(0)/Pci(1,0)" is cut at the slash and
  // at the terminator, while the comma inside the parentheses stays with the arguments: 12 + 6 + 4
  // = 22 bytes with the end node.
  const CHAR16 *Start = Text;
  INTN Depth = 0;
  for (const CHAR16 *C = Text;; ++C) {
    CHAR16 Ch = *C;
    if (Ch == u'(') {
      ++Depth;
    } else if (Ch == u')') {
      // A ')' without its '(' fails at once, so Depth is never negative when a separator is
      // tested.
      if (--Depth < 0) return FALSE;
    } else if (Ch == 0 || (Depth == 0 && (Ch == u'/' || Ch == u','))) {
      // The text ended inside an open parenthesis.
      if (Ch == 0 && Depth != 0) return FALSE;
      if (!ParseNode({Start, C}, Out)) return FALSE;
      // A comma promises another instance: if the text ends right after it, the next ParseNode
      // gets an empty range and the path fails.
      if (Ch == u',') Out.EndMarker(END_INSTANCE_DEVICE_PATH_SUBTYPE);
      if (Ch == 0) {
        Out.EndMarker(END_ENTIRE_DEVICE_PATH_SUBTYPE);
        return TRUE;
      }
      Start = C + 1;
    }
  }
}

// Does not look for separators, so a '/' in a file name stays inside the one node. The end node is
// added to let the result be read as a complete path.
BOOLEAN ParseSingleNode(const CHAR16 *Text, NodeWriter &Out) {
  if (!ParseNode({Text, Text + StrLen(Text)}, Out)) return FALSE;
  Out.EndMarker(END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return TRUE;
}

// Runs Parse once to count and once to write, and answers a pool block that the caller owns. Null
// is the answer for null or empty text, for text that does not parse and for a failed allocation.
EFI_DEVICE_PATH_PROTOCOL *Convert(const CHAR16 *Text, BOOLEAN (*Parse)(const CHAR16 *, NodeWriter &)) {
  if (Text == nullptr || Text[0] == 0) return nullptr;
  NodeWriter Counter(nullptr);
  if (!Parse(Text, Counter)) return nullptr;
  // Exactly the counted size, end node included: "Pci(1,0)" as a single node asks for 6 + 4 = 10
  // bytes.
  auto *Path = static_cast<UINT8 *>(AllocatePool(Counter.Size()));
  if (Path == nullptr) return nullptr;
  NodeWriter Writer(Path);
  Parse(Text, Writer);  // the same text parses the same way
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
}

// Gives the protocol table an entry with the EFIAPI calling convention.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDeviceNodeService(const CHAR16 *Text) {
  return DevPathConvertTextToDeviceNode(Text);
}
EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDevicePathService(const CHAR16 *Text) {
  return DevPathConvertTextToDevicePath(Text);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *DevPathConvertTextToDevicePath(const CHAR16 *TextDevicePath) {
  return Convert(TextDevicePath, ParsePath);
}

EFI_DEVICE_PATH_PROTOCOL *DevPathConvertTextToDeviceNode(const CHAR16 *TextDeviceNode) {
  return Convert(TextDeviceNode, ParseSingleNode);
}

// Initialised at compile time, so it is usable without any constructor having run. The node
// converter comes before the path converter, as the protocol lays them out.
constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gDevPathFromTextProtocol = {
    ConvertTextToDeviceNodeService,
    ConvertTextToDevicePathService,
};
