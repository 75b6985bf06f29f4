// Cast classification for one interface and for the host, and the
// interface lookups, on a started service.
#include <gtest/gtest.h>

#include "Ip4RxTestSupport.h"
#include "corvane/Ip4Igmp.h"

namespace {

using namespace ip4test;

constexpr UINT32 Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) { return (UINT32)A << 24 | (UINT32)B << 16 | C << 8 | D; }

class Ip4CastTest : public Ip4RxFixture {
 protected:
  void SetUp() override {
    Ip4RxFixture::SetUp();
    SetDefaultAddress(Ip(192, 168, 1, 10), 0xFFFFFF00);
  }
};

struct NetCastCase {
  UINT32 Address;
  UINTN Cast;
};

TEST_F(Ip4CastTest, NetCastOfOneInterface) {
  const NetCastCase Cases[] = {
      {Ip(192, 168, 1, 10), IP4_CAST_LOCAL_HOST},
      {Ip(192, 168, 1, 255), IP4_CAST_SUBNET_BROADCAST},  // also the net broadcast: subnet first
      {Ip(192, 168, 1, 11), IP4_CAST_NONE},
      {Ip(255, 255, 255, 255), IP4_CAST_NONE},
  };
  for (const NetCastCase &Case : Cases)
    EXPECT_EQ(IpInstGetNetCast(Case.Address, Service->DefaultIf), Case.Cast) << std::hex << Case.Address;
}

TEST_F(Ip4CastTest, NetBroadcastOfAWiderClass) {
  SetDefaultAddress(Ip(10, 1, 2, 3), 0xFFFF0000);
  EXPECT_EQ(Service->DefaultIf->SubnetBroadcast, Ip(10, 1, 255, 255));
  EXPECT_EQ(Service->DefaultIf->NetBroadcast, Ip(10, 255, 255, 255));
  EXPECT_EQ(IpInstGetNetCast(Ip(10, 1, 255, 255), Service->DefaultIf), IP4_CAST_SUBNET_BROADCAST);
  EXPECT_EQ(IpInstGetNetCast(Ip(10, 255, 255, 255), Service->DefaultIf), IP4_CAST_NET_BROADCAST);
  // A subnet wider than its class: both broadcasts are the subnet's.
  SetDefaultAddress(Ip(192, 168, 1, 5), 0xFFFF0000);
  EXPECT_EQ(Service->DefaultIf->SubnetBroadcast, Ip(192, 168, 255, 255));
  EXPECT_EQ(Service->DefaultIf->NetBroadcast, Ip(192, 168, 255, 255));
}

TEST_F(Ip4CastTest, ClassEWithAMaskThatIsNotContiguousIsRefused) {
  TplGuard Tpl(gBS, TPL_CALLBACK);
  // 0xFF00FF00 has one bits after zero bits, so it describes no prefix.
  EXPECT_EQ(IpLinkSetAddress(Service->DefaultIf, Ip(240, 0, 0, 1), 0xFF00FF00), EFI_INVALID_PARAMETER);
  // A refused change must leave the earlier address and its ARP instance in place.
  EXPECT_EQ(Service->DefaultIf->Address, Ip(192, 168, 1, 10));
  EXPECT_NE(Service->DefaultIf->Arp, nullptr);
}

struct HostCastCase {
  const char *Name;
  UINT32 Dst;
  UINT32 Src;
  bool Promiscuous;
  UINTN Cast;
};

TEST_F(Ip4CastTest, HostCastTable) {
  const HostCastCase Cases[] = {
      {"own address", Ip(192, 168, 1, 10), Ip(192, 168, 1, 20), false, IP4_CAST_LOCAL_HOST},
      {"own address, promiscuous", Ip(192, 168, 1, 10), Ip(192, 168, 1, 20), true, IP4_CAST_LOCAL_HOST},
      {"subnet broadcast", Ip(192, 168, 1, 255), Ip(192, 168, 1, 20), false, IP4_CAST_SUBNET_BROADCAST},
      {"limited broadcast from the subnet", 0xFFFFFFFF, Ip(192, 168, 1, 20), false, IP4_CAST_LOCAL_BROADCAST},
      {"limited broadcast from elsewhere", 0xFFFFFFFF, Ip(10, 0, 0, 1), false, IP4_CAST_NONE},
      {"limited broadcast from elsewhere, promiscuous", 0xFFFFFFFF, Ip(10, 0, 0, 1), true, IP4_CAST_PROMISCUOUS},
      {"limited broadcast from the subnet broadcast", 0xFFFFFFFF, Ip(192, 168, 1, 255), false, IP4_CAST_NONE},
      {"from the subnet broadcast", Ip(192, 168, 1, 10), Ip(192, 168, 1, 255), false, IP4_CAST_NONE},
      {"another host", Ip(192, 168, 1, 11), Ip(192, 168, 1, 20), false, IP4_CAST_NONE},
      {"another host, promiscuous", Ip(192, 168, 1, 11), Ip(192, 168, 1, 20), true, IP4_CAST_PROMISCUOUS},
      {"group not joined", Ip(224, 0, 0, 251), Ip(192, 168, 1, 20), false, IP4_CAST_NONE},
  };
  for (const HostCastCase &Case : Cases) {
    Service->MnpConfig.EnablePromiscuousReceive = Case.Promiscuous;
    EXPECT_EQ(IpInstGetHostCast(Service, Case.Dst, Case.Src), Case.Cast) << Case.Name;
  }
  // The last row already leaves the flag off; this keeps it so if a promiscuous row is appended.
  Service->MnpConfig.EnablePromiscuousReceive = FALSE;
}

