// The wire over SNP against a U-Boot-like device: bringing it up and back
// down, the corrected mode, transmission with GetStatus recycling, and the
// two ways frames are received (the client's Poll, the WaitForPacket check).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <ostream>
#include <vector>

#include "SimFixture.h"
#include "UbootSnp.h"
#include "link/LinkEnv.h"
#include "snpnet/SnpWire.h"

namespace snpnettest {
namespace {

// A broadcast frame of type 0x0806. Length must be at least 14, as the header is written over the
// fill without a check; fill and length let tests tell frames apart.
Bytes Frame(size_t length, uint8_t fill) {
  Bytes frame(length, fill);
  for (int i = 0; i < 6; ++i) frame[i] = 0xff;
  frame[12] = 0x08;
  frame[13] = 0x06;
  return frame;
}

// What the client (the MNP service, in the driver) is told.
struct RecordingClient {
  // The bytes are copied during the callback, so what tests compare later does not depend on the
  // wire's receive buffer.
  std::vector<Bytes> Received;
  std::vector<std::pair<void *, EFI_STATUS>> Done;
  // Passes this object's own address as the context, so the recorder must stay in place for as
  // long as the wire may call it.
  LINK_WIRE_CLIENT Client() {
    return LINK_WIRE_CLIENT{this, OnReceived, OnDone};
  }
  static VOID EFIAPI OnReceived(VOID *context, const UINT8 *frame, UINTN length) {
    static_cast<RecordingClient *>(context)->Received.emplace_back(frame, frame + length);
  }
  static VOID EFIAPI OnDone(VOID *context, VOID *cookie, EFI_STATUS status) {
    static_cast<RecordingClient *>(context)->Done.emplace_back(cookie, status);
  }
};

// Distinct non-null values, such as 0x1002 for n = 2. They point at nothing; the tests only
// compare them with what OnDone brings back.
void *Cookie(int n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(0x1000 + n)); }

// Drives one wire over one simulated device. Build creates both; Attach is separate because the
// bring-up and mode tests need no client. Every callback of the wire ends up in client_.
class SnpWireTest : public SimFixture {
 protected:
  // The environment is a member because the wire is given its address. Some reception tests pass a
  // check period of 0 and receive through Poll alone.
  void Build(const UbootSnpOptions &options = {}, UINT64 checkPeriod = SNP_WIRE_DEFAULT_CHECK_PERIOD) {
    snp_ = std::make_unique<UbootSnp>(Fw(), options);
    env_ = LINK_ENV{Bs(), LinkPoolAllocator(Bs()), nullptr, nullptr};
    const SNP_WIRE_CONFIG config{checkPeriod};
    ASSERT_EQ(SnpWireCreate(&env_, snp_->Protocol(), &config, &wire_), EFI_SUCCESS);
  }
  // The client structure is a local; what has to live on is client_, whose address it carries as
  // the context.
  void Attach() {
    LINK_WIRE_CLIENT client = client_.Client();
    ASSERT_EQ(Link()->Attach(Link(), &client), EFI_SUCCESS);
  }

  // The wire goes before the device it drives, and Detach before Destroy. Detach is also called
  // when the test did not attach, so it has to cope with that. Tests that destroy the wire
  // themselves set wire_ to null.
  void BeforeTeardown() override {
    if (wire_ != nullptr) {
      Link()->Detach(Link());
      SnpWireDestroy(wire_);
    }
    snp_.reset();
  }

  LINK_WIRE *Link() { return SnpWireLink(wire_); }
  // The wire keeps the frame's address until the device gives it back, as
  // the MNP service keeps its buffers: each frame sent lives as long as
  // the test.
  EFI_STATUS Send(const Bytes &frame, int n) {
    // A deque does not move its elements when it grows at the end, so this reference and those the
    // wire holds from earlier sends stay good. A frame the device refuses is kept here too, which
    // does no harm.
    const Bytes &kept = sentFrames_.emplace_back(frame);
    return Link()->Transmit(Link(), kept.data(), kept.size(), Cookie(n));
  }
  SNP_WIRE_STATISTICS Stats() {
    SNP_WIRE_STATISTICS stats{};
    SnpWireGetStatistics(wire_, &stats);
    return stats;
  }

