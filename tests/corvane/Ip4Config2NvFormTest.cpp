// The configuration form on the simulated firmware's HII: the package list
// read back with our own IFR reader, its registration per controller on a
// child handle, ExtractConfig, RouteConfig and Callback through the
// configuration routing and the browser's data, the pop-ups, and a
// firmware that refuses the page.
#include <cstring>
#include <string>
#include <vector>

#include "FakeDhcp4.h"
#include "IfrReader.h"
#include "Ip4DriverTestSupport.h"
#include "corvane/Ip4Config2Nv.h"
#include "netbuf/NetUtil.h"
#include "sim/hii/SimFormBrowser.h"
#include "sim/hii/SimHii.h"
#include "sim/hii/SimHiiConfigRouting.h"
#include "uefi/protocol/HiiConfigRouting.h"

namespace {

using ip4test::Ip4DriverFixture;

// Null becomes the text "(null)", so a missing Results string shows as a failed comparison instead
// of building a string from a null pointer.
std::u16string U16(const CHAR16 *Text) { return Text == nullptr ? u"(null)" : std::u16string(Text); }
// Comparisons of configuration strings go through UTF-8 so that a failure prints readable text.
std::string U8(const std::u16string &Text) { return ifr::Utf8(Text); }

// Fixture that puts a simulated HII database, configuration routing and form browser under the
// driver fixture. The helpers reach the form in two ways: Extract goes through the routing
// protocol, while SubmitPage and Callback call the form's own ConfigAccess directly.
class Ip4FormTest : public Ip4DriverFixture {
 protected:
  // The three simulators are constructed on Fw(), so the base set-up runs first. They stand before
  // any test loads the driver, because the form registers while a controller is being started.
  void SetUp() override {
    Ip4DriverFixture::SetUp();
    Hii = std::make_unique<sim::SimHii>(Fw());
    Routing = std::make_unique<sim::SimHiiConfigRouting>(Fw());
    Browser = std::make_unique<sim::SimFormBrowser>(Fw());
  }
  // The base class finishes its own step while the HII simulators still exist. They then go in the
  // reverse order of their creation.
  void BeforeTeardown() override {
    Ip4DriverFixture::BeforeTeardown();
    Browser.reset();
    Routing.reset();
    Hii.reset();
  }

  // A driver started on one controller (or two).
  IP4_CFG2_FORM *StartOne(sim::SimNetController **Out = nullptr, const sim::NetControllerOptions &Options = {}) {
    // A second call in one test finds Image set and only adds another controller. The checks here
    // are EXPECT because gtest's ASSERT needs a void function. A missing service is reported as
    // null, so callers must ASSERT on the returned pointer before using it.
    if (Image == nullptr) EXPECT_EQ(LoadDriver(), EFI_SUCCESS);
    sim::SimNetController *Nic = AddController(Options);
    EXPECT_EQ(Start(Nic), EFI_SUCCESS);
    if (Out != nullptr) *Out = Nic;
    IP4_SERVICE_DATA *Service = ServiceOf(Nic);
    return Service == nullptr ? nullptr : &Service->CfgContext.Form;
  }

  // Builds the GUID, NAME and PATH part that starts a configuration string. The path is the form's
  // own, so the form must be registered before this is called.
  std::u16string HeaderOf(IP4_CFG2_FORM *Form) {
    return sim::config::Header(gIp4Config2NvDataGuid, IP4_CONFIG2_VARSTORE_NAME, Form->FormDevicePath);
  }

  // Decodes what the HII database holds now, not the static list the driver starts from. That is
  // where strings changed for one controller, such as the MAC in the help text, can be seen.
  ifr::PackageList Exported(IP4_CFG2_FORM *Form) {
    std::vector<uint8_t> Bytes = Hii->Export(Form->FormHiiHandle);
    ifr::PackageList List;
    std::string Error;
    EXPECT_TRUE(ifr::Decode(Bytes.data(), Bytes.size(), &List, &Error)) << Error;
    return List;
  }

  // The whole buffer as ExtractConfig answers it, through the routing.
  std::vector<uint8_t> Extract(IP4_CFG2_FORM *Form) {
    // A header with no OFFSET or WIDTH element asks for the whole varstore. The string is a local,
    // mutable copy because EFI_STRING points to non-const characters.
    std::u16string Request = HeaderOf(Form);
    EFI_STRING Progress = nullptr, Results = nullptr;
    EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Routing->Protocol();
    EXPECT_EQ(R->ExtractConfig(R, reinterpret_cast<EFI_STRING>(Request.data()), &Progress, &Results), EFI_SUCCESS);
    // Starts as zeros, so after a failed extraction the caller gets an empty page of the right
    // size, with the failure already recorded.
    std::vector<uint8_t> Block(IP4_CONFIG2_NVDATA_SIZE);
    if (Results == nullptr) return Block;
    UINTN Size = Block.size();
    EXPECT_EQ(R->ConfigToBlock(R, Results, Block.data(), &Size, &Progress), EFI_SUCCESS);
    // ExtractConfig hands ownership of Results to its caller, so it is returned to the pool here.
    // Tests that count outstanding pool blocks would otherwise see it.
    Bs()->FreePool(Results);
    return Block;
  }

  // Hex of a buffer as a configuration VALUE (highest byte first).
  static std::u16string Value(const std::vector<uint8_t> &Block) {
    // A VALUE is written as one large number while the buffer is little-endian, so the bytes go
    // out last to first. For example the block {0x01, 0x02} becomes "0201".
    static const char16_t Digits[] = u"0123456789abcdef";
    std::u16string Out;
    // The index is tested before it is decremented, so the unsigned counter ends after byte 0
    // without wrapping, and an empty block gives an empty string.
    for (size_t I = Block.size(); I-- > 0;) {
      Out += Digits[Block[I] >> 4];
      Out += Digits[Block[I] & 15];
    }
    return Out;
  }

  // The browser's copy of the form's varstore.
  void BrowserHolds(const IP4_CONFIG2_IFR_NVDATA &Data) {
    // The structure is copied byte for byte, so its layout must be the one the varstore declares.
    std::vector<uint8_t> Block(reinterpret_cast<const uint8_t *>(&Data),
                               reinterpret_cast<const uint8_t *>(&Data) + sizeof(Data));
    // WIDTH is hexadecimal: 0x0260 is 608, the varstore's size. The number is written out here and
    // in the submitting helpers, so a change to the structure's size must be carried into each of
    // them.
    Browser->SetData(gIp4Config2NvDataGuid, IP4_CONFIG2_VARSTORE_NAME,
                     u"&OFFSET=0&WIDTH=0260&VALUE=" + Value(Block));
  }

