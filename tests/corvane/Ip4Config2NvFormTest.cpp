// The configuration form on the simulated firmware's HII: the package list
// read back with our own IFR reader, its registration per controller on a
// child handle, ExtractConfig, RouteConfig and Callback through the
// configuration routing and the browser's data, the pop-ups, and a
// firmware that refuses the page.
#include <cstring>
#include <string>
#include <vector>

#include "IfrReader.h"
#include "Ip4DriverTestSupport.h"
#include "corvane/Ip4Config2Nv.h"
#include "sim/hii/SimFormBrowser.h"
#include "sim/hii/SimHii.h"
#include "sim/hii/SimHiiConfigRouting.h"
#include "uefi/protocol/HiiConfigRouting.h"

namespace {

using ip4test::Ip4DriverFixture;

std::u16string U16(const CHAR16 *Text) { return Text == nullptr ? u"(null)" : std::u16string(Text); }
std::string U8(const std::u16string &Text) { return ifr::Utf8(Text); }

class Ip4FormTest : public Ip4DriverFixture {
 protected:
  void SetUp() override {
    Ip4DriverFixture::SetUp();
    Hii = std::make_unique<sim::SimHii>(Fw());
    Routing = std::make_unique<sim::SimHiiConfigRouting>(Fw());
    Browser = std::make_unique<sim::SimFormBrowser>(Fw());
  }
  void BeforeTeardown() override {
    Ip4DriverFixture::BeforeTeardown();
    Browser.reset();
    Routing.reset();
    Hii.reset();
  }

  // A driver started on one controller (or two).
  IP4_CFG2_FORM *StartOne(sim::SimNetController **Out = nullptr, const sim::NetControllerOptions &Options = {}) {
    if (Image == nullptr) EXPECT_EQ(LoadDriver(), EFI_SUCCESS);
    sim::SimNetController *Nic = AddController(Options);
    EXPECT_EQ(Start(Nic), EFI_SUCCESS);
    if (Out != nullptr) *Out = Nic;
    IP4_SERVICE_DATA *Service = ServiceOf(Nic);
    return Service == nullptr ? nullptr : &Service->CfgContext.Form;
  }

  std::u16string HeaderOf(IP4_CFG2_FORM *Form) {
    return sim::config::Header(gIp4Config2NvDataGuid, IP4_CONFIG2_VARSTORE_NAME, Form->FormDevicePath);
  }

  ifr::PackageList Exported(IP4_CFG2_FORM *Form) {
    std::vector<uint8_t> Bytes = Hii->Export(Form->FormHiiHandle);
    ifr::PackageList List;
    std::string Error;
    EXPECT_TRUE(ifr::Decode(Bytes.data(), Bytes.size(), &List, &Error)) << Error;
    return List;
  }

  // The whole buffer as ExtractConfig answers it, through the routing.
  std::vector<uint8_t> Extract(IP4_CFG2_FORM *Form) {
    std::u16string Request = HeaderOf(Form);
    EFI_STRING Progress = nullptr, Results = nullptr;
    EFI_HII_CONFIG_ROUTING_PROTOCOL *R = Routing->Protocol();
    EXPECT_EQ(R->ExtractConfig(R, reinterpret_cast<EFI_STRING>(Request.data()), &Progress, &Results), EFI_SUCCESS);
    std::vector<uint8_t> Block(IP4_CONFIG2_NVDATA_SIZE);
    if (Results == nullptr) return Block;
    UINTN Size = Block.size();
    EXPECT_EQ(R->ConfigToBlock(R, Results, Block.data(), &Size, &Progress), EFI_SUCCESS);
    Bs()->FreePool(Results);
    return Block;
  }

  // Hex of a buffer as a configuration VALUE (highest byte first).
  static std::u16string Value(const std::vector<uint8_t> &Block) {
    static const char16_t Digits[] = u"0123456789abcdef";
    std::u16string Out;
    for (size_t I = Block.size(); I-- > 0;) {
      Out += Digits[Block[I] >> 4];
      Out += Digits[Block[I] & 15];
    }
    return Out;
  }

