// The form's text conversions: dotted decimal both ways, address lists,
// prefix lengths; parsing never reads past the field it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"
#include "corvane/Ip4Config2Nv.h"
#include "runtime/BootServices.h"

namespace {

std::u16string ToText(const CHAR16 *Text) { return Text; }

EFI_IPv4_ADDRESS Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) { return {{A, B, C, D}}; }

struct ParseCase {
  const char16_t *Text;
  bool Accepted;
  EFI_IPv4_ADDRESS Expected;
};

TEST(IpCfgTextToIpTest, AcceptsAndRefusesAsTheFieldRulesSay) {
  const ParseCase Cases[] = {
      {u"192.168.10.12", true, Ip(192, 168, 10, 12)},
      {u"1..2.3", true, Ip(1, 0, 2, 3)},
      {u".1.2.3", true, Ip(0, 1, 2, 3)},
      {u"1.2.3.4.", true, Ip(1, 2, 3, 4)},
      {u"0.0.0.0", true, Ip(0, 0, 0, 0)},
      {u"255.255.255.255", true, Ip(255, 255, 255, 255)},
      {u"000000000000000000001.2.3.4", true, Ip(1, 2, 3, 4)},
      {u"1.2.3", false, {}},
      {u"1.2.3.4.5", false, {}},
      {u"256.1.1.1", false, {}},
      {u"1.2.3.4 ", false, {}},
      {u"", false, {}},
      {u"1.2.3.4..", false, {}},
      {u"1,2.3.4", false, {}},
      // Digit runs above 255 are refused however long: no wrap to a small byte.
      {u"4294967297.1.1.1", false, {}},
      {u"1.2.3.18446744073709551617", false, {}},
      {u"1.2.3.99999999999999999999999999999999999999999256", false, {}},
  };
  for (const ParseCase &Case : Cases) {
    EFI_IPv4_ADDRESS Out = Ip(9, 9, 9, 9);
    EFI_STATUS Status = IpCfgTextToIp(reinterpret_cast<const CHAR16 *>(Case.Text), 64, &Out);
    std::string Name(Case.Text, Case.Text + std::char_traits<char16_t>::length(Case.Text));
    if (Case.Accepted) {
      EXPECT_EQ(Status, EFI_SUCCESS) << Name;
      EXPECT_EQ(0, memcmp(Out.Addr, Case.Expected.Addr, 4)) << Name;
    } else {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << Name;
    }
  }
}

TEST(IpCfgTextToIpTest, StopsAtTheFieldsEndWithoutATerminator) {
  // A 16-character field filled to its end with no terminator, followed in
  // memory by digits that would make the last number too large.
  CHAR16 Memory[20] = {};
  const char16_t *Field = u"10.0.0.1";
  for (int I = 0; I < 8; ++I) Memory[I] = Field[I];
  for (int I = 8; I < 20; ++I) Memory[I] = u'9';
  EFI_IPv4_ADDRESS Out{};
  EXPECT_EQ(IpCfgTextToIp(Memory, 8, &Out), EFI_SUCCESS);
  EXPECT_EQ(0, memcmp(Out.Addr, Ip(10, 0, 0, 1).Addr, 4));
  EXPECT_EQ(IpCfgTextToIp(Memory, 11, &Out), EFI_INVALID_PARAMETER);  // "10.0.0.1999"
}

class IpCfgTextListTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // Lists are released through gBS, so it must point at the simulated services before a test
    // parses one.
    gBS = Bs();
  }
  void TearDown() override {
    SimFixture::TearDown();
    gBS = nullptr;
  }
  // Copies the addresses out and frees the list, so the tests need not own pool memory. A call
  // that ends in an error is also checked to have set the count to 0.
  std::vector<std::vector<UINT8>> Parse(const std::u16string &Text, EFI_STATUS *Status, UINTN Max = 255) {
    EFI_IPv4_ADDRESS *List = nullptr;
    // Not 0, so a parser that leaves the count alone on an error does not pass unnoticed.
    UINTN Count = 99;
    *Status = IpCfgTextToIpList(reinterpret_cast<const CHAR16 *>(Text.c_str()), Max, &List, &Count);
    std::vector<std::vector<UINT8>> Out;
    for (UINTN I = 0; I < Count; ++I) Out.push_back({List[I].Addr, List[I].Addr + 4});
    if (List != nullptr) gBS->FreePool(List);
    if (EFI_ERROR(*Status)) EXPECT_EQ(Count, 0u);
    return Out;
  }
};

TEST_F(IpCfgTextListTest, SplitsOnRunsOfSpaces) {
  EFI_STATUS Status;
  auto Two = Parse(u"10.0.0.2  10.0.0.3", &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Two, (std::vector<std::vector<UINT8>>{{10, 0, 0, 2}, {10, 0, 0, 3}}));
  EXPECT_TRUE(Parse(u"   ", &Status).empty());
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_TRUE(Parse(u"", &Status).empty());
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_TRUE(Parse(u"10.0.0.2,10.0.0.3", &Status).empty());
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Parse(u"10.0.0.2 300.0.0.3", &Status).empty());
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  // Neither output starts empty: null text is a list of no addresses, and the call must overwrite
  // both the pointer and the count.
  EFI_IPv4_ADDRESS *List = reinterpret_cast<EFI_IPv4_ADDRESS *>(1);
  UINTN Count = 5;
  EXPECT_EQ(IpCfgTextToIpList(nullptr, 255, &List, &Count), EFI_SUCCESS);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(Count, 0u);
}

