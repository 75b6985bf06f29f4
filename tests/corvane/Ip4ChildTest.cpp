// Children of a service: creation and destruction through the IPv4 service
// binding, what an unconfigured child answers, a destroy that the driver
// above refuses, a nested destroy, the allocation-failure sweep, and the
// component names.
#include <string>

#include "Ip4DriverTestSupport.h"
#include "runtime/List.h"

namespace {

using ip4test::FakeUpperDriver;
using ip4test::Ip4DriverFixture;

// Drives the IPv4 driver's service binding over a simulated network controller and compares what
// callers see with the driver's private service and instance data. SetUp loads the driver, starts
// it on one controller and keeps pointers to the resulting service and its binding. The helpers go
// from a child handle to its protocol, from there to the enclosing instance, and count the opens
// that tie a child to the service's MNP child. Lifecycle tests check the child count, child list,
// opens and pool blocks after creation, refusal, nesting and failed allocations. The last tests
// call the component name tables directly, one of them with a hand-made protocol in place of a
// real child.
class Ip4ChildTest : public Ip4DriverFixture {
 protected:
  // The order matters: the base fixture comes first, and the service is looked up only after Start
  // has succeeded. A fatal failure here makes GoogleTest skip the test body, so tests need not
  // check these pointers for null.
  void SetUp() override {
    Ip4DriverFixture::SetUp();
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    Nic = AddController();
    ASSERT_EQ(Start(Nic), EFI_SUCCESS);
    Service = ServiceOf(Nic);
    Binding = &Service->Binding;
  }
  // Passes a null handle in, which asks the binding for a new handle. ASSERT macros cannot be used
  // in a function that returns a value, so a failed create is only recorded and the caller still
  // gets whatever Child holds.
  EFI_HANDLE NewChild() {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    return Child;
  }
  EFI_IP4_PROTOCOL *Ip4Of(EFI_HANDLE Child) {
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    Bs()->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Ip4));
    return Ip4;
  }
  // Steps back from the embedded Protocol member to the instance around it. The handle must still
  // carry a protocol this driver installed; a bare one such as ConfiguredIp4's has no instance
  // around it.
  IP4_INSTANCE_DATA *InstanceOf(EFI_HANDLE Child) { return CONTAINER_OF(Ip4Of(Child), IP4_INSTANCE_DATA, Protocol); }
  // A live child accounts for one such open, and a destroyed one for none.
  size_t MnpOpensFor(EFI_HANDLE Child) {
    return OpensFor(Service->MnpChild, gEfiManagedNetworkProtocolGuid, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }

  sim::SimNetController *Nic = nullptr;
  IP4_SERVICE_DATA *Service = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
};

TEST_F(Ip4ChildTest, ChildrenAreCreatedInOrderWithTheirOwnProtocol) {
  EFI_HANDLE First = NewChild();
  EFI_HANDLE Second = NewChild();
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  EXPECT_NE(First, Second);
  EXPECT_EQ(Service->ChildCount, 2u);

  IP4_INSTANCE_DATA *A = InstanceOf(First);
  IP4_INSTANCE_DATA *B = InstanceOf(Second);
  EXPECT_EQ(A->Signature, IP4_INSTANCE_SIGNATURE);
  EXPECT_EQ(A->Handle, First);
  EXPECT_EQ(A->Service, Service);
  EXPECT_EQ(A->State, IP4_INSTANCE_UNCONFIGURED);
  // ForwardLink of the list head is the first entry and BackLink the last, so with two children
  // this pins insertion at the tail.
  EXPECT_EQ(Service->Children.ForwardLink, &A->Link);
  EXPECT_EQ(Service->Children.BackLink, &B->Link);
  EXPECT_EQ(MnpOpensFor(First), 1u);
  EXPECT_EQ(MnpOpensFor(Second), 1u);
}