  // The browser's copy of the form's varstore.
  void BrowserHolds(const IP4_CONFIG2_IFR_NVDATA &Data) {
    std::vector<uint8_t> Block(reinterpret_cast<const uint8_t *>(&Data),
                               reinterpret_cast<const uint8_t *>(&Data) + sizeof(Data));
    Browser->SetData(gIp4Config2NvDataGuid, IP4_CONFIG2_VARSTORE_NAME,
                     u"&OFFSET=0&WIDTH=0260&VALUE=" + Value(Block));
  }

  EFI_STATUS Callback(IP4_CFG2_FORM *Form, EFI_QUESTION_ID Id, EFI_BROWSER_ACTION_REQUEST *Request = nullptr) {
    EFI_IFR_TYPE_VALUE V{};
    EFI_BROWSER_ACTION_REQUEST Ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
    return Form->ConfigAccess.Callback(&Form->ConfigAccess, EFI_BROWSER_ACTION_CHANGED, Id, EFI_IFR_TYPE_STRING, &V,
                                       Request != nullptr ? Request : &Ignored);
  }

  static void SetText(CHAR16 *Field, const char16_t *Text) {
    for (size_t I = 0; Text[I] != 0; ++I) Field[I] = Text[I];
  }

  std::unique_ptr<sim::SimHii> Hii;
  std::unique_ptr<sim::SimHiiConfigRouting> Routing;
  std::unique_ptr<sim::SimFormBrowser> Browser;
};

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
  IP4_CFG2_FORM *Form = StartOne(&Nic, {.Mac = {0x00, 0x0A, 0xF7, 0x12, 0x34, 0x56}});
  ASSERT_NE(Form, nullptr);
  EXPECT_EQ(Form->FormStatus, EFI_SUCCESS);
  ASSERT_NE(Form->FormChildHandle, nullptr);
  EXPECT_EQ(Hii->OwnerOf(Form->FormHiiHandle), Form->FormChildHandle);
  EXPECT_TRUE(Has(Form->FormChildHandle, gEfiHiiConfigAccessProtocolGuid));
  EXPECT_EQ(OpensFor(Nic->ServiceHandle(), gEfiManagedNetworkServiceBindingProtocolGuid, Form->FormChildHandle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            1u);

  // The controller's path, then the vendor node, then the end.
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(Form->FormChildHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<void **>(&Path)),
            EFI_SUCCESS);
  std::vector<uint8_t> Controller = sim::config::PathBytes(
      sim::config::Header(gIp4Config2NvDataGuid, u"x", Nic->DevicePath()));
  std::vector<uint8_t> Form8 = sim::config::PathBytes(HeaderOf(Form));
  ASSERT_EQ(Form8.size(), Controller.size() + 20);
  EXPECT_EQ(0, memcmp(Form8.data(), Controller.data(), Controller.size() - 4));
  const uint8_t *Node = Form8.data() + Controller.size() - 4;
  EXPECT_EQ(Node[0], 1);
  EXPECT_EQ(Node[1], 4);
  EXPECT_EQ(Node[2] | Node[3] << 8, 20);
  EXPECT_EQ(0, memcmp(Node + 4, &gIp4Config2FormNodeGuid, 16));
  EXPECT_EQ(Node[20], 0x7F);
  EXPECT_EQ(Node[21], 0xFF);

  ifr::PackageList List = Exported(Form);
  EXPECT_EQ(ifr::Text(List, STR_IP4_CONFIG2_FORM_HELP), u"Configure network parameters. (MAC:000AF7123456)");
  EXPECT_EQ(ifr::Text(List, STR_IP4_CONFIG2_MAC), u"MAC:000AF7123456");
  EXPECT_EQ(Fw().Console().Output(), "") << "a registered page prints nothing";
}

