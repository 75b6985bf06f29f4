// A scripted DHCP4 service for the address-configuration tests: the
// service binding on a controller handle and an EFI_DHCP4_PROTOCOL per
// child, with UEFI's sharing rules as far as the IPv4 driver relies on
// them (one lease per controller, reported by every child). Nothing goes
// on the wire: a started process waits until the test ends it with
// Complete (a lease, or none), which signals the child's event.
//
// Knobs make the calls fail; counters and the last configuration show what
// the driver asked for.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/BootServices.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/ServiceBinding.h"

namespace fakedhcp {

struct Lease {
  UINT32 Address = 0;  // host order
  UINT32 Mask = 0;
  UINT32 Router = 0;
  // Options of the reply as they lie in the packet (code, length, data...),
  // without the end option.
  std::vector<UINT8> Options;
};

class FakeDhcp4Service {
 public:
  FakeDhcp4Service() { holder_.Self = this; }
  ~FakeDhcp4Service() { Uninstall(); }
  FakeDhcp4Service(const FakeDhcp4Service &) = delete;
  FakeDhcp4Service &operator=(const FakeDhcp4Service &) = delete;

  EFI_STATUS Install(EFI_HANDLE Controller) {
    controller_ = Controller;
    return gBS->InstallProtocolInterface(&controller_, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &holder_.Binding);
  }
  // Destroys the children (as a DHCP4 driver that is stopped does), then
  // withdraws the binding.
  void Uninstall() {
    if (controller_ == nullptr || gBS == nullptr) return;
    while (!children_.empty()) DestroyChildNow(children_.back().get());
    gBS->UninstallProtocolInterface(controller_, &gEfiDhcp4ServiceBindingProtocolGuid, &holder_.Binding);
    controller_ = nullptr;
  }

  // Ends the running process: bound with L, or failed (null).
  void Complete(const Lease *L) {
    ASSERT_NE(started_, nullptr) << "no process is running";
    Child *C = started_;
    started_ = nullptr;
    if (L != nullptr) {
      Bind(*L);
    } else {
      state_ = Dhcp4Init;
    }
    if (C->Event != nullptr) gBS->SignalEvent(C->Event);
  }
  // The controller holds L already (another user bound it).
  void Bind(const Lease &L) {
    lease_ = L;
    state_ = Dhcp4Bound;
    BuildReply();
  }

  // Knobs: the status the next calls answer.
  EFI_STATUS ConfigureStatus = EFI_SUCCESS;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  EFI_STATUS CreateStatus = EFI_SUCCESS;

  int Creates = 0, Destroys = 0, Configures = 0, Resets = 0, Starts = 0, Stops = 0, Parses = 0;
  std::vector<UINT8> LastOptions;  // the option list of the last Configure, flattened
  size_t ChildCount() const { return children_.size(); }
  bool Running() const { return started_ != nullptr; }
  EFI_DHCP4_STATE State() const { return state_; }

 private:
  struct Child {
    EFI_DHCP4_PROTOCOL Protocol;  // first: the child is found from it
    FakeDhcp4Service *Owner;
    EFI_HANDLE Handle = nullptr;
    bool Configured = false;
    bool Destroying = false;
    EFI_EVENT Event = nullptr;
  };
  struct Holder {
    EFI_SERVICE_BINDING_PROTOCOL Binding{CreateChild, DestroyChild};
    FakeDhcp4Service *Self = nullptr;
  };

  static FakeDhcp4Service *Of(EFI_SERVICE_BINDING_PROTOCOL *This) { return reinterpret_cast<Holder *>(This)->Self; }
  static Child *ChildOf(EFI_DHCP4_PROTOCOL *This) { return reinterpret_cast<Child *>(This); }

  void BuildReply() {
    size_t OptionBytes = lease_.Options.size() + 1;
    reply_.assign(offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) + OptionBytes, 0);
    auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(reply_.data());
    Packet->Size = (UINT32)reply_.size();
    Packet->Length = (UINT32)(reply_.size() - offsetof(EFI_DHCP4_PACKET, Dhcp4));
    Packet->Dhcp4.Header.OpCode = DHCP4_OPCODE_REPLY;
    PutWire(&Packet->Dhcp4.Header.YourAddr, lease_.Address);
    Packet->Dhcp4.Magik = DHCP4_MAGIC_COOKIE_LE;
    if (!lease_.Options.empty())
      std::memcpy(reply_.data() + offsetof(EFI_DHCP4_PACKET, Dhcp4.Option), lease_.Options.data(),
                  lease_.Options.size());
    reply_.back() = DHCP4_TAG_EOP;
  }
  static void PutWire(EFI_IPv4_ADDRESS *Out, UINT32 Host) {
    Out->Addr[0] = (UINT8)(Host >> 24);
    Out->Addr[1] = (UINT8)(Host >> 16);
    Out->Addr[2] = (UINT8)(Host >> 8);
    Out->Addr[3] = (UINT8)Host;
  }