TEST_F(Ip4CastTest, JoinedGroupIsMulticast) {
  IGMP_MEMBERSHIP Group{};
  Group.MemberAddress = Ip(224, 0, 0, 251);
  Group.RefCnt = 1;
  // Linking the record directly makes the address a joined group without going through an IGMP
  // join.
  InsertTailList(&Service->Igmp.Memberships, &Group.MembershipLink);
  EXPECT_EQ(IpInstGetHostCast(Service, Ip(224, 0, 0, 251), Ip(192, 168, 1, 20)), IP4_CAST_MULTICAST);
  EXPECT_EQ(IpInstGetHostCast(Service, Ip(224, 0, 0, 252), Ip(192, 168, 1, 20)), IP4_CAST_NONE);
  // The record lives on this stack frame, so it must leave the service's list before the test
  // returns.
  RemoveEntryList(&Group.MembershipLink);
}

TEST_F(Ip4CastTest, UnconfiguredInterfacesAreNotConsidered) {
  IP4_LINK_INTERFACE *Other = IpLinkCreate(Service->Mnp, Service->Controller, Service->ImageHandle);
  ASSERT_NE(Other, nullptr);
  InsertTailList(&Service->Interfaces, &Other->Link);
  // Filling in the fields by hand does not configure the interface, so a matching address alone
  // must not be enough.
  Other->Address = Ip(10, 0, 0, 1);
  Other->SubnetMask = 0xFF000000;
  EXPECT_EQ(IpInstGetHostCast(Service, Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)), IP4_CAST_NONE);
  EXPECT_EQ(IpInstFindInterface(Service, Ip(10, 0, 0, 1)), nullptr);
  {
    // The inner scope ends the guard before the lookups that follow.
    TplGuard Tpl(gBS, TPL_CALLBACK);
    ASSERT_EQ(IpLinkSetAddress(Other, Ip(10, 0, 0, 1), 0xFF000000), EFI_SUCCESS);
  }
  EXPECT_EQ(IpInstGetHostCast(Service, Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)), IP4_CAST_LOCAL_HOST);
  EXPECT_EQ(IpInstGetHostCast(Service, Ip(10, 255, 255, 255), Ip(10, 0, 0, 2)), IP4_CAST_SUBNET_BROADCAST);
  EXPECT_EQ(IpInstFindInterface(Service, Ip(10, 0, 0, 1)), Other);
  EXPECT_EQ(IpInstFindNet(Service, Ip(10, 9, 9, 9)), Other);
  EXPECT_EQ(IpInstFindNet(Service, Ip(192, 168, 1, 99)), Service->DefaultIf);
  EXPECT_EQ(IpInstFindNet(Service, Ip(172, 16, 0, 1)), nullptr);
  EXPECT_EQ(IpInstFindAddress(Service, Ip(10, 0, 0, 1), 0xFF000000), Other);
  // Here the mask must match as well as the address.
  EXPECT_EQ(IpInstFindAddress(Service, Ip(10, 0, 0, 1), 0xFFFF0000), nullptr);
  TplGuard Tpl(gBS, TPL_CALLBACK);
  IpLinkFree(Other, nullptr);
}

TEST_F(Ip4CastTest, MulticastMacComesFromMnp) {
  EFI_MAC_ADDRESS Mac{};
  ASSERT_EQ(IpInstMulticastMac(Service->Mnp, Ip(224, 0, 0, 251), &Mac), EFI_SUCCESS);
  // The Ethernet mapping puts the low 23 bits of the group after 01:00:5e; 251 is 0xfb.
  const UINT8 Expected[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
  EXPECT_EQ(std::memcmp(Mac.Addr, Expected, 6), 0);
}

}  // namespace