TEST_F(Ip4FormTest, TwoControllersGiveTwoPagesToldApartByTheirMac) {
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
  std::vector<uint8_t> Block = Extract(Form);
  ifr::PackageList List = Exported(Form);
  const ifr::FormSet &Set = List.FormSets.at(0);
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
  EXPECT_EQ(Access->ExtractConfig(Access, nullptr, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, nullptr), EFI_INVALID_PARAMETER);

  std::u16string Other = sim::config::Header(gIp4Config2NvDataGuid, u"OTHER_STORE", Form->FormDevicePath);
  EFI_STRING OtherText = reinterpret_cast<EFI_STRING>(Other.data());
  EXPECT_EQ(Access->ExtractConfig(Access, OtherText, &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, OtherText);

  // No request: the whole buffer, with the header of the form's own path.
  ASSERT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, nullptr);
  std::u16string Expected = HeaderOf(Form) + u"&OFFSET=0&WIDTH=0000000000000260&VALUE=" +
                            Value(std::vector<uint8_t>(IP4_CONFIG2_NVDATA_SIZE));
  EXPECT_EQ(U8(U16(Results)), U8(Expected));
  Bs()->FreePool(Results);

  // A header alone: the same, Progress at the request's end.
  std::u16string Header = HeaderOf(Form);
  EFI_STRING HeaderText = reinterpret_cast<EFI_STRING>(Header.data());
  ASSERT_EQ(Access->ExtractConfig(Access, HeaderText, &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, HeaderText + Header.size());
  Bs()->FreePool(Results);

  // Part of it: offset 0, one byte.
  std::u16string Part = Header + u"&OFFSET=0&WIDTH=1";
  ASSERT_EQ(Access->ExtractConfig(Access, reinterpret_cast<EFI_STRING>(Part.data()), &Progress, &Results),
            EFI_SUCCESS);
  EXPECT_EQ(U8(U16(Results)), U8(Part + u"&VALUE=00"));
  Bs()->FreePool(Results);
}

TEST_F(Ip4FormTest, RouteConfigRefusesWhatReachesPastTheBuffer) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Form->ConfigAccess;
  EFI_STRING Progress = nullptr;
  EXPECT_EQ(Access->RouteConfig(Access, nullptr, &Progress), EFI_INVALID_PARAMETER);
  std::u16string Other = sim::config::Header(gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARSTORE_NAME,
                                             Form->FormDevicePath) + u"&OFFSET=0&WIDTH=1&VALUE=01";
  EXPECT_EQ(Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Other.data()), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, reinterpret_cast<EFI_STRING>(Other.data()));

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
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_CHANGING, KEY_SAVE_CHANGES, 0, nullptr, &Request),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_RETRIEVE, KEY_SAVE_CHANGES, 0, &V, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_CHANGING, KEY_SAVE_CHANGES, 0, &V, &Request),
            EFI_UNSUPPORTED);
  // Without the browser's data: not found.
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, KEY_LOCAL_IP, 0, &V, &Request), EFI_NOT_FOUND);
}

TEST_F(Ip4FormTest, CallbackChecksTheFieldAndShowsThePopUp) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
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
    IP4_CONFIG2_IFR_NVDATA Data{};
    Data.IfrConfigured = 1;
    CHAR16 *Field = C.Id == KEY_LOCAL_IP      ? Data.IfrStationAddress
                    : C.Id == KEY_SUBNET_MASK ? Data.IfrSubnetMask
                    : C.Id == KEY_GATE_WAY    ? Data.IfrGateway
                                              : Data.IfrDnsServers;
    SetText(Field, C.Text);
    BrowserHolds(Data);
    Fw().Console().Clear();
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
  EXPECT_EQ(Fw().Console().ConOut()->Mode->Attribute, INT32(sim::SimConsole::kDefaultAttribute))
      << "the pop-up puts the colours back";
}

TEST_F(Ip4FormTest, SaveAsksTheBrowserToSubmit) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  IP4_CONFIG2_IFR_NVDATA Data{};  // "Configured" not ticked: nothing to apply
  BrowserHolds(Data);
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(Callback(Form, KEY_SAVE_CHANGES, &Request), EFI_SUCCESS);
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_EQ(Callback(Form, KEY_ENABLE), EFI_SUCCESS);
  EXPECT_EQ(Callback(Form, KEY_DHCP_ENABLE), EFI_SUCCESS);
}