  void DestroyChildNow(Child *C) {
    C->Destroying = true;
    if (started_ == C) started_ = nullptr;
    // The IPv4 driver holds the protocol BY_DRIVER: its Stop runs here.
    EFI_STATUS Status = gBS->UninstallProtocolInterface(C->Handle, &gEfiDhcp4ProtocolGuid, &C->Protocol);
    EXPECT_EQ(Status, EFI_SUCCESS);
    if (C->Configured && state_ != Dhcp4Bound) state_ = Dhcp4Stopped;
    Destroys++;
    for (auto It = children_.begin(); It != children_.end(); ++It)
      if (It->get() == C) {
        children_.erase(It);
        break;
      }
  }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
    FakeDhcp4Service *Self = Of(This);
    if (EFI_ERROR(Self->CreateStatus)) return Self->CreateStatus;
    auto C = std::make_unique<Child>();
    C->Protocol = {GetModeData, Configure, Start, RenewRebind, Release, Stop, Build, TransmitReceive, Parse};
    C->Owner = Self;
    EFI_STATUS Status = gBS->InstallProtocolInterface(Handle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &C->Protocol);
    if (EFI_ERROR(Status)) return Status;
    C->Handle = *Handle;
    Self->children_.push_back(std::move(C));
    Self->Creates++;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
    FakeDhcp4Service *Self = Of(This);
    for (auto &C : Self->children_)
      if (C->Handle == Handle) {
        if (C->Destroying) return EFI_SUCCESS;  // a nested call from the uninstall
        Self->DestroyChildNow(C.get());
        return EFI_SUCCESS;
      }
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
    if (This == nullptr || Mode == nullptr) return EFI_INVALID_PARAMETER;
    FakeDhcp4Service *Self = ChildOf(This)->Owner;
    std::memset(Mode, 0, sizeof(*Mode));
    Mode->State = Self->state_;
    Mode->ConfigData.DiscoverTryCount = 4;
    Mode->ConfigData.RequestTryCount = 4;
    if (Self->state_ == Dhcp4Bound) {
      PutWire(&Mode->ClientAddress, Self->lease_.Address);
      PutWire(&Mode->SubnetMask, Self->lease_.Mask);
      PutWire(&Mode->RouterAddress, Self->lease_.Router);
      Mode->LeaseTime = 3600;
      Mode->ReplyPacket = reinterpret_cast<EFI_DHCP4_PACKET *>(Self->reply_.data());
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Config) {
    Child *C = ChildOf(This);
    FakeDhcp4Service *Self = C->Owner;
    if (Config == nullptr) {
      Self->Resets++;
      C->Configured = false;
      return EFI_SUCCESS;
    }
    Self->Configures++;
    if (EFI_ERROR(Self->ConfigureStatus)) return Self->ConfigureStatus;
    for (auto &Other : Self->children_)
      if (Other.get() != C && Other->Configured) return EFI_ACCESS_DENIED;
    Self->LastOptions.clear();
    for (UINT32 Index = 0; Index < Config->OptionCount; Index++) {
      const EFI_DHCP4_PACKET_OPTION *Option = Config->OptionList[Index];
      Self->LastOptions.insert(Self->LastOptions.end(), &Option->OpCode, Option->Data + Option->Length);
    }
    C->Configured = true;
    if (Self->state_ == Dhcp4Stopped) Self->state_ = Dhcp4Init;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT Event) {
    Child *C = ChildOf(This);
    FakeDhcp4Service *Self = C->Owner;
    Self->Starts++;
    if (!C->Configured) return EFI_NOT_STARTED;
    if (EFI_ERROR(Self->StartStatus)) return Self->StartStatus;
    if (Self->state_ == Dhcp4Bound) return EFI_ALREADY_STARTED;
    C->Event = Event;
    Self->state_ = Dhcp4Selecting;
    Self->started_ = C;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RenewRebind(EFI_DHCP4_PROTOCOL *, BOOLEAN, EFI_EVENT) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Release(EFI_DHCP4_PROTOCOL *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL *This) {
    Child *C = ChildOf(This);
    FakeDhcp4Service *Self = C->Owner;
    Self->Stops++;
    if (Self->started_ == C) Self->started_ = nullptr;
    C->Event = nullptr;
    if (C->Configured) Self->state_ = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Build(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *, UINT32, UINT8 *, UINT32,
                                 EFI_DHCP4_PACKET_OPTION **, EFI_DHCP4_PACKET **) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI TransmitReceive(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) {
    return EFI_UNSUPPORTED;
  }
  // The options of the packet, pad and end left out.
  static EFI_STATUS EFIAPI Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *Count,
                                 EFI_DHCP4_PACKET_OPTION **List) {
    if (This == nullptr || Packet == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
    ChildOf(This)->Owner->Parses++;
    UINT8 *Start = Packet->Dhcp4.Option;
    UINT8 *End = reinterpret_cast<UINT8 *>(&Packet->Dhcp4) + Packet->Length;
    std::vector<EFI_DHCP4_PACKET_OPTION *> Found;
    for (UINT8 *At = Start; At < End && *At != DHCP4_TAG_EOP;) {
      if (*At == DHCP4_TAG_PAD) {
        At++;
        continue;
      }
      if (At + 2 > End || At + 2 + At[1] > End) return EFI_INVALID_PARAMETER;
      Found.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(At));
      At += 2 + At[1];
    }
    UINT32 Room = *Count;
    *Count = (UINT32)Found.size();
    if (Room < Found.size()) return EFI_BUFFER_TOO_SMALL;
    if (List == nullptr && !Found.empty()) return EFI_INVALID_PARAMETER;
    for (size_t Index = 0; Index < Found.size(); Index++) List[Index] = Found[Index];
    return EFI_SUCCESS;
  }

  Holder holder_;
  EFI_HANDLE controller_ = nullptr;
  std::vector<std::unique_ptr<Child>> children_;
  Child *started_ = nullptr;
  EFI_DHCP4_STATE state_ = Dhcp4Stopped;
  Lease lease_;
  std::vector<UINT8> reply_;
};

}  // namespace fakedhcp