  std::unique_ptr<UbootSnp> snp_;
  LINK_ENV env_{};
  SNP_WIRE *wire_ = nullptr;
  RecordingClient client_;
  std::deque<Bytes> sentFrames_;
};

// ---- Bringing the device up and down ------------------------------------------

struct BringUpCase {
  EFI_SIMPLE_NETWORK_STATE Initial;
  unsigned Starts, Initializes;  // calls Create makes
  unsigned Shutdowns, Stops;     // calls Destroy makes
};
// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// without it, failures would show the raw bytes of the structure.
void PrintTo(const BringUpCase &c, std::ostream *out) { *out << "state " << c.Initial; }

class SnpWireBringUpTest : public SnpWireTest, public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(SnpWireBringUpTest, CreateBringsTheDeviceUpAndDestroyUndoesOnlyThat) {
  const BringUpCase &c = GetParam();
  Build({.State = c.Initial});
  EXPECT_EQ(snp_->Mode().State, EfiSimpleNetworkInitialized);
  EXPECT_EQ(snp_->Counters().Start, c.Starts);
  EXPECT_EQ(snp_->Counters().Initialize, c.Initializes);
  SnpWireDestroy(wire_);
  // Keeps teardown from detaching and destroying the wire a second time.
  wire_ = nullptr;
  EXPECT_EQ(snp_->Counters().Shutdown, c.Shutdowns);
  EXPECT_EQ(snp_->Counters().Stop, c.Stops);
  EXPECT_EQ(snp_->Mode().State, c.Initial);
}

// Destroy mirrors what Create did and no more. From Started, for example, Create makes only the
// Initialize call, so Destroy makes only the Shutdown call and the device is back in Started; a
// device found initialized is left running.
INSTANTIATE_TEST_SUITE_P(States, SnpWireBringUpTest,
                         ::testing::Values(BringUpCase{EfiSimpleNetworkStopped, 1, 1, 1, 1},
                                           BringUpCase{EfiSimpleNetworkStarted, 0, 1, 1, 0},
                                           BringUpCase{EfiSimpleNetworkInitialized, 0, 0, 0, 0}));

TEST_F(SnpWireTest, FailedInitializeStopsTheDeviceAgainAndLeavesNothing) {
  // Set up by hand, since Build asserts that creation succeeds.
  snp_ = std::make_unique<UbootSnp>(Fw(), UbootSnpOptions{.InitializeStatus = EFI_DEVICE_ERROR});
  env_ = LINK_ENV{Bs(), LinkPoolAllocator(Bs()), nullptr, nullptr};
  // Counted before Create, so an event left open on the failure path would show in the comparison
  // at the end.
  const size_t events = Fw().Events().OpenEventCount();
  const SNP_WIRE_CONFIG config{SNP_WIRE_DEFAULT_CHECK_PERIOD};
  EXPECT_EQ(SnpWireCreate(&env_, snp_->Protocol(), &config, &wire_), EFI_DEVICE_ERROR);
  // The output must be null after a failure; teardown also relies on it to skip the wire.
  EXPECT_EQ(wire_, nullptr);
  EXPECT_EQ(snp_->Mode().State, EfiSimpleNetworkStopped);
  // Start had succeeded before Initialize failed, so exactly that one step has to be undone.
  EXPECT_EQ(snp_->Counters().Stop, 1u);
  EXPECT_EQ(Fw().Events().OpenEventCount(), events);
}

TEST_F(SnpWireTest, RefusesWhatIsNotEthernet) {
  snp_ = std::make_unique<UbootSnp>(Fw(), UbootSnpOptions{.IfType = 6});
  env_ = LINK_ENV{Bs(), LinkPoolAllocator(Bs()), nullptr, nullptr};
  const SNP_WIRE_CONFIG config{0};
  EXPECT_EQ(SnpWireCreate(&env_, snp_->Protocol(), &config, &wire_), EFI_UNSUPPORTED);
  // The interface type is checked before the device is touched, so there is nothing to undo.
  EXPECT_EQ(snp_->Counters().Start, 0u);
}

// ---- The corrected mode --------------------------------------------------------

struct MtuCase {
  // Device is the MaxPacketSize the device reports, Seen the one the wire shows its client.
  uint32_t Device, Seen;
};
void PrintTo(const MtuCase &c, std::ostream *out) { *out << c.Device << " -> " << c.Seen; }

class SnpWireMtuTest : public SnpWireTest, public ::testing::WithParamInterface<MtuCase> {};

TEST_P(SnpWireMtuTest, MaxPacketSizeIsThePayloadLimit) {
  Build({.MaxPacketSize = GetParam().Device});
  EXPECT_EQ(Link()->Mode->MaxPacketSize, GetParam().Seen);
}

// Values from 1501 to 1522 are taken to count framing and become 1500: 1500 + 14 + 4 = 1518 with
// header and FCS, and 1522 with a 4-byte tag. Values up to 1500 or above 1522 pass unchanged, so
// the cases sit on both sides of each edge.
INSTANTIATE_TEST_SUITE_P(Sizes, SnpWireMtuTest,
                         ::testing::Values(MtuCase{1522, 1500},   // U-Boot: header, tag and FCS counted
                                           MtuCase{1518, 1500},   // header and FCS counted
                                           MtuCase{1501, 1500}, MtuCase{1500, 1500}, MtuCase{1400, 1400},
                                           MtuCase{1523, 1523},   // beyond any standard frame: jumbo, kept
                                           MtuCase{9000, 9000}));

TEST_F(SnpWireTest, ModeGetsBroadcastPermanentAddressAndMediaFromTheDevicesGaps) {
  Build();
  const EFI_SIMPLE_NETWORK_MODE &mode = *Link()->Mode;
  const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  // The device leaves its broadcast address at zero, as the check of its own record below shows;
  // the wire fills it in its copy.
  EXPECT_EQ(std::memcmp(mode.BroadcastAddress.Addr, broadcast, 6), 0);
  EXPECT_EQ(std::memcmp(mode.PermanentAddress.Addr, mac, 6), 0);
  EXPECT_EQ(std::memcmp(mode.CurrentAddress.Addr, mac, 6), 0);
  EXPECT_EQ(mode.MediaPresent, TRUE);
  EXPECT_EQ(mode.State, EfiSimpleNetworkInitialized);
  // The device's own record is not touched.
  EXPECT_EQ(snp_->Mode().BroadcastAddress.Addr[0], 0);
  EXPECT_EQ(snp_->Mode().MaxPacketSize, 1522u);
}

TEST_F(SnpWireTest, MediaStateOfADeviceThatReportsItFollowsTheDeviceOnPoll) {
  Build({.MediaPresentSupported = true, .MediaPresent = false});
  Attach();
  EXPECT_EQ(Link()->Mode->MediaPresent, FALSE);
  // Changes the device's record only. The wire's mode is a copy, brought up to date by the Poll
  // that follows.
  snp_->Mode().MediaPresent = TRUE;
  Link()->Poll(Link());
  EXPECT_EQ(Link()->Mode->MediaPresent, TRUE);
}

// ---- Transmission -------------------------------------------------------------

TEST_F(SnpWireTest, TransmitHandsTheWholeFrameOverAndTellsTheClientWhenTheDeviceGivesItBack) {
  Build();
  Attach();
  const Bytes frame = Frame(60, 0xab);
  ASSERT_EQ(Send(frame, 1), EFI_SUCCESS);
  EXPECT_EQ(snp_->TakeSent(), std::vector<Bytes>{frame});
  // Recycled at once, as U-Boot does: done before Transmit returned.
  ASSERT_EQ(client_.Done.size(), 1u);
  // The callback can thus run inside Transmit, so a client has to have its bookkeeping for the
  // cookie ready before it calls.
  EXPECT_EQ(client_.Done[0], std::make_pair(Cookie(1), EFI_STATUS(EFI_SUCCESS)));
  EXPECT_EQ(Stats().TransmitsHeld, 0u);
}

TEST_F(SnpWireTest, FramesTheDeviceHoldsAreDoneOnlyWhenGivenBackInWhateverOrder) {
  Build({.RecycleAtOnce = false});
  Attach();
  // Held by the device in the order 0, 1, 2. Complete takes an index into what is still held, so
  // the indexes shift: Complete(1) gives back frame 1, the next Complete(1) takes frame 2 from the
  // remaining 0 and 2, and Complete(0) frame 0. The client must be told in that same order.
  for (int n = 0; n < 3; ++n) ASSERT_EQ(Send(Frame(60, uint8_t(n)), n), EFI_SUCCESS);
  EXPECT_TRUE(client_.Done.empty());
  snp_->Complete(1);  // the second frame
  Link()->Poll(Link());
  ASSERT_EQ(client_.Done.size(), 1u);
  EXPECT_EQ(client_.Done[0].first, Cookie(1));
  snp_->Complete(1);  // now the third
  snp_->Complete(0);  // and the first
  Link()->Poll(Link());
  ASSERT_EQ(client_.Done.size(), 3u);
  EXPECT_EQ(client_.Done[1].first, Cookie(2));
  EXPECT_EQ(client_.Done[2].first, Cookie(0));
}

TEST_F(SnpWireTest, ABusyDeviceIsNotReadyAndTheFrameIsNotKept) {
  Build({.RecycleAtOnce = false, .TransmitCapacity = 1});
  Attach();
  ASSERT_EQ(Send(Frame(60, 1), 1), EFI_SUCCESS);
  // A refused frame stays the client's own: no OnDone may follow for cookie 2, or the client would
  // count it as finished twice over.
  EXPECT_EQ(Send(Frame(60, 2), 2), EFI_NOT_READY);
  EXPECT_TRUE(client_.Done.empty());
  // Once the device gives its buffer back, the next Transmit recycles it
  // and goes through.
  snp_->Complete(0);
  EXPECT_EQ(Send(Frame(60, 3), 3), EFI_SUCCESS);
  ASSERT_EQ(client_.Done.size(), 1u);
  EXPECT_EQ(client_.Done[0].first, Cookie(1));
  // Frames 1 and 3; the refused one did not reach the device, and the wire did not retry it by
  // itself.
  EXPECT_EQ(snp_->TakeSent().size(), 2u);
}

TEST_F(SnpWireTest, DetachAbortsWhatTheDeviceStillHoldsAfterShuttingItDown) {
  Build({.RecycleAtOnce = false});
  Attach();
  ASSERT_EQ(Send(Frame(60, 1), 1), EFI_SUCCESS);
  ASSERT_EQ(Send(Frame(60, 2), 2), EFI_SUCCESS);
  // Given back, but no Poll follows, so the wire has not noticed yet. Detach has to collect it
  // first; otherwise a frame that was sent would be reported as aborted.
  snp_->Complete(0);
  Link()->Detach(Link());
  // The given-back frame is done; the held one is aborted, with the device
  // shut down first so that it no longer reads the bytes.
  ASSERT_EQ(client_.Done.size(), 2u);
  EXPECT_EQ(client_.Done[0], std::make_pair(Cookie(1), EFI_STATUS(EFI_SUCCESS)));
  EXPECT_EQ(client_.Done[1], std::make_pair(Cookie(2), EFI_STATUS(EFI_ABORTED)));
  EXPECT_EQ(snp_->Counters().Shutdown, 1u);
  // Detach has already shut the device down. Destroy must not do it again, which leaves it only
  // the Stop that takes the device back to its initial state.
  SnpWireDestroy(wire_);
  wire_ = nullptr;
  EXPECT_EQ(snp_->Counters().Shutdown, 1u);
  EXPECT_EQ(snp_->Mode().State, EfiSimpleNetworkStopped);
}

// ---- Reception ----------------------------------------------------------------

TEST_F(SnpWireTest, PollDrainsEveryWaitingFrameInOrderUpToTheBound) {
  Build({}, 0);
  Attach();
  // Three more than one call may take, so the first Poll stops at the bound, the second returns
  // the remaining 3 and the third finds nothing.
  const size_t total = SNP_WIRE_FRAMES_PER_CALL + 3;
  // Length and fill both vary with n, so a frame that is lost, repeated or out of order fails the
  // comparison at its index.
  for (size_t n = 0; n < total; ++n) snp_->Inject(Frame(60 + n, uint8_t(n)));
  EXPECT_EQ(Link()->Poll(Link()), SNP_WIRE_FRAMES_PER_CALL);
  EXPECT_EQ(Link()->Poll(Link()), 3u);
  ASSERT_EQ(client_.Received.size(), total);
  for (size_t n = 0; n < total; ++n) EXPECT_EQ(client_.Received[n], Frame(60 + n, uint8_t(n))) << n;
  EXPECT_EQ(Link()->Poll(Link()), 0u);
}

TEST_F(SnpWireTest, ArrivalIsHandedUpByTheCheckWithoutWaitingForThePoll) {
  Build();
  Attach();
  Link()->Poll(Link());  // the client's first poll arms the check
  snp_->Inject(Frame(60, 1));
  snp_->Inject(Frame(61, 2));  // one signal for both
  Fw().Events().Advance(SNP_WIRE_DEFAULT_CHECK_PERIOD);
  EXPECT_EQ(client_.Received.size(), 2u);
  // One signalled check delivered both frames, so the check must go on receiving until the device
  // is empty and not take one frame for each signal.
  EXPECT_EQ(Stats().ChecksSignalled, 1u);
}

TEST_F(SnpWireTest, TheCheckWaitsForTheClientsFirstPoll) {
  Build();
  Attach();
  snp_->Inject(Frame(60, 1));
  // Ten periods in which an armed check would have fetched the frame. It stays with the device
  // instead and is delivered by the first Poll.
  Fw().Events().Advance(10 * SNP_WIRE_DEFAULT_CHECK_PERIOD);
  EXPECT_TRUE(client_.Received.empty());
  EXPECT_FALSE(Stats().CheckArmed);
  Link()->Poll(Link());
  EXPECT_EQ(client_.Received.size(), 1u);
}

TEST_F(SnpWireTest, ASignalWithNothingWaitingCostsOneReceive) {
  Build();
  Attach();
  Link()->Poll(Link());
  const unsigned receives = snp_->Counters().ReceiveCalls;
  snp_->SignalSpuriously();
  Fw().Events().Advance(SNP_WIRE_DEFAULT_CHECK_PERIOD);
  EXPECT_TRUE(client_.Received.empty());
  // The single Receive finds the device empty and ends the round. Finding nothing is an ordinary
  // outcome and does not count as a receive error.
  EXPECT_EQ(snp_->Counters().ReceiveCalls, receives + 1);
  EXPECT_EQ(Stats().ReceiveErrors, 0u);
}

TEST_F(SnpWireTest, AFrameLeftWithoutASignalIsPickedUpByThePoll) {
  Build();
  Attach();
  Link()->Poll(Link());
  snp_->Inject(Frame(60, 1));
  snp_->Inject(Frame(60, 2));
  // Simulates a device that signalled once and was only partly drained:
  // the check sees no new signal.
  UINTN size = 2048;
  uint8_t buffer[2048];
  // CheckEvent consumes the signal, and the direct Receive then takes the first frame behind the
  // wire's back. The second frame is left in the device with no signal to announce it.
  ASSERT_EQ(Bs()->CheckEvent(snp_->Protocol()->WaitForPacket), EFI_SUCCESS);
  ASSERT_EQ(snp_->Protocol()->Receive(snp_->Protocol(), nullptr, &size, buffer, nullptr, nullptr, nullptr),
            EFI_SUCCESS);
  Fw().Events().Advance(10 * SNP_WIRE_DEFAULT_CHECK_PERIOD);
  EXPECT_TRUE(client_.Received.empty());
  // Poll asks the device whether or not it has signalled, which is what keeps such a frame from
  // being stranded.
  EXPECT_EQ(Link()->Poll(Link()), 1u);
  ASSERT_EQ(client_.Received.size(), 1u);
  EXPECT_EQ(client_.Received[0], Frame(60, 2));
}

TEST_F(SnpWireTest, ReplayedChecksWithNothingArrivingReceiveNothing) {
  Build();
  Attach();
  Link()->Poll(Link());
  const unsigned receives = snp_->Counters().ReceiveCalls;
  // Half a second of periods at once, as firmware replays them after a
  // busy stretch: one CheckEvent each, no Receive.
  Fw().Events().Advance(5'000'000);
  EXPECT_EQ(snp_->Counters().ReceiveCalls, receives);
  // 5'000'000 units of 100 ns are 0.5 s, or 5000 periods of 100 us; the bound leaves some room
  // below that. The time also stays under the one second after which the check would disarm
  // itself.
  EXPECT_GE(Stats().Checks, 4'000u);
  EXPECT_TRUE(Stats().CheckArmed);
}

TEST_F(SnpWireTest, TheCheckDisarmsAfterASecondWithoutAPollAndThePollRearmsIt) {
  Build();
  Attach();
  Link()->Poll(Link());
  // 1.1 s in 100 ns units, just past the limit of one second without a Poll.
  Fw().Events().Advance(11'000'000);
  EXPECT_FALSE(Stats().CheckArmed);
  const UINT64 checks = Stats().Checks;
  // Another 0.1 s would add about a thousand checks if the timer were still running.
  Fw().Events().Advance(1'000'000);
  EXPECT_EQ(Stats().Checks, checks);
  Link()->Poll(Link());
  EXPECT_TRUE(Stats().CheckArmed);
}

TEST_F(SnpWireTest, AFrameLargerThanTheBufferGrowsItAndArrivesWhole) {
  Build({}, 0);
  Attach();
  // 9018 bytes is a 9000-byte payload with header and FCS, far above what this device's reported
  // packet size of 1522 suggests.
  const Bytes jumbo = Frame(9018, 0x5a);
  snp_->Inject(jumbo);
  snp_->Inject(Frame(60, 1));
  // Both frames count in the same Poll: after growing the buffer the wire has to fetch the large
  // frame again and then carry on with the next one.
  EXPECT_EQ(Link()->Poll(Link()), 2u);
  ASSERT_EQ(client_.Received.size(), 2u);
  EXPECT_EQ(client_.Received[0], jumbo);
  EXPECT_EQ(Stats().OversizedDropped, 0u);
}

TEST_F(SnpWireTest, AFrameBeyondTheLimitIsCountedAndStopsThatPoll) {
  Build({}, 0);
  Attach();
  // One byte over the limit, the smallest frame for which the buffer must not be grown.
  snp_->Inject(Frame(SNP_WIRE_MAX_FRAME + 1, 0x5a));
  EXPECT_EQ(Link()->Poll(Link()), 0u);
  EXPECT_EQ(Stats().OversizedDropped, 1u);
  EXPECT_TRUE(client_.Received.empty());
}

// ---- Receive filters -----------------------------------------------------------

TEST_F(SnpWireTest, ADeviceWithoutFiltersIsNotAsked) {
  Build();
  // The default device offers no filters at all, so the wire answers for itself and the device
  // sees no call.
  EXPECT_EQ(Link()->SetReceiveFilters(Link(), EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(snp_->Counters().ReceiveFiltersCalls, 0u);
}

TEST_F(SnpWireTest, FiltersGoDownWithinWhatTheDeviceCanDo) {
  constexpr uint32_t kUnicast = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
  constexpr uint32_t kMulticast = EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  constexpr uint32_t kBroadcast = EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
  constexpr uint32_t kAllMulticast = EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  constexpr uint32_t kPromiscuous = EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
  // The mask leaves out kPromiscuous, and there is room for two multicast groups; the two requests
  // below go past one limit each.
  Build({.ReceiveFilterMask = kUnicast | kMulticast | kBroadcast | kAllMulticast, .MaxMCastFilterCount = 2});
  EFI_MAC_ADDRESS groups[3] = {};
  // The low bit of the first byte marks a multicast address; the last byte keeps the three groups
  // apart.
  for (int i = 0; i < 3; ++i) groups[i].Addr[0] = 0x01, groups[i].Addr[5] = uint8_t(i);

  // Promiscuous is beyond this device: left out.
  ASSERT_EQ(Link()->SetReceiveFilters(Link(), kUnicast | kBroadcast | kPromiscuous | kMulticast, 2, groups),
            EFI_SUCCESS);
  // More groups than the device holds: every multicast frame instead.
  ASSERT_EQ(Link()->SetReceiveFilters(Link(), kUnicast | kMulticast, 3, groups), EFI_SUCCESS);
  auto &calls = snp_->FilterCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Enable, kUnicast | kBroadcast | kMulticast);
  // Disable is the rest of the device's mask: what it supports and was not asked for. Of unicast,
  // multicast, broadcast and all-multicast, only the last remains in the first call.
  EXPECT_EQ(calls[0].Disable, kAllMulticast);
  EXPECT_FALSE(calls[0].ResetMCastFilter);
  EXPECT_EQ(calls[0].Groups.size(), 2u);
  EXPECT_EQ(calls[1].Enable, kUnicast | kAllMulticast);
  EXPECT_EQ(calls[1].Disable, kMulticast | kBroadcast);
  // With all multicast let through, the list of groups has no purpose, so it is reset and none are
  // passed.
  EXPECT_TRUE(calls[1].ResetMCastFilter);
  EXPECT_TRUE(calls[1].Groups.empty());
}

}  // namespace
}  // namespace snpnettest