TEST_F(Ip4FormTest, ARefusedRegistrationLeavesTheServiceWithoutItsPage) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  Hii->FailNextRegistration(EFI_INVALID_PARAMETER);  // what U-Boot answers for a form package
  sim::SimNetController *Nic = AddController({.Mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}});
  ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  IP4_SERVICE_DATA *Service = ServiceOf(Nic);
  ASSERT_NE(Service, nullptr);
  EXPECT_EQ(Service->CfgContext.Form.FormStatus, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service->CfgContext.Form.FormChildHandle, nullptr);
  EXPECT_EQ(Service->CfgContext.Form.FormHiiHandle, nullptr);
  EXPECT_EQ(Hii->PackageListCount(), 0u);
  EXPECT_TRUE(Has(Nic->ServiceHandle(), gEfiIp4Config2ProtocolGuid));
  EXPECT_EQ(Fw().Console().Output(),
            "IPv4 (MAC:525400123456): the firmware refused the setup form (Invalid Parameter); the network works "
            "without it.\r\n");
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EXPECT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles),
            EFI_NOT_FOUND);
  // A child works as on any service.
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(Service->Binding.CreateChild(&Service->Binding, &Child), EFI_SUCCESS);
  EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, Child), EFI_SUCCESS);
  EXPECT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Nic), nullptr);
}

TEST_F(Ip4FormTest, DisconnectTakesThePageAway) {
  sim::SimNetController *Nic = nullptr;
  IP4_CFG2_FORM *Form = StartOne(&Nic);
  ASSERT_NE(Form, nullptr);
  EFI_HANDLE FormHandle = Form->FormChildHandle;
  EXPECT_EQ(Bs()->DisconnectController(ServiceOf(Nic)->MnpChild, Image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ServiceOf(Nic), nullptr);
  EXPECT_EQ(Hii->PackageListCount(), 0u);
  EXPECT_FALSE(Fw().Protocols().IsHandle(FormHandle));
}

TEST_F(Ip4FormTest, AllocationFailuresInTheRegistrationLeaveNothingBehind) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  sim::SimNetController *Nic = AddController();
  bool Registered = false;
  unsigned Failures = 0;
  for (unsigned N = 1; N < 400 && !Registered; ++N) {
    size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Start(Nic);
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
    Registered = Service->CfgContext.Form.FormStatus == EFI_SUCCESS;
    if (!Registered) EXPECT_EQ(Hii->PackageListCount(), 0u) << N;
    ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS) << N;
    ASSERT_EQ(ServiceOf(Nic), nullptr) << N;
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks) << N;
    EXPECT_EQ(Hii->PackageListCount(), 0u) << N;
  }
  EXPECT_TRUE(Registered);
  EXPECT_GT(Failures, 5u) << "the sweep went through the service's creation";
}

TEST_F(Ip4FormTest, AllocationFailuresInRouteConfigLeaveNothingBehind) {
  IP4_CFG2_FORM *Form = StartOne();
  ASSERT_NE(Form, nullptr);
  IP4_CONFIG2_IFR_NVDATA Data{};
  Data.IfrConfigured = 1;
  SetText(Data.IfrStationAddress, u"192.168.10.12");
  SetText(Data.IfrSubnetMask, u"255.255.255.0");
  SetText(Data.IfrGateway, u"192.168.10.1");
  SetText(Data.IfrDnsServers, u"192.168.10.8 192.168.10.9");
  std::vector<uint8_t> Block(reinterpret_cast<uint8_t *>(&Data), reinterpret_cast<uint8_t *>(&Data) + sizeof(Data));
  std::u16string Config = HeaderOf(Form) + u"&OFFSET=0&WIDTH=260&VALUE=" + Value(Block);
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = &Form->ConfigAccess;
  unsigned OutOfMemory = 0;
  for (unsigned N = 1; N < 50; ++N) {
    size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
    EFI_STRING Progress = nullptr;
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Access->RouteConfig(Access, reinterpret_cast<EFI_STRING>(Config.data()), &Progress);
    Fw().Memory().ClearFaultInjection();
    // A submission that went through holds the configuration it set.
    if (Status == EFI_SUCCESS) break;
    // What was submitted last stays held until the next submission.
    size_t Held = (Form->FormManualAddress != nullptr) + (Form->FormGateway != nullptr) +
                  (Form->FormDnsServers != nullptr);
    EXPECT_LE(Fw().Memory().PoolBlocksOutstanding(), Blocks + Held) << N << " " << std::hex << Status;
    if (Status != EFI_OUT_OF_RESOURCES) break;
    OutOfMemory++;
  }
  EXPECT_GE(OutOfMemory, 2u) << "the buffer and the submitted values are allocated";
}

}  // namespace