TEST_F(Ip4ChildTest, ChildOnAHandleOfTheCallersKeepsThatHandle) {
  // Only the address is used, as the interface pointer; the uninstall at the end has to pass the
  // same one.
  static int Marker;
  constexpr EFI_GUID kOther = {0x71, 0x72, 0x73, {0x80, 0, 0, 0, 0, 0, 0, 0x74}};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&Handle, &kOther, EFI_NATIVE_INTERFACE, &Marker), EFI_SUCCESS);
  // A non-null handle going in asks for the protocol to be added to that handle instead of a new
  // one.
  EFI_HANDLE Child = Handle;
  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  EXPECT_EQ(Child, Handle);
  ASSERT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  // The foreign protocol keeps the handle alive. UEFI frees a handle with its last protocol, so
  // without it the second destroy below would be given a dead handle.
  EXPECT_TRUE(Has(Handle, kOther));
  EXPECT_FALSE(Has(Handle, gEfiIp4ProtocolGuid));
  EXPECT_EQ(Binding->DestroyChild(Binding, Handle), EFI_UNSUPPORTED) << "no IPv4 protocol on it any more";
  Bs()->UninstallProtocolInterface(Handle, &kOther, &Marker);
}

TEST_F(Ip4ChildTest, DestroyRemovesTheChildAndItsOpens) {
  // Taken after SetUp, so the service's own allocations are in the baseline and only what the two
  // children leave behind would show.
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  EFI_HANDLE First = NewChild();
  EFI_HANDLE Second = NewChild();
  // The head of the list goes first, so the check on ForwardLink below proves that the unlink
  // moved Second up.
  ASSERT_EQ(Binding->DestroyChild(Binding, First), EFI_SUCCESS);
  EXPECT_FALSE(Has(First, gEfiIp4ProtocolGuid));
  EXPECT_EQ(MnpOpensFor(First), 0u);
  EXPECT_EQ(Service->ChildCount, 1u);
  EXPECT_EQ(Service->Children.ForwardLink, &InstanceOf(Second)->Link);
  ASSERT_EQ(Binding->DestroyChild(Binding, Second), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 0u);
  EXPECT_TRUE(IsListEmpty(&Service->Children));
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
}

