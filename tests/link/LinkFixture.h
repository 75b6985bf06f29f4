// Tests of the link layer run on a fresh simulated firmware with one
// simulated controller over an in-memory wire: children are created through
// the controller's service bindings, frames are injected and captured as
// bytes, and every token completes through an event that counts its signals.
// Teardown destroys children, events and controllers before the leak check.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "SimFixture.h"
#include "sim/net/MemoryWire.h"
#include "sim/net/SimNetController.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;
using sim::MacAddress;

// A first byte of 0x02 marks a locally administered unicast address. A test address with the
// lowest bit of that byte set would count as a group address instead.
inline constexpr MacAddress kOurMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr MacAddress kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
inline constexpr MacAddress kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
inline constexpr MacAddress kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
inline constexpr MacAddress kGroupMac = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};

// Parts may be written as plain braces: {6, 4} becomes a vector of the two bytes 6 and 4, not six
// bytes of value 4.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline Bytes MacBytes(const MacAddress &mac) { return Bytes(mac.begin(), mac.end()); }
// Network order, high byte first: 0x0806 gives 08 06.
inline Bytes Be16(uint16_t value) { return {uint8_t(value >> 8), uint8_t(value)}; }
// A 14-byte header followed by the payload as given. Nothing is padded and no checksum is added,
// so short payloads make short frames.
inline Bytes Ethernet(const MacAddress &destination, const MacAddress &source, uint16_t type, const Bytes &payload) {
  return Concat({MacBytes(destination), MacBytes(source), Be16(type), payload});
}
// EFI_MAC_ADDRESS is larger than six bytes; the initialiser leaves the rest zero.
inline EFI_MAC_ADDRESS EfiMac(const MacAddress &mac) {
  EFI_MAC_ADDRESS out{};
  std::memcpy(out.Addr, mac.data(), mac.size());
  return out;
}

// IPv4 over Ethernet ARP packet (28 bytes), as RFC 826 lays it out.
inline Bytes ArpPacket(uint16_t opcode, const MacAddress &senderMac, const Bytes &senderIp, const MacAddress &targetMac,
                       const Bytes &targetIp) {
  // The lengths 6 and 4 are written as constants, so both IP arguments must be four bytes long for
  // the packet to come to 28: 8 of header, then 6 + 4 + 6 + 4.
  return Concat({Be16(1), Be16(0x0800), {6, 4}, Be16(opcode), MacBytes(senderMac), senderIp, MacBytes(targetMac),
                 targetIp});
}

// What the IPv4 driver gives its MNP child.
inline EFI_MANAGED_NETWORK_CONFIG_DATA Ipv4Config() {
  // Fields not set below stay zero or FALSE.
  EFI_MANAGED_NETWORK_CONFIG_DATA config{};
  config.ProtocolTypeFilter = 0x0800;
  config.EnableUnicastReceive = TRUE;
  config.EnableMulticastReceive = TRUE;
  config.EnableBroadcastReceive = TRUE;
  config.FlushQueuesOnReset = TRUE;
  return config;
}

// The handle is what DestroyChild needs; the protocol pointer is what tests call.
struct MnpChild {
  EFI_HANDLE Handle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
};

struct ArpChild {
  EFI_HANDLE Handle = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
};

// An event whose notify counts its runs.
struct CountedEvent {
  // Created by NewEvent and closed at teardown, so tests do not close it themselves.
  EFI_EVENT Event = nullptr;
  int Signals = 0;
};

// Base of the link tests. Whatever its helpers create is recorded in the members below, and
// teardown works from those records. A derived class can change the firmware through Options() or
// the controller through ControllerOptions().
class LinkTest : public SimFixture {
 protected:
  // Called from SetUp and not from a constructor, so an override in a derived class takes effect.
  virtual sim::NetControllerOptions ControllerOptions() { return {.Mac = kOurMac}; }

  void SetUp() override {
    // The base goes first, because AddController needs the firmware.
    SimFixture::SetUp();
    nic_ = AddController(ControllerOptions());
    // A fatal failure here keeps the test body from running, so Nic() and Wire() can rely on the
    // pointer.
    ASSERT_NE(nic_, nullptr);
  }

