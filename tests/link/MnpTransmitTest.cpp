// MNP Transmit: the exact frame on the wire, the token checks, and the
// completion of each token through its event with the wire's status.
#include <functional>
#include <string>

#include "LinkFixture.h"

namespace linktest {
namespace {

class MnpTransmitTest : public LinkTest {};

TEST_F(MnpTransmitTest, BuildsTheHeaderAndGathersTheFragments) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  CountedEvent *done = NewEvent();
  TxRequest request(done->Event, {{0x45, 0x00}, {0x01, 0x02, 0x03}, {0xee}});

  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);

  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Ethernet(kPeerMac, kOurMac, 0x0800, {0x45, 0x00, 0x01, 0x02, 0x03, 0xee})});
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(request.Token.Status, EFI_SUCCESS);
}

TEST_F(MnpTransmitTest, UsesTheGivenSourceAddress) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  TxRequest request(NewEvent()->Event, {{0xaa}}, &kBroadcastMac, 0x0806);
  request.Source = EfiMac(kOtherMac);
  request.TxData()->SourceAddress = &request.Source;

  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Ethernet(kBroadcastMac, kOtherMac, 0x0806, {0xaa})});
}

TEST_F(MnpTransmitTest, SendsTheCallersHeaderAsGiven) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  const Bytes header = Ethernet(kPeerMac, kOtherMac, 0x88b5, {});
  TxRequest request(NewEvent()->Event, {header, {1, 2, 3}}, nullptr, 0, 14);

  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Concat({header, {1, 2, 3}})});
}

TEST_F(MnpTransmitTest, AcceptsExactlyTheMtu) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  TxRequest full(NewEvent()->Event, {Bytes(1500, 0x5a)});
  TxRequest over(NewEvent()->Event, {Bytes(1501, 0x5a)});
  EXPECT_EQ(mnp->Transmit(mnp, &full.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &over.Token), EFI_INVALID_PARAMETER);
  ASSERT_EQ(TakeSent().size(), 1u);

  Nic().SetMaxPacketSize(576);
  EXPECT_EQ(mnp->Transmit(mnp, &full.Token), EFI_INVALID_PARAMETER);
}

struct TxCheck {
  const char *Name;
  std::function<void(TxRequest &)> Break;
  EFI_STATUS Expected;
};