  // Calls the form as the browser does after a question has changed. The value passed is zeroed,
  // so a test that wants a field checked puts its text into the browser's data with BrowserHolds
  // first.
  EFI_STATUS Callback(IP4_CFG2_FORM *Form, EFI_QUESTION_ID Id, EFI_BROWSER_ACTION_REQUEST *Request = nullptr) {
    EFI_IFR_TYPE_VALUE V{};
    // The callback refuses a null action request, so callers with no interest in the answer get
    // this local one.
    EFI_BROWSER_ACTION_REQUEST Ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
    return Form->ConfigAccess.Callback(&Form->ConfigAccess, EFI_BROWSER_ACTION_CHANGED, Id, EFI_IFR_TYPE_STRING, &V,
                                       Request != nullptr ? Request : &Ignored);
  }

  // The page submitted as the browser does after Save: RouteConfig of the
  // whole buffer.
  EFI_STATUS SubmitPage(IP4_CFG2_FORM *Form, const IP4_CONFIG2_IFR_NVDATA &Data) {
    // Goes straight to the form's RouteConfig without the routing protocol, so the status returned
    // is the driver's own.
    std::vector<uint8_t> Block(reinterpret_cast<const uint8_t *>(&Data),
                               reinterpret_cast<const uint8_t *>(&Data) + sizeof(Data));
    // 0x260 covers all 608 bytes, so each submission replaces every field of the page, including
    // those the test left empty.
    std::u16string Config = HeaderOf(Form) + u"&OFFSET=0&WIDTH=260&VALUE=" + Value(Block);
    EFI_STRING Progress = nullptr;
    return Form->ConfigAccess.RouteConfig(&Form->ConfigAccess, reinterpret_cast<EFI_STRING>(Config.data()),
                                          &Progress);
  }
  // An item's value, or empty with *Status the error.
  std::vector<uint8_t> ItemBytes(IP4_CFG2_FORM *Form, EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS *Status = nullptr) {
    EFI_IP4_CONFIG2_PROTOCOL *Config2 = &ContextOfForm(Form)->Config2;
    // Larger than any item these tests store. A value that did not fit would come back as an error
    // and read as empty.
    std::vector<uint8_t> Data(256);
    UINTN Size = Data.size();
    EFI_STATUS S = Config2->GetData(Config2, Type, &Size, Data.data());
    if (Status != nullptr) *Status = S;
    // On success GetData has written the real length to Size, so the vector can be compared
    // directly with the expected bytes. An unset item compares equal to {}.
    Data.resize(EFI_ERROR(S) ? 0 : Size);
    return Data;
  }
  // Builds a static submission: "Configured" is ticked and the DHCP flag stays 0 from the
  // initialisation, which also leaves the rest of each text field zero. An empty string leaves its
  // field empty.
  static IP4_CONFIG2_IFR_NVDATA Page(const char16_t *Ip, const char16_t *Mask, const char16_t *Gateway,
                                     const char16_t *Dns) {
    IP4_CONFIG2_IFR_NVDATA Data{};
    Data.IfrConfigured = 1;
    SetText(Data.IfrStationAddress, Ip);
    SetText(Data.IfrSubnetMask, Mask);
    SetText(Data.IfrGateway, Gateway);
    SetText(Data.IfrDnsServers, Dns);
    return Data;
  }

  // Steps back from the embedded Form member to the context around it. This holds only for a form
  // that lives inside an IP4_CFG2_CONTEXT, as those from StartOne do.
  static IP4_CFG2_CONTEXT *ContextOfForm(IP4_CFG2_FORM *Form) { return CONTAINER_OF(Form, IP4_CFG2_CONTEXT, Form); }

  static void SetText(CHAR16 *Field, const char16_t *Text) {
    for (size_t I = 0; Text[I] != 0; ++I) Field[I] = Text[I];
  }

  // Owned by the fixture but released in BeforeTeardown, not left to the destructor, so that they
  // go at a known point of the teardown.
  std::unique_ptr<sim::SimHii> Hii;
  std::unique_ptr<sim::SimHiiConfigRouting> Routing;
  std::unique_ptr<sim::SimFormBrowser> Browser;
};

// Needs no firmware or driver, as it decodes the static bytes directly. The full description is
// compared, so a changed opcode, offset, flag or string appears as a text difference.
TEST(Ip4FormPackageTest, DecodesToThePageAsListed) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(IpCfgFormPackageList());
  ifr::PackageList List;
  std::string Error;
  ASSERT_TRUE(ifr::Decode(Bytes, IpCfgFormPackageListSize(), &List, &Error)) << Error;
  EXPECT_EQ(ifr::Describe(List),
            "package list 9b942747-154e-4d29-a436-bf7100c8b53b\n"
            "strings en-US (English), 17 strings\n"
            "form set 9b942747-154e-4d29-a436-bf7100c8b53b \"IPv4 Network Configuration\"\n"
            "  help \"Configure network parameters.\"\n"
            "  class guid 93039971-8545-4b04-b45e-32eb8326040e\n"
            "  class 0x0004\n"
            "  subclass 0x0003\n"
            "  default store 0\n"
            "  default store 1\n"
            "  varstore 1 \"IP4_CONFIG2_IFR_NVDATA\" 9b942747-154e-4d29-a436-bf7100c8b53b size 608\n"
            "  form 1 \"\"\n"
            "    check box 256 \"Configured\" varstore 1 offset 0 callback default off\n"
            "      help \"Configured\"\n"
            "    check box 257 \"Enable DHCP\" varstore 1 offset 1 callback default off\n"
            "      help \"Enable DHCP\"\n"
            "      suppressed if question 256 == 0\n"
            "    string 258 \"Local IP Address\" varstore 1 offset 2 callback 7..15 chars\n"
            "      help \"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n\"\n"
            "      suppressed if question 257 == 1 or question 256 == 0\n"
            "    string 259 \"Local NetMask\" varstore 1 offset 34 callback 7..15 chars\n"
            "      help \"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n\"\n"
            "      suppressed if question 257 == 1 or question 256 == 0\n"
            "    string 260 \"Local Gateway\" varstore 1 offset 66 callback 7..15 chars\n"
            "      help \"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n\"\n"
            "      suppressed if question 257 == 1 or question 256 == 0\n"
            "    string 261 \"Local DNS Servers\" varstore 1 offset 98 callback 7..255 chars\n"
            "      help \"Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n\"\n"
            "      suppressed if question 257 == 1 or question 256 == 0\n"
            "    subtitle \"\"\n"
            "      help \"\"\n"
            "    action 262 \"Save Changes and Exit\" no storage callback\n"
            "      help \"Save Changes and Exit\"\n");
  ASSERT_EQ(List.Strings.size(), 1u);
  EXPECT_EQ(List.Strings[0].Strings.size(), 17u);
  EXPECT_EQ(ifr::Text(List, 4), u"");
  EXPECT_EQ(ifr::Text(List, 17), u"");
}