  // The order matters. Children go first, while their bindings and the events of their pending
  // tokens still exist; then the events, then the controllers that own the bindings, and the
  // segment last.
  void BeforeTeardown() override {
    for (auto &[binding, handle] : mnpChildren_) binding->DestroyChild(binding, handle);
    for (auto &[binding, handle] : arpChildren_) binding->DestroyChild(binding, handle);
    mnpChildren_.clear();
    arpChildren_.clear();
    for (auto &event : events_) Bs()->CloseEvent(event->Event);
    events_.clear();
    for (auto &controller : controllers_) EXPECT_EQ(controller->Destroy(), EFI_SUCCESS);
    controllers_.clear();
    segment_.reset();
  }

  // Returns null after recording a failure if creation fails. The pointer stays valid when more
  // controllers are added, because the vector moves the owning pointers and not the controllers.
  sim::SimNetController *AddController(const sim::NetControllerOptions &options) {
    EFI_STATUS status = EFI_SUCCESS;
    auto controller = sim::SimNetController::Create(Fw(), options, nullptr, &status);
    EXPECT_EQ(status, EFI_SUCCESS);
    if (!controller) return nullptr;
    controllers_.push_back(std::move(controller));
    return controllers_.back().get();
  }

  sim::SimNetController &Nic() { return *nic_; }
  sim::MemoryWire &Wire() { return *nic_->Memory(); }
  // Built on first use, so tests with a single controller run without a segment.
  sim::MemorySegment &Segment() {
    if (!segment_) segment_ = std::make_unique<sim::MemorySegment>();
    return *segment_;
  }

  MnpChild CreateMnpChild(sim::SimNetController &nic) {
    MnpChild child;
    EFI_SERVICE_BINDING_PROTOCOL *binding = nic.MnpServiceBinding();
    EXPECT_EQ(binding->CreateChild(binding, &child.Handle), EFI_SUCCESS);
    void *interface = nullptr;
    EXPECT_EQ(Bs()->HandleProtocol(child.Handle, &gEfiManagedNetworkProtocolGuid, &interface), EFI_SUCCESS);
    child.Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(interface);
    // The binding is stored with the handle, since children may belong to different controllers.
    mnpChildren_.emplace_back(binding, child.Handle);
    return child;
  }
  MnpChild CreateMnpChild() { return CreateMnpChild(*nic_); }

  // A child configured with `config` (the IPv4 driver's by default).
  EFI_MANAGED_NETWORK_PROTOCOL *ConfiguredMnp(const EFI_MANAGED_NETWORK_CONFIG_DATA &config = Ipv4Config()) {
    MnpChild child = CreateMnpChild();
    // Configure takes a non-const pointer, so it gets a copy.
    EFI_MANAGED_NETWORK_CONFIG_DATA copy = config;
    EXPECT_EQ(child.Mnp->Configure(child.Mnp, &copy), EFI_SUCCESS);
    return child.Mnp;
  }

  void DestroyMnpChild(const MnpChild &child) {
    for (auto it = mnpChildren_.begin(); it != mnpChildren_.end(); ++it) {
      if (it->second == child.Handle) {
        EXPECT_EQ(it->first->DestroyChild(it->first, child.Handle), EFI_SUCCESS);
        // Taking the child off the list keeps teardown from destroying it twice. The erase
        // invalidates the iterator, hence the immediate return.
        mnpChildren_.erase(it);
        return;
      }
    }
    ADD_FAILURE() << "not a child of this test";
  }

  ArpChild CreateArpChild(sim::SimNetController &nic) {
    ArpChild child;
    EFI_SERVICE_BINDING_PROTOCOL *binding = nic.ArpServiceBinding();
    EXPECT_EQ(binding->CreateChild(binding, &child.Handle), EFI_SUCCESS);
    void *interface = nullptr;
    EXPECT_EQ(Bs()->HandleProtocol(child.Handle, &gEfiArpProtocolGuid, &interface), EFI_SUCCESS);
    child.Arp = static_cast<EFI_ARP_PROTOCOL *>(interface);
    arpChildren_.emplace_back(binding, child.Handle);
    return child;
  }

  // An ARP child speaking for `station` (timeouts 0: the defaults).
  EFI_ARP_PROTOCOL *ConfiguredArp(sim::SimNetController &nic, Bytes station, UINT32 entryTimeOut = 0,
                                  UINT32 retryCount = 0, UINT32 retryTimeOut = 0) {
    ArpChild child = CreateArpChild(nic);
    // station is taken by value to give the configuration a non-const pointer. The length is fixed
    // at 4, so it must hold an IPv4 address.
    EFI_ARP_CONFIG_DATA config{0x0800, 4, station.data(), entryTimeOut, retryCount, retryTimeOut};
    EXPECT_EQ(child.Arp->Configure(child.Arp, &config), EFI_SUCCESS);
    return child.Arp;
  }

