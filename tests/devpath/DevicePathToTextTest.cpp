// Device paths to text: the from-text parser and this conversion checked
// against each other (text -> bytes -> canonical text -> the same bytes),
// every specific form from exact bytes, the generic form for bytes a
// specific form does not describe, the display-only and shortcut options,
// and the refusals of malformed paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"
#include "devpath/DevicePathFromText.h"
#include "devpath/DevicePathToText.h"
#include "runtime/BootServices.h"
#include "sim/SimMemory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Works in both directions: Text and NodeText turn bytes into text, and Parse turns text into
// bytes with the from-text parser, so a test can feed the output of one into the other. Buffers
// returned by either converter are copied and freed here.
class ToTextFixture : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // Follows the base set-up, because Bs() belongs to the base fixture; TearDown undoes the two
    // in reverse effect, clearing gBS last.
    gBS = Bs();
  }
  void TearDown() override {
    SimFixture::TearDown();
    gBS = nullptr;
  }

  // The text of the path, or "<null>" when the conversion refused it.
  std::u16string Text(const Bytes &path, BOOLEAN displayOnly = FALSE, BOOLEAN shortcuts = FALSE) {
    // The vector's size goes along as the bound, so the tests can pass cut-off or unterminated
    // paths and expect a refusal instead of a read past the vector.
    return Take(DevPathConvertDevicePathToTextBounded(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                                                      path.size(), displayOnly, shortcuts));
  }
  // No bound is passed here, unlike in Text. The node's own length field is the one limit the
  // converter gets, so the vector must hold at least as many bytes as its header claims.
  std::u16string NodeText(const Bytes &node, BOOLEAN displayOnly = FALSE, BOOLEAN shortcuts = FALSE) {
    return Take(DevPathConvertDeviceNodeToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(node.data()),
                                               displayOnly, shortcuts));
  }
  // The parsed path with its end node, or an empty vector when the parser refused the text. The
  // parser's buffer is freed once copied.
  Bytes Parse(const std::u16string &text) {
    EFI_DEVICE_PATH_PROTOCOL *path = DevPathConvertTextToDevicePath(text.c_str());
    if (path == nullptr) return {};
    // Instance separators are walked past, so a text with commas gives the bytes of all its
    // instances.
    const auto *node = path;
    while (!IsDevicePathEnd(node)) node = NextDevicePathNode(node);
    const auto *begin = reinterpret_cast<const uint8_t *>(path);
    Bytes bytes(begin, reinterpret_cast<const uint8_t *>(node) + 4);
    Bs()->FreePool(path);
    return bytes;
  }

 private:
  // Copies up to the terminator and frees the buffer. Refusal gets a marker of its own because the
  // empty string is a valid result: an end node alone prints as nothing.
  std::u16string Take(CHAR16 *text) {
    if (text == nullptr) return u"<null>";
    std::u16string out(reinterpret_cast<const char16_t *>(text));
    Bs()->FreePool(text);
    return out;
  }
};

const Bytes kEnd = {0x7f, 0xff, 0x04, 0x00};

