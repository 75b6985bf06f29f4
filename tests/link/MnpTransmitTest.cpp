// MNP Transmit: the exact frame on the wire, the token checks, and the
// completion of each token through its event with the wire's status.
#include <cstddef>
#include <functional>
#include <string>

#include "LinkFixture.h"
#include "link/MnpService.h"

namespace linktest {
namespace {

// Sends frames through the Transmit of an MNP child and compares what reaches the wire, byte for
// byte, with frames put together separately by the fixture's helpers. A test typically wraps
// fragments and a counting event in a TxRequest, transmits its token, then looks at the return
// value, the captured frames, the signal count and the token's Status. The wire's completion and
// refusal settings decide whether a token finishes inside the call, later or not at all. Later
// tests repeat the work with a VLAN tag and over a small wire that records buffer addresses.
class MnpTransmitTest : public LinkTest {};

TEST_F(MnpTransmitTest, BuildsTheHeaderAndGathersTheFragments) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  CountedEvent *done = NewEvent();
  TxRequest request(done->Event, {{0x45, 0x00}, {0x01, 0x02, 0x03}, {0xee}});

  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);

  // The whole frame is compared: 14 bytes of header and 2 + 3 + 1 of payload make 20, so padding
  // it to Ethernet's minimum size would fail here.
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Ethernet(kPeerMac, kOurMac, 0x0800, {0x45, 0x00, 0x01, 0x02, 0x03, 0xee})});
  // The clock has not been advanced, so with the default wire the token completes before Transmit
  // returns.
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(request.Token.Status, EFI_SUCCESS);
}

TEST_F(MnpTransmitTest, UsesTheGivenSourceAddress) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  TxRequest request(NewEvent()->Event, {{0xaa}}, &kBroadcastMac, 0x0806);
  request.Source = EfiMac(kOtherMac);
  // The token holds only a pointer, so the address is stored in the request, which lives as long
  // as the token does.
  request.TxData()->SourceAddress = &request.Source;

  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Ethernet(kBroadcastMac, kOtherMac, 0x0806, {0xaa})});
}

TEST_F(MnpTransmitTest, SendsTheCallersHeaderAsGiven) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  const Bytes header = Ethernet(kPeerMac, kOtherMac, 0x88b5, {});
  // HeaderLength 14 makes the first fragment the Ethernet header. The destination is null and the
  // protocol 0 because both are already in that fragment, and the frame must come out with nothing
  // added in front.
  TxRequest request(NewEvent()->Event, {header, {1, 2, 3}}, nullptr, 0, 14);

  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Concat({header, {1, 2, 3}})});
}

TEST_F(MnpTransmitTest, AcceptsExactlyTheMtu) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  // The limit counts payload only: 1500 bytes pass although the frame with its header is 1514
  // long, and 1501 are refused.
  TxRequest full(NewEvent()->Event, {Bytes(1500, 0x5a)});
  TxRequest over(NewEvent()->Event, {Bytes(1501, 0x5a)});
  EXPECT_EQ(mnp->Transmit(mnp, &full.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &over.Token), EFI_INVALID_PARAMETER);
  ASSERT_EQ(TakeSent().size(), 1u);

  // The limit is looked up at each Transmit and not frozen by Configure. The token that passed a
  // moment ago is now refused, as 1500 is more than 576.
  Nic().SetMaxPacketSize(576);
  EXPECT_EQ(mnp->Transmit(mnp, &full.Token), EFI_INVALID_PARAMETER);
}