TEST_F(Ip4ChildTest, BindingArgumentChecks) {
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(Binding->CreateChild(nullptr, &Child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->CreateChild(Binding, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->DestroyChild(nullptr, Child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding->DestroyChild(Binding, nullptr), EFI_INVALID_PARAMETER);
  // A live handle without the IPv4 protocol gets a different answer from a null argument.
  EXPECT_EQ(Binding->DestroyChild(Binding, Nic->ServiceHandle()), EFI_UNSUPPORTED);
}

TEST_F(Ip4ChildTest, ChildOfAnotherServiceIsRefused) {
  sim::NetControllerOptions Options;
  Options.Mac = {0x02, 0, 0, 0, 0, 2};
  sim::SimNetController *OtherNic = AddController(Options);
  ASSERT_EQ(Start(OtherNic), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Other = &ServiceOf(OtherNic)->Binding;
  EFI_HANDLE Theirs = nullptr;
  ASSERT_EQ(Other->CreateChild(Other, &Theirs), EFI_SUCCESS);
  // The handle does carry the IPv4 protocol, so the answer is not EFI_UNSUPPORTED: the child is
  // refused because it belongs to another service.
  EXPECT_EQ(Binding->DestroyChild(Binding, Theirs), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Has(Theirs, gEfiIp4ProtocolGuid));
  EXPECT_EQ(Other->DestroyChild(Other, Theirs), EFI_SUCCESS);
}

TEST_F(Ip4ChildTest, UnconfiguredChildReportsItsModeAndRefusesTheRest) {
  EFI_HANDLE Child = NewChild();
  EFI_IP4_PROTOCOL *Ip4 = Ip4Of(Child);
  EFI_IP4_MODE_DATA Mode;
  // The fill exposes fields that GetModeData fails to write: an untouched IsStarted would read
  // 0xA5 and count as true.
  memset(&Mode, 0xA5, sizeof(Mode));
  EFI_SIMPLE_NETWORK_MODE Snp{};
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, &Snp), EFI_SUCCESS);
  EXPECT_FALSE(Mode.IsStarted);
  EXPECT_FALSE(Mode.IsConfigured);
  // 1500 bytes of link payload, as Snp reports below, less the 20-byte IPv4 header.
  EXPECT_EQ(Mode.MaxPacketSize, 1480u);
  EXPECT_EQ(Mode.GroupCount, 0u);
  EXPECT_EQ(Mode.RouteCount, 0u);
  EXPECT_EQ(Mode.RouteTable, nullptr);
  // Fatal on mismatch, because entry 22, the last of 23, is read below.
  ASSERT_EQ(Mode.IcmpTypeCount, 23u);
  EXPECT_EQ(Mode.IcmpTypeList[0].Type, 0);
  EXPECT_EQ(Mode.IcmpTypeList[22].Type, 12);
  EXPECT_EQ(Mode.IcmpTypeList[22].Code, 0);
  EXPECT_EQ(Snp.MaxPacketSize, 1500u);

  // A refused configuration leaves the child unconfigured.
  EFI_IP4_CONFIG_DATA Config{};
  Config.StationAddress = {{10, 0, 0, 1}};  // with mask 0.0.0.0
  EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_INVALID_PARAMETER);
  // A null configuration is a reset, which succeeds even on a child that was never configured.
  EXPECT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Group = {{224, 0, 0, 1}}, Host = {{10, 0, 0, 1}};
  // These two calls fix the order of checks: a valid multicast group gets as far as the state
  // check, while a host address is rejected as a parameter before the state matters.
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_NOT_STARTED);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Host), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Host, &Host, &Host), EFI_NOT_STARTED);
  EFI_IP4_COMPLETION_TOKEN Token{};
  // The same empty token gives two answers: Transmit looks at the state first, Receive at the
  // token.
  EXPECT_EQ(Ip4->Transmit(Ip4, &Token), EFI_NOT_STARTED);
  EXPECT_EQ(Ip4->Receive(Ip4, &Token), EFI_INVALID_PARAMETER);  // no event: checked first
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Ip4->Poll(Ip4), EFI_NOT_STARTED);
  EXPECT_EQ(Ip4->Poll(nullptr), EFI_INVALID_PARAMETER);
}

// The driver above the child refuses to let go: the destroy fails and the
// child stays exactly as it was, its MNP open included.
TEST_F(Ip4ChildTest, RefusedDestroyRestoresStateAndOpens) {
  EFI_HANDLE Child = NewChild();
  FakeUpperDriver Upper(gEfiIp4ProtocolGuid);
  Upper.Install();
  ASSERT_EQ(Upper.Hold(Child), EFI_SUCCESS);
  Upper.StopError = EFI_DEVICE_ERROR;

  // Only failure is required here, not a particular status code.
  EXPECT_TRUE(EFI_ERROR(Binding->DestroyChild(Binding, Child)));
  EXPECT_EQ(Upper.Stops, 1);
  EXPECT_TRUE(Has(Child, gEfiIp4ProtocolGuid));
  // The state has to come back from IP4_INSTANCE_DESTROYING. A child left there would look like
  // the nested case below, and a later destroy would answer success without doing the work.
  EXPECT_EQ(InstanceOf(Child)->State, IP4_INSTANCE_UNCONFIGURED);
  EXPECT_EQ(MnpOpensFor(Child), 1u);
  EXPECT_EQ(Service->ChildCount, 1u);

  // Retrying with a willing driver proves that the refusal left a child that can still be
  // destroyed.
  Upper.StopError = EFI_SUCCESS;
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 0u);
  EXPECT_EQ(MnpOpensFor(Child), 0u);
  Upper.Uninstall();
}

