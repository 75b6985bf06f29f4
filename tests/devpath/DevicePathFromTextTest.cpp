// The device-path text conversion: each node form to its exact bytes,
// whole paths with instances, the refusals, and the protocol record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "devpath/DevicePathFromText.h"
#include "runtime/BootServices.h"
#include "sim/SimMemory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test a live gBS and wraps both text-to-path conversions so that their results compare
// as plain byte vectors. Convert and ConvertNode hand the returned pointer straight to Take, which
// copies and frees it.
class DevPathFixture : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gBS = Bs();
  }
  // gBS stays set while the base fixture tears down and is cleared afterwards, so no pointer from
  // a finished fixture is left for the next test in the process.
  void TearDown() override {
    SimFixture::TearDown();
    gBS = nullptr;
  }
  // The converted path's bytes, or an empty vector when the conversion failed.
  Bytes Convert(const std::u16string &text) { return Take(DevPathConvertTextToDevicePath(text.c_str())); }
  Bytes ConvertNode(const std::u16string &text) { return Take(DevPathConvertTextToDeviceNode(text.c_str())); }

 private:
  // Takes over the returned buffer: finds the end node, copies everything up to and including it,
  // then frees the pool memory. Null becomes an empty vector, which a successful conversion cannot
  // yield because its copy holds at least the 4-byte end node.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *path) {
    if (path == nullptr) return {};
    // The walk has to pass an instance separator (7f 01) and stop at the end of the whole path (7f
    // ff); the Instances case expects the bytes of both instances.
    const auto *node = path;
    while (!IsDevicePathEnd(node)) node = NextDevicePathNode(node);
    const auto *begin = reinterpret_cast<const uint8_t *>(path);
    // The 4 takes in the end node itself, which is nothing but a header.
    Bytes bytes(begin, reinterpret_cast<const uint8_t *>(node) + 4);
    Bs()->FreePool(path);
    return bytes;
  }
};

// Type 0x7f, subtype 0xff, then the length 4 in little-endian order.
const Bytes kEnd = {0x7f, 0xff, 0x04, 0x00};

// Builds one node. The length field counts the 4 header bytes too and is little-endian: a 16-byte
// GUID body gives 14 00. It has 16 bits, so a body above 65531 bytes would wrap it.
Bytes Node(uint8_t type, uint8_t subType, const Bytes &body) {
  Bytes node = {type, subType, uint8_t(body.size() + 4), uint8_t((body.size() + 4) >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}
// Joins nodes and appends the end node itself, so callers leave it out.
Bytes Path(std::initializer_list<Bytes> nodes) {
  Bytes out;
  for (const Bytes &node : nodes) out.insert(out.end(), node.begin(), node.end());
  out.insert(out.end(), kEnd.begin(), kEnd.end());
  return out;
}
// Low byte first, whatever the host's order: 0x0A0341D0 becomes d0 41 03 0a.
Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes U64(uint64_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24),
                                uint8_t(v >> 32), uint8_t(v >> 40), uint8_t(v >> 48), uint8_t(v >> 56)}; }