// One way to spoil a token that would otherwise be accepted. Break edits a fresh request in place,
// and Name identifies the case when an expectation fails.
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
         // The request has 40 bytes in two fragments. Moving 14 of them from DataLength to
         // HeaderLength keeps the sum at 14 + 26 = 40, so the refusal does not come from the check
         // of the total.
         r.TxData()->HeaderLength = 14;
         r.TxData()->DataLength -= 14;
       },
       EFI_INVALID_PARAMETER},
      {"caller header of the wrong size",
       [](TxRequest &r) {
         // Clearing the destination avoids the conflict of the case before, and 10 + 30 still
         // gives 40. What remains is a header length that is not Ethernet's 14.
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
    // Event and request are made anew for each case because Break leaves the request damaged. The
    // signal count shows that a refused token is reported by the return value alone, so a caller
    // must not wait for its event.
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

// Fragments of every size up to past the inline-copy limits, in one frame,
// built and given headers: each byte lands where it belongs and nothing
// beyond the frame is written.
TEST_F(MnpTransmitTest, GathersManyFragmentsOfEverySize) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  std::vector<Bytes> pieces;
  // The bytes count upwards across all pieces, 348 in total, wrapping from 255 to 0. Neighbouring
  // bytes differ, so a piece that lands one byte off or swaps places with another changes the
  // frame.
  uint8_t next = 1;
  // The sizes sit just below, on and above 8, 16 and 32, where a copy routine would change its
  // method. The single byte at the end follows a long piece and shows whether the write position
  // is still right.
  for (size_t size : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 1}) {
    Bytes piece(size);
    for (uint8_t &b : piece) b = next++;
    pieces.push_back(piece);
  }
  TxRequest built(NewEvent()->Event, pieces);
  ASSERT_EQ(mnp->Transmit(mnp, &built.Token), EFI_SUCCESS);

  std::vector<Bytes> given = pieces;
  // The same 17 pieces go out again behind a header of the caller's, which makes 18 fragments. The
  // source is kOtherMac, so a header rebuilt by MNP would be noticed.
  given.insert(given.begin(), Ethernet(kPeerMac, kOtherMac, 0x88b5, {}));
  TxRequest callers(NewEvent()->Event, given, nullptr, 0, 14);
  ASSERT_EQ(mnp->Transmit(mnp, &callers.Token), EFI_SUCCESS);

  Bytes payload;
  for (const Bytes &piece : pieces) payload.insert(payload.end(), piece.begin(), piece.end());
  EXPECT_EQ(TakeSent(), (std::vector<Bytes>{Ethernet(kPeerMac, kOurMac, 0x0800, payload),
                                            Ethernet(kPeerMac, kOtherMac, 0x88b5, payload)}));
}

// Tables whose lengths do not add up to HeaderLength + DataLength, some far
// beyond any buffer, are refused without a byte copied or sent (under ASan
// an overrun of MNP's buffer or of a fragment shows), and the next frame
// goes out as usual.
TEST_F(MnpTransmitTest, RefusesFragmentTablesThatDoNotAddUp) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  Bytes small(40, 7);
  struct Table {
    const char *Name;
    std::vector<UINT32> Lengths;  // each over `small`, or a length no buffer has
    UINT32 DataLength;
  };
  // In the wrapping case 0xfffffff0 + 0x10 + 40 is 0x100000000 + 40. Kept in 32 bits this is 40,
  // equal to DataLength, so a plain 32-bit sum would accept a table whose first length is almost 4
  // GiB.
  const Table tables[] = {
      {"more than DataLength", {40, 40}, 40},
      {"less than DataLength", {40, 20}, 100},
      {"far past any buffer", {40, 0x10000000}, 40},
      {"wrapping 32 bits to DataLength", {0xfffffff0u, 0x10 + 40}, 40},
  };
  for (const Table &table : tables) {
    CountedEvent *done = NewEvent();
    TxRequest request(done->Event, {small, small});
    // Only the lengths change. The buffers behind them keep their 40 bytes, so copying before the
    // whole table is checked would read past them.
    for (size_t i = 0; i < table.Lengths.size(); ++i) request.TxData()->FragmentTable[i].FragmentLength = table.Lengths[i];
    request.TxData()->DataLength = table.DataLength;
    EXPECT_EQ(mnp->Transmit(mnp, &request.Token), EFI_INVALID_PARAMETER) << table.Name;
    EXPECT_EQ(done->Signals, 0) << table.Name;
  }
  EXPECT_TRUE(TakeSent().empty());
  // A refusal must not leave a transmit counted as pending.
  EXPECT_EQ(Nic().MnpStatistics().TransmitsInFlight, 0u);

  CountedEvent *done = NewEvent();
  TxRequest good(done->Event, {small});
  ASSERT_EQ(mnp->Transmit(mnp, &good.Token), EFI_SUCCESS);
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(TakeSent(), std::vector<Bytes>{Ethernet(kPeerMac, kOurMac, 0x0800, small)});
}

// The token itself is well formed, so EFI_NOT_STARTED can only come from the child, which was
// created but never configured.
TEST_F(MnpTransmitTest, NeedsConfiguration) {
  MnpChild child = CreateMnpChild();
  TxRequest request(NewEvent()->Event, {{1}});
  EXPECT_EQ(child.Mnp->Transmit(child.Mnp, &request.Token), EFI_NOT_STARTED);
}

