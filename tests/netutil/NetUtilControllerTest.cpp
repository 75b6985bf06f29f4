// Controller lookups: the simple network handle behind a service handle,
// the VLAN identifier of its device path, its MAC address (from the simple
// network mode or from a temporary managed-network child), the MAC text,
// and the controller a protocol was opened BY_DRIVER for.
#include <cstring>
#include <vector>

#include "NetUtilTestSupport.h"
#include "netbuf/NetUtilController.h"
#include "runtime/String.h"
#include "uefi/protocol/DevicePath.h"

namespace {

using netutiltest::FakeMnp;
using netutiltest::FakeServiceBinding;
using netutiltest::NetUtilFixture;

// Device paths as bytes: a vendor node (distinct per Tag), then optional
// MAC and VLAN nodes, then the end node.
std::vector<uint8_t> PathBytes(uint8_t Tag, bool WithMac, int VlanId) {
  std::vector<uint8_t> Path;
  // Each node starts with a type, a subtype and a two-byte length, low byte first. The nodes here
  // are under 256 bytes, so sizeof fits the low byte and the high byte is 0.
  VENDOR_DEVICE_PATH Vendor{};
  Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(Vendor), 0}};
  // Tag is the last byte of the vendor GUID, so paths with different tags already differ in their
  // first node, while paths with the same tag share it.
  Vendor.Guid = {0x1d2c3b4a, 0x5e6f, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, Tag}};
  auto Append = [&](const void *Node, size_t Size) {
    Path.insert(Path.end(), static_cast<const uint8_t *>(Node), static_cast<const uint8_t *>(Node) + Size);
  };
  Append(&Vendor, sizeof(Vendor));
  if (WithMac) {
    MAC_ADDR_DEVICE_PATH Mac{};
    Mac.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof(Mac), 0}};
    Mac.IfType = 1;
    Append(&Mac, sizeof(Mac));
  }
  // Only a negative VlanId leaves the node out; 0 would still add a VLAN node, with identifier 0.
  if (VlanId >= 0) {
    VLAN_DEVICE_PATH Vlan{};
    Vlan.Header = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, {sizeof(Vlan), 0}};
    Vlan.VlanId = (UINT16)VlanId;
    Append(&Vlan, sizeof(Vlan));
  }
  EFI_DEVICE_PATH_PROTOCOL End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  Append(&End, sizeof(End));
  return Path;
}

// Only the listed bytes are filled; the rest of the address field stays zero from the value
// initialisation.
EFI_MAC_ADDRESS Mac6(std::initializer_list<uint8_t> Bytes) {
  EFI_MAC_ADDRESS Mac{};
  std::copy(Bytes.begin(), Bytes.end(), Mac.Addr);
  return Mac;
}

// Handles made here hold raw pointers to the fixture's members, not copies, so a test can change a
// mode or status after building the handle and the next lookup sees it.
class NetUtilControllerTest : public NetUtilFixture {
 protected:
  // A handle carrying the simple network protocol with a 6-byte address.
  EFI_HANDLE SnpHandle(std::vector<uint8_t> *Path = nullptr) {
    // The address is read through Snp.Mode, so later edits to SnpMode take effect without
    // reinstalling the protocol.
    Snp.Mode = &SnpMode;
    SnpMode.HwAddressSize = 6;
    SnpMode.CurrentAddress = Mac6({0x00, 0x0A, 0xF7, 0x12, 0x34, 0x56});
    EFI_HANDLE Handle = NewHandle(gEfiSimpleNetworkProtocolGuid, &Snp);
    // The path is installed as a pointer into the vector. The caller has to keep the vector alive
    // and must not resize it while the handle is in use.
    if (Path != nullptr)
      EXPECT_EQ(Bs()->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                               Path->data()),
                EFI_SUCCESS);
    return Handle;
  }
  // A service handle with a device path and an MNP service binding whose
  // children carry Mnp.
  EFI_HANDLE MnpServiceHandle(std::vector<uint8_t> &Path) {
    Mnp.Mode.HwAddressSize = 6;
    Mnp.Mode.CurrentAddress = Mac6({0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF});
    // Both fields are needed: with ChildInterface set, the fake installs Mnp under ChildGuid on
    // every child it creates. With it null, children get only the marker protocol.
    Binding.ChildGuid = gEfiManagedNetworkProtocolGuid;
    Binding.ChildInterface = &Mnp;
    EFI_HANDLE Handle = NewHandle(gEfiDevicePathProtocolGuid, Path.data());
    // Handle is no longer null after the first install, so the binding is added to the same handle
    // instead of creating a second one.
    EXPECT_EQ(Bs()->InstallProtocolInterface(&Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                             EFI_NATIVE_INTERFACE, &Binding),
              EFI_SUCCESS);
    return Handle;
  }

  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};
  EFI_SIMPLE_NETWORK_MODE SnpMode{};
  FakeMnp Mnp;
  FakeServiceBinding Binding;
};