// The opcodes are spelled as numbers so that the header is held to fixed values and not compared
// with itself.
TEST(Ip4FormPackageTest, ReaderAgreesWithTheUefiHeader) {
  // The reader keeps its own opcode table; the shared header must agree.
  EXPECT_EQ(EFI_IFR_FORM_SET_OP, 0x0E);
  EXPECT_EQ(EFI_IFR_CHECKBOX_OP, 0x06);
  EXPECT_EQ(EFI_IFR_STRING_OP, 0x1C);
  EXPECT_EQ(EFI_IFR_SUPPRESS_IF_OP, 0x0A);
  EXPECT_EQ(EFI_IFR_EQ_ID_VAL_OP, 0x12);
  EXPECT_EQ(EFI_IFR_OR_OP, 0x16);
  EXPECT_EQ(EFI_IFR_VARSTORE_OP, 0x24);
  EXPECT_EQ(EFI_IFR_DEFAULTSTORE_OP, 0x5C);
  EXPECT_EQ(EFI_IFR_GUID_OP, 0x5F);
  EXPECT_EQ(EFI_IFR_ACTION_OP, 0x0C);
  EXPECT_EQ(EFI_IFR_END_OP, 0x29);
}

TEST_F(Ip4FormTest, RegisteredPerControllerOnAChildWithTheVendorNode) {
  sim::SimNetController *Nic = nullptr;
  // The MAC is chosen here because it reappears in the strings checked at the end. Its leading
  // zero byte and 0x0A show that each byte is printed as two digits.
  IP4_CFG2_FORM *Form = StartOne(&Nic, {.Mac = {0x00, 0x0A, 0xF7, 0x12, 0x34, 0x56}});
  ASSERT_NE(Form, nullptr);
  EXPECT_EQ(Form->FormStatus, EFI_SUCCESS);
  ASSERT_NE(Form->FormChildHandle, nullptr);
  EXPECT_EQ(Hii->OwnerOf(Form->FormHiiHandle), Form->FormChildHandle);
  EXPECT_TRUE(Has(Form->FormChildHandle, gEfiHiiConfigAccessProtocolGuid));
  // The child handle holds the controller's service binding open exactly once as a child
  // controller. This open is what ties the form's handle to its controller in the firmware's
  // handle database.
  EXPECT_EQ(OpensFor(Nic->ServiceHandle(), gEfiManagedNetworkServiceBindingProtocolGuid, Form->FormChildHandle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            1u);

  // The controller's path, then the vendor node, then the end.
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Form->FormChildHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<void **>(&Path)),
            EFI_SUCCESS);
  // The controller's path bytes are obtained by the same route as the form's, by writing a header
  // and decoding its PATH. The name "x" plays no part in that.
  std::vector<uint8_t> Controller = sim::config::PathBytes(
      sim::config::Header(gIp4Config2NvDataGuid, u"x", Nic->DevicePath()));
  std::vector<uint8_t> Form8 = sim::config::PathBytes(HeaderOf(Form));
  // The form's path is longer by one vendor node: a 4-byte node header and a 16-byte GUID.
  ASSERT_EQ(Form8.size(), Controller.size() + 20);
  // The last 4 bytes of the controller's path are its end node, which the vendor node replaces, so
  // they are left out of the comparison.
  EXPECT_EQ(0, memcmp(Form8.data(), Controller.data(), Controller.size() - 4));
  // Points at where the controller's end node was, which is where the added node must start.
  const uint8_t *Node = Form8.data() + Controller.size() - 4;
  // Type 1 with subtype 4 is a hardware vendor node.
  EXPECT_EQ(Node[0], 1);
  EXPECT_EQ(Node[1], 4);
  // The node length is 16 bits, low byte first. The shift binds tighter than the OR, so bytes 20
  // and 0 give 20.
  EXPECT_EQ(Node[2] | Node[3] << 8, 20);
  EXPECT_EQ(0, memcmp(Node + 4, &gIp4Config2FormNodeGuid, 16));
  // 0x7F with 0xFF marks the end of the entire path, directly after the 20 bytes of the vendor
  // node.
  EXPECT_EQ(Node[20], 0x7F);
  EXPECT_EQ(Node[21], 0xFF);

  // The static package has the help text without a MAC, so finding it here shows that the strings
  // were filled in for this controller during registration.
  ifr::PackageList List = Exported(Form);
  EXPECT_EQ(ifr::Text(List, STR_IP4_CONFIG2_FORM_HELP), u"Configure network parameters. (MAC:000AF7123456)");
  EXPECT_EQ(ifr::Text(List, STR_IP4_CONFIG2_MAC), u"MAC:000AF7123456");
  EXPECT_EQ(Fw().Console().Output(), "") << "a registered page prints nothing";
}

// Both pages come from the same static package. The test shows that setting the strings of the
// second leaves those of the first alone.
TEST_F(Ip4FormTest, TwoControllersGiveTwoPagesToldApartByTheirMac) {
  // The addresses differ in their last byte only, so a shortened or shared MAC string would make
  // the two pages look alike.
  IP4_CFG2_FORM *First = StartOne(nullptr, {.Mac = {0x02, 0, 0, 0, 0, 0x01}});
  IP4_CFG2_FORM *Second = StartOne(nullptr, {.Mac = {0x02, 0, 0, 0, 0, 0x02}});
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  EXPECT_NE(First->FormHiiHandle, Second->FormHiiHandle);
  EXPECT_EQ(Hii->PackageListCount(), 2u);
  EXPECT_EQ(ifr::Text(Exported(First), 3), u"Configure network parameters. (MAC:020000000001)");
  EXPECT_EQ(ifr::Text(Exported(Second), 3), u"Configure network parameters. (MAC:020000000002)");
}

TEST_F(Ip4FormTest, WithNoAddressOnlyConfiguredShowsUntilItIsTicked) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  // Block is kept and edited below as the browser would edit its copy. Nothing is submitted, so
  // what changes on the page comes from the form's own suppress conditions.
  std::vector<uint8_t> Block = Extract(Form);
  ifr::PackageList List = Exported(Form);
  const ifr::FormSet &Set = List.FormSets.at(0);
  // With question 256 equal to 0 the conditions hide questions 257 to 261. The blank line is the
  // empty subtitle, which has no condition.
  EXPECT_EQ(ifr::RenderPage(List, Set, Set.Forms.at(0), Block),
            "IPv4 Network Configuration\n"
            "Configure network parameters. (MAC:020000000001)\n"
            "[ ] Configured\n"
            "\n"
            "> Save Changes and Exit\n");
  Block[0] = 1;  // the user ticks "Configured"
  EXPECT_EQ(ifr::RenderPage(List, Set, Set.Forms.at(0), Block),
            "IPv4 Network Configuration\n"
            "Configure network parameters. (MAC:020000000001)\n"
            "[X] Configured\n"
            "[ ] Enable DHCP\n"
            "Local IP Address        []\n"
            "Local NetMask           []\n"
            "Local Gateway           []\n"
            "Local DNS Servers       []\n"
            "\n"
            "> Save Changes and Exit\n");
  // Question 257 is stored at offset 1. Once it is 1 the second half of the OR condition hides the
  // four text fields, although "Configured" is still ticked.
  Block[1] = 1;  // and DHCP: the address fields go
  std::string Page = ifr::RenderPage(List, Set, Set.Forms.at(0), Block);
  EXPECT_NE(Page.find("[X] Enable DHCP"), std::string::npos);
  EXPECT_EQ(Page.find("Local IP Address"), std::string::npos);
}