TEST_F(MnpTransmitTest, HeldFramesCompleteInTheOrderReleasedWithTheirStatus) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  // In this mode the wire keeps every frame until the test releases it, which leaves time to look
  // at tokens in flight.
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
  // The frame sent second is released first. Its token alone completes, with the error given here,
  // so completion follows the wire and not the order of the Transmit calls, and each status finds
  // its own token.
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
  // The delay is in units of 100 ns: 50,000 of them are 5 ms.
  Wire().SetCompletion(sim::MemoryWire::Completion::Delayed, EFI_SUCCESS, 50'000);  // 5 ms
  CountedEvent *done = NewEvent();
  TxRequest request(done->Event, {{1, 2}});
  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);

  // One unit before the deadline nothing may have happened; the next single step lands exactly on
  // it.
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

  // Cancel completes the token itself, with EFI_ABORTED and one signal, although the wire still
  // has the frame. After that MNP no longer knows the token, so a second Cancel finds nothing.
  EXPECT_EQ(mnp->Cancel(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(request.Token.Status, EFI_ABORTED);
  EXPECT_EQ(mnp->Cancel(mnp, &request.Token), EFI_NOT_FOUND);

  // The wire gives the buffer back later; the token is not touched again.
  request.Token.Status = EFI_NOT_READY;
  // One frame is still held, so cancelling did not take the buffer from the wire. Status was set
  // to a value that neither the abort nor this release would write, so a late write to the token
  // would show.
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
  // Missing media is not an error of the call: Transmit succeeds and the token carries
  // EFI_NO_MEDIA, so a caller has to read Status as well as the return value.
  ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(done->Signals, 1);
  EXPECT_EQ(request.Token.Status, EFI_NO_MEDIA);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(MnpTransmitTest, AFrameTheDeviceRefusesIsAnErrorAndNoCompletion) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  CountedEvent *done = NewEvent();
  TxRequest request(done->Event, {{1}});
  // When the device turns the frame down, its status is returned by Transmit directly and the
  // event stays silent. The token then still belongs to the caller.
  Wire().SetRefusal(EFI_NOT_READY);
  EXPECT_EQ(mnp->Transmit(mnp, &request.Token), EFI_NOT_READY);
  Wire().SetRefusal(EFI_DEVICE_ERROR);
  EXPECT_EQ(mnp->Transmit(mnp, &request.Token), EFI_DEVICE_ERROR);
  EXPECT_EQ(done->Signals, 0);
  EXPECT_EQ(Nic().MnpStatistics().TransmitsInFlight, 0u);

  // EFI_SUCCESS lifts the refusal. The same token is accepted now, which it would not be if a
  // failed attempt had left it listed as in flight, since that gives EFI_ACCESS_DENIED.
  Wire().SetRefusal(EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
  EXPECT_EQ(done->Signals, 1);
}

// Runs the same fixture over a controller with VLAN 0x123, so that MNP has a tag to put into each
// frame it sends.
class MnpVlanTransmitTest : public LinkTest {
 protected:
  sim::NetControllerOptions ControllerOptions() override { return {.Mac = kOurMac, .VlanId = 0x123}; }
};

TEST_F(MnpVlanTransmitTest, TagsBuiltAndGivenHeaders) {
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = ConfiguredMnp();
  TxRequest built(NewEvent()->Event, {{0x45, 0x00}});
  const Bytes header = Ethernet(kPeerMac, kOurMac, 0x0806, {});
  // The caller passes an ordinary 14-byte header and knows nothing of the tag. MNP has to open it
  // after the two addresses, at byte 12, and keep the EtherType behind the tag.
  TxRequest given(NewEvent()->Event, {header, {0x07}}, nullptr, 0, 14);
  ASSERT_EQ(mnp->Transmit(mnp, &built.Token), EFI_SUCCESS);
  ASSERT_EQ(mnp->Transmit(mnp, &given.Token), EFI_SUCCESS);

  // 0x8100 marks an 802.1Q tag. The next two bytes hold priority 0 and VLAN 0x123, in network byte
  // order.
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
  // The tag takes 4 bytes, so 1500 - 4 = 1496 is the largest payload and 1497 is refused.
  TxRequest full(NewEvent()->Event, {Bytes(1496, 1)});
  TxRequest over(NewEvent()->Event, {Bytes(1497, 1)});
  EXPECT_EQ(mnp->Transmit(mnp, &full.Token), EFI_SUCCESS);
  EXPECT_EQ(mnp->Transmit(mnp, &over.Token), EFI_INVALID_PARAMETER);
}

// The frame handed to the device is placed so that its last fragment (the
// payload) shares the caller's alignment: the images' memcpy moves words
// only between equally aligned addresses, and bytes otherwise. Over a wire
// of the test's own that keeps the pointers it is given.
struct PointerWire {
  // This has to stay the first member: the callbacks receive a pointer to it and From casts that
  // to the whole object.
  LINK_WIRE Link{};
  EFI_SIMPLE_NETWORK_MODE Mode{};
  LINK_WIRE_CLIENT Client{};
  // The pointer is kept for its address only. The bytes are copied beside it because the buffer
  // goes back to MNP when the transmit completes.
  std::vector<std::pair<const UINT8 *, Bytes>> Frames;

  PointerWire() {
    Mode.HwAddressSize = 6;
    Mode.IfType = NET_IFTYPE_ETHERNET;
    Mode.MaxPacketSize = 1500;
    Mode.MediaPresent = TRUE;
    std::memcpy(Mode.CurrentAddress.Addr, kOurMac.data(), 6);
    // Link points at this object's own Mode, so a copied or moved PointerWire would refer to the
    // old one.
    Link = LINK_WIRE{&Mode, Attach, Detach, Transmit, Poll, SetFilters};
  }
  static PointerWire *From(LINK_WIRE *wire) { return reinterpret_cast<PointerWire *>(wire); }
  static EFI_STATUS EFIAPI Attach(LINK_WIRE *wire, const LINK_WIRE_CLIENT *client) {
    From(wire)->Client = *client;
    return EFI_SUCCESS;
  }
  static VOID EFIAPI Detach(LINK_WIRE *) {}
  static EFI_STATUS EFIAPI Transmit(LINK_WIRE *wire, const UINT8 *frame, UINTN length, VOID *cookie) {
    PointerWire *self = From(wire);
    self->Frames.emplace_back(frame, Bytes(frame, frame + length));
    // Completion is reported from inside Transmit, before it returns. The frame must be recorded
    // first, since MNP may reuse the buffer from here on.
    self->Client.TransmitDone(self->Client.Context, cookie, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  static UINTN EFIAPI Poll(LINK_WIRE *) { return 0; }
  static EFI_STATUS EFIAPI SetFilters(LINK_WIRE *, UINT32, UINTN, const EFI_MAC_ADDRESS *) { return EFI_SUCCESS; }
};
static_assert(offsetof(PointerWire, Link) == 0);

TEST_F(MnpTransmitTest, ThePayloadIsPlacedAtItsSourcesAlignment) {
  PointerWire wire;
  const LINK_ENV env = {Bs(), LinkPoolAllocator(Bs()), nullptr, nullptr};
  static EFI_GUID kMarker = {0x5d7a2c10, 0x1b2e, 0x4c3f, {0x9a, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
  EFI_HANDLE handle = nullptr;
  // Installing a marker protocol on a null handle makes the firmware create one, and the service
  // needs a handle to be created on.
  ASSERT_EQ(Bs()->InstallProtocolInterface(&handle, &kMarker, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  MNP_SERVICE *service = nullptr;
  ASSERT_EQ(MnpServiceCreate(&env, &wire.Link, 0, handle, &service), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL *mnp = nullptr;
  ASSERT_EQ(MnpServiceCreateInternalChild(service, &mnp), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_CONFIG_DATA config = Ipv4Config();
  ASSERT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);

  // With the array aligned to 8, storage + offset has exactly the alignment `offset`. The spare 8
  // bytes are more than enough for the 1000 bytes read from offset 7.
  alignas(8) uint8_t storage[1500 + 8];
  for (size_t i = 0; i < sizeof storage; ++i) storage[i] = uint8_t(i * 7);
  const Bytes header(20, 0x45);
  for (size_t offset = 0; offset < 8; ++offset) {
    CountedEvent *done = NewEvent();
    // The second fragment is a placeholder that sets the lengths to 1000; the next line points it
    // at the misaligned source.
    TxRequest request(done->Event, {header, Bytes(1000)});
    request.TxData()->FragmentTable[1].FragmentBuffer = storage + offset;
    ASSERT_EQ(mnp->Transmit(mnp, &request.Token), EFI_SUCCESS);
    ASSERT_EQ(done->Signals, 1);
    ASSERT_EQ(wire.Frames.size(), offset + 1);
    const auto &[frame, bytes] = wire.Frames.back();
    const UINT8 *payload = frame + 14 + header.size();
    // The payload starts 14 + 20 = 34 bytes into the frame. For offset 3 the frame itself must
    // therefore begin at an address that is 1 modulo 8, as 1 + 34 = 35 leaves 3. The start of the
    // frame has to move with the source.
    EXPECT_EQ((uintptr_t)payload % 8, (uintptr_t)(storage + offset) % 8) << "offset " << offset;
    EXPECT_EQ(bytes, Ethernet(kPeerMac, kOurMac, 0x0800, Concat({header, Bytes(storage + offset, storage + offset + 1000)})));
  }
  // Taken down in reverse: the child before its service, and the marker last because it was there
  // before the service was created on the handle.
  MnpServiceDestroyInternalChild(service, mnp);
  EXPECT_EQ(MnpServiceDestroy(service), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(handle, &kMarker, nullptr), EFI_SUCCESS);
}

}  // namespace
}  // namespace linktest
