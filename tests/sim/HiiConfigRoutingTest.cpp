// The simulated configuration routing: block conversions both ways over
// the configuration-string syntax, their bounds, and routing to the access
// protocol on the path a string names; the browser's data query.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "sim/hii/SimFormBrowser.h"
#include "sim/hii/SimHiiConfigRouting.h"
#include "uefi/protocol/DevicePath.h"

namespace {

// In the routing header this GUID appears as its bytes lie in memory, so on a little-endian
// machine Data1 0x11223344 becomes 44332211, Data2 0x5566 becomes 6655 and Data3 0x7788 becomes
// 8877, while the eight Data4 bytes keep their order.
constexpr EFI_GUID kGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};

// The end node must directly follow the vendor node, because a device path is walked by adding
// each node's length to its address. The vendor node is 4 header bytes plus a 16-byte GUID, which
// gives the 20 that SetUp stores.
struct PathBytes {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};

class HiiConfigRoutingTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    Routing = std::make_unique<sim::SimHiiConfigRouting>(Fw());
    // Node lengths are two bytes, low byte first, so {20, 0} is 20.
    Path.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {20, 0}};
    Path.Vendor.Guid = kGuid;
    Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    Header = sim::config::Header(kGuid, u"STORE", &Path.Vendor.Header);
  }
  // Routing was built on Fw(), so it is released in this hook. Left to the member's destructor, it
  // would live until after TearDown had finished.
  void BeforeTeardown() override { Routing.reset(); }

  EFI_HII_CONFIG_ROUTING_PROTOCOL *R() { return Routing->Protocol(); }
  // The result points into Text itself, which lets the tests compare Progress with positions in
  // the string they passed. Text must stay alive and unmodified while such a pointer is in use;
  // the non-const reference keeps temporaries out.
  static EFI_STRING S(std::u16string &Text) { return reinterpret_cast<EFI_STRING>(Text.data()); }

  std::unique_ptr<sim::SimHiiConfigRouting> Routing;
  PathBytes Path{};
  std::u16string Header;
};

// Unlike the GUID and path, which are dumped byte by byte, each name character is written as a
// four-digit number with the high digits first: 'S' is 0x53 and gives 0053. The path part covers
// both nodes, ending in 7fff0400 for the end node.
TEST_F(HiiConfigRoutingTest, HeaderNamesGuidNameAndPathInHex) {
  EXPECT_EQ(std::string(Header.begin(), Header.end()),
            "GUID=4433221166558877" "99aabbccddeeff00"
            "&NAME=00530054004f00520045"
            "&PATH=0104140044332211665588779" "9aabbccddeeff007fff0400");
}