TEST_F(Ip4FormTest, ExtractConfigAnswersForItsOwnVarstoreOnly) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Form->ConfigAccess;
  EFI_STRING Progress = nullptr, Results = nullptr;
  // Progress and Results are each required even when the request itself is null, which is
  // otherwise a valid way to ask for everything.
  EXPECT_EQ(Access->ExtractConfig(Access, nullptr, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, nullptr), EFI_INVALID_PARAMETER);

  // The GUID and path are the form's own and only the name differs, so the refusal must come from
  // comparing the name.
  std::u16string Other = sim::config::Header(gIp4Config2NvDataGuid, u"OTHER_STORE", Form->FormDevicePath);
  EFI_STRING OtherText = reinterpret_cast<EFI_STRING>(Other.data());
  EXPECT_EQ(Access->ExtractConfig(Access, OtherText, &Progress, &Results), EFI_NOT_FOUND);
  // Progress stays at the start of the request, which tells the caller that none of it was
  // processed.
  EXPECT_EQ(Progress, OtherText);

  // No request: the whole buffer, with the header of the form's own path.
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  // With no request to echo, the answer carries a WIDTH of 16 hex digits. 0x260 is 608 bytes, so
  // 1216 zero digits follow for a page where nothing is set.
  std::u16string Expected = HeaderOf(Form) + u"&OFFSET=0&WIDTH=0000000000000260&VALUE=" +
                            Value(std::vector<uint8_t>(IP4_CONFIG2_NVDATA_SIZE));
  EXPECT_EQ(U8(U16(Results)), U8(Expected));
  Bs()->FreePool(Results);

  // A header alone: the same, Progress at the request's end.
  std::u16string Header = HeaderOf(Form);
  EFI_STRING HeaderText = reinterpret_cast<EFI_STRING>(Header.data());
  ASSERT_EQ(Access->ExtractConfig(Access, HeaderText, &Progress, &Results), EFI_SUCCESS);
  // Points at the request's terminating zero, meaning that the whole string was consumed.
  EXPECT_EQ(Progress, HeaderText + Header.size());
  Bs()->FreePool(Results);

  // Part of it: offset 0, one byte.
  std::u16string Part = Header + u"&OFFSET=0&WIDTH=1";
  ASSERT_EQ(Access->ExtractConfig(Access, reinterpret_cast<EFI_STRING>(Part.data()), &Progress, &Results),
            EFI_SUCCESS);
  // The answer repeats the requested element as it was written and adds the value. The single byte
  // is the "Configured" flag, still 0.
  EXPECT_EQ(U8(U16(Results)), U8(Part + u"&VALUE=00"));
  Bs()->FreePool(Results);
}

TEST_F(Ip4FormTest, RouteConfigRefusesWhatReachesPastTheBuffer) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Form->ConfigAccess;
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Access->RouteConfig(Access, nullptr, &Progress), EFI_INVALID_PARAMETER);
  // Here the name and path match and the GUID is another one. Together with the name check in the
  // ExtractConfig test, both parts of the store's identity are covered.
  std::u16string Other = sim::config::Header(gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARSTORE_NAME,
                                             Form->FormDevicePath) + u"&OFFSET=0&WIDTH=1&VALUE=01";
  EXPECT_EQ(Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Other.data()), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, reinterpret_cast<EFI_STRING>(Other.data()));

  // The valid offsets are 0 to 0x25F. In order: a start just past the end, two bytes starting on
  // the last one, a width one too large, and two sums that wrap in 64 bits (1 + FFFFFFFFFFFFFFFF
  // gives 0, FFFFFFFFFFFFFFFF + 2 gives 1), so comparing the plain sum with the size would let
  // them through. The last string has a good first element and a bad second one, and is refused as
  // well.
  const char16_t *Elements[] = {
      u"&OFFSET=260&WIDTH=1&VALUE=01",
      u"&OFFSET=25F&WIDTH=2&VALUE=0101",
      u"&OFFSET=0&WIDTH=261&VALUE=01",
      u"&OFFSET=1&WIDTH=FFFFFFFFFFFFFFFF&VALUE=01",
      u"&OFFSET=FFFFFFFFFFFFFFFF&WIDTH=2&VALUE=0101",
      u"&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=10000&WIDTH=1&VALUE=01",
  };
  for (const char16_t *Tail : Elements) {
    std::u16string Config = HeaderOf(Form) + Tail;
    EFI_STATUS Status = Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Config.data()), &Progress);
    // The tail is added to the message because the six cases share this line.
    EXPECT_TRUE(Status == EFI_INVALID_PARAMETER) << U8(Tail) << ": " << std::hex << Status;
  }
  // Within the buffer with "Configured" clear: accepted, nothing applied.
  std::u16string Fine = HeaderOf(Form) + u"&OFFSET=0&WIDTH=1&VALUE=00";
  EXPECT_EQ(Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Fine.data()), &Progress), EFI_SUCCESS);
}

TEST_F(Ip4FormTest, CallbackRefusesNullPointersBeforeAnythingElse) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Form->ConfigAccess;
  EFI_IFR_TYPE_VALUE V{};
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  // An unsupported action would be EFI_UNSUPPORTED: the null pointer wins.
  EXPECT_EQ(Access->Callback(nullptr, EFI_BROWSER_ACTION_CHANGED, KEY_SAVE_CHANGES, 0, &V, &Request),
            EFI_INVALID_PARAMETER);
  // Combines a null value with an action that is unsupported in itself, so the status shows which
  // check comes first.
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_CHANGING, KEY_SAVE_CHANGES, 0, nullptr, &Request),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_RETRIEVE, KEY_SAVE_CHANGES, 0, &V, nullptr),
            EFI_INVALID_PARAMETER);
  // The same action with valid pointers gives the other status, which proves that the two earlier
  // refusals were about the pointers.
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_CHANGING, KEY_SAVE_CHANGES, 0, &V, &Request),
            EFI_UNSUPPORTED);
  // Without the browser's data: not found.
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, KEY_LOCAL_IP, 0, &V, &Request), EFI_NOT_FOUND);
}