TEST_F(IpCfgTextListTest, AFullDnsFieldWithoutTerminatorIsReadToItsEndOnly) {
  // 255 characters and no terminator; what follows in memory would break
  // the parse if it were read.
  std::u16string Field;
  // 24 groups of 10 characters and the last 15 make 255. The 9 appended for the call would turn
  // the final number into 2009 and the whole list into an error.
  for (int I = 0; I < 24; ++I) Field += u"10.0.0.11 ";
  Field += u"192.168.100.200";
  ASSERT_EQ(Field.size(), 255u);
  EFI_STATUS Status;
  auto List = Parse(Field + u"9", &Status, IP4_DNS_STR_MAX_SIZE);
  EXPECT_EQ(Status, EFI_SUCCESS);
  ASSERT_EQ(List.size(), 25u);
  EXPECT_EQ(List.back(), (std::vector<UINT8>{192, 168, 100, 200}));

  std::u16string Spaces;
  // 25 groups of 10 and five spaces make 255, so the field ends in blanks and adds no empty
  // address; x.x begins just past the limit.
  for (int I = 0; I < 25; ++I) Spaces += u"10.0.0.11 ";
  Spaces += u"     ";
  ASSERT_EQ(Spaces.size(), 255u);
  List = Parse(Spaces + u"x.x", &Status, IP4_DNS_STR_MAX_SIZE);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(List.size(), 25u);
}

TEST_F(IpCfgTextListTest, ListToTextWritesWholeAddressesWithinTheField) {
  std::vector<EFI_IPv4_ADDRESS> Ips = {Ip(10, 0, 0, 2), Ip(10, 0, 0, 3)};
  CHAR16 Field[IP4_DNS_STR_MAX_SIZE];
  IpCfgIpListToText(Ips.data(), Ips.size(), Field, IP4_DNS_STR_MAX_SIZE);
  EXPECT_EQ(ToText(Field), u"10.0.0.2 10.0.0.3");

  // Twenty 15-character addresses (319 characters with spaces) into 255.
  std::vector<EFI_IPv4_ADDRESS> Many(20, Ip(192, 168, 100, 200));
  CHAR16 Guarded[IP4_DNS_STR_MAX_SIZE + 8];
  for (CHAR16 &C : Guarded) C = u'#';
  IpCfgIpListToText(Many.data(), Many.size(), Guarded, IP4_DNS_STR_MAX_SIZE);
  std::u16string Text = ToText(Guarded);
  // 15 addresses with 14 spaces take 239 characters. A sixteenth would bring that to 239 + 1 + 15
  // = 255, leaving no place for the terminator, so it is left out whole.
  EXPECT_EQ(Text.size(), 15u * 15 + 14);  // 15 whole addresses
  EXPECT_EQ(Text.back(), u'0');
  for (UINTN I = IP4_DNS_STR_MAX_SIZE; I < IP4_DNS_STR_MAX_SIZE + 8; ++I) EXPECT_EQ(Guarded[I], u'#');

  CHAR16 Untouched[4] = {u'a', u'b', 0, 0};
  // An empty list writes nothing, not even a terminator, so the old text stays.
  IpCfgIpListToText(nullptr, 0, Untouched, 4);
  EXPECT_EQ(ToText(Untouched), u"ab");
}

// 15 characters and the terminator: the field must hold at least 16.
TEST(IpCfgIpToTextTest, LongestAddressFitsTheField) {
  CHAR16 Field[IP4_STR_MAX_SIZE];
  EFI_IPv4_ADDRESS Max = Ip(255, 255, 255, 255);
  IpCfgIpToText(&Max, Field);
  EXPECT_EQ(ToText(Field), u"255.255.255.255");
  EFI_IPv4_ADDRESS Zero = Ip(0, 0, 0, 0);
  IpCfgIpToText(&Zero, Field);
  EXPECT_EQ(ToText(Field), u"0.0.0.0");
}

// 0 is the answer both for the empty mask and for a mask with a hole, such as 0xFFFF00FF, so a
// caller cannot tell the two apart by the length alone.
TEST(IpCfgMaskPrefixLengthTest, ContiguousMasksOnly) {
  const std::pair<UINT32, UINTN> Cases[] = {
      {0x00000000, 0}, {0xFFFFFFFF, 32}, {0xFFFFFF00, 24}, {0x80000000, 1},
      {0xFFFF00FF, 0}, {0x00000001, 0},  {0xFFFFFFFE, 31}, {0x7FFFFFFF, 0},
  };
  for (auto [Mask, Length] : Cases) EXPECT_EQ(IpCfgMaskPrefixLength(Mask), Length) << std::hex << Mask;
}

}  // namespace