// The driver above destroys the child from its own Stop, which the
// uninstall of the first destroy runs: the nested call answers success at
// once and the outer one finishes the work.
TEST_F(Ip4ChildTest, NestedDestroyOfTheSameChildAnswersSuccess) {
  EFI_HANDLE Child = NewChild();
  FakeUpperDriver Upper(gEfiIp4ProtocolGuid);
  Upper.Install();
  ASSERT_EQ(Upper.Hold(Child), EFI_SUCCESS);
  // A value the nested call is not expected to return, so the check for success below also proves
  // that OnStop ran.
  EFI_STATUS Nested = EFI_NOT_READY;
  Upper.OnStop = [&](EFI_HANDLE Handle) {
    // During Stop the protocol can still be reached through the handle, and the state already
    // marks the destroy in progress.
    EXPECT_EQ(InstanceOf(Handle)->State, IP4_INSTANCE_DESTROYING);
    Nested = Binding->DestroyChild(Binding, Handle);
  };
  EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
  EXPECT_EQ(Nested, EFI_SUCCESS);
  // The count drops once for the two calls; the nested one must not count down as well.
  EXPECT_EQ(Service->ChildCount, 0u);
  EXPECT_FALSE(Has(Child, gEfiIp4ProtocolGuid));
  Upper.Uninstall();
}

TEST_F(Ip4ChildTest, AllocationFailureSweepOverCreateChild) {
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  size_t HandleCount = Fw().Protocols().HandleCount();
  unsigned N = 1;
  EFI_HANDLE Child = nullptr;
  // Fails the first allocation, then the second, and so on until CreateChild succeeds. If it
  // needed four, N from 1 to 4 would fail, N = 5 would succeed and the recorded property would be
  // 4.
  for (; N < 100; N++) {
    // A handle left from an earlier round would turn the call into a create on an existing handle.
    Child = nullptr;
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Binding->CreateChild(Binding, &Child);
    // Disarmed before anything else runs, since in the successful round the fault may not have
    // fired yet.
    Fw().Memory().ClearFaultInjection();
    if (Status == EFI_SUCCESS) break;
    SCOPED_TRACE("allocation " + std::to_string(N));
    EXPECT_TRUE(EFI_ERROR(Status));
    EXPECT_EQ(Service->ChildCount, 0u);
    EXPECT_TRUE(IsListEmpty(&Service->Children));
    // Each failed round must return to the same baseline, so a leak in one round also shows in
    // those after it.
    EXPECT_EQ(Fw().Protocols().HandleCount(), HandleCount);
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
  }
  RecordProperty("FailedAllocationsWalked", (int)N - 1);
  EXPECT_GT(N, 1u) << "CreateChild allocates";
  // N reaches 100 only if no round succeeded, in which case Child is not a usable handle.
  EXPECT_LT(N, 100u);
  EXPECT_EQ(Service->ChildCount, 1u);
  EXPECT_EQ(MnpOpensFor(Child), 1u);
}

// ---- Component names ---------------------------------------------------------

std::u16string Text(const CHAR16 *Name) { return Name == nullptr ? u"(null)" : std::u16string(Name); }