TEST_F(Ip4FormTest, CallbackChecksTheFieldAndShowsThePopUp) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  // One field's text, the status the callback must return and the pop-up it must show.
  struct Case {
    EFI_QUESTION_ID Id;
    const char16_t *Text;
    EFI_STATUS Expected;
    const char *PopUp;  // null: none
  };
  const Case Cases[] = {
      {KEY_LOCAL_IP, u"192.168.10.12", EFI_SUCCESS, nullptr},
      {KEY_LOCAL_IP, u"192.168.10.255", EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {KEY_LOCAL_IP, u"256.1.1.1", EFI_INVALID_PARAMETER, "Invalid IP address!"},
      {KEY_SUBNET_MASK, u"255.255.0.255", EFI_INVALID_PARAMETER, "Invalid Subnet Mask!"},
      {KEY_SUBNET_MASK, u"0.0.0.0", EFI_SUCCESS, nullptr},
      {KEY_GATE_WAY, u"0.0.0.0", EFI_SUCCESS, nullptr},
      {KEY_GATE_WAY, u"224.0.0.1", EFI_INVALID_PARAMETER, "Invalid Gateway!"},
      {KEY_DNS, u"10.0.0.2  10.0.0.3", EFI_SUCCESS, nullptr},
      {KEY_DNS, u"10.0.0.2,10.0.0.3", EFI_INVALID_PARAMETER, "Invalid Dns Server!"},
      {KEY_DNS, u"10.0.0.2 10.0.0.0", EFI_INVALID_PARAMETER, "Invalid Dns Server!"},
  };
  for (const Case &C : Cases) {
    // A fresh page for each case, so that text from the case before cannot influence the result.
    IP4_CONFIG2_IFR_NVDATA Data{};
    Data.IfrConfigured = 1;
    // Any id not named here falls through to the DNS field, so a case for a new question needs its
    // own branch.
    CHAR16 *Field = C.Id == KEY_LOCAL_IP      ? Data.IfrStationAddress
                    : C.Id == KEY_SUBNET_MASK ? Data.IfrSubnetMask
                    : C.Id == KEY_GATE_WAY    ? Data.IfrGateway
                                              : Data.IfrDnsServers;
    SetText(Field, C.Text);
    BrowserHolds(Data);
    // Drops earlier output, so Screen holds only what this one callback printed.
    Fw().Console().Clear();
    // The pop-up waits for a key inside the call, so the key must be queued beforehand. It is
    // queued only when a pop-up is expected.
    if (C.PopUp != nullptr) Fw().Console().PushKey({0, u'\r'});
    EXPECT_EQ(Callback(Form, C.Id), C.Expected) << U8(C.Text);
    std::string Screen = Fw().Console().Output();
    if (C.PopUp != nullptr) {
      EXPECT_NE(Screen.find(C.PopUp), std::string::npos) << U8(C.Text) << ": " << Screen;
      EXPECT_EQ(Fw().Console().PendingKeys(), 0u) << "the pop-up waits for the key";
    } else {
      EXPECT_EQ(Screen, "") << U8(C.Text);
    }
  }
  // Checked after the loop, by which time several pop-ups have changed and restored the attribute.
  EXPECT_EQ(Fw().Console().ConOut()->Mode->Attribute, INT32(sim::SimConsole::kDefaultAttribute))
      << "the pop-up puts the colours back";
}

TEST_F(Ip4FormTest, SaveAsksTheBrowserToSubmit) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  IP4_CONFIG2_IFR_NVDATA Data{};  // "Configured" not ticked: nothing to apply
  BrowserHolds(Data);
  // Starts as NONE, so the SUBMIT found afterwards can only have been set by the callback.
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(Callback(Form, KEY_SAVE_CHANGES, &Request), EFI_SUCCESS);
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  // The two check boxes also carry the callback flag, so the browser calls for them too. They must
  // succeed without the driver objecting.
  EXPECT_EQ(Callback(Form, KEY_ENABLE), EFI_SUCCESS);
  EXPECT_EQ(Callback(Form, KEY_DHCP_ENABLE), EFI_SUCCESS);
}

TEST_F(Ip4FormTest, ARefusedRegistrationLeavesTheServiceWithoutItsPage) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  // Must be set before the controller is connected, since the driver registers its package while
  // it starts.
  Hii->FailNextRegistration(EFI_INVALID_PARAMETER);  // what U-Boot answers for a form package
  sim::SimNetController *Nic = AddController({.Mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}});
  // The connection itself must succeed: a refused page is not an error of the network service.
  ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  IP4_SERVICE_DATA *Service = ServiceOf(Nic);
  ASSERT_NE(Service, nullptr);
  // The firmware's answer is kept in the form, while the handles below are null because the partly
  // built registration was undone.
  EXPECT_EQ(Service->CfgContext.Form.FormStatus, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service->CfgContext.Form.FormChildHandle, nullptr);
  EXPECT_EQ(Service->CfgContext.Form.FormHiiHandle, nullptr);
  EXPECT_EQ(Hii->PackageListCount(), 0u);
  // Configuration through the protocol remains available without the page.
  EXPECT_TRUE(Has(Nic->ServiceHandle(), gEfiIp4Config2ProtocolGuid));
  EXPECT_EQ(Fw().Console().Output(),
            "IPv4 (MAC:525400123456): the firmware refused the setup form (Invalid Parameter); the network works "
            "without it.\r\n");
  // Searches all handles, so a config access protocol left on some forgotten child would be found
  // too. As nothing is found, there is no handle buffer to free.
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles),
            EFI_NOT_FOUND);
  // A child works as on any service.
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(Service->Binding.CreateChild(&Service->Binding, &Child), EFI_SUCCESS);
  EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, Child), EFI_SUCCESS);
  // The service goes with this call, so Service must not be used afterwards. The next check looks
  // it up again from the controller.
  EXPECT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Nic), nullptr);
}

TEST_F(Ip4FormTest, DisconnectTakesThePageAway) {
  sim::SimNetController *Nic = nullptr;
  IP4_CFG2_FORM *Form = StartOne(&Nic);
  ASSERT_NE(Form, nullptr);
  // Copied out first because Form lies inside the service data, which the disconnect releases.
  EFI_HANDLE FormHandle = Form->FormChildHandle;
  EXPECT_EQ(Bs()->DisconnectController(ServiceOf(Nic)->MnpChild, Image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Nic), nullptr);
  EXPECT_EQ(Hii->PackageListCount(), 0u);
  // The handle value is only looked up, not used. It must no longer be known, which means that
  // every protocol was removed from it.
  EXPECT_FALSE(Fw().Protocols().IsHandle(FormHandle));
}