// The length field includes the 4-byte header and is stored low byte first, so an 8-byte body
// gives 0c 00.
Bytes Node(uint8_t type, uint8_t subType, const Bytes &body) {
  Bytes node = {type, subType, uint8_t(body.size() + 4), uint8_t((body.size() + 4) >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}
// Adds the end node itself; tests that need a path without one, or with something else in its
// place, use Node and Cat directly.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes out;
  for (const Bytes &node : nodes) out.insert(out.end(), node.begin(), node.end());
  out.insert(out.end(), kEnd.begin(), kEnd.end());
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Little-endian like the nodes. For an ACPI ID the low half 0x41D0 prints as PNP and the high half
// as the number, so 0x0A0341D0 reads PNP0A03.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes U64(uint64_t v) { return Cat({U32(uint32_t(v)), U32(uint32_t(v >> 32))}); }
// Little-endian characters, with a terminator unless told otherwise. File names need it to print
// as names, while the UsbWwid row passes a serial number without one.
Bytes Wide(const std::u16string &text, bool terminate = true) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

// e7223039-5836-41e1-b542-d7ec736c5e59 in its in-memory order.
const Bytes kGuid = {0x39, 0x30, 0x22, 0xe7, 0x36, 0x58, 0xe1, 0x41, 0xb5, 0x42, 0xd7, 0xec, 0x73, 0x6c, 0x5e, 0x59};
// Lower case, because that is how the converter prints GUIDs; the parser takes either case.
const std::u16string kGuidText = u"e7223039-5836-41e1-b542-d7ec736c5e59";

// ---- Round trip through the from-text parser --------------------------------

struct RoundTrip {
  // Used as the gtest parameter name as well, so it must be unique within its table and free of
  // spaces and punctuation.
  const char *Name;
  std::u16string Input;      // any text the parser takes
  std::u16string Canonical;  // what the bytes print as
};
std::ostream &operator<<(std::ostream &out, const RoundTrip &c) { return out << c.Name; }

// Canonical text differs from the input in known ways. Numbers mostly turn to hex, as Pci(31,7) to
// Pci(0x1f,0x7), but a VLAN ID and the numbers of generic forms print in decimal. Omitted
// arguments appear with their defaults, as after a bare IPv4 address. MAC(0102) grows to the full
// 32-byte field, 4 digits plus 60 zeros. The table uses kGuidText while being initialised and so
// must stay below it.
const RoundTrip kRoundTrips[] = {
    {"VenHw", u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)", u"VenHw(" + kGuidText + u")"},
    {"VenHwData", u"VenHw(" + kGuidText + u",01A0ff)", u"VenHw(" + kGuidText + u",01a0ff)"},
    {"VenMsgAndVenMedia", u"VenMsg(" + kGuidText + u")/VenMedia(" + kGuidText + u",00)",
     u"VenMsg(" + kGuidText + u")/VenMedia(" + kGuidText + u",00)"},
    {"PciRootIsAcpiWithoutShortcuts", u"PciRoot(0)/Pci(31,7)", u"Acpi(PNP0A03,0x0)/Pci(0x1f,0x7)"},
    {"PcieRoot", u"PcieRoot(0x2)", u"Acpi(PNP0A08,0x2)"},
    {"AcpiNumber", u"Acpi(0x12345678,0x1)", u"Acpi(0x12345678,0x1)"},
    {"Ctrl", u"Ctrl(3)", u"Ctrl(0x3)"},
    {"MemoryMapped", u"MemoryMapped(11,0x80000000,0x8000FFFF)", u"MemoryMapped(0xb,0x80000000,0x8000ffff)"},
    {"Usb", u"USB(2,0)", u"USB(0x2,0x0)"},
    {"Mac", u"MAC(525400123456,1)", u"MAC(525400123456,0x1)"},
    {"MacOtherType", u"MAC(0102,0x20)", u"MAC(0102" + std::u16string(60, u'0') + u",0x20)"},
    {"Vlan", u"Vlan(0x64)", u"Vlan(100)"},
    {"Ipv4RemoteOnly", u"IPv4(192.168.0.1)", u"IPv4(192.168.0.1,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
    {"Ipv4Full", u"IPv4(192.168.0.1:69,UDP,Static,192.168.0.2:1024,192.168.0.254,255.255.255.0)",
     u"IPv4(192.168.0.1:69,UDP,Static,192.168.0.2:1024,192.168.0.254,255.255.255.0)"},
    {"Ipv4OtherProtocol", u"IPv4(10.0.0.1,47,DHCP)", u"IPv4(10.0.0.1,0x2f,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
    {"Ipv4Tcp", u"IPv4(10.0.0.1,TCP)", u"IPv4(10.0.0.1,TCP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
    {"NetworkFile", u"/VenHw(" + kGuidText + u")/MAC(525400123456,0x1)/IPv4(10.0.2.2)/\\Image",
     u"VenHw(" + kGuidText + u")/MAC(525400123456,0x1)/IPv4(10.0.2.2,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/\\Image"},
    {"HdMbr", u"HD(1,MBR,0x1234ABCD,0x800,0x1000)", u"HD(1,MBR,0x1234abcd,0x800,0x1000)"},
    {"HdMbrShortSignature", u"HD(3,MBR,0x1)", u"HD(3,MBR,0x00000001,0x0,0x0)"},
    {"HdGpt", u"HD(2,GPT," + kGuidText + u",34,2048)", u"HD(2,GPT," + kGuidText + u",0x22,0x800)"},
    {"HdWithoutSignature", u"HD(1,0x01,0,0x800,0x1f800)", u"HD(1,0x1,0,0x800,0x1f800)"},
    {"CdRom", u"CDROM(0,16,32)", u"CDROM(0x0,0x10,0x20)"},
    {"FvAndFvFile", u"Fv(" + kGuidText + u")/FvFile(" + kGuidText + u")",
     u"Fv(" + kGuidText + u")/FvFile(" + kGuidText + u")"},
    {"FileNames", u"\\EFI\\BOOT/BOOTAA64.EFI", u"\\EFI\\BOOT/BOOTAA64.EFI"},
    {"Instances", u"VenHw(" + kGuidText + u"),Image,Pci(0,0)", u"VenHw(" + kGuidText + u"),Image,Pci(0x0,0x0)"},
    {"GenericPathOfKnownType", u"Path(1,0x7f,0102)", u"HardwarePath(127,0102)"},
    {"GenericPathOfUnknownType", u"Path(0x20,1,ff)", u"Path(32,1,ff)"},
    {"GenericWithoutData", u"Path(3,200)", u"Msg(200)"},
    {"TypedGenericForms", u"AcpiPath(9,01)/MediaPath(77)/BbsPath(2,0a0b)",
     u"AcpiPath(9,01)/MediaPath(77)/BbsPath(2,0a0b)"},
    // Bytes that a specific form does not describe keep their generic form.
    {"PciOfWrongLengthStaysGeneric", u"HardwarePath(1,000102)", u"HardwarePath(1,000102)"},
    {"FileNameWithoutTerminatorStaysGeneric", u"MediaPath(4,41004200)", u"MediaPath(4,41004200)"},
};

class RoundTripTable : public ToTextFixture, public ::testing::WithParamInterface<RoundTrip> {};

// Checks three things in turn: the input parses, its bytes print as the canonical text, and that
// text parses back to identical bytes. The last step shows that the canonical form loses nothing,
// even where it differs from the input.
TEST_P(RoundTripTable, BytesPrintTheCanonicalTextWhichParsesToTheSameBytes) {
  const Bytes bytes = Parse(GetParam().Input);
  // Stops here on a parser refusal, which would otherwise show up below as a misleading mismatch
  // of the printed text.
  ASSERT_FALSE(bytes.empty()) << "the parser refused the input";
  EXPECT_EQ(Text(bytes), GetParam().Canonical);
  EXPECT_EQ(Parse(GetParam().Canonical), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTripTable, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &info) { return std::string(info.param.Name); });

// ---- Forms from bytes ----------------------------------------------------

struct FromBytes {
  const char *Name;
  // Without an end node, which the test appends. It may hold several nodes in a row, as the
  // SdAndEmmc row does.
  Bytes Node;
  std::u16string Expected;
};
std::ostream &operator<<(std::ostream &out, const FromBytes &c) { return out << c.Name; }

// Expected text does not always follow byte order. AcpiEx stores its second and third numbers as 7
// and PNP0A08 but prints PNP0A08 first, and its strings H, U, C print as H, C, U. UsbWwid stores
// 1, 0x46f4, 2 and prints 0x46f4, 0x2, 0x1. Rows that expect Msg, MediaPath or AcpiPath hold bytes
// the specific form could not express: in AcpiExStringsShortOfTheNode three NULs complete the
// three strings and the byte 9 is left over.
const FromBytes kForms[] = {
    {"PcCard", Node(1, 2, {5}), u"PcCard(0x5)"},
    {"Bmc", Node(1, 6, Cat({{1}, U64(0xfed40000)})), u"BMC(0x1,0xfed40000)"},
    {"AcpiEx", Node(2, 2, Cat({U32(0x0A0341D0), U32(7), U32(0x0A0841D0), {'H', 0, 'U', 0, 'C', 0}})),
     u"AcpiEx(PNP0A03,PNP0A08,0x7,H,C,U)"},
    {"AcpiExWithoutCid", Node(2, 2, Cat({U32(0x0A0341D0), U32(0), U32(0), {0, 'u', 'i', 'd', 0, 0}})),
     u"AcpiEx(PNP0A03,0,0x0,,,uid)"},
    {"AcpiExStringsShortOfTheNode", Node(2, 2, Cat({U32(0x0A0341D0), U32(0), U32(0), {0, 0, 0, 9}})),
     u"AcpiPath(2,d041030a000000000000000000000009)"},
    {"AcpiAdr", Node(2, 3, Cat({U32(0x80010100), U32(2)})), u"AcpiAdr(0x80010100,0x2)"},
    {"Ata", Node(3, 1, {1, 0, 3, 0}), u"Ata(Secondary,Master,0x3)"},
    {"AtaUnknownChannel", Node(3, 1, {2, 0, 3, 0}), u"Msg(1,02000300)"},
    {"Scsi", Node(3, 2, Cat({U16(1), U16(2)})), u"Scsi(0x1,0x2)"},
    {"Fibre", Node(3, 3, Cat({U32(0), U64(0x1122), U64(3)})), u"Fibre(0x1122,0x3)"},
    {"FibreEx", Node(3, 21, Cat({U32(0), {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 9}})),
     u"FibreEx(0x0102030405060708,0x0000000000000009)"},
    {"I1394", Node(3, 4, Cat({U32(0), U64(0xABCDEF)})), u"I1394(0000000000ABCDEF)"},
    {"I2o", Node(3, 6, U32(9)), u"I2O(0x9)"},
    {"Infiniband", Node(3, 9, Cat({U32(1), kGuid, U64(2), U64(3), U64(4)})),
     u"Infiniband(0x1," + kGuidText + u",0x2,0x3,0x4)"},
    {"Ipv4ShortForm", Node(3, 12, Cat({{1, 2, 3, 4}, {5, 6, 7, 8}, U16(0), U16(0), U16(17), {0}})),
     u"IPv4(5.6.7.8,UDP,DHCP,1.2.3.4)"},
    {"Ipv4StaticFlagNotABoolean", Node(3, 12, Cat({Bytes(14, 0), {2}, Bytes(8, 0)})),
     u"Msg(12," + std::u16string(28, u'0') + u"02" + std::u16string(16, u'0') + u")"},
    {"Ipv6",
     Node(3, 13, Cat({Bytes(15, 0), {1}, {0xfe, 0x80}, Bytes(13, 0), {2}, U16(0), U16(0), U16(17), {1}, {64},
                      {0x20, 0x01, 0x0d, 0xb8}, Bytes(12, 0)})),
     u"IPv6(fe80:0000:0000:0000:0000:0000:0000:0002,UDP,StatelessAutoConfigure,"
     u"0000:0000:0000:0000:0000:0000:0000:0001,0x40,2001:0db8:0000:0000:0000:0000:0000:0000)"},
    // A port after eight groups would read as a ninth: such a node stays generic.
    {"Ipv6WithPort", Node(3, 13, Cat({Bytes(32, 0), U16(0), U16(69), U16(17), {0}, {64}, Bytes(16, 0)})),
     u"Msg(13," + std::u16string(64, u'0') + u"0000" u"4500" u"1100" u"00" u"40" + std::u16string(32, u'0') + u")"},
    {"Uart", Node(3, 14, Cat({U32(0), U64(115200), {8, 1, 1}})), u"Uart(115200,8,N,1)"},
    {"UartDefaults", Node(3, 14, Cat({U32(0), U64(0), {0, 0, 2}})), u"Uart(DEFAULT,DEFAULT,D,1.5)"},
    {"UsbClass", Node(3, 15, Cat({U16(0x46f4), U16(0x0001), {8, 6, 0x50}})),
     u"UsbClass(0x46f4,0x1,0x8,0x6,0x50)"},
    {"UsbWwid", Node(3, 16, Cat({U16(1), U16(0x46f4), U16(2), Wide(u"SN 42", false)})),
     u"UsbWwid(0x46f4,0x2,0x1,\"SN 42\")"},
    {"Unit", Node(3, 17, {4}), u"Unit(0x4)"},
    {"Sata", Node(3, 18, Cat({U16(0), U16(0xffff), U16(0)})), u"Sata(0x0,0xffff,0x0)"},
    {"Uri", Node(3, 24, {'t', 'f', 't', 'p', ':', '/', '/', 'h', '/', 'I'}), u"Uri(tftp://h/I)"},
    {"Ufs", Node(3, 25, {1, 2}), u"UFS(0x1,0x2)"},
    {"SdAndEmmc", Cat({Node(3, 26, {1}), Node(3, 29, {0})}), u"SD(0x1)/eMMC(0x0)"},
    {"MacPaddingNotZero", Node(3, 11, Cat({{1, 2, 3, 4, 5, 6, 7}, Bytes(25, 0), {1}})),
     u"Msg(11,01020304050607" + std::u16string(50, u'0') + u"01)"},
    {"HdMbrTypeMismatch", Node(4, 1, Cat({U32(1), U64(0), U64(0), {1}, Bytes(15, 0), {2, 1}})),
     u"MediaPath(1,01000000" + std::u16string(32, u'0') + u"01" + std::u16string(30, u'0') + u"0201)"},
    {"Media", Node(4, 5, kGuid), u"Media(" + kGuidText + u")"},
    {"Offset", Node(4, 8, Cat({U32(0), U64(0x200), U64(0x3ff)})), u"Offset(0x200,0x3ff)"},
    {"EmptyFileNameStaysGeneric", Node(4, 4, {0, 0}), u"MediaPath(4,0000)"},
    {"FileNameWithInnerNul", Node(4, 4, Wide(std::u16string(u"a\0b", 3))), u"MediaPath(4,6100000062000000)"},
    {"OddFileName", Node(4, 4, {'a', 0, 0}), u"MediaPath(4,610000)"},
    {"Bbs", Node(5, 1, Cat({U16(6), U16(0), {'n', 0}})), u"BbsPath(1,060000006e00)"},
};

class FormTable : public ToTextFixture, public ::testing::WithParamInterface<FromBytes> {};

TEST_P(FormTable, PrintsTheForm) {
  // The end node turns the row into a complete path; without it the bounded conversion would
  // refuse the bytes.
  const Bytes path = Cat({GetParam().Node, kEnd});
  EXPECT_EQ(Text(path), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormTable, ::testing::ValuesIn(kForms),
                         [](const auto &info) { return std::string(info.param.Name); });

// ---- Options ----------------------------------------------------------------

using DevicePathToText = ToTextFixture;

// Each alias takes the place of a longer form and leaves out the values its name already implies,
// so the remaining arguments must still identify the rest of the bytes.
TEST_F(DevicePathToText, ShortcutsUseTheAliasForms) {
  // With shortcuts off, the same ACPI node prints as Acpi(PNP0A03,0x0), as a row of the round-trip
  // table shows.
  EXPECT_EQ(Text(Parse(u"PciRoot(0)/Pci(1,0)"), FALSE, TRUE), u"PciRoot(0x0)/Pci(0x1,0x0)");
  EXPECT_EQ(Text(Parse(u"PcieRoot(1)"), FALSE, TRUE), u"PcieRoot(0x1)");
  EXPECT_EQ(Text(Path({Node(2, 1, Cat({U32(0x050141D0), U32(0)}))}), FALSE, TRUE), u"Serial(0x0)");
  // Class 8 is carried by the name, so the vendor, product, subclass and protocol remain.
  EXPECT_EQ(Text(Path({Node(3, 15, Cat({U16(0xffff), U16(0xffff), {8, 6, 0x50}}))}), FALSE, TRUE),
            u"UsbMassStorage(0xffff,0xffff,0x6,0x50)");
  // Class 0xfe with subclass 1 is carried by the name; after the vendor and product the protocol
  // alone is left.
  EXPECT_EQ(Text(Path({Node(3, 15, Cat({U16(1), U16(2), {0xfe, 1, 0}}))}), FALSE, TRUE),
            u"UsbDeviceFirmwareUpdate(0x1,0x2,0x0)");
  // The GUID e0c14753-f9be-11d2-9a0c-0090273fc14d as stored, its first three groups little-endian.
  const Bytes pcAnsi = {0x53, 0x47, 0xc1, 0xe0, 0xbe, 0xf9, 0xd2, 0x11,
                        0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
  EXPECT_EQ(Text(Path({Node(3, 10, pcAnsi)}), FALSE, TRUE), u"VenPcAnsi()");
  // The same node without the option shows the plain vendor form, so the alias depends on the flag
  // and not on the GUID alone.
  EXPECT_EQ(Text(Path({Node(3, 10, pcAnsi)})), u"VenMsg(e0c14753-f9be-11d2-9a0c-0090273fc14d)");
  // An alias never hides bytes it does not name.
  EXPECT_EQ(Text(Path({Node(3, 10, Cat({pcAnsi, {1}}))}), FALSE, TRUE),
            u"VenMsg(e0c14753-f9be-11d2-9a0c-0090273fc14d,01)");
}

// Display-only text is shorter and cannot be parsed back to the same bytes, which is why these
// cases compare text alone.
TEST_F(DevicePathToText, DisplayOnlyKeepsWhatAReaderNeeds) {
  // Everything after the remote address and port is dropped: protocol, address origin, local
  // address, gateway and mask.
  EXPECT_EQ(Text(Parse(u"IPv4(192.168.0.1:69,UDP,Static,192.168.0.2,192.168.0.254,255.255.255.0)"), TRUE),
            u"IPv4(192.168.0.1:69)");
  // The partition number, type and signature stay, while the start and size go.
  EXPECT_EQ(Text(Parse(u"HD(1,MBR,0x1234ABCD,0x800,0x1000)"), TRUE), u"HD(1,MBR,0x1234abcd)");
  EXPECT_EQ(Text(Parse(u"CDROM(0,16,32)"), TRUE), u"CDROM(0x0)");
  // The first two bytes, which select the channel and the drive, are left out; just the 16-bit
  // number after them prints.
  EXPECT_EQ(Text(Path({Node(3, 1, {1, 1, 3, 0})}), TRUE), u"Ata(0x3)");
}

// ---- Paths, nodes and refusals ---------------------------------------------

TEST_F(DevicePathToText, EndNodeAloneIsTheEmptyText) { EXPECT_EQ(Text(kEnd), u""); }

// Each input breaks one rule of the walk: a node needs a full header, a length of at least 4, its
// bytes within the bound, and an end node after it.
TEST_F(DevicePathToText, MalformedPathsAreRefused) {
  // A bound of zero leaves no room even for a header.
  EXPECT_EQ(Text({}), u"<null>");
  EXPECT_EQ(Text({0x7f, 0xff, 0x04}), u"<null>");                              // header cut short
  EXPECT_EQ(Text(Cat({{1, 5, 3, 0}, kEnd})), u"<null>");                      // length below the header
  // The header claims 9 bytes where the vector has 8.
  EXPECT_EQ(Text(Cat({{1, 5, 9, 0, 1, 2, 3, 4}})), u"<null>");                // node past the bound
  // The node itself is sound and fills the bound exactly, so the walk runs out of bytes before it
  // meets an end.
  EXPECT_EQ(Text(Node(1, 5, U32(1))), u"<null>");                             // no end node
  // Null goes to the converters directly, since the fixture's helpers build their pointers from
  // vectors.
  EXPECT_EQ(DevPathConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);
  EXPECT_EQ(DevPathConvertDeviceNodeToText(nullptr, FALSE, FALSE), nullptr);
}

// Subtype 0x02 is neither the instance separator nor the usual end, yet it finishes the path. The
// de ad after it is not read as a node, which would make the path malformed.
TEST_F(DevicePathToText, EndTypeOfAnotherSubtypeEndsThePath) {
  EXPECT_EQ(Text(Cat({Node(1, 5, U32(1)), {0x7f, 0x02, 0x04, 0x00}, {0xde, 0xad}})), u"Ctrl(0x1)");
}

TEST_F(DevicePathToText, NodeConversion) {
  EXPECT_EQ(NodeText(Node(4, 4, Wide(u"\\Image"))), u"\\Image");
  // An instance separator converted on its own gives the comma that would stand between two
  // instances.
  EXPECT_EQ(NodeText({0x7f, 0x01, 0x04, 0x00}), u",");
  EXPECT_EQ(NodeText(kEnd), u"");
  // A length of 2 is below the 4-byte header, so a single node is refused for it just as a path
  // is.
  EXPECT_EQ(NodeText({1, 5, 2, 0}), u"<null>");
}

TEST_F(DevicePathToText, LargestNodePrintsWhole) {
  // Leaves room for the 4-byte header and the 16-byte GUID: 65515 data bytes make the node exactly
  // 65535 long, the most its length field can state.
  const Bytes data(0xFFFF - 4 - 16, 0xab);
  const std::u16string text = Text(Path({Node(1, 4, Cat({kGuid, data}))}));
  // The fixed part is 44 characters and each data byte adds two hex digits, so the text has 44 +
  // 131030 = 131074 characters.
  ASSERT_EQ(text.size(), std::u16string(u"VenHw(" + kGuidText + u",)").size() + 2 * data.size());
  // The size alone would not show that the tail was written properly, so the last data byte and
  // the closing bracket are checked as well.
  EXPECT_EQ(text.substr(text.size() - 3), u"ab)");
}

TEST_F(DevicePathToText, ProtocolRecordServesBothConversions) {
  const Bytes path = Parse(u"PciRoot(0)/Image");
  // Points into the vector, so path must outlive both conversions.
  const auto *dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  // TRUE is the shortcut option, hence PciRoot in the expected text and not Acpi.
  CHAR16 *text = gDevPathToTextProtocol.ConvertDevicePathToText(dp, FALSE, TRUE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(text)), u"PciRoot(0x0)/Image");
  Bs()->FreePool(text);
  // Steps over the ACPI node to the file node, whose text comes out alone, without a leading
  // slash.
  text = gDevPathToTextProtocol.ConvertDeviceNodeToText(NextDevicePathNode(dp), FALSE, FALSE);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(text)), u"Image");
  Bs()->FreePool(text);
}

TEST_F(DevicePathToText, OutOfMemoryIsNull) {
  // Parsed before the fault is set, because the parser allocates too and would otherwise use up
  // the one failure.
  const Bytes path = Parse(u"Image");
  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(Text(path), u"<null>");
  // Lifted at once so that later allocations in the fixture behave normally.
  Fw().Memory().ClearFaultInjection();
}

}  // namespace