  // A TPL_NOTIFY event (as the IPv4 driver makes them) counting its signals.
  CountedEvent *NewEvent(EFI_TPL tpl = TPL_NOTIFY) {
    auto event = std::make_unique<CountedEvent>();
    // The notify context is the heap object itself, so its address stays the same when the pointer
    // moves into events_ and when that vector grows.
    EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, CountNotify, event.get(), &event->Event), EFI_SUCCESS);
    events_.push_back(std::move(event));
    return events_.back().get();
  }

  // The frames sent since the last call, as bytes.
  std::vector<Bytes> TakeSent(sim::MemoryWire &wire) {
    std::vector<Bytes> frames;
    // Keeps the bytes of each captured frame and drops whatever else was recorded with it.
    for (auto &frame : wire.TakeSent()) frames.push_back(std::move(frame.Bytes));
    return frames;
  }
  std::vector<Bytes> TakeSent() { return TakeSent(Wire()); }

 private:
  static VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) { static_cast<CountedEvent *>(context)->Signals++; }

  std::vector<std::unique_ptr<sim::SimNetController>> controllers_;
  std::unique_ptr<sim::MemorySegment> segment_;
  // Not owning: points to the first entry of controllers_, which SetUp adds.
  sim::SimNetController *nic_ = nullptr;
  std::vector<std::pair<EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE>> mnpChildren_;
  std::vector<std::pair<EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE>> arpChildren_;
  std::vector<std::unique_ptr<CountedEvent>> events_;
};

// A transmit token over a list of fragments, with storage for all of it.
struct TxRequest {
  // Once built, the token points into this object: to the storage, the destination and the
  // fragments. The object must therefore stay in place, uncopied and unmoved, until the transmit
  // completes.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  EFI_MAC_ADDRESS Destination{};
  EFI_MAC_ADDRESS Source{};
  std::vector<Bytes> Fragments;
  std::vector<uint8_t> TxStorage;

  // A null destination leaves DestinationAddress null, for frames whose fragments already begin
  // with the media header; headerLength then gives its size.
  TxRequest(EFI_EVENT event, std::vector<Bytes> fragments, const MacAddress *destination = &kPeerMac,
            uint16_t type = 0x0800, uint16_t headerLength = 0)
      : Fragments(std::move(fragments)) {
    const size_t count = Fragments.size();
    // The structure already holds one fragment entry, so three fragments need room for two more.
    // The test on count keeps zero fragments from wrapping round to a huge size. resize() zeroes
    // it all, so fields not set below are null or 0.
    TxStorage.resize(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) +
                     (count > 1 ? count - 1 : 0) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA));
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *tx = TxData();
    uint32_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      tx->FragmentTable[i].FragmentLength = uint32_t(Fragments[i].size());
      tx->FragmentTable[i].FragmentBuffer = Fragments[i].data();
      total += uint32_t(Fragments[i].size());
    }
    tx->FragmentCount = uint16_t(count);
    tx->HeaderLength = headerLength;
    // DataLength leaves the header out: fragments of 60 bytes in total with a 14-byte header give
    // 46. headerLength must not exceed the total, or the subtraction wraps.
    tx->DataLength = total - headerLength;
    tx->ProtocolType = type;
    if (destination != nullptr) {
      Destination = EfiMac(*destination);
      tx->DestinationAddress = &Destination;
    }
    Token.Event = event;
    // A starting value other than success, so that a test can tell whether the service has set the
    // status.
    Token.Status = EFI_NOT_READY;
    Token.Packet.TxData = tx;
  }
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData() {
    return reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(TxStorage.data());
  }
};

// Copies the payload, without the media header, out of the service's buffer. Call it before
// signalling RecycleEvent, which hands that buffer back.
inline Bytes RxPayload(const EFI_MANAGED_NETWORK_RECEIVE_DATA *rx) {
  const auto *data = static_cast<const uint8_t *>(rx->PacketData);
  return Bytes(data, data + rx->DataLength);
}

}  // namespace linktest
