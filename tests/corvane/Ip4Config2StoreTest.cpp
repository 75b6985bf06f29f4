// The stored configuration: its bytes, what a restart brings back into
// effect, the reader's checks on every size, count and offset, bad
// variables deleted and rewritten, and SetData under memory and store
// failures.
#include "Ip4Config2TestSupport.h"

namespace insttest {
namespace {

// The variable is named after the controller's hardware address, 02:00:00:00:00:01 written as
// twelve hexadecimal digits without separators.
constexpr char16_t kOurName[] = u"020000000001";

// One record to be written by Layout. Offset and Size can claim something other than where the
// value really lies and how long it is, which is how several of the damaged variables below are
// made.
struct Record {
  UINT32 Type;
  Bytes Value;
  INTN Offset = -1;  // -1: packed as the writer packs it
  INTN Size = -1;    // -1: the value's size
};

// A variable laid out as the writer lays it out, with a right checksum
// unless told otherwise.
Bytes Layout(const std::vector<Record> &Records, bool FixChecksum = true) {
  // A 4-byte header, the checksum and the record count, then 12 bytes for each record, then the
  // values. The DHCP policy alone takes 4 + 12 + 4 = 20 bytes.
  size_t Size = 4;
  for (const Record &R : Records) Size += 12 + R.Value.size();
  Bytes V(Size, 0);
  V[2] = (UINT8)Records.size();
  V[3] = (UINT8)(Records.size() >> 8);
  size_t At = Size;
  for (size_t I = 0; I < Records.size(); I++) {
    const Record &R = Records[I];
    // Values are placed from the end downwards, so the first record's value lies last in the
    // variable.
    At -= R.Value.size();
    std::copy(R.Value.begin(), R.Value.end(), V.begin() + At);
    IP4_CFG2_STORE_RECORD Rec = {(UINT16)(R.Offset >= 0 ? R.Offset : (INTN)At), 0,
                                 (UINT32)(R.Size >= 0 ? R.Size : (INTN)R.Value.size()), R.Type};
    std::memcpy(V.data() + 4 + 12 * I, &Rec, 12);
  }
  if (FixChecksum) {
    // The checksum bytes are still zero while the words are added. Carries are folded back in and
    // the complement is stored, so that adding up the finished variable gives 0xFFFF.
    UINT32 Sum = 0;
    for (size_t I = 0; I + 1 < V.size(); I += 2) Sum += (UINT32)(V[I] | V[I + 1] << 8);
    if (V.size() % 2) Sum += V.back();
    while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    UINT16 Check = (UINT16)~Sum;
    V[0] = (UINT8)Check;
    V[1] = (UINT8)(Check >> 8);
  }
  return V;
}

Bytes U32(UINT32 V) { return {(UINT8)V, (UINT8)(V >> 8), (UINT8)(V >> 16), (UINT8)(V >> 24)}; }

// Adds little-endian 16-bit words with the carries folded back: 0xFFFF for a whole variable means
// its checksum is right. An odd last byte is not counted.
UINT32 WordSum(const Bytes &V) {
  UINT32 Sum = 0;
  for (size_t I = 0; I + 1 < V.size(); I += 2) Sum += (UINT32)(V[I] | V[I + 1] << 8);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return Sum;
}

class StoreTest : public Config2Fixture {
 protected:
  // The driver stops and starts on the controller again, as after a reboot
  // with the variable store kept.
  void Restart() {
    ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
    Children.clear();
    ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    // The restart makes a new service, so the Service and Config2 pointers from before it must not
    // be used again.
    Service = ServiceOf(Nic);
    ASSERT_NE(Service, nullptr);
    Config2 = &Service->CfgContext.Config2;
  }
  void Put(const Bytes &V, UINT32 Attributes = IP4_CFG2_VARIABLE_ATTRIBUTES) {
    ASSERT_EQ(Rt()->SetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(kOurName)),
                                const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid), Attributes, V.size(),
                                const_cast<UINT8 *>(V.data())),
              EFI_SUCCESS);
  }
  // Puts V in place of the variable and restarts.
  void RestartWith(const Bytes &V, UINT32 Attributes = IP4_CFG2_VARIABLE_ATTRIBUTES) {
    // The driver is stopped first, so it cannot write the variable between the exchange and the
    // next start.
    ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
    Children.clear();
    // Zero size deletes. SetVariable refuses to change the attributes of a variable that exists,
    // so V could not otherwise be stored with attributes of its own.
    Rt()->SetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(kOurName)),
                      const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid), 0, 0, nullptr);
    Put(V, Attributes);
    ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    Service = ServiceOf(Nic);
    ASSERT_NE(Service, nullptr);
    Config2 = &Service->CfgContext.Config2;
  }
  // Uses the fixed name and not the service, so it works while the driver is stopped.
  void DeleteStoredByName() {
    Rt()->SetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(kOurName)),
                      const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid), 0, 0, nullptr);
  }
  // GetData, with the interface information's route pointer (into the
  // buffer) left out.
  EFI_STATUS Comparable(EFI_IP4_CONFIG2_DATA_TYPE Type, Bytes *Out) {
    EFI_STATUS Status = Get(Type, Out);
    // The structure takes 128 bytes with the routes behind it; the pointer differs with each
    // buffer even when the configuration is the same.
    if (Type == Ip4Config2DataTypeInterfaceInfo && Out->size() >= 128)
      std::fill(Out->begin() + offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable), Out->begin() + 128, 0);
    return Status;
  }
  static Bytes Defaults() { return Layout({{Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyDhcp)}}); }
};