// Joins without adding an end node, unlike Path. It serves for node bodies and for the
// multi-instance path, which needs a separator in the middle and places kEnd by hand.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Two bytes per character, low byte first, plus a two-byte terminator: "Image" gives 12 bytes and
// so a node length of 16.
Bytes FileText(const std::u16string &text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// E7223039-5836-41E1-B542-D7EC736C5E59 in its in-memory order.
const Bytes kVolumeGuid = {0x39, 0x30, 0x22, 0xe7, 0x36, 0x58, 0xe1, 0x41,
                           0xb5, 0x42, 0xd7, 0xec, 0x73, 0x6c, 0x5e, 0x59};
// Same GUID as the bytes above. The first three groups are stored little-endian (E7223039 as 39 30
// 22 e7), while the last two keep the order in which they are written.
const std::u16string kVolume = u"E7223039-5836-41E1-B542-D7EC736C5E59";

// One table row. Name also becomes part of the gtest test name, so it must be unique in the table
// and hold nothing but letters, digits and underscores.
struct NodeCase {
  const char *Name;
  std::u16string Text;
  Bytes Expected;  // the whole path, end node included; empty: refused
};

// Lets gtest print a failing row by name instead of dumping the struct's raw bytes.
std::ostream &operator<<(std::ostream &out, const NodeCase &c) { return out << c.Name; }

// The rows are built at start-up from kEnd, kVolumeGuid and kVolume, so the table must stay below
// those definitions: within one source file such objects are initialised in order. Byte order
// often differs from text order. Pci(0x1F,0x7) stores the function first, 07 1f, and the full IPv4
// form stores the local address before the remote one, with port 1024 as 00 04.
const NodeCase kCases[] = {
    {"VenHw", u"VenHw(" + kVolume + u")", Path({Node(1, 4, kVolumeGuid)})},
    {"VenHwLowerCaseGuid", u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59)", Path({Node(1, 4, kVolumeGuid)})},
    {"VenHwWithData", u"VenHw(" + kVolume + u",01A0ff)", Path({Node(1, 4, Cat({kVolumeGuid, {0x01, 0xa0, 0xff}}))})},
    {"VenMsg", u"VenMsg(" + kVolume + u")", Path({Node(3, 0x0a, kVolumeGuid)})},
    {"VenMedia", u"VenMedia(" + kVolume + u")", Path({Node(4, 3, kVolumeGuid)})},
    {"FilePath", u"Image", Path({Node(4, 4, FileText(u"Image"))})},
    {"FilePathWithBackslashes", u"\\EFI\\BOOT\\BOOTAA64.EFI", Path({Node(4, 4, FileText(u"\\EFI\\BOOT\\BOOTAA64.EFI"))})},
    {"VolumeAndFile", u"VenHw(" + kVolume + u")/Image", Path({Node(1, 4, kVolumeGuid), Node(4, 4, FileText(u"Image"))})},
    {"Pci", u"PciRoot(0x0)/Pci(0x1F,0x7)",
     Path({Node(2, 1, Cat({U32(0x0A0341D0), U32(0)})), Node(1, 1, {0x07, 0x1f})})},
    {"PcieRootAndCtrl", u"PcieRoot(1)/Ctrl(3)", Path({Node(2, 1, Cat({U32(0x0A0841D0), U32(1)})), Node(1, 5, U32(3))})},
    {"AcpiPnp", u"Acpi(PNP0A03,2)", Path({Node(2, 1, Cat({U32(0x0A0341D0), U32(2)}))})},
    {"MemoryMapped", u"MemoryMapped(0xB,0x80000000,0x8000FFFF)",
     Path({Node(1, 3, Cat({U32(0xB), U64(0x80000000), U64(0x8000FFFF)}))})},
    {"Usb", u"USB(2,0)", Path({Node(3, 5, {2, 0})})},
    {"Mac", u"MAC(525400123456,1)", Path({Node(3, 0x0b, Cat({{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Bytes(26, 0), {1}}))})},
    {"Vlan", u"Vlan(100)", Path({Node(3, 0x14, {100, 0})})},
    {"Ipv4RemoteOnly", u"IPv4(192.168.0.1)",
     Path({Node(3, 0x0c, Cat({{0, 0, 0, 0}, {192, 168, 0, 1}, {0, 0, 0, 0, 0, 0}, {0}, Bytes(8, 0)}))})},
    {"Ipv4Full", u"IPv4(192.168.0.1:69,UDP,Static,192.168.0.2:1024,192.168.0.254,255.255.255.0)",
     Path({Node(3, 0x0c,
                Cat({{192, 168, 0, 2}, {192, 168, 0, 1}, {0x00, 0x04}, {69, 0}, {17, 0}, {1}, {192, 168, 0, 254},
                     {255, 255, 255, 0}}))})},
    {"Ipv4Dhcp", u"IPv4(10.0.0.1,TCP,DHCP)",
     Path({Node(3, 0x0c, Cat({{0, 0, 0, 0}, {10, 0, 0, 1}, {0, 0, 0, 0}, {6, 0}, {0}, Bytes(8, 0)}))})},
    {"HdMbr", u"HD(1,MBR,0x1234ABCD,0x800,0x1000)",
     Path({Node(4, 1, Cat({U32(1), U64(0x800), U64(0x1000), {0xcd, 0xab, 0x34, 0x12}, Bytes(12, 0), {1, 1}}))})},
    {"HdGpt", u"HD(2,GPT," + kVolume + u",34,2048)",
     Path({Node(4, 1, Cat({U32(2), U64(34), U64(2048), kVolumeGuid, {2, 2}}))})},
    {"HdWithoutRange", u"HD(1,MBR,0x1)", Path({Node(4, 1, Cat({U32(1), U64(0), U64(0), {1}, Bytes(15, 0), {1, 1}}))})},
    {"RelativeOffsetRange", u"Offset(0x0,0x1FFFFF)", Path({Node(4, 8, Cat({U32(0), U64(0), U64(0x1FFFFF)}))})},
    {"RelativeOffsetRangeOneArgument", u"Offset(0x10)", {}},
    {"CdRom", u"CDROM(0,0x10,0x20)", Path({Node(4, 2, Cat({U32(0), U64(0x10), U64(0x20)}))})},
    {"FvAndFvFile", u"Fv(" + kVolume + u")/FvFile(" + kVolume + u")",
     Path({Node(4, 7, kVolumeGuid), Node(4, 6, kVolumeGuid)})},
    {"GenericPath", u"Path(1,4," + std::u16string(u"00") + u")", Path({Node(1, 4, {0x00})})},
    {"Instances", u"VenHw(" + kVolume + u"),Image",
     Cat({Node(1, 4, kVolumeGuid), {0x7f, 0x01, 0x04, 0x00}, Node(4, 4, FileText(u"Image")), kEnd})},
    {"UnknownFormIsRefused", u"Sata(0,0,0)", {}},
    {"NodeNamesAreCaseSensitive", u"venhw(" + kVolume + u")", {}},
    {"BadGuid", u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E5)", {}},
    {"GuidWithNonHex", u"VenHw(G7223039-5836-41E1-B542-D7EC736C5E59)", {}},
    {"OddHexData", u"VenHw(" + kVolume + u",123)", {}},
    {"PciDeviceTooLarge", u"Pci(0x20,0)", {}},
    {"PciMissingArgument", u"Pci(1)", {}},
    {"TooManyArguments", u"USB(1,2,3)", {}},
    {"NumberOverflow", u"Ctrl(0x100000000)", {}},
    {"DecimalOverflow", u"MemoryMapped(0,18446744073709551616,0)", {}},
    {"MemoryRangeEndBelowStart", u"MemoryMapped(0xB,0x2000,0x1FFF)", {}},
    {"BadIpv4", u"IPv4(256.1.1.1)", {}},
    {"Ipv4Trailing", u"IPv4(1.2.3.4x)", {}},
    {"HdUnknownType", u"HD(1,XYZ,0)", {}},
    {"TrailingTextAfterNode", u"Pci(0,0)x", {}},
    {"UnbalancedOpen", u"VenHw(" + kVolume, {}},
    {"UnbalancedClose", u"Image)", {}},
    {"EmptyNode", u"VenHw(" + kVolume + u")//Image", {}},
    {"TrailingSlash", u"Image/", {}},
    {"Empty", u"", {}},
    {"EndNodeByPath", u"Path(0x7f,0xff)", {}},
};

class NodeTable : public DevPathFixture, public ::testing::WithParamInterface<NodeCase> {};

// An empty Expected matches the empty vector Convert returns on refusal, so accepted and refused
// texts share one assertion.
TEST_P(NodeTable, ConvertsToExactBytes) { EXPECT_EQ(Convert(GetParam().Text), GetParam().Expected); }

INSTANTIATE_TEST_SUITE_P(Cases, NodeTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.Name); });

