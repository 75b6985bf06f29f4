// Shared pieces of the network utility tests: a fixture that points gBS and
// gRT at a fresh simulated firmware, and small fakes of a service binding
// and of the managed network protocol for the lookups.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "SimFixture.h"
#include "runtime/BootServices.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

namespace netutiltest {

class NetUtilFixture : public SimFixture {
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
  EFI_HANDLE NewHandle(const EFI_GUID &Guid, void *Interface) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Bs()->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }
};

// A managed-network child protocol whose GetModeData answers Status with Mode.
struct FakeMnp {
  EFI_MANAGED_NETWORK_PROTOCOL Protocol{};  // first member: This recovers the fake
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_STATUS Status = EFI_SUCCESS;

  FakeMnp() { Protocol.GetModeData = GetModeData; }
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *,
                                       EFI_SIMPLE_NETWORK_MODE *Mode) {
    auto *Self = reinterpret_cast<FakeMnp *>(This);
    if (Mode != nullptr) *Mode = Self->Mode;
    return Self->Status;
  }
};

// A service binding whose children carry ChildGuid -> ChildInterface (when
// set). It records the handles it was asked about and the children alive.
struct FakeServiceBinding {
  EFI_SERVICE_BINDING_PROTOCOL Protocol{};  // first member
  EFI_GUID ChildGuid{};
  void *ChildInterface = nullptr;
  EFI_STATUS CreateStatus = EFI_SUCCESS;
  EFI_STATUS DestroyStatus = EFI_SUCCESS;
  std::vector<EFI_HANDLE> Alive;
  std::vector<EFI_HANDLE> DestroyRequests;
  int CreateCalls = 0;

  FakeServiceBinding() {
    Protocol.CreateChild = Create;
    Protocol.DestroyChild = Destroy;
  }
  static FakeServiceBinding *From(EFI_SERVICE_BINDING_PROTOCOL *This) {
    return reinterpret_cast<FakeServiceBinding *>(This);
  }
  static EFI_STATUS EFIAPI Create(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
    FakeServiceBinding *Self = From(This);
    Self->CreateCalls++;
    if (EFI_ERROR(Self->CreateStatus)) return Self->CreateStatus;
    static int Marker;
    const EFI_GUID &Guid = Self->ChildInterface != nullptr ? Self->ChildGuid : kMarkerGuid;
    void *Interface = Self->ChildInterface != nullptr ? Self->ChildInterface : &Marker;
    EFI_STATUS Status = gBS->InstallProtocolInterface(Child, &Guid, EFI_NATIVE_INTERFACE, Interface);
    if (!EFI_ERROR(Status)) Self->Alive.push_back(*Child);
    return Status;
  }
  static EFI_STATUS EFIAPI Destroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
    FakeServiceBinding *Self = From(This);
    Self->DestroyRequests.push_back(Child);
    if (EFI_ERROR(Self->DestroyStatus)) return Self->DestroyStatus;
    auto It = std::find(Self->Alive.begin(), Self->Alive.end(), Child);
    if (It == Self->Alive.end()) return EFI_INVALID_PARAMETER;
    Self->Alive.erase(It);
    const EFI_GUID &Guid = Self->ChildInterface != nullptr ? Self->ChildGuid : kMarkerGuid;
    void *Interface = nullptr;
    gBS->HandleProtocol(Child, &Guid, &Interface);
    return gBS->UninstallProtocolInterface(Child, &Guid, Interface);
  }
  static constexpr EFI_GUID kMarkerGuid = {0x6b1c2d3e, 0x0f00, 0x4a11, {0x80, 0, 0, 0, 0, 0, 0x5e, 0x01}};
};

}  // namespace netutiltest