TEST_F(StoreTest, TheFirstStartStoresThePolicyAlone) {
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Service->MacString)), kOurName);
  Bytes V = Stored();
  // Count 1, then the record: offset 16, size 4, type 1, and the value 1 for DHCP. The checksum
  // and the two bytes after the offset are taken from the variable itself, so this line does not
  // test them.
  EXPECT_EQ(V, (Bytes{V[0], V[1], 1, 0, 16, 0, V[6], V[7], 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(WordSum(V), 0xFFFFu);
}

TEST_F(StoreTest, AStaticConfigurationIsStoredAsItemsInTypeOrderWithValuesFromTheEnd) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual("192.168.0.10", "255.255.255.0"), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeGateway, Concat({"192.168.0.1"})), EFI_SUCCESS);
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Concat({"192.168.0.2", "192.168.0.3"})), EFI_SUCCESS);
  Bytes V = Stored();
  // 4 + 4 x 12 = 52 bytes of header and records, then 4 + 8 + 4 + 8 = 24 bytes of values.
  ASSERT_EQ(V.size(), 76u);
  EXPECT_EQ(WordSum(V), 0xFFFFu);
  EXPECT_EQ(V[2], 4);
  // Going down from 76: the policy at 72, the address and mask at 64, the gateway at 60 and the
  // DNS servers at 52, right behind the last record.
  const UINT32 Types[] = {1, 2, 3, 4}, Offsets[] = {72, 64, 60, 52}, Sizes[] = {4, 8, 4, 8};
  for (int I = 0; I < 4; I++) {
    IP4_CFG2_STORE_RECORD R;
    std::memcpy(&R, V.data() + 4 + 12 * I, 12);
    EXPECT_EQ(R.ItemType, Types[I]);
    EXPECT_EQ(R.ValueOffset, Offsets[I]);
    EXPECT_EQ(R.ValueSize, Sizes[I]);
  }
  EXPECT_EQ(Bytes(V.begin() + 72, V.end()), U32(0));
  EXPECT_EQ(Bytes(V.begin() + 64, V.begin() + 72), Concat({"192.168.0.10", "255.255.255.0"}));
  EXPECT_EQ(Bytes(V.begin() + 60, V.begin() + 64), Concat({"192.168.0.1"}));
  EXPECT_EQ(Bytes(V.begin() + 52, V.begin() + 60), Concat({"192.168.0.2", "192.168.0.3"}));
}