// Fails the first allocation of a start, then the second, and so on until the page registers. A
// start can end in three ways: it fails and must leave nothing, it succeeds without the page, or
// it succeeds with it. The service is taken down after both kinds of success, so each round begins
// from the same state.
TEST_F(Ip4FormTest, AllocationFailuresInTheRegistrationLeaveNothingBehind) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::SimNetController *Nic = AddController();
  bool Registered = false;
  unsigned Failures = 0;
  for (unsigned N = 1; N < 400 && !Registered; ++N) {
    // Measured anew in each round, before the fault is armed, so a leak is reported with the
    // number of the allocation that caused it.
    size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Start(Nic);
    // An N beyond the last allocation of the start leaves the fault armed, and it would then hit
    // the checks or the disconnect below.
    Fw().Memory().ClearFaultInjection();
    IP4_SERVICE_DATA *Service = ServiceOf(Nic);
    if (EFI_ERROR(Status)) {
      Failures++;
      EXPECT_EQ(Service, nullptr) << N;
      EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks) << N;
      EXPECT_EQ(Hii->PackageListCount(), 0u) << N;
      continue;
    }
    ASSERT_NE(Service, nullptr);
    // A successful start is not enough to end the sweep, because an allocation failure inside the
    // registration costs only the page.
    Registered = Service->CfgContext.Form.FormStatus == EFI_SUCCESS;
    // A page that did not register must not leave its package list in the database while the
    // service runs on.
    if (!Registered) EXPECT_EQ(Hii->PackageListCount(), 0u) << N;
    ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS) << N;
    ASSERT_EQ(ServiceOf(Nic), nullptr) << N;
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks) << N;
    EXPECT_EQ(Hii->PackageListCount(), 0u) << N;
  }
  // False here means that the limit of 400 was reached before the page ever registered.
  EXPECT_TRUE(Registered);
  // Guards against a sweep that passes without having tested anything, for example if the injected
  // faults never reached the driver.
  EXPECT_GT(Failures, 5u) << "the sweep went through the service's creation";
}

TEST_F(Ip4FormTest, TheStaticConfigurationShowsOnThePage) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &ContextOfForm(Form)->Config2;
  // The policy is set first because manual addresses, gateways and DNS servers can be written only
  // under the static policy.
  EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Static), &Static), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {{{192, 168, 10, 12}}, {{255, 255, 255, 0}}};
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Gateways[2] = {{{192, 168, 10, 1}}, {{192, 168, 10, 2}}};
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, 4, Gateways), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Dns[2] = {{{10, 0, 0, 2}}, {{10, 0, 0, 3}}};
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, sizeof(Dns), Dns), EFI_SUCCESS);

  // The list describes the layout only and is used for both renderings. The values come from a new
  // Extract each time.
  ifr::PackageList List = Exported(Form);
  const ifr::FormSet &Set = List.FormSets.at(0);
  // The DNS servers are joined by a single space, the same form in which the field accepts them.
  EXPECT_EQ(ifr::RenderPage(List, Set, Set.Forms.at(0), Extract(Form)),
            "IPv4 Network Configuration\n"
            "Configure network parameters. (MAC:020000000001)\n"
            "[X] Configured\n"
            "[ ] Enable DHCP\n"
            "Local IP Address        [192.168.10.12]\n"
            "Local NetMask           [255.255.255.0]\n"
            "Local Gateway           [192.168.10.1]\n"
            "Local DNS Servers       [10.0.0.2 10.0.0.3]\n"
            "\n"
            "> Save Changes and Exit\n");

  // Two gateways: the page cannot show them, and shows no address at all.
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, sizeof(Gateways), Gateways), EFI_SUCCESS);
  // "Configured" stays ticked although every address field is blank, which tells this state apart
  // from an interface with no configuration.
  std::string Page = ifr::RenderPage(List, Set, Set.Forms.at(0), Extract(Form));
  EXPECT_NE(Page.find("[X] Configured\n[ ] Enable DHCP\nLocal IP Address        []\nLocal NetMask           []\n"
                      "Local Gateway           []\nLocal DNS Servers       []\n"),
            std::string::npos)
      << Page;
}

TEST_F(Ip4FormTest, UnderDhcpThePageShowsConfiguredOnlyOnceTheLeaseIsIn) {
  sim::SimNetController *Nic = nullptr;
  IP4_CFG2_FORM *Form = StartOne(&Nic);
  ASSERT_NE(Form, nullptr);
  // Lives on the test's stack, so it is destroyed when the test body ends, ahead of the fixture's
  // teardown.
  fakedhcp::FakeDhcp4Service Dhcp;
  ASSERT_EQ(Dhcp.Install(Nic->ServiceHandle()), EFI_SUCCESS);
  ifr::PackageList List = Exported(Form);
  const ifr::FormSet &Set = List.FormSets.at(0);
  // Static, then DHCP again from the page: the process starts.
  ASSERT_EQ(SubmitPage(Form, Page(u"10.0.0.9", u"255.255.255.0", u"10.0.0.1", u"")), EFI_SUCCESS);
  // Only the two flags are set. The address fields stay empty, which a DHCP submission accepts.
  IP4_CONFIG2_IFR_NVDATA ToDhcp{};
  ToDhcp.IfrConfigured = 1;
  ToDhcp.IfrDhcpEnabled = 1;
  ASSERT_EQ(SubmitPage(Form, ToDhcp), EFI_SUCCESS);
  // Deferred procedure calls run only when they are dispatched, so the DHCP process is looked for
  // after this call and not straight after the submission.
  NetUtilDispatchDpc();
  ASSERT_TRUE(Dhcp.Running());
  // While no lease is there the page reports "Configured" as 0, and that alone hides the DHCP
  // check box as well, even though DHCP is the policy.
  std::string Running = ifr::RenderPage(List, Set, Set.Forms.at(0), Extract(Form));
  EXPECT_NE(Running.find("[ ] Configured\n\n> Save"), std::string::npos) << Running;

  fakedhcp::Lease Lease{0x0A000005, 0xFFFFFF00, 0x0A000001, {}};
  Dhcp.Complete(&Lease);
  NetUtilDispatchDpc();
  std::string Leased = ifr::RenderPage(List, Set, Set.Forms.at(0), Extract(Form));
  // Both flags are now 1, so the check boxes show and the DHCP condition keeps the address fields
  // hidden.
  EXPECT_NE(Leased.find("[X] Configured\n[X] Enable DHCP\n\n> Save"), std::string::npos) << Leased;
  EXPECT_EQ(Leased.find("Local IP Address"), std::string::npos) << Leased;
  // The controller goes before the fake DHCP4 service does.
  EXPECT_EQ(Bs()->DisconnectController(ServiceOf(Nic)->MnpChild, Image, nullptr), EFI_SUCCESS);
}