TEST_F(HiiConfigRoutingTest, BlockToConfigWritesValuesHighestByteFirst) {
  const UINT8 Block[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  std::u16string Request = Header + u"&OFFSET=1&WIDTH=2&OFFSET=4&WIDTH=2";
  EFI_STRING Config = nullptr, Progress = nullptr;
  ASSERT_EQ(R()->BlockToConfig(R(), S(Request), Block, sizeof(Block), &Config, &Progress), EFI_SUCCESS);
  // Bytes 1 and 2 of the block are 02 03 and read as a little-endian number, hence 0302; bytes 4
  // and 5 give 0605 in the same way.
  EXPECT_EQ(std::u16string(Config), Header + u"&OFFSET=1&WIDTH=2&VALUE=0302&OFFSET=4&WIDTH=2&VALUE=0605");
  // On success Progress stands on the terminating null of the request.
  EXPECT_EQ(Progress, S(Request) + Request.size());
  // The result string comes from the pool and belongs to the caller.
  Bs()->FreePool(Config);

  // Offset 5 plus width 2 ends at 7, one byte beyond the 6-byte block.
  std::u16string Past = Header + u"&OFFSET=5&WIDTH=2";
  EXPECT_EQ(R()->BlockToConfig(R(), S(Past), Block, sizeof(Block), &Config, &Progress), EFI_DEVICE_ERROR);
  // Here offset plus width wraps around to 1 in 64 bits, so a bound check on the plain sum would
  // let it through.
  std::u16string Huge = Header + u"&OFFSET=FFFFFFFFFFFFFFFF&WIDTH=2";
  EXPECT_EQ(R()->BlockToConfig(R(), S(Huge), Block, sizeof(Block), &Config, &Progress), EFI_DEVICE_ERROR);
  std::u16string Bad = Header + u"&OFFSET=1&WIDTH=";
  EXPECT_EQ(R()->BlockToConfig(R(), S(Bad), Block, sizeof(Block), &Config, &Progress), EFI_INVALID_PARAMETER);
  // On a syntax error Progress points at the '&' that starts the faulty element, which here is the
  // first character after the header.
  EXPECT_EQ(Progress, S(Bad) + Header.size());
}

TEST_F(HiiConfigRoutingTest, ConfigToBlockNeverWritesPastTheSizeGiven) {
  struct Case {
    const char16_t *Elements;
    EFI_STATUS Expected;
    UINTN Needed;  // *BlockSize afterwards: the size needed when too small, else as given
  };
  // Numbers in the elements are hexadecimal. The size needed is offset plus width: 3 + 2 = 5, and
  // 0x100 + 4 = 0x104 for the row whose first element would still have fitted. The all-F offset
  // would wrap to 1 if the width were added, and is expected to be rejected as invalid instead of
  // reported as a size.
  const Case Cases[] = {
      {u"&OFFSET=0&WIDTH=2&VALUE=0201", EFI_SUCCESS, 4},
      {u"&OFFSET=3&WIDTH=1&VALUE=9", EFI_SUCCESS, 4},  // fewer digits: high ones are 0
      {u"&OFFSET=3&WIDTH=2&VALUE=0102", EFI_BUFFER_TOO_SMALL, 5},
      {u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=100&WIDTH=4&VALUE=01020304", EFI_BUFFER_TOO_SMALL, 0x104},
      {u"&OFFSET=FFFFFFFFFFFFFFFF&WIDTH=2&VALUE=01", EFI_INVALID_PARAMETER, 4},
      {u"&OFFSET=0&WIDTH=1&VALUE=010203", EFI_INVALID_PARAMETER, 4},  // more digits than the width
      {u"&OFFSET=0&WIDTH=1&VALUE=zz", EFI_INVALID_PARAMETER, 4},
      {u"&OFFSET=0&VALUE=01", EFI_INVALID_PARAMETER, 4},
      {u"&OFFSET=00000000000000000&WIDTH=1&VALUE=01", EFI_INVALID_PARAMETER, 4},  // 17 digits
  };
  for (const Case &C : Cases) {
    // The call is told of 4 bytes while 8 exist; the upper four keep the 0xAA fill as long as
    // nothing is written beyond the stated size.
    UINT8 Memory[8];
    std::memset(Memory, 0xAA, sizeof(Memory));
    std::u16string Config = Header + C.Elements;
    UINTN Size = 4;
    EFI_STRING Progress = nullptr;
    std::string Name(C.Elements, C.Elements + std::char_traits<char16_t>::length(C.Elements));
    EXPECT_EQ(R()->ConfigToBlock(R(), S(Config), Memory, &Size, &Progress), C.Expected) << Name;
    // For the invalid rows the size is not compared, so their Needed value has no effect on the
    // result.
    if (C.Expected != EFI_INVALID_PARAMETER) EXPECT_EQ(Size, C.Needed) << Name;
    for (int I = 4; I < 8; ++I) EXPECT_EQ(Memory[I], 0xAA) << Name << ": byte " << I;
  }
  UINT8 Block[4] = {};
  // The last two digits of 0201 land at the lowest offset, giving bytes 1 and 2. Offset 2 is named
  // by no element, so it keeps the zero it was initialised with.
  std::u16string Config = Header + u"&OFFSET=0&WIDTH=2&VALUE=0201&OFFSET=3&WIDTH=1&VALUE=07";
  UINTN Size = sizeof(Block);
  EFI_STRING Progress = nullptr;
  ASSERT_EQ(R()->ConfigToBlock(R(), S(Config), Block, &Size, &Progress), EFI_SUCCESS);
  EXPECT_EQ(Block[0], 1);
  EXPECT_EQ(Block[1], 2);
  EXPECT_EQ(Block[2], 0);
  EXPECT_EQ(Block[3], 7);
}

// An access protocol on a handle with the path: what routing hands it.
struct FakeAccess {
  // Must stay the first member: Route turns the protocol pointer it receives back into a
  // FakeAccess pointer, which works only if both have the same address.
  EFI_HII_CONFIG_ACCESS_PROTOCOL Protocol;
  std::u16string LastRoute;
  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request,
                                   EFI_STRING *Progress, EFI_STRING *Results) {
    *Progress = Request;
    *Results = nullptr;
    return EFI_WARN_STALE_DATA;  // a mark the test can see
  }
  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Config,
                                 EFI_STRING *Progress) {
    reinterpret_cast<FakeAccess *>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This))->LastRoute = Config;
    *Progress = Config;
    return EFI_SUCCESS;
  }
};