using DevicePathFromText = DevPathFixture;

// A slash separates nodes in a path but not here: "a/b" stays one file node. The result still
// carries an end node, which Take relies on to find where to stop.
TEST_F(DevicePathFromText, NodeConversionTakesTheWholeText) {
  EXPECT_EQ(ConvertNode(u"a/b"), Path({Node(4, 4, FileText(u"a/b"))}));
  EXPECT_EQ(ConvertNode(u"USB(1,2)"), Path({Node(3, 5, {1, 2})}));
  EXPECT_EQ(ConvertNode(u"USB(1"), Bytes{});
}

// Called directly because the fixture's helpers take a string, whose c_str() is never null.
TEST_F(DevicePathFromText, NullTextIsRefused) {
  EXPECT_EQ(DevPathConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_EQ(DevPathConvertTextToDeviceNode(nullptr), nullptr);
}

TEST_F(DevicePathFromText, FileNodeAtItsLengthLimit) {
  // A file node's length has 16 bits: 4 header bytes, 2 per character and the terminator.
  std::u16string longest((0xFFFF - 6) / 2, u'a');
  // Worked out: (65535 - 6) / 2 is 32764 characters, a node of 65534 bytes, and 65538 with the end
  // node. One more character would need 65536, which the length field cannot hold.
  EXPECT_EQ(Convert(longest).size(), 4 + longest.size() * 2 + 2 + 4);
  EXPECT_EQ(Convert(longest + u"a"), Bytes{});
}

// Reaches the conversions through the record's function pointers. The results do not pass through
// Take, so each is freed here.
TEST_F(DevicePathFromText, ProtocolRecordServesBothConversions) {
  EFI_DEVICE_PATH_PROTOCOL *path = gDevPathFromTextProtocol.ConvertTextToDevicePath(u"Image");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->Type, MEDIA_DEVICE_PATH);
  Bs()->FreePool(path);
  EFI_DEVICE_PATH_PROTOCOL *node = gDevPathFromTextProtocol.ConvertTextToDeviceNode(u"Ctrl(1)");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->SubType, HW_CONTROLLER_DP);
  Bs()->FreePool(node);
}

TEST_F(DevicePathFromText, OutOfMemoryIsNull) {
  // Makes the next allocation fail, so the conversion has to report null for a text it otherwise
  // accepts.
  Fw().Memory().FailNthAllocation(1);
  EXPECT_EQ(DevPathConvertTextToDevicePath(u"Image"), nullptr);
  // Cleared before tear-down so that the injected fault cannot reach allocations made after this
  // check.
  Fw().Memory().ClearFaultInjection();
}

}  // namespace
