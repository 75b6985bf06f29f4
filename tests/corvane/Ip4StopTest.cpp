// Stopping services: DisconnectController and Unload leave nothing behind;
// a withdrawal the driver above refuses leaves the service published as it
// was (and Unload answers that failure); Stop's handling of children and
// of handles it does not manage; no tick runs on a record being freed.
#include "Ip4DriverTestSupport.h"
#include "runtime/List.h"

namespace {

using ip4test::FakeUpperDriver;
using ip4test::Ip4DriverFixture;

class Ip4StopTest : public Ip4DriverFixture {
 protected:
  void SetUp() override {
    Ip4DriverFixture::SetUp();
    Nic = AddController();
    Blocks = Fw().Memory().PoolBlocksOutstanding();
    Events = Fw().Events().OpenEventCount();
    ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
    ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    Service = ServiceOf(Nic);
    ASSERT_NE(Service, nullptr);
  }
  EFI_HANDLE NewChild() {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Service->Binding.CreateChild(&Service->Binding, &Child), EFI_SUCCESS);
    return Child;
  }
  void ExpectServiceGone() {
    EXPECT_FALSE(Has(Nic->ServiceHandle(), gEfiIp4ServiceBindingProtocolGuid));
    EXPECT_FALSE(Has(Nic->ServiceHandle(), gEfiIp4Config2ProtocolGuid));
    EXPECT_EQ(Nic->MnpChildCount(), 0u);
  }

  size_t Blocks = 0;
  size_t Events = 0;
  sim::SimNetController *Nic = nullptr;
  IP4_SERVICE_DATA *Service = nullptr;
};

TEST_F(Ip4StopTest, DisconnectWithChildrenTearsEverythingDown) {
  EFI_HANDLE A = NewChild();
  EFI_HANDLE B = NewChild();
  ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  ExpectServiceGone();
  EXPECT_FALSE(Has(A, gEfiIp4ProtocolGuid));
  EXPECT_FALSE(Has(B, gEfiIp4ProtocolGuid));
  EXPECT_TRUE(Has(Image, gEfiDriverBindingProtocolGuid));
  // The driver's image, its bindings and its IPsec registration event are
  // all that remain of it.
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
  EXPECT_EQ(Fw().Events().OpenEventCount(), Events + 1);

  // And the controller can be started again.
  ASSERT_EQ(Bs()->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(ServiceOf(Nic), nullptr);
}

TEST_F(Ip4StopTest, UnloadDisconnectsAndLeavesThePoolBalanced) {
  NewChild();
  CHAR16 *Name = nullptr;  // a controller-name table exists, too
  EFI_HANDLE Child = NewChild();
  ASSERT_EQ(gIp4ComponentName.GetControllerName(&gIp4ComponentName, Service->MnpChild, Child, "eng", &Name),
            EFI_SUCCESS);
  ASSERT_EQ(Bs()->UnloadImage(Image), EFI_SUCCESS);
  ExpectServiceGone();
  EXPECT_FALSE(Fw().Protocols().IsHandle(Image));
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
  EXPECT_EQ(Fw().Events().OpenEventCount(), Events);
}

// A driver above holds the service binding and will not stop: the service
// stays published and intact, and Unload answers the failure with the
// driver still installed.
TEST_F(Ip4StopTest, RefusedWithdrawalKeepsTheServiceAndFailsTheUnload) {
  FakeUpperDriver Upper(gEfiIp4ServiceBindingProtocolGuid);
  Upper.Install();
  ASSERT_EQ(Upper.Hold(Nic->ServiceHandle()), EFI_SUCCESS);
  Upper.StopError = EFI_DEVICE_ERROR;

  EXPECT_TRUE(EFI_ERROR(Bs()->DisconnectController(Service->MnpChild, Image, nullptr)));
  EXPECT_EQ(ServiceOf(Nic), Service);
  EXPECT_TRUE(Has(Nic->ServiceHandle(), gEfiIp4Config2ProtocolGuid));
  EXPECT_EQ(Service->State, IP4_SVC_NOT_STARTED);
  EXPECT_NE(Service->Mnp, nullptr);
  EXPECT_TRUE(Fw().Events().TimerArmed(Service->TickTimer));
  EFI_HANDLE Child = NewChild();  // still serving
  EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, Child), EFI_SUCCESS);

  EXPECT_TRUE(EFI_ERROR(Bs()->UnloadImage(Image)));
  EXPECT_TRUE(Has(Image, gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(Has(Image, gEfiComponentNameProtocolGuid));
  EXPECT_EQ(ServiceOf(Nic), Service);

  Upper.StopError = EFI_SUCCESS;
  EXPECT_EQ(Bs()->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(Upper.Stops, 3);
  ExpectServiceGone();
  Upper.Uninstall();
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
}

TEST_F(Ip4StopTest, StopNamingChildrenDestroysOnlyThose) {
  EFI_HANDLE A = NewChild();
  EFI_HANDLE B = NewChild();
  EFI_HANDLE C = NewChild();
  EFI_HANDLE Named[] = {A, C};
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, Service->MnpChild, 2, Named), EFI_SUCCESS);
  EXPECT_EQ(Service->ChildCount, 1u);
  EXPECT_FALSE(Has(A, gEfiIp4ProtocolGuid));
  EXPECT_TRUE(Has(B, gEfiIp4ProtocolGuid));
  EXPECT_FALSE(Has(C, gEfiIp4ProtocolGuid));
}