TEST_F(Ip4ChildTest, DriverNameInBothLanguageForms) {
  CHAR16 *Name = nullptr;
  ASSERT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, "eng", &Name), EFI_SUCCESS);
  EXPECT_EQ(Text(Name), u"IP4 Network Service Driver");
  // Cleared so that the second table cannot pass on the first one's result.
  Name = nullptr;
  ASSERT_EQ(gIp4ComponentName2.GetDriverName(&gIp4ComponentName2, "en", &Name), EFI_SUCCESS);
  EXPECT_EQ(Text(Name), u"IP4 Network Service Driver");

  // Each table accepts only its own language form: three letters for the older protocol, two for
  // the newer. The match is exact, so "en-US" is not taken as "en".
  EXPECT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, "en", &Name), EFI_UNSUPPORTED);
  EXPECT_EQ(gIp4ComponentName2.GetDriverName(&gIp4ComponentName2, "eng", &Name), EFI_UNSUPPORTED);
  EXPECT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, "fra", &Name), EFI_UNSUPPORTED);
  EXPECT_EQ(gIp4ComponentName2.GetDriverName(&gIp4ComponentName2, "en-US", &Name), EFI_UNSUPPORTED);
  EXPECT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, nullptr, &Name), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, "eng", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Ip4ChildTest, UnconfiguredChildIsNamedNotStarted) {
  EFI_HANDLE Child = NewChild();
  CHAR16 *Name = nullptr;
  // The controller is the MNP child the service sits on, not the network controller's own service
  // handle.
  ASSERT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, Service->MnpChild, Child, "eng", &Name),
            EFI_SUCCESS);
  EXPECT_EQ(Text(Name), u"IPv4 (Not started)");
  ASSERT_EQ(gIp4ComponentName2.GetControllerName(&gIp4ComponentName2, Service->MnpChild, Child, "en", &Name),
            EFI_SUCCESS);
  EXPECT_EQ(Text(Name), u"IPv4 (Not started)");
  EXPECT_EQ(gIp4ComponentName2.GetControllerName(&gIp4ComponentName2, Service->MnpChild, Child, "fr", &Name),
            EFI_UNSUPPORTED);
}

TEST_F(Ip4ChildTest, ControllerNameNeedsAChildOfThatController) {
  EFI_HANDLE Child = NewChild();
  CHAR16 *Name = nullptr;
  // The three refusals are no child at all, a real child under the wrong controller, and the right
  // controller with a handle that is not its child.
  EXPECT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, Service->MnpChild, nullptr, "eng", &Name),
            EFI_UNSUPPORTED);
  EXPECT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, Nic->ServiceHandle(), Child, "eng", &Name),
            EFI_UNSUPPORTED);
  EXPECT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, Service->MnpChild, Nic->ServiceHandle(), "eng",
                                                &Name),
            EFI_UNSUPPORTED);
}

// A child whose protocol reports a started, configured instance (the
// instance operations that get there are not part of this driver yet):
// its name carries the station address.
struct ConfiguredIp4 {
  // Everything but GetModeData stays null, so the name code may call nothing else on this
  // protocol.
  EFI_IP4_PROTOCOL Protocol{};
  static EFI_STATUS EFIAPI GetModeData(EFI_IP4_PROTOCOL *, EFI_IP4_MODE_DATA *Mode, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                                       EFI_SIMPLE_NETWORK_MODE *) {
    *Mode = {};
    Mode->IsStarted = TRUE;
    Mode->IsConfigured = TRUE;
    // Octets of two and three digits, so the expected name also checks that the address is printed
    // in decimal without padding.
    Mode->ConfigData.StationAddress = {{192, 168, 10, 254}};
    return EFI_SUCCESS;
  }
};

TEST_F(Ip4ChildTest, ConfiguredChildIsNamedByItsSourceAddress) {
  ConfiguredIp4 Fake;
  Fake.Protocol.GetModeData = ConfiguredIp4::GetModeData;
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&Child, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Fake.Protocol),
            EFI_SUCCESS);
  void *Mnp = nullptr;
  // Stands in for the open a real child has on the MNP child; without it the handle would not
  // count as a child of that controller and would get no name.
  ASSERT_EQ(Bs()->OpenProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Image, Child,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  CHAR16 *Name = nullptr;
  ASSERT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, Service->MnpChild, Child, "eng", &Name),
            EFI_SUCCESS);
  EXPECT_EQ(Text(Name), u"IPv4 (SrcIP=192.168.10.254)");
  // Closed while Child is still a valid handle, as the uninstall below removes its only protocol.
  // That uninstall must also come before Fake goes out of scope, because the handle database
  // points into it.
  Bs()->CloseProtocol(Service->MnpChild, &gEfiManagedNetworkProtocolGuid, Image, Child);
  Bs()->UninstallProtocolInterface(Child, &gEfiIp4ProtocolGuid, &Fake.Protocol);
}

}  // namespace