// After a restart the stored static configuration is in force before any
// child asks: the address, its routes, the DNS servers; a child on the
// default address is usable at once and no DHCP is started.
TEST_F(StoreTest, ARestartPutsTheStoredStaticConfigurationIntoEffect) {
  SetDefaultAddress("192.168.0.10", "255.255.255.0", "192.168.0.1");
  ASSERT_EQ(Set(Ip4Config2DataTypeDnsServer, Concat({"192.168.0.2"})), EFI_SUCCESS);
  Bytes Before = Stored();
  Restart();
  EXPECT_EQ(Stored(), Before);
  EXPECT_EQ(Policy(), Ip4Config2PolicyStatic);
  EXPECT_EQ(Service->State, IP4_SVC_CONFIGURED);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("192.168.0.10"));
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u);
  Bytes Dns;
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, &Dns), EFI_SUCCESS);
  EXPECT_EQ(Dns, Concat({"192.168.0.2"}));
  Child C = DefaultChild(EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Creates, 0);
}

TEST_F(StoreTest, AStoredManualAddressUnderTheDhcpPolicyIsReportedButNotApplied) {
  Bytes Manual = Concat({"192.168.0.10", "255.255.255.0"});
  // SetData refuses the static items under DHCP, so this mixture is laid out by hand.
  RestartWith(Layout({{Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyDhcp)},
                      {Ip4Config2DataTypeManualAddress, Manual},
                      {Ip4Config2DataTypeGateway, Concat({"192.168.0.1"})}}));
  EXPECT_EQ(Policy(), Ip4Config2PolicyDhcp);
  Bytes Back;
  ASSERT_EQ(Get(Ip4Config2DataTypeManualAddress, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Manual);
  EXPECT_FALSE(Service->DefaultIf->Configured);
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 0u);
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);
  // Switching to static later leaves it held; a child on the default
  // address then puts it into effect with the gateway.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  Child C = DefaultChild(EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("192.168.0.10"));
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u);
}

// The value replayed at start is the item's own buffer: the setter reads
// the address before it lets the old value go.
TEST_F(StoreTest, ReplayingAnItemsOwnValueReadsNoFreedMemory) {
  SetDefaultAddress("192.168.0.10", "255.255.255.0");
  IP4_CFG2_DATA_ITEM *Item = &Context()->DataItem[Ip4Config2DataTypeManualAddress];
  ASSERT_EQ(SetManual("192.168.0.11", "255.255.255.0"), EFI_SUCCESS);
  // The setters are called directly here and not through SetData, so the test holds TPL_CALLBACK
  // itself.
  TplGuard Tpl(gBS, TPL_CALLBACK);
  EXPECT_EQ(IpCfgSetManualAddress(Context(), Item->ValueSize, Item->Value), EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("192.168.0.11"));
  IP4_CFG2_DATA_ITEM *Gateways = &Context()->DataItem[Ip4Config2DataTypeGateway];
  ASSERT_EQ(Tpl.Held(), true);
  EFI_IPv4_ADDRESS Router = Addr("192.168.0.1");
  ASSERT_EQ(IpCfgSetGateway(Context(), 4, &Router), EFI_SUCCESS);
  EXPECT_EQ(IpCfgSetGateway(Context(), Gateways->ValueSize, Gateways->Value), EFI_SUCCESS);
  // Setting the gateway a second time replaces its route and adds none: the subnet and one default
  // route.
  EXPECT_EQ(Service->DefaultRoutes->RouteCount, 2u);
}

TEST_F(StoreTest, AVariableWithOneBitWrongIsReplacedByTheDefaults) {
  SetDefaultAddress("192.168.0.10", "255.255.255.0");
  ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  Children.clear();
  ASSERT_TRUE(Fw().Runtime().CorruptVariable(reinterpret_cast<const CHAR16 *>(kOurName), gEfiIp4Config2ProtocolGuid,
                                             17, 0x01));
  ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  Service = ServiceOf(Nic);
  Config2 = &Service->CfgContext.Config2;
  EXPECT_EQ(Policy(), Ip4Config2PolicyDhcp);
  // A wrong checksum gives up the whole variable. The static policy goes with it, although a
  // single bad record would only be skipped.
  EXPECT_EQ(Stored(), Defaults());
}