// No device path is installed, so the match can only come from the protocol on the handle itself.
// The second call shows that the interface output is optional.
TEST_F(NetUtilControllerTest, SnpHandleIsTheServiceHandleWhenItCarriesTheProtocol) {
  EFI_HANDLE Handle = SnpHandle();
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EXPECT_EQ(NetUtilGetSnpHandle(Handle, &Found), Handle);
  EXPECT_EQ(Found, &Snp);
  EXPECT_EQ(NetUtilGetSnpHandle(Handle, nullptr), Handle);
}

TEST_F(NetUtilControllerTest, SnpHandleIsFoundAlongTheDevicePath) {
  // Both paths use tag 1, so Parent without its end node is a prefix of Child: vendor against
  // vendor, MAC, VLAN 5. The lookup has to accept a match that leaves nodes over.
  std::vector<uint8_t> Parent = PathBytes(1, false, -1);
  std::vector<uint8_t> Child = PathBytes(1, true, 5);
  EFI_HANDLE Nic = SnpHandle(&Parent);
  EFI_HANDLE Service = MnpServiceHandle(Child);
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EXPECT_EQ(NetUtilGetSnpHandle(Service, &Found), Nic);
  EXPECT_EQ(Found, &Snp);
}

TEST_F(NetUtilControllerTest, SnpHandleIsNullWithoutDevicePathOrMatch) {
  // Marker only lends its address as an interface pointer; its value is never read.
  int Marker;
  EFI_HANDLE Bare = NewHandle(FakeServiceBinding::kMarkerGuid, &Marker);
  EXPECT_EQ(NetUtilGetSnpHandle(Bare, nullptr), nullptr);
  // This handle does have a device path, but no handle in the test carries the simple network
  // protocol, so the search along the path finds nothing.
  std::vector<uint8_t> Lonely = PathBytes(2, true, -1);
  EFI_HANDLE Service = MnpServiceHandle(Lonely);
  EXPECT_EQ(NetUtilGetSnpHandle(Service, nullptr), nullptr);
}

// Zero is the answer both for a path without a VLAN node and for a handle without any device path,
// so callers can't tell these cases apart.
TEST_F(NetUtilControllerTest, VlanIdComesFromTheFirstVlanNode) {
  std::vector<uint8_t> Tagged = PathBytes(3, true, 100);
  std::vector<uint8_t> Untagged = PathBytes(4, true, -1);
  int Marker;
  EXPECT_EQ(NetUtilGetVlanId(NewHandle(gEfiDevicePathProtocolGuid, Tagged.data())), 100);
  EXPECT_EQ(NetUtilGetVlanId(NewHandle(gEfiDevicePathProtocolGuid, Untagged.data())), 0);
  EXPECT_EQ(NetUtilGetVlanId(NewHandle(FakeServiceBinding::kMarkerGuid, &Marker)), 0);
}

TEST_F(NetUtilControllerTest, VlanWalkStopsAtANodeShorterThanItsHeader) {
  // Bytes 2 and 3 are the length field of the first node. A VLAN node with identifier 7 still
  // follows it, so an answer of 0 shows the walk ended before reaching that node.
  std::vector<uint8_t> Broken = PathBytes(5, false, 7);
  Broken[2] = 0;  // the vendor node claims length 0: the walk would never advance
  Broken[3] = 0;
  EXPECT_EQ(NetUtilGetVlanId(NewHandle(gEfiDevicePathProtocolGuid, Broken.data())), 0);
}