TEST_F(MnpTransmitTest, RefusesMalformedTokens) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  const TxCheck checks[] = {
      {"no event", [](TxRequest &r) { r.Token.Event = nullptr; }, EFI_INVALID_PARAMETER},
      {"no transmit data", [](TxRequest &r) { r.Token.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
      {"no fragments", [](TxRequest &r) { r.TxData()->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"built header without destination", [](TxRequest &r) { r.TxData()->DestinationAddress = nullptr; },
       EFI_INVALID_PARAMETER},
      {"caller header with destination too",
       [](TxRequest &r) {
         r.TxData()->HeaderLength = 14;
         r.TxData()->DataLength -= 14;
       },
       EFI_INVALID_PARAMETER},
      {"caller header of the wrong size",
       [](TxRequest &r) {
         r.TxData()->DestinationAddress = nullptr;
         r.TxData()->HeaderLength = 10;
         r.TxData()->DataLength -= 10;
       },
       EFI_INVALID_PARAMETER},
      {"empty fragment", [](TxRequest &r) { r.TxData()->FragmentTable[1].FragmentLength = 0; },
       EFI_INVALID_PARAMETER},
      {"fragment without buffer", [](TxRequest &r) { r.TxData()->FragmentTable[0].FragmentBuffer = nullptr; },
       EFI_INVALID_PARAMETER},
      {"lengths that do not add up", [](TxRequest &r) { r.TxData()->DataLength += 1; }, EFI_INVALID_PARAMETER},
  };
  for (const TxCheck &check : checks) {
    CountedEvent *done = NewEvent();
    TxRequest request(done->Event, {Bytes(20, 1), Bytes(20, 2)});
    check.Break(request);
    EXPECT_EQ(mnp->Transmit(mnp, &request.Token), check.Expected) << check.Name;
    EXPECT_EQ(done->Signals, 0) << check.Name;
  }
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(mnp->Transmit(mnp, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(mnp->Transmit(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTransmitTest, NeedsConfiguration) {
  MnpChild child = CreateMnpChild();
  TxRequest request(NewEvent()->Event, {{1}});
  EXPECT_EQ(child.Mnp->Transmit(child.Mnp, &request.Token), EFI_NOT_STARTED);
}

TEST_F(MnpTransmitTest, HeldFramesCompleteInTheOrderReleasedWithTheirStatus) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  CountedEvent *first = NewEvent();
  CountedEvent *second = NewEvent();
  TxRequest a(first->Event, {{1}});
  TxRequest b(second->Event, {{2}});
  ASSERT_EQ(mnp->Transmit(mnp, &a.Token), EFI_SUCCESS);
  ASSERT_EQ(mnp->Transmit(mnp, &b.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &a.Token), EFI_ACCESS_DENIED) << "a token already in flight";
  EXPECT_EQ(first->Signals + second->Signals, 0);
  EXPECT_EQ(Nic().MnpStatistics().TransmitsInFlight, 2u);

  const std::vector<uint64_t> held = Wire().Held();
  ASSERT_EQ(held.size(), 2u);
  ASSERT_TRUE(Wire().Release(held[1], EFI_DEVICE_ERROR));
  EXPECT_EQ(second->Signals, 1);
  EXPECT_EQ(b.Token.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(first->Signals, 0);

  ASSERT_TRUE(Wire().Release(held[0], EFI_SUCCESS));
  EXPECT_EQ(first->Signals, 1);
  EXPECT_EQ(a.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Nic().MnpStatistics().TransmitsInFlight, 0u);
}

TEST_F(MnpTransmitTest, DelayedCompletionFollowsTheVirtualClock) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  Wire().SetCompletion(sim::MemoryWire::Completion::Delayed, EFI_SUCCESS, 50'000);  // 5 ms
  CountedEvent *done = NewEvent();
  TxRequest request(done->Event, {{1, 2}});
  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);

  Fw().Events().Advance(49'999);
  EXPECT_EQ(done->Signals, 0);
  Fw().Events().Advance(1);
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(request.Token.Status, EFI_SUCCESS);
}

TEST_F(MnpTransmitTest, CancelAbortsAFrameStillOnTheWireOnce) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  CountedEvent *done = NewEvent();
  TxRequest request(done->Event, {{1}});
  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);

  EXPECT_EQ(mnp->Cancel(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(request.Token.Status, EFI_ABORTED);
  EXPECT_EQ(mnp->Cancel(mnp, &request.Token), EFI_NOT_FOUND);

  // The wire gives the buffer back later; the token is not touched again.
  request.Token.Status = EFI_NOT_READY;
  EXPECT_EQ(Wire().ReleaseAll(), 1u);
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(request.Token.Status, EFI_NOT_READY);
  EXPECT_EQ(Nic().MnpStatistics().TransmitsInFlight, 0u);
}

TEST_F(MnpTransmitTest, WithoutMediaTheTokenCompletesWithNoMedia) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  Nic().SetMediaPresent(false);
  CountedEvent *done = NewEvent();
  TxRequest request(done->Event, {{1}});
  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(request.Token.Status, EFI_NO_MEDIA);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(MnpTransmitTest, AFrameTheDeviceRefusesIsAnErrorAndNoCompletion) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  CountedEvent *done = NewEvent();
  TxRequest request(done->Event, {{1}});
  Wire().SetRefusal(EFI_NOT_READY);
  EXPECT_EQ(mnp->Transmit(mnp, &request.Token), EFI_NOT_READY);
  Wire().SetRefusal(EFI_DEVICE_ERROR);
  EXPECT_EQ(mnp->Transmit(mnp, &request.Token), EFI_DEVICE_ERROR);
  EXPECT_EQ(done->Signals, 0);
  EXPECT_EQ(Nic().MnpStatistics().TransmitsInFlight, 0u);

  Wire().SetRefusal(EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(done->Signals, 1);
}

class MnpVlanTransmitTest : public LinkTest {
 protected:
  sim::NetControllerOptions ControllerOptions() override { return {.Mac = kOurMac, .VlanId = 0x123}; }
};

TEST_F(MnpVlanTransmitTest, TagsBuiltAndGivenHeaders) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  TxRequest built(NewEvent()->Event, {{0x45, 0x00}});
  const Bytes header = Ethernet(kPeerMac, kOurMac, 0x0806, {});
  TxRequest given(NewEvent()->Event, {header, {0x07}}, nullptr, 0, 14);
  ASSERT_EQ(mnp->Transmit(mnp, &built.Token), EFI_SUCCESS);
  ASSERT_EQ(mnp->Transmit(mnp, &given.Token), EFI_SUCCESS);

  const Bytes tag = {0x81, 0x00, 0x01, 0x23};
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{
                            Concat({MacBytes(kPeerMac), MacBytes(kOurMac), tag, Be16(0x0800), {0x45, 0x00}}),
                            Concat({MacBytes(kPeerMac), MacBytes(kOurMac), tag, Be16(0x0806), {0x07}}),
                        }));
}

// The mode reports the link's size; the tag still comes out of what a frame
// may carry, and the layer above subtracts it itself.
TEST_F(MnpVlanTransmitTest, TheTagComesOutOfTheMtu) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  EFI_SIMPLE_NETWORK_MODE mode{};
  ASSERT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.MaxPacketSize, 1500u);
  TxRequest full(NewEvent()->Event, {Bytes(1496, 1)});
  TxRequest over(NewEvent()->Event, {Bytes(1497, 1)});
  EXPECT_EQ(mnp->Transmit(mnp, &full.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &over.Token), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace linktest