// Nothing is done, and the answer says the controller was not stopped.
TEST_F(Ip4StopTest, StopWithChildrenLeftAndNoneNamedDoesNothing) {
  EFI_HANDLE Child = NewChild();
  size_t Now = Fw().Memory().PoolBlocksOutstanding();
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, Service->MnpChild, 0, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(ServiceOf(Nic), Service);
  EXPECT_TRUE(Has(Child, gEfiIp4ProtocolGuid));
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Now);
}

// Stop for the MNP child while a child remains that the firmware no longer
// counts (one being destroyed, its MNP open already closed): the service
// cannot let go of the MNP child, so Stop must say so. Answering success
// while still holding it BY_DRIVER makes the firmware that is uninstalling
// the MNP protocol ask again, forever (the simulated firmware reports it).
TEST_F(Ip4StopTest, StopForTheMnpChildWhileAChildIsBeingDestroyedRefusesInsteadOfLooping) {
  EFI_HANDLE Child = NewChild();
  FakeUpperDriver Upper(gEfiIp4ProtocolGuid);
  Upper.Install();
  ASSERT_EQ(Upper.Hold(Child), EFI_SUCCESS);
  EFI_STATUS MnpDestroy = EFI_SUCCESS;
  // The driver above takes the link down as it stops: the MNP child of the
  // service is to go while the IPv4 child is half destroyed.
  Upper.OnStop = [&](EFI_HANDLE) {
    MnpDestroy = Nic->MnpServiceBinding()->DestroyChild(Nic->MnpServiceBinding(), Service->MnpChild);
  };
  EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, Child), EFI_SUCCESS);
  EXPECT_EQ(Upper.Stops, 1);
  EXPECT_EQ(MnpDestroy, EFI_ACCESS_DENIED);
  EXPECT_EQ(ServiceOf(Nic), Service);
  EXPECT_EQ(Service->ChildCount, 0u);
  EXPECT_NE(Service->Mnp, nullptr);
  Upper.Uninstall();
  // The service still serves and goes cleanly.
  EXPECT_EQ(Service->Binding.DestroyChild(&Service->Binding, NewChild()), EFI_SUCCESS);
  ASSERT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  ExpectServiceGone();
}

TEST_F(Ip4StopTest, StopOnHandlesItDoesNotManage) {
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, Nic->ServiceHandle(), 0, nullptr), EFI_SUCCESS)
      << "no MNP or ARP protocol opened BY_DRIVER on it";
  // An MNP child of another controller, held BY_DRIVER for a controller
  // that has no IPv4 service.
  sim::NetControllerOptions Options;
  Options.Mac = {0x02, 0, 0, 0, 0, 9};
  sim::SimNetController *Other = AddController(Options);
  EFI_HANDLE MnpChild = nullptr;
  ASSERT_EQ(Other->MnpServiceBinding()->CreateChild(Other->MnpServiceBinding(), &MnpChild), EFI_SUCCESS);
  void *Mnp = nullptr;
  ASSERT_EQ(Bs()->OpenProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, &Mnp, Image, Other->ServiceHandle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(gIp4DriverBinding.Stop(&gIp4DriverBinding, MnpChild, 0, nullptr), EFI_DEVICE_ERROR);
  Bs()->CloseProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, Image, Other->ServiceHandle());
  EXPECT_EQ(Other->MnpServiceBinding()->DestroyChild(Other->MnpServiceBinding(), MnpChild), EFI_SUCCESS);
}

// The tick fired while the TPL was held at TPL_CALLBACK and is pending
// when the service goes: it must not run afterwards on the freed record.
TEST_F(Ip4StopTest, PendingTickDoesNotRunAfterTheServiceIsGone) {
  EFI_TPL Old = Bs()->RaiseTPL(TPL_CALLBACK);
  Fw().Events().AdvanceSeconds(2);
  EXPECT_TRUE(Fw().Events().IsSignaled(Service->TickTimer)) << "the tick waits for the TPL to drop";
  EXPECT_EQ(Bs()->DisconnectController(Service->MnpChild, Image, nullptr), EFI_SUCCESS);
  Bs()->RestoreTPL(Old);
  Fw().Events().AdvanceSeconds(3);
  ExpectServiceGone();
  EXPECT_EQ(Fw().Events().OpenEventCount(), Events + 1);  // the driver's IPsec registration
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks);
}

}  // namespace
