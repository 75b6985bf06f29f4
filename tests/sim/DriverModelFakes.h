// A configurable fake UEFI driver for the driver model tests: its binding
// opens one protocol of the controller BY_DRIVER, Start may make child
// handles (each opening the parent's protocol BY_CHILD_CONTROLLER), and Stop
// undoes it, or fails when told to. Every call is written to a shared log as
// "<name>.<call>", so tests assert the order the firmware drove.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/DriverBinding.h"

namespace fakes {

constexpr EFI_GUID kChildIoGuid = {0x3c4d5e6f, 0x00c1, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xc1}};

struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first member: This recovers the fake
  std::string Name;
  std::vector<std::string> *Log = nullptr;
  EFI_GUID Consumes{};        // opened BY_DRIVER on the controller
  unsigned ChildrenToMake = 0;
  EFI_STATUS StopError = EFI_SUCCESS;       // Stop for the controller fails with this
  EFI_STATUS ChildStopError = EFI_SUCCESS;  // Stop of children fails with this (children stay)
  bool ChildrenOutliveStop = false;         // Stop of children claims success but destroys none
  bool KeepsOpenOnStop = false;             // Stop for the controller claims success but keeps its open
  std::map<EFI_HANDLE, std::vector<EFI_HANDLE>> Children;  // per controller
  std::vector<EFI_DEVICE_PATH_PROTOCOL *> RemainingSeen;  // by Start
  std::vector<void *> InterfacesSeen;                      // by Start
  int ChildIo = 0;  // the interface on every child

  FakeDriver(std::string name, std::vector<std::string> *log, const EFI_GUID &consumes, UINT32 version)
      : Binding{SupportedThunk, StartThunk, StopThunk, version, nullptr, nullptr},
        Name(std::move(name)),
        Log(log),
        Consumes(consumes) {}

  static EFI_BOOT_SERVICES *Bs() { return sim::Firmware::Current().BootServices(); }

  // Installs the binding on a handle of its own, which is also its image handle.
  void Install() {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(Bs()->InstallProtocolInterface(&h, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding),
              EFI_SUCCESS);
    Binding.ImageHandle = h;
    Binding.DriverBindingHandle = h;
  }
  EFI_HANDLE Handle() const { return Binding.DriverBindingHandle; }

  static FakeDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<FakeDriver *>(This); }

  static EFI_STATUS EFIAPI SupportedThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                          EFI_DEVICE_PATH_PROTOCOL *) {
    FakeDriver *self = From(This);
    self->Log->push_back(self->Name + ".Supported");
    void *io = nullptr;
    EFI_STATUS status = Bs()->OpenProtocol(controller, &self->Consumes, &io, self->Handle(), controller,
                                           EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    Bs()->CloseProtocol(controller, &self->Consumes, self->Handle(), controller);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StartThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller,
                                      EFI_DEVICE_PATH_PROTOCOL *remaining) {
    FakeDriver *self = From(This);
    self->Log->push_back(self->Name + ".Start");
    self->RemainingSeen.push_back(remaining);
    void *io = nullptr;
    EFI_STATUS status = Bs()->OpenProtocol(controller, &self->Consumes, &io, self->Handle(), controller,
                                           EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    self->InterfacesSeen.push_back(io);
    for (unsigned i = 0; i < self->ChildrenToMake; ++i) {
      EFI_HANDLE child = nullptr;
      EXPECT_EQ(Bs()->InstallProtocolInterface(&child, &kChildIoGuid, EFI_NATIVE_INTERFACE, &self->ChildIo),
                EFI_SUCCESS);
      void *parentIo = nullptr;
      EXPECT_EQ(Bs()->OpenProtocol(controller, &self->Consumes, &parentIo, self->Handle(), child,
                                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
                EFI_SUCCESS);
      self->Children[controller].push_back(child);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StopThunk(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE controller, UINTN count,
                                     EFI_HANDLE *children) {
    FakeDriver *self = From(This);
    self->Log->push_back(self->Name + ".Stop(" + std::to_string(count) + ")");
    if (count > 0) {
      if (EFI_ERROR(self->ChildStopError)) return self->ChildStopError;
      if (self->ChildrenOutliveStop) return EFI_SUCCESS;
      auto &mine = self->Children[controller];
      for (UINTN i = 0; i < count; ++i) {
        EFI_HANDLE child = children[i];
        Bs()->CloseProtocol(controller, &self->Consumes, self->Handle(), child);
        EXPECT_EQ(Bs()->UninstallProtocolInterface(child, &kChildIoGuid, &self->ChildIo), EFI_SUCCESS);
        std::erase(mine, child);
      }
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(self->StopError)) return self->StopError;
    if (self->KeepsOpenOnStop) return EFI_SUCCESS;
    return Bs()->CloseProtocol(controller, &self->Consumes, self->Handle(), controller);
  }
};

}  // namespace fakes
