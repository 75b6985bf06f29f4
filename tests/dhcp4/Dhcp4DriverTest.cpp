// Dhcp4.efi's driver binding on the simulated firmware: it binds to the
// controllers with the MNP service binding present at load, serves children
// there, refuses to go while they exist and unloads cleanly.
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "dhcp4/Dhcp4Driver.h"
#include "runtime/BootServices.h"
#include "sim/net/SimNetController.h"
#include "uefi/protocol/Dhcp4.h"

namespace {

class Dhcp4DriverTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gBS = Bs();
    gRT = Rt();
    nic_ = sim::SimNetController::Create(Fw(), {});
    ASSERT_NE(nic_, nullptr);
  }
  void BeforeTeardown() override {
    if (image_ != nullptr) Bs()->UnloadImage(image_);
    if (nic_) EXPECT_EQ(nic_->Destroy(), EFI_SUCCESS);
    nic_.reset();
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding() {
    void *interface = nullptr;
    if (EFI_ERROR(Bs()->HandleProtocol(nic_->ServiceHandle(), &gEfiDhcp4ServiceBindingProtocolGuid, &interface)))
      return nullptr;
    return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(interface);
  }
  std::unique_ptr<sim::SimNetController> nic_;
  EFI_HANDLE image_ = nullptr;
};

TEST_F(Dhcp4DriverTest, BindsAtLoadServesChildrenAndUnloadsOnceTheyAreGone) {
  const size_t mnpChildren = nic_->MnpChildCount();
  image_ = Fw().Protocols().CreateImage(Dhcp4DriverEntryPoint);
  ASSERT_NE(image_, nullptr);
  ASSERT_EQ(Bs()->StartImage(image_, nullptr, nullptr), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *binding = Binding();
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(nic_->MnpChildCount(), mnpChildren + 1);  // the client's own

  EFI_HANDLE child = nullptr;
  ASSERT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
  void *interface = nullptr;
  ASSERT_EQ(Bs()->HandleProtocol(child, &gEfiDhcp4ProtocolGuid, &interface), EFI_SUCCESS);
  auto *dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(interface);
  EFI_DHCP4_MODE_DATA mode{};
  EXPECT_EQ(dhcp4->GetModeData(dhcp4, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Stopped);

  EXPECT_EQ(Bs()->UnloadImage(image_), EFI_ACCESS_DENIED);
  // The driver model's way: the service's MNP child carries the children;
  // disconnecting it destroys them, then the service.
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  ASSERT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkProtocolGuid, nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EFI_HANDLE mnpChild = handles[0];
  Bs()->FreePool(handles);
  EXPECT_EQ(Bs()->DisconnectController(mnpChild, image_, child), EFI_SUCCESS);
  EXPECT_NE(Bs()->HandleProtocol(child, &gEfiDhcp4ProtocolGuid, &interface), EFI_SUCCESS);
  // Some cores then stop the controller too (its last child went); either way Unload finishes.
  EXPECT_EQ(Bs()->UnloadImage(image_), EFI_SUCCESS);
  image_ = nullptr;
  EXPECT_EQ(Binding(), nullptr);
  EXPECT_EQ(nic_->MnpChildCount(), mnpChildren);
}

TEST_F(Dhcp4DriverTest, DisconnectingTheServicesMnpChildTakesTheServiceDown) {
  image_ = Fw().Protocols().CreateImage(Dhcp4DriverEntryPoint);
  ASSERT_EQ(Bs()->StartImage(image_, nullptr, nullptr), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *binding = Binding();
  ASSERT_NE(binding, nullptr);
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
  EFI_HANDLE *handles = nullptr;
  UINTN count = 0;
  ASSERT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkProtocolGuid, nullptr, &count, &handles),
            EFI_SUCCESS);
  EFI_HANDLE mnpChild = handles[0];
  Bs()->FreePool(handles);
  EXPECT_EQ(Bs()->DisconnectController(mnpChild, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Binding(), nullptr);
  // Connecting again brings it back.
  EXPECT_EQ(Bs()->ConnectController(nic_->ServiceHandle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(Binding(), nullptr);
}

}  // namespace