struct BadVariableCase {
  const char *Name;
  Bytes Variable;
  UINT32 Attributes;
};

class BadVariableTest : public StoreTest, public ::testing::WithParamInterface<BadVariableCase> {};

TEST_P(BadVariableTest, IsDeletedAndTheDefaultsWritten) {
  RestartWith(GetParam().Variable, GetParam().Attributes);
  EXPECT_EQ(Policy(), Ip4Config2PolicyDhcp);
  EXPECT_EQ(Stored(), Defaults());
}

// Static differs from the default, DHCP, so a bad variable that was used after all would show in
// Policy().
Bytes StaticPolicy() { return Layout({{Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyStatic)}}); }
Bytes WithCount(Bytes V, UINT16 Count) {
  V[2] = (UINT8)Count;
  V[3] = (UINT8)(Count >> 8);
  return V;
}
Bytes Rechecked(Bytes V) {
  V[0] = V[1] = 0;
  UINT16 Check = (UINT16)~WordSum(V);
  V[0] = (UINT8)Check;
  V[1] = (UINT8)(Check >> 8);
  return V;
}

// ChecksumWrong leaves the checksum at zero. Two records need 4 + 24 = 28 bytes but only 20 are
// there. The two bytes 0xFF 0xFF add up to 0xFFFF, so the size and not the checksum must refuse
// them. Attributes 7 add runtime access to the usual 3.
INSTANTIATE_TEST_SUITE_P(
    Variables, BadVariableTest,
    ::testing::Values(BadVariableCase{"ChecksumWrong", Layout({{1, U32(0)}}, false), 3},
                      BadVariableCase{"MoreRecordsThanBytes", Rechecked(WithCount(StaticPolicy(), 2)), 3},
                      BadVariableCase{"ShorterThanTheHeader", Bytes{0xFF, 0xFF}, 3},
                      BadVariableCase{"OddSize", Rechecked(Bytes{0, 0, 0, 0, 0}), 3},
                      BadVariableCase{"OtherAttributes", StaticPolicy(), 7}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct BadRecordCase {
  const char *Name;
  Record Bad;
  // The item the bad record would have set (the policy: there is no other
  // policy record; Maximum: nothing to look at).
  EFI_IP4_CONFIG2_DATA_TYPE Unset;
};

class BadRecordTest : public StoreTest, public ::testing::WithParamInterface<BadRecordCase> {};

// A bad record is skipped and the others are used; the variable stays.
TEST_P(BadRecordTest, IsSkippedAndTheRestApplied) {
  const BadRecordCase &Case = GetParam();
  Bytes Dns = Concat({"192.168.0.2"});
  bool BadPolicy = Case.Unset == Ip4Config2DataTypePolicy;
  std::vector<Record> Records;
  // A good policy comes first unless the policy itself is what is tested; the DNS record after the
  // bad one shows that reading goes on.
  if (!BadPolicy) Records.push_back({Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyStatic)});
  Records.push_back(Case.Bad);
  Records.push_back({Ip4Config2DataTypeDnsServer, Dns});
  Bytes V = Layout(Records);
  RestartWith(V);
  EXPECT_EQ(Stored(), V);
  Bytes Back;
  ASSERT_EQ(Get(Ip4Config2DataTypeDnsServer, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Dns);
  // With no usable policy record the default, DHCP, is in force; the DNS servers are still
  // reported.
  EXPECT_EQ(Policy(), BadPolicy ? Ip4Config2PolicyDhcp : Ip4Config2PolicyStatic);
  if (!BadPolicy && Case.Unset != Ip4Config2DataTypeMaximum) EXPECT_EQ(Get(Case.Unset, &Back), EFI_NOT_FOUND);
  EXPECT_FALSE(Service->DefaultIf->Configured);
}

const Bytes kManual = {192, 168, 0, 10, 255, 255, 255, 0};

// For an 8-byte manual value the variable has 56 bytes: the records end at 40 and the value lies
// at 44. Offset 8 points into the records. Size 0xFFFFFFF8 plus 44 wraps to 36 in 32 bits, which
// would look inside the 56, so the check must not rest on that sum. In SecondPolicy the first
// policy stays. HugeType has 2 in its low bits and as an index would lead far outside the items.
INSTANTIATE_TEST_SUITE_P(
    Records, BadRecordTest,
    ::testing::Values(
        BadRecordCase{"InterfaceInformation", {0, Bytes(128, 0)}, Ip4Config2DataTypeMaximum},
        BadRecordCase{"UnknownType", {5, U32(1)}, Ip4Config2DataTypeMaximum},
        BadRecordCase{"HugeType", {0x80000002u, kManual}, Ip4Config2DataTypeManualAddress},
        BadRecordCase{"SecondPolicy", {1, U32(Ip4Config2PolicyDhcp)}, Ip4Config2DataTypeMaximum},
        BadRecordCase{"PolicyOfEightBytes", {1, kManual}, Ip4Config2DataTypePolicy},
        BadRecordCase{"PolicyTwo", {1, U32(2)}, Ip4Config2DataTypePolicy},
        BadRecordCase{"ManualOfTwelveBytes", {2, Bytes(12, 1)}, Ip4Config2DataTypeManualAddress},
        BadRecordCase{"ManualMulticast", {2, Bytes{224, 0, 0, 1, 255, 255, 255, 0}}, Ip4Config2DataTypeManualAddress},
        BadRecordCase{"ManualMaskWithAHole", {2, Bytes{10, 0, 0, 1, 255, 0, 255, 0}}, Ip4Config2DataTypeManualAddress},
        BadRecordCase{"GatewayTwice", {3, Bytes{10, 0, 0, 1, 10, 0, 0, 1}}, Ip4Config2DataTypeGateway},
        BadRecordCase{"GatewayOfSixBytes", {3, Bytes{10, 0, 0, 1, 10, 0}}, Ip4Config2DataTypeGateway},
        BadRecordCase{"GatewayZero", {3, U32(0)}, Ip4Config2DataTypeGateway},
        BadRecordCase{"ValueInTheRecords", {2, kManual, 8}, Ip4Config2DataTypeManualAddress},
        BadRecordCase{"ValuePastTheEnd", {2, kManual, 0xFFF0}, Ip4Config2DataTypeManualAddress},
        BadRecordCase{"SizePastTheEnd", {2, kManual, -1, 0x7FFFFFF8}, Ip4Config2DataTypeManualAddress},
        BadRecordCase{"SizeWrapsTheOffset", {2, kManual, -1, (INTN)0xFFFFFFF8}, Ip4Config2DataTypeManualAddress}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(StoreTest, TwoControllersKeepTwoVariables) {
  sim::SimNetController *Second = AddController({.Mac = {0x02, 0, 0, 0, 0, 2}});
  ASSERT_EQ(Bs()->ConnectController(Second->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  SetDefaultAddress("192.168.0.10", "255.255.255.0");
  EXPECT_EQ(Stored().size(), 4u + 2 * 12 + 4 + 8);
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EXPECT_EQ(Rt()->GetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"020000000002")),
                              const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid), &Attributes, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 20u);  // the second one's defaults
}

TEST_F(StoreTest, AStoreThatCannotBeWrittenLeavesTheSetInForce) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  Bytes Before = Stored();
  // The next write fails. SetData still answers success with the address in use; the variable
  // keeps the old content, which is what a restart would bring back.
  Fw().Runtime().FailSetVariable(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(SetManual("192.168.0.10", "255.255.255.0"), EFI_SUCCESS);
  EXPECT_EQ(Service->DefaultIf->Address, Ip("192.168.0.10"));
  EXPECT_EQ(Stored(), Before);
}

TEST_F(StoreTest, AStartWhoseDefaultsCannotBeWrittenFails) {
  ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  Children.clear();
  DeleteStoredByName();
  // Counted with the driver stopped, so the same number after the failed start means that it gave
  // back all it had allocated.
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  Fw().Runtime().FailSetVariable(1, EFI_WRITE_PROTECTED);
  // Here the write failure is the answer of the start, unlike in SetData.
  EXPECT_EQ(Start(Nic), EFI_WRITE_PROTECTED);
  EXPECT_EQ(ServiceOf(Nic), nullptr);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
  Fw().Runtime().ClearSetVariableFaults();
  ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  Service = ServiceOf(Nic);
}

// Memory running out anywhere in a SetData of any type: it answers the
// failure and the configuration in force, held and stored is the old one,
// or it succeeds; the pool holds nothing more than the configuration.
TEST_F(StoreTest, AllocationFailureSweepOverSetDataOfEveryType) {
  struct Step {
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    Bytes Value;
  };
  // The order matters: each step starts from what the one before left. The policy must be static
  // before the items can be set, the second address and gateway list replace values already held,
  // and the last step clears them all.
  const Step Steps[] = {
      {Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyStatic)},
      {Ip4Config2DataTypeManualAddress, Concat({"192.168.0.10", "255.255.255.0"})},
      {Ip4Config2DataTypeGateway, Concat({"192.168.0.1", "192.168.0.254"})},
      {Ip4Config2DataTypeDnsServer, Concat({"192.168.0.2", "192.168.0.3"})},
      {Ip4Config2DataTypeManualAddress, Concat({"192.168.0.11", "255.255.255.0"})},
      {Ip4Config2DataTypeGateway, Concat({"192.168.0.1"})},
      {Ip4Config2DataTypePolicy, U32(Ip4Config2PolicyDhcp)},
  };
  // A child on the default address makes the steps deal with a user of the interface as well.
  Child C = DefaultChild(EFI_NO_MAPPING);
  for (const Step &S : Steps) {
    unsigned Failures = 0;
    // N = 1 fails the first allocation of the call, N = 2 the second, and so on until the call
    // succeeds. A failed call must leave everything as it was, which is also what lets the next
    // round repeat it from the same start.
    for (unsigned N = 1;; N++) {
      Bytes Items[IP4_CFG2_ITEM_COUNT];
      EFI_STATUS Held[IP4_CFG2_ITEM_COUNT];
      for (UINT32 T = 0; T < IP4_CFG2_ITEM_COUNT; T++) Held[T] = Comparable((EFI_IP4_CONFIG2_DATA_TYPE)T, &Items[T]);
      Bytes StoredBefore = Stored();
      IP4_LINK_INTERFACE *If = Service->DefaultIf;
      UINT32 Routes = Service->DefaultRoutes->RouteCount;
      INTN State = Service->State;
      Fw().Memory().FailNthAllocation(N);
      EFI_STATUS Status = Set(S.Type, S.Value);
      // Switched off before the checks, so that no allocation of theirs can fail.
      Fw().Memory().ClearFaultInjection();
      if (Status == EFI_SUCCESS) break;
      ASSERT_EQ(Status, EFI_OUT_OF_RESOURCES) << S.Type << " " << N;
      Failures++;
      for (UINT32 T = 0; T < IP4_CFG2_ITEM_COUNT; T++) {
        Bytes Now;
        EXPECT_EQ(Comparable((EFI_IP4_CONFIG2_DATA_TYPE)T, &Now), Held[T]) << S.Type << " " << N << " item " << T;
        EXPECT_EQ(Now, Items[T]) << S.Type << " " << N << " item " << T;
      }
      EXPECT_EQ(Stored(), StoredBefore) << S.Type << " " << N;
      EXPECT_EQ(Service->DefaultIf, If) << S.Type << " " << N;
      EXPECT_EQ(Service->DefaultRoutes->RouteCount, Routes) << S.Type << " " << N;
      EXPECT_EQ(Service->State, State) << S.Type << " " << N;
      ASSERT_LT(N, 200u);
    }
    EXPECT_GT(Failures, 0u) << S.Type;
  }
}

}  // namespace
}  // namespace insttest