TEST_F(Ip4FormTest, SubmissionsFollowTheFieldRules) {
  // Each case gives a page, the status and pop-up it must produce, and the raw bytes of the three
  // items afterwards, so a partly applied page can be told from one refused as a whole.
  struct Case {
    const char *Name;
    IP4_CONFIG2_IFR_NVDATA Data;
    EFI_STATUS Expected;
    const char *PopUp;  // null: none
    std::vector<uint8_t> Manual, Gateway, Dns;  // afterwards; {} : unset
  };
  // The bytes of the static page submitted before each case. A manual address item is the address
  // followed by its mask, 8 bytes together.
  const std::vector<uint8_t> OldManual = {192, 168, 1, 5, 255, 255, 255, 0}, OldGateway = {192, 168, 1, 1},
                             OldDns = {192, 168, 1, 53};
  // All its texts are valid, so only the cleared flag can explain why nothing changes.
  IP4_CONFIG2_IFR_NVDATA NotTicked = Page(u"10.1.1.1", u"255.0.0.0", u"10.1.1.2", u"");
  NotTicked.IfrConfigured = 0;
  const Case Cases[] = {
      {"valid", Page(u"192.168.10.12", u"255.255.255.0", u"192.168.10.1", u"10.0.0.2  10.0.0.3"), EFI_SUCCESS,
       nullptr, {192, 168, 10, 12, 255, 255, 255, 0}, {192, 168, 10, 1}, {10, 0, 0, 2, 10, 0, 0, 3}},
      {"non-contiguous mask", Page(u"192.168.10.12", u"255.255.0.255", u"192.168.10.1", u""), EFI_INVALID_PARAMETER,
       "Invalid Subnet Mask!", OldManual, OldGateway, OldDns},
      {"bad station", Page(u"192.168.10.0", u"255.255.255.0", u"192.168.10.1", u""), EFI_INVALID_PARAMETER,
       "Invalid IP address!", OldManual, OldGateway, OldDns},
      {"multicast gateway", Page(u"192.168.10.12", u"255.255.255.0", u"224.0.0.1", u""), EFI_INVALID_PARAMETER,
       "Invalid Gateway!", OldManual, OldGateway, OldDns},
      {"mask 0.0.0.0", Page(u"10.1.2.3", u"0.0.0.0", u"10.1.2.1", u""), EFI_SUCCESS, nullptr,
       {10, 1, 2, 3, 0, 0, 0, 0}, {10, 1, 2, 1}, OldDns},
      {"comma in DNS", Page(u"192.168.10.12", u"255.255.255.0", u"192.168.10.1", u"10.0.0.2,10.0.0.3"), EFI_SUCCESS,
       "Invalid Dns Server!", {192, 168, 10, 12, 255, 255, 255, 0}, {192, 168, 10, 1}, OldDns},
      {"DNS not unicast", Page(u"192.168.10.12", u"255.255.255.0", u"192.168.10.1", u"10.0.0.2 0.0.0.0"),
       EFI_INVALID_PARAMETER, "Invalid Dns Server!", OldManual, OldGateway, OldDns},
      {"gateway 0.0.0.0", Page(u"192.168.10.12", u"255.255.255.0", u"0.0.0.0", u"10.0.0.9"), EFI_INVALID_PARAMETER,
       nullptr, {192, 168, 10, 12, 255, 255, 255, 0}, OldGateway, OldDns},
      {"not ticked", NotTicked, EFI_SUCCESS, nullptr, OldManual, OldGateway, OldDns},
  };
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  for (const Case &C : Cases) {
    // From the same static configuration every time.
    IP4_CONFIG2_IFR_NVDATA Dhcp{};
    // The form is shared by all cases, so the policy is switched to DHCP and back before each one.
    // That keeps the previous case's outcome out of the next.
    Dhcp.IfrConfigured = 1;
    Dhcp.IfrDhcpEnabled = 1;
    ASSERT_EQ(SubmitPage(Form, Dhcp), EFI_SUCCESS) << C.Name;
    ASSERT_EQ(SubmitPage(Form, Page(u"192.168.1.5", u"255.255.255.0", u"192.168.1.1", u"192.168.1.53")), EFI_SUCCESS)
        << C.Name;
    // Removes anything the two preparing submissions printed, so that an empty screen can be
    // required below.
    Fw().Console().Clear();
    if (C.PopUp != nullptr) Fw().Console().PushKey({0, u'\r'});
    EXPECT_EQ(SubmitPage(Form, C.Data), C.Expected) << C.Name;
    std::string Screen = Fw().Console().Output();
    if (C.PopUp != nullptr)
      EXPECT_NE(Screen.find(C.PopUp), std::string::npos) << C.Name << ": " << Screen;
    else
      EXPECT_EQ(Screen, "") << C.Name;
    // Holds for both kinds of case: the pop-up took its one key, or none was queued.
    EXPECT_EQ(Fw().Console().PendingKeys(), 0u) << C.Name;
    // Read through the Config2 protocol and not from the page, so the stored bytes are compared
    // and not their text.
    EXPECT_EQ(ItemBytes(Form, Ip4Config2DataTypeManualAddress), C.Manual) << C.Name;
    EXPECT_EQ(ItemBytes(Form, Ip4Config2DataTypeGateway), C.Gateway) << C.Name;
    EXPECT_EQ(ItemBytes(Form, Ip4Config2DataTypeDnsServer), C.Dns) << C.Name;
  }
}

TEST_F(Ip4FormTest, AnUnterminatedDnsFieldIsReadToItsEndOnly) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  IP4_CONFIG2_IFR_NVDATA Data = Page(u"192.168.10.12", u"255.255.255.0", u"192.168.10.1", u"");
  // 255 characters, no terminator: 23 addresses and spaces to the end.
  std::u16string Dns;
  // Each round adds 10 characters, 8 for the address and 2 spaces, so 23 rounds give 230. The
  // resize then fills up to 255 with spaces.
  for (int I = 0; I < 23; ++I) Dns += u"10.0.0." + std::u16string(1, char16_t(u'1' + I % 9)) + u"  ";
  Dns.resize(255, u' ');
  Dns[254] = u'7';  // the last character ends a token "7": refused if read on past the field
  // DNS is the last field of the structure, 98 + 2 * 255 = 608, so a reader that looked for a
  // terminator would leave the submitted buffer altogether.
  for (size_t I = 0; I < 255; ++I) Data.IfrDnsServers[I] = Dns[I];
  Fw().Console().PushKey({0, u'\r'});
  // Success with a pop-up is the outcome of DNS text that does not parse, as in the comma case:
  // the other fields are still applied.
  EXPECT_EQ(SubmitPage(Form, Data), EFI_SUCCESS);
  EXPECT_NE(Fw().Console().Output().find("Invalid Dns Server!"), std::string::npos) << "the lone 7 is not an address";
  // The same with an address ending exactly at the field's end.
  std::u16string Exact;
  for (int I = 0; I < 24; ++I) Exact += u"10.0.0.1  ";
  // Filler only. It brings the length to 252, the resize adds three more characters, and the
  // replacement below overwrites all of them from position 240 on.
  Exact += u"10.0.0.99999";
  Exact.resize(255);
  Exact.replace(240, 15, u"192.168.100.200");
  for (size_t I = 0; I < 255; ++I) Data.IfrDnsServers[I] = Exact[I];
  Fw().Console().Clear();
  // The status separates the two outcomes. Text that failed to parse would give success and a
  // pop-up, whereas an error without a pop-up means that all 25 addresses reached the item. No key
  // is queued for that reason.
  EXPECT_EQ(SubmitPage(Form, Data), EFI_INVALID_PARAMETER) << "10.0.0.1 twice is refused by the DNS item";
  EXPECT_EQ(Fw().Console().Output(), "") << "but the text parsed within its field";
}