TEST_F(HiiConfigRoutingTest, RoutesToTheHandleWhosePathTheStringNames) {
  // The null third entry is the protocol's Callback, which this test does not use.
  FakeAccess Access{{FakeAccess::Extract, FakeAccess::Route, nullptr}, {}};
  EFI_HANDLE Handle = nullptr;
  // A null handle on input makes the install create a new one, carrying both the path and the
  // access protocol.
  ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &Path,
                                                    &gEfiHiiConfigAccessProtocolGuid, &Access.Protocol, nullptr),
            EFI_SUCCESS);
  std::u16string Config = Header + u"&OFFSET=0&WIDTH=1&VALUE=01";
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(R()->RouteConfig(R(), S(Config), &Progress), EFI_SUCCESS);
  EXPECT_EQ(Access.LastRoute, Config);
  // The warning status has to come back unchanged, which shows that the answer is the handler's
  // own and not one made up by the routing.
  EXPECT_EQ(R()->ExtractConfig(R(), S(Header), &Progress, &Results), EFI_WARN_STALE_DATA);

  PathBytes Other = Path;
  // Flipping the lowest bit changes a single byte of the path. GUID and NAME in the string stay
  // the same, so the path alone decides that no handle matches.
  Other.Vendor.Guid.Data1 ^= 1;
  std::u16string Elsewhere = sim::config::Header(kGuid, u"STORE", &Other.Vendor.Header);
  EXPECT_EQ(R()->RouteConfig(R(), S(Elsewhere), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(R()->ExtractConfig(R(), nullptr, &Progress, &Results), EFI_UNSUPPORTED);
  // Access is a local variable, so its protocol has to leave the database before the test returns.
  ASSERT_EQ(Bs()->UninstallMultipleProtocolInterfaces(Handle, &gEfiDevicePathProtocolGuid, &Path,
                                                      &gEfiHiiConfigAccessProtocolGuid, &Access.Protocol, nullptr),
            EFI_SUCCESS);
}

TEST_F(HiiConfigRoutingTest, BrowserDataIsHandedOutOnlyForTheStoreShown) {
  sim::SimFormBrowser Browser(Fw());
  EFI_FORM_BROWSER2_PROTOCOL *B = Browser.Protocol();
  UINTN Size = 0;
  // Nothing has been set yet, so even a size query finds no store.
  EXPECT_EQ(B->BrowserCallback(B, &Size, nullptr, TRUE, &kGuid, u"STORE"), EFI_NOT_FOUND);
  Browser.SetData(kGuid, u"STORE", u"&OFFSET=0&WIDTH=1&VALUE=01");
  EXPECT_EQ(B->BrowserCallback(B, &Size, nullptr, TRUE, &kGuid, u"STORE"), EFI_BUFFER_TOO_SMALL);
  // Sizes are in bytes: the text has 26 characters, the terminating null makes 27, and each takes
  // two bytes.
  EXPECT_EQ(Size, 27u * 2);
  std::vector<CHAR16> Text(Size / 2);
  EXPECT_EQ(B->BrowserCallback(B, &Size, Text.data(), TRUE, &kGuid, u"STORE"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text.data()), u"&OFFSET=0&WIDTH=1&VALUE=01");
  // The GUID still matches; the different name alone is enough for a refusal.
  EXPECT_EQ(B->BrowserCallback(B, &Size, Text.data(), TRUE, &kGuid, u"OTHER"), EFI_NOT_FOUND);
}

}  // namespace