TEST_F(NetUtilControllerTest, MacAddressFromTheSimpleNetworkMode) {
  EFI_HANDLE Handle = SnpHandle();
  EFI_MAC_ADDRESS Mac{};
  UINTN Size = 0;
  ASSERT_EQ(NetUtilGetMacAddress(Handle, &Mac, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(0, memcmp(Mac.Addr, SnpMode.CurrentAddress.Addr, 6));
}

TEST_F(NetUtilControllerTest, MacAddressThroughAManagedNetworkChildThatIsDestroyedAgain) {
  std::vector<uint8_t> Path = PathBytes(6, true, -1);
  EFI_HANDLE Service = MnpServiceHandle(Path);
  // The fake fills in the mode data whatever status it returns. EFI_NOT_STARTED must therefore
  // still yield the address, because the mode is valid even though the child was never configured.
  for (EFI_STATUS ModeStatus : {EFI_SUCCESS, EFI_NOT_STARTED}) {
    Mnp.Status = ModeStatus;
    EFI_MAC_ADDRESS Mac{};
    UINTN Size = 0;
    ASSERT_EQ(NetUtilGetMacAddress(Service, &Mac, &Size), EFI_SUCCESS);
    EXPECT_EQ(Size, 6u);
    EXPECT_EQ(0, memcmp(Mac.Addr, Mnp.Mode.CurrentAddress.Addr, 6));
    // The child is temporary: it must be gone by the time the lookup returns, in each round. Two
    // rounds then add up to the two create calls checked below.
    EXPECT_TRUE(Binding.Alive.empty());
  }
  EXPECT_EQ(Binding.CreateCalls, 2);
}

TEST_F(NetUtilControllerTest, MacAddressFailuresAreAnsweredAndTheChildDestroyed) {
  std::vector<uint8_t> Path = PathBytes(7, true, -1);
  EFI_HANDLE Service = MnpServiceHandle(Path);
  EFI_MAC_ADDRESS Mac{};
  UINTN Size = 0;

  // The failure comes after the child exists, so the lookup has to destroy it and still answer the
  // original error.
  Mnp.Status = EFI_DEVICE_ERROR;
  EXPECT_EQ(NetUtilGetMacAddress(Service, &Mac, &Size), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Binding.Alive.empty());

  // The mode status is put back first, so the next error can only come from creating the child.
  Mnp.Status = EFI_SUCCESS;
  Binding.CreateStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(NetUtilGetMacAddress(Service, &Mac, &Size), EFI_OUT_OF_RESOURCES);

  // A handle with neither the simple network protocol nor the service binding offers no way to an
  // address, which is answered as unsupported.
  int Marker;
  EXPECT_EQ(NetUtilGetMacAddress(NewHandle(FakeServiceBinding::kMarkerGuid, &Marker), &Mac, &Size), EFI_UNSUPPORTED);
}

// Creation succeeds here but opening the managed network protocol on the child fails. The cleanup
// must cover this path as well, with exactly one destroy request.
TEST_F(NetUtilControllerTest, MacAddressChildWithoutManagedNetworkIsDestroyed) {
  std::vector<uint8_t> Path = PathBytes(8, true, -1);
  EFI_HANDLE Service = MnpServiceHandle(Path);
  Binding.ChildInterface = nullptr;  // children carry only a marker protocol
  EFI_MAC_ADDRESS Mac{};
  UINTN Size = 0;
  EXPECT_EQ(NetUtilGetMacAddress(Service, &Mac, &Size), EFI_UNSUPPORTED);
  EXPECT_TRUE(Binding.Alive.empty());
  EXPECT_EQ(Binding.DestroyRequests.size(), 1u);
}

TEST_F(NetUtilControllerTest, OversizedHardwareAddressIsRefused) {
  EFI_HANDLE Handle = SnpHandle();
  // This is one byte more than an EFI_MAC_ADDRESS can hold, so copying that many would overrun the
  // caller's buffer. It is set after SnpHandle, which resets the size to 6.
  SnpMode.HwAddressSize = sizeof(EFI_MAC_ADDRESS) + 1;
  EFI_MAC_ADDRESS Mac{};
  UINTN Size = 0;
  EXPECT_EQ(NetUtilGetMacAddress(Handle, &Mac, &Size), EFI_DEVICE_ERROR);
  // Text starts as null and must still be null after the error, so a caller has nothing to free.
  CHAR16 *Text = nullptr;
  EXPECT_EQ(NetUtilGetMacString(Handle, nullptr, &Text), EFI_DEVICE_ERROR);
  EXPECT_EQ(Text, nullptr);
}

TEST_F(NetUtilControllerTest, MacStringWithoutVlanIsTwelveDigitsInThirtySixBytes) {
  std::vector<uint8_t> Path = PathBytes(9, true, -1);
  EFI_HANDLE Handle = SnpHandle(&Path);
  // The baseline is taken after the handle is built, so the difference below is the string buffer
  // alone.
  size_t Bytes = Fw().Memory().PoolBytesOutstanding();
  CHAR16 *Text = nullptr;
  ASSERT_EQ(NetUtilGetMacString(Handle, nullptr, &Text), EFI_SUCCESS);
  // 36 bytes are 18 CHAR16: 12 digits for six address bytes, 5 for a backslash and four VLAN
  // digits, and 1 for the terminator. The room for the suffix is allocated even when no VLAN is
  // present.
  EXPECT_EQ(Fw().Memory().PoolBytesOutstanding() - Bytes, 36u);
  EXPECT_EQ(std::u16string(Text), u"000AF7123456");
  Bs()->FreePool(Text);
}

TEST_F(NetUtilControllerTest, MacStringOnAVlanEndsWithTheIdentifier) {
  std::vector<uint8_t> Path = PathBytes(10, true, 100);
  EFI_HANDLE Handle = SnpHandle(&Path);
  CHAR16 *Text = nullptr;
  ASSERT_EQ(NetUtilGetMacString(Handle, nullptr, &Text), EFI_SUCCESS);
  // The identifier is written as four hexadecimal digits after a backslash: 100 is 0x64, hence
  // 0064.
  EXPECT_EQ(std::u16string(Text), u"000AF7123456\\0064");
  Bs()->FreePool(Text);
}

TEST_F(NetUtilControllerTest, MacStringWithoutMemory) {
  EFI_HANDLE Handle = SnpHandle();
  CHAR16 *Text = nullptr;
  // The fault is armed only after the handle exists, so it hits the string allocation and not the
  // setup. It is cleared again before the fixture tears down.
  Fw().Memory().FailAllocationsAfter(0);
  EXPECT_EQ(NetUtilGetMacString(Handle, nullptr, &Text), EFI_OUT_OF_RESOURCES);
  Fw().Memory().ClearFaultInjection();
  EXPECT_EQ(Text, nullptr);
}

TEST_F(NetUtilControllerTest, NicHandleIsTheControllerOfTheFirstByDriverOpen) {
  int Io;
  EFI_HANDLE Child = NewHandle(FakeServiceBinding::kMarkerGuid, &Io);
  EFI_HANDLE Agent = SnpHandle();
  int NicMarker, OtherMarker;
  EFI_HANDLE Nic = NewHandle(gEfiDevicePathProtocolGuid, &NicMarker);
  EFI_HANDLE Other = NewHandle(gEfiDevicePathProtocolGuid, &OtherMarker);
  EXPECT_EQ(NetUtilGetNicHandle(Child, &FakeServiceBinding::kMarkerGuid), nullptr) << "no open records";

  void *Interface = nullptr;
  // This record names Other as its controller but was not opened BY_DRIVER. A lookup that ignored
  // the attributes would return Other instead of null.
  ASSERT_EQ(Bs()->OpenProtocol(Child, &FakeServiceBinding::kMarkerGuid, &Interface, Agent, Other,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(NetUtilGetNicHandle(Child, &FakeServiceBinding::kMarkerGuid), nullptr) << "no BY_DRIVER record";
  ASSERT_EQ(Bs()->OpenProtocol(Child, &FakeServiceBinding::kMarkerGuid, &Interface, Agent, Nic,
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // The count is taken after both opens, so that only memory left behind by the lookup itself
  // could change it.
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  EXPECT_EQ(NetUtilGetNicHandle(Child, &FakeServiceBinding::kMarkerGuid), Nic);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks) << "the record buffer is freed";
  EXPECT_EQ(NetUtilGetNicHandle(Child, &gEfiSimpleNetworkProtocolGuid), nullptr) << "protocol not on the handle";
  // The BY_DRIVER open is closed before teardown, so no driver still holds the protocol when the
  // handles go away.
  Bs()->CloseProtocol(Child, &FakeServiceBinding::kMarkerGuid, Agent, Nic);
}

}  // namespace