// Repeats one submission over a known old configuration while failing its first, second and each
// later allocation. After each failure the items are checked, the old configuration is restored,
// and both values and pool count must match the state before.
TEST_F(Ip4FormTest, AllocationFailuresInRouteConfigLeaveNothingBehind) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Form->ConfigAccess;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &ContextOfForm(Form)->Config2;
  // Like Page with SubmitPage, but with the DHCP flag as a parameter, since the test alternates
  // between the two policies.
  auto Submit = [&](bool Dhcp, const char16_t *Ip, const char16_t *Gateway, const char16_t *Dns) {
    IP4_CONFIG2_IFR_NVDATA Data{};
    Data.IfrConfigured = 1;
    Data.IfrDhcpEnabled = Dhcp;
    SetText(Data.IfrStationAddress, Ip);
    SetText(Data.IfrSubnetMask, u"255.255.255.0");
    SetText(Data.IfrGateway, Gateway);
    SetText(Data.IfrDnsServers, Dns);
    std::vector<uint8_t> Block(reinterpret_cast<uint8_t *>(&Data), reinterpret_cast<uint8_t *>(&Data) + sizeof(Data));
    std::u16string Config = HeaderOf(Form) + u"&OFFSET=0&WIDTH=260&VALUE=" + Value(Block);
    EFI_STRING Progress = nullptr;
    return Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Config.data()), &Progress);
  };
  auto Item = [&](EFI_IP4_CONFIG2_DATA_TYPE Type, EFI_STATUS *Status) {
    // 64 bytes are ample for the items read here, the longest being the 8-byte address with its
    // mask or two DNS servers.
    std::vector<uint8_t> Data(64);
    UINTN Size = Data.size();
    *Status = Config2->GetData(Config2, Type, &Size, Data.data());
    Data.resize(EFI_ERROR(*Status) ? 0 : Size);
    return Data;
  };
  // The order of the types fixes the indices used below: 0 policy, 1 manual address, 2 gateway, 3
  // DNS servers.
  auto Snapshot = [&] {
    std::vector<std::vector<uint8_t>> Items;
    for (auto Type : {Ip4Config2DataTypePolicy, Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway,
                      Ip4Config2DataTypeDnsServer}) {
      EFI_STATUS Status;
      Items.push_back(Item(Type, &Status));
      // An error is stored as 0xEE and the low byte of the status, so EFI_NOT_READY becomes {0xEE,
      // 0x06}. Two bytes cannot be mistaken for an item, whose values here are 4 or 8 bytes long.
      if (EFI_ERROR(Status)) Items.back() = {0xEE, uint8_t(Status)};  // the item's state, not a value
    }
    return Items;
  };
  // Old and new differ in each of the three values, and in the number of DNS servers, so a
  // snapshot shows for each item which of the two it holds.
  const char16_t *OldIp = u"192.168.10.12", *OldGw = u"192.168.10.1", *OldDns = u"192.168.10.8 192.168.10.9";
  const char16_t *NewIp = u"192.168.20.12", *NewGw = u"192.168.20.1", *NewDns = u"192.168.20.8";
  ASSERT_EQ(Submit(true, u"", u"", u""), EFI_SUCCESS);
  ASSERT_EQ(Submit(false, NewIp, NewGw, NewDns), EFI_SUCCESS);
  // Both reference snapshots are taken from real submissions. The new one comes first, so that the
  // driver is left in the old configuration, where the sweep has to start.
  auto New = Snapshot();
  ASSERT_EQ(Submit(true, u"", u"", u""), EFI_SUCCESS);
  ASSERT_EQ(Submit(false, OldIp, OldGw, OldDns), EFI_SUCCESS);
  auto Old = Snapshot();
  // Taken with the old configuration in place. Only after returning to that same configuration can
  // the count be compared.
  size_t Baseline = Fw().Memory().PoolBlocksOutstanding();

  unsigned OutOfMemory = 0;
  for (unsigned N = 1; N < 200; ++N) {
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Submit(false, NewIp, NewGw, NewDns);
    // Disarmed before the snapshot and the restoring submissions, which must not fail on a fault
    // the attempt did not reach.
    Fw().Memory().ClearFaultInjection();
    auto Now = Snapshot();
    // Each item holds its old value or its new one; a manual address whose
    // apply failed says so (EFI_NOT_READY) until the policy changes.
    for (size_t I = 0; I < Now.size(); ++I) {
      // Only the manual address may be in this state. The same marker on another item fails the
      // test.
      bool NotReady = I == 1 && Now[I] == std::vector<uint8_t>{0xEE, uint8_t(EFI_NOT_READY)};
      EXPECT_TRUE(Now[I] == Old[I] || Now[I] == New[I] || NotReady) << "item " << I << " after failure " << N;
    }
    // The first success ends the sweep. It must have applied every item, so a swallowed allocation
    // failure would show as a difference from New.
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Now, New) << N;
      break;
    }
    OutOfMemory++;
    // Back to the old configuration: nothing of the failed attempt is left.
    ASSERT_EQ(Submit(true, u"", u"", u""), EFI_SUCCESS) << N;
    // The second half of the restoring pair: the policy has just gone to DHCP, and this brings
    // back the static one with the old values.
    ASSERT_EQ(Submit(false, OldIp, OldGw, OldDns), EFI_SUCCESS) << N;
    EXPECT_EQ(Snapshot(), Old) << N;
    // Compared after the restore because the stored items themselves take pool blocks, and a
    // half-applied page may hold a different number of them.
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Baseline) << N;
  }
  EXPECT_GE(OutOfMemory, 3u) << "the buffer, the submitted values and the items are allocated";
}

}  // namespace
