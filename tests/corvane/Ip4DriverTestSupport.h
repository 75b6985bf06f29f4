// Shared pieces of the IPv4 driver tests: a fixture that loads Corvane into
// a fresh simulated firmware with simulated network controllers, finds a
// controller's service record, and a fake upper driver that holds one of
// the driver's protocols BY_DRIVER the way a transport driver would.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "corvane/Ip4Driver.h"
#include "corvane/Ip4Impl.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "sim/net/SimNetController.h"
#include "uefi/protocol/Ip4.h"
#include "uefi/protocol/Ip4Config2.h"

namespace ip4test {

// While it lives, the datapath's block cache hands every allocation to the
// pool: for tests whose injected pool failures must reach the packet
// records and wraps that the cache would otherwise serve.
class PoolOnlyDatapath {
 public:
  PoolOnlyDatapath() { NbufCacheSetBypass(TRUE); }
  ~PoolOnlyDatapath() { NbufCacheSetBypass(FALSE); }
  PoolOnlyDatapath(const PoolOnlyDatapath &) = delete;
  PoolOnlyDatapath &operator=(const PoolOnlyDatapath &) = delete;
};

class Ip4DriverFixture : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gBS = Bs();
    gRT = Rt();
  }
  void TearDown() override {
    SimFixture::TearDown();
    gBS = nullptr;
    gRT = nullptr;
  }
  void BeforeTeardown() override {
    if (Image != nullptr && Fw().Protocols().IsHandle(Image)) EXPECT_EQ(Bs()->UnloadImage(Image), EFI_SUCCESS);
    Controllers.clear();
  }

  // Loads and starts the driver image: the entry point runs.
  EFI_STATUS LoadDriver() {
    Image = Fw().Protocols().CreateImage(Ip4DriverEntryPoint);
    if (Image == nullptr) return EFI_LOAD_ERROR;
    return Bs()->StartImage(Image, nullptr, nullptr);
  }

  sim::SimNetController *AddController(const sim::NetControllerOptions &Options = {}) {
    EFI_STATUS Status = EFI_SUCCESS;
    auto Controller = sim::SimNetController::Create(Fw(), Options, nullptr, &Status);
    EXPECT_EQ(Status, EFI_SUCCESS);
    Controllers.push_back(std::move(Controller));
    return Controllers.back().get();
  }

  // Calls the binding's Start the way ConnectController would, so that the
  // status is Start's own.
  EFI_STATUS Start(sim::SimNetController *Controller) {
    return gIp4DriverBinding.Start(&gIp4DriverBinding, Controller->ServiceHandle(), nullptr);
  }

  IP4_SERVICE_DATA *ServiceOf(sim::SimNetController *Controller) {
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(Bs()->HandleProtocol(Controller->ServiceHandle(), &gEfiIp4ServiceBindingProtocolGuid,
                                       reinterpret_cast<void **>(&Binding))))
      return nullptr;
    return CONTAINER_OF(Binding, IP4_SERVICE_DATA, Binding);
  }

  bool Has(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    void *Interface = nullptr;
    return Fw().Protocols().IsHandle(Handle) && !EFI_ERROR(Bs()->HandleProtocol(Handle, &Guid, &Interface));
  }

  // Open records of Guid on Handle held for Child with Attributes.
  size_t OpensFor(EFI_HANDLE Handle, const EFI_GUID &Guid, EFI_HANDLE Child, UINT32 Attributes) {
    size_t Count = 0;
    for (const auto &Record : Fw().Protocols().OpenRecords(Handle, Guid))
      if (Record.ControllerHandle == Child && (Record.Attributes & Attributes) == Attributes) Count++;
    return Count;
  }

  EFI_HANDLE Image = nullptr;
  std::vector<std::unique_ptr<sim::SimNetController>> Controllers;
};

// A driver above IPv4 holding Guid on a handle BY_DRIVER. Its Stop (run by
// the firmware when the protocol is to be uninstalled) closes the open,
// unless StopError is set; OnStop runs first.
struct FakeUpperDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first member: This recovers the fake
  EFI_GUID Guid;
  EFI_STATUS StopError = EFI_SUCCESS;
  std::function<void(EFI_HANDLE)> OnStop;
  int Stops = 0;

  explicit FakeUpperDriver(const EFI_GUID &Held)
      : Binding{Supported, StartIt, Stop, 1, nullptr, nullptr}, Guid(Held) {}

  void Install() {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding),
              EFI_SUCCESS);
    Binding.ImageHandle = Handle;
    Binding.DriverBindingHandle = Handle;
  }
  void Uninstall() { gBS->UninstallProtocolInterface(Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &Binding); }
  EFI_STATUS Hold(EFI_HANDLE Handle) {
    void *Interface = nullptr;
    return gBS->OpenProtocol(Handle, &Guid, &Interface, Binding.DriverBindingHandle, Handle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  void Release(EFI_HANDLE Handle) { gBS->CloseProtocol(Handle, &Guid, Binding.DriverBindingHandle, Handle); }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;  // never connected by the firmware: tests call Hold
  }
  static EFI_STATUS EFIAPI StartIt(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle, UINTN, EFI_HANDLE *) {
    auto *Self = reinterpret_cast<FakeUpperDriver *>(This);
    Self->Stops++;
    if (Self->OnStop) Self->OnStop(Handle);
    if (EFI_ERROR(Self->StopError)) return Self->StopError;
    Self->Release(Handle);
    return EFI_SUCCESS;
  }
};

}  // namespace ip4test
