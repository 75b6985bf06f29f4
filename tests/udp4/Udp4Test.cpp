// EFI_UDP4_PROTOCOL over the IPv4 driver: the datagrams it sends (header,
// pseudo-header checksum, ports), what it takes and refuses on receive,
// ports, ICMP errors, default-address children, routes, cancellation and
// allocation failures.
#include <map>

#include "UdpStackTestSupport.h"

namespace udptest {
namespace {

// Pairs the token given to the driver with a count of its completions. A count rather than a flag
// lets a token that completes twice show up as 2.
struct Token {
  EFI_UDP4_COMPLETION_TOKEN T = {};
  int Signals = 0;
};

// Tests get raw Token pointers from NewToken or PostReceive while the fixture keeps ownership, so
// a token stays valid for the whole test even after the driver has completed it.
class Udp4Test : public UdpStackFixture {
 protected:
  // The base step runs first, while the events are still open and the Token memory still exists,
  // so a token completed during it can still be counted. Freeing the tokens before that would
  // leave the event context dangling.
  void BeforeTeardown() override {
    UdpStackFixture::BeforeTeardown();
    for (auto &T : Tokens) Bs()->CloseEvent(T->T.Event);
    Tokens.clear();
  }

  // Each Token is allocated separately because its own address is the event context and the driver
  // holds a pointer to its T. Growth of the vector then moves the owning pointers, not the tokens.
  Token *NewToken() {
    Tokens.push_back(std::make_unique<Token>());
    Token *T = Tokens.back().get();
    EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, T, &T->T.Event), EFI_SUCCESS);
    return T;
  }

  // Uses EXPECT since a gtest ASSERT cannot be used in a function that returns a value. Out reads
  // the settings back from the driver, which is how a test learns the port chosen when Port is 0.
  EFI_UDP4_PROTOCOL *Configured(UINT16 Port, EFI_UDP4_CONFIG_DATA *Out = nullptr) {
    EFI_UDP4_PROTOCOL *Udp = NewUdp();
    EFI_UDP4_CONFIG_DATA C = UdpConfig(Port);
    EXPECT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
    if (Out != nullptr) EXPECT_EQ(Udp->GetModeData(Udp, Out, nullptr, nullptr, nullptr), EFI_SUCCESS);
    return Udp;
  }

  // Sends Payload cut into the given pieces; the token's status.
  EFI_STATUS Send(EFI_UDP4_PROTOCOL *Udp, const Bytes &Payload, std::vector<size_t> Cuts, UINT16 DstPort = 7,
                  const char *Dst = kPeer, EFI_IPv4_ADDRESS *Gateway = nullptr) {
    // Keeps the session and the transmit data together on the heap. The token's TxData points into
    // it, so it has to live until the token has completed, which Send waits for before returning.
    struct Request {
      EFI_UDP4_SESSION_DATA Session = {};
      std::vector<UINT8> Storage;
    };
    auto R = std::make_unique<Request>();
    R->Session.DestinationAddress = Addr(Dst);
    R->Session.DestinationPort = DstPort;
    std::vector<EFI_UDP4_FRAGMENT_DATA> Fragments;
    size_t At = 0;
    // Cuts are piece lengths, not offsets, and what remains becomes one last piece. 100 bytes with
    // cuts 1, 1 and 33 give pieces at 0, 1, 2 and 35, the last 65 long. The cuts must not add up
    // to more than the payload, or the last length wraps. With no cuts there is still one
    // fragment, possibly of length zero.
    for (size_t Cut : Cuts) {
      Fragments.push_back({(UINT32)Cut, const_cast<UINT8 *>(Payload.data()) + At});
      At += Cut;
    }
    Fragments.push_back({(UINT32)(Payload.size() - At), const_cast<UINT8 *>(Payload.data()) + At});
    // The structure ends in a fragment table of variable length, so the size is the offset of the
    // table plus one entry per piece. A plain EFI_UDP4_TRANSMIT_DATA would be overrun by the copy
    // below once there are several pieces.
    R->Storage.resize(offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentTable) + Fragments.size() * sizeof(Fragments[0]));
    auto *Tx = reinterpret_cast<EFI_UDP4_TRANSMIT_DATA *>(R->Storage.data());
    Tx->UdpSessionData = &R->Session;
    Tx->GatewayAddress = Gateway;
    Tx->DataLength = (UINT32)Payload.size();
    Tx->FragmentCount = (UINT32)Fragments.size();
    std::memcpy(Tx->FragmentTable, Fragments.data(), Fragments.size() * sizeof(Fragments[0]));
    Token *T = NewToken();
    T->T.Packet.TxData = Tx;
    // A zeroed Status would read as EFI_SUCCESS. Starting from EFI_NOT_READY makes a completion
    // that never writes the status visible to the caller.
    T->T.Status = EFI_NOT_READY;
    EFI_STATUS Status = Udp->Transmit(Udp, &T->T);
    // An immediate refusal and a failed completion come back through the same return value, so
    // callers cannot tell which of the two they got. The signal count is checked only for an
    // accepted token.
    if (EFI_ERROR(Status)) return Status;
    Settle();
    Wire().ReleaseAll(EFI_SUCCESS);
    Settle();
    EXPECT_EQ(T->Signals, 1);
    return T->T.Status;
  }

  // The returned token may already be signalled, because a datagram queued earlier completes it at
  // once. Tests that expect a refusal call Receive themselves with a token from NewToken.
  Token *PostReceive(EFI_UDP4_PROTOCOL *Udp) {
    Token *T = NewToken();
    EXPECT_EQ(Udp->Receive(Udp, &T->T), EFI_SUCCESS);
    return T;
  }
  // Joins the fragments in table order into a copy. Call it before signalling RecycleSignal, since
  // after that the buffers belong to the driver again.
  static Bytes DataOf(const EFI_UDP4_RECEIVE_DATA *Rx) {
    Bytes Out;
    for (UINT32 I = 0; I < Rx->FragmentCount; I++) {
      auto *P = static_cast<const UINT8 *>(Rx->FragmentTable[I].FragmentBuffer);
      Out.insert(Out.end(), P, P + Rx->FragmentTable[I].FragmentLength);
    }
    return Out;
  }

  std::vector<std::unique_ptr<Token>> Tokens;

 private:
  static VOID EFIAPI Count(EFI_EVENT, VOID *Context) { static_cast<Token *>(Context)->Signals++; }
};

TEST_F(Udp4Test, SendsHeaderAndPseudoHeaderChecksumOverEveryFragmentLayout) {
  EFI_UDP4_PROTOCOL *Udp = Configured(5000);
  // Odd cuts make the checksum's 16-bit words straddle two fragments: 7 bytes cut at 3 start the
  // second piece at offset 11 of the datagram. 1472 bytes plus 8 of UDP and 20 of IPv4 header make
  // exactly 1500, a full Ethernet payload, while 3000 has to be split by IPv4. Size 0 sends a bare
  // header.
  const std::vector<std::pair<size_t, std::vector<size_t>>> Cases = {
      {0, {}}, {1, {}}, {7, {3}}, {100, {1, 1, 33}}, {1472, {731}}, {3000, {999, 1}}};
  for (const auto &[Size, Cuts] : Cases) {
    Bytes Payload = Pattern(Size, (UINT8)(Size + 3));
    ASSERT_EQ(Send(Udp, Payload, Cuts, 6000), EFI_SUCCESS) << Size;
    // Larger than a frame: the IPv4 driver fragments; put it together.
    std::map<UINT32, Bytes> Pieces;
    // The map sorts the pieces by offset, so the order in which they were sent does not matter. A
    // lost piece shows in the size check below, which also guards the indexing that follows.
    for (const insttest::SentDatagram &D : TakeIp()) Pieces[D.Offset()] = D.Payload;
    Bytes U;
    for (auto &[Offset, Piece] : Pieces) U.insert(U.end(), Piece.begin(), Piece.end());
    ASSERT_EQ(U.size(), 8 + Size) << Size;
    EXPECT_EQ(Be16(&U[0]), 5000);
    EXPECT_EQ(Be16(&U[2]), 6000);
    EXPECT_EQ(Be16(&U[4]), 8 + Size);
    // The pseudo-header is source, destination, a zero byte, protocol 17 and the UDP length. Byte
    // 8 keeps the zero it was created with.
    Bytes Pseudo(12);
    PutBe32(Pseudo, 0, Ip(kStation));
    PutBe32(Pseudo, 4, Ip(kPeer));
    Pseudo[9] = 17;
    PutBe16(Pseudo, 10, (UINT16)U.size());
    // A zero checksum field means that no checksum was computed, so it must not occur here.
    // Summing the datagram with its checksum field in place must then give all ones.
    EXPECT_NE(Be16(&U[6]), 0);
    EXPECT_EQ(OnesSum(U.data(), U.size(), OnesSum(Pseudo.data(), Pseudo.size())), 0xFFFF) << Size;
    EXPECT_EQ(Bytes(U.begin() + 8, U.end()), Payload) << Size;
  }
}

TEST_F(Udp4Test, TransmitRefusals) {
  EFI_UDP4_PROTOCOL *Udp = NewUdp();
  Bytes Payload = Pattern(10);
  EXPECT_EQ(Send(Udp, Payload, {}), EFI_NOT_STARTED);
  EFI_UDP4_CONFIG_DATA C = UdpConfig(5000);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  EXPECT_EQ(Send(Udp, Payload, {}, 0), EFI_INVALID_PARAMETER);  // no port: none configured either
  EXPECT_EQ(Send(Udp, Payload, {}, 7, "0.0.0.0"), EFI_INVALID_PARAMETER);
  // 65508 + 8 + 20 is 65536, one more than the 65535 an IPv4 total length can hold; 65507 would be
  // the largest payload.
  EXPECT_EQ(Send(Udp, Pattern(65508), {}), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Udp->Transmit(Udp, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(TakeUdp().empty());
}

TEST_F(Udp4Test, ReceivesForItsPortWithTheSessionAndRecyclesTheBuffer) {
  EFI_UDP4_PROTOCOL *Udp = Configured(5000);
  for (size_t Size : {0, 1, 1000, 4000}) {
    Token *T = PostReceive(Udp);
    Bytes Payload = Pattern(Size, 9);
    InjectUdp(4321, 5000, Payload);
    ASSERT_EQ(T->Signals, 1) << Size;
    ASSERT_EQ(T->T.Status, EFI_SUCCESS);
    EFI_UDP4_RECEIVE_DATA *Rx = T->T.Packet.RxData;
    ASSERT_NE(Rx, nullptr);
    EXPECT_EQ(Rx->DataLength, Size);
    EXPECT_EQ(DataOf(Rx), Payload);
    EXPECT_EQ(insttest::HostOf(Rx->UdpSession.SourceAddress), Ip(kPeer));
    EXPECT_EQ(Rx->UdpSession.SourcePort, 4321);
    EXPECT_EQ(insttest::HostOf(Rx->UdpSession.DestinationAddress), Ip(kStation));
    EXPECT_EQ(Rx->UdpSession.DestinationPort, 5000);
    EXPECT_EQ(Bs()->SignalEvent(Rx->RecycleSignal), EFI_SUCCESS);
    Settle();
  }
  // Queued while no token waits, delivered in order.
  InjectUdp(1, 5000, Pattern(5, 1));
  InjectUdp(2, 5000, Pattern(5, 2));
  Token *A = PostReceive(Udp);
  Token *B = PostReceive(Udp);
  ASSERT_EQ(A->Signals, 1);
  ASSERT_EQ(B->Signals, 1);
  // The source ports 1 and 2 only mark which datagram is which, so the order of delivery can be
  // read from them.
  EXPECT_EQ(A->T.Packet.RxData->UdpSession.SourcePort, 1);
  EXPECT_EQ(B->T.Packet.RxData->UdpSession.SourcePort, 2);
  Bs()->SignalEvent(A->T.Packet.RxData->RecycleSignal);
  Bs()->SignalEvent(B->T.Packet.RxData->RecycleSignal);
  Settle();
}

TEST_F(Udp4Test, DropsWhatIsNotSoundOrNotForIt) {
  EFI_UDP4_PROTOCOL *Udp = Configured(5000);
  // This one token stays posted through all the bad datagrams. It must remain unsignalled until
  // the trimmed datagram at the end completes it, which also shows that the child still receives
  // after the drops.
  Token *T = PostReceive(Udp);
  auto InjectRaw = [&](const Bytes &U) {
    InDatagram D;
    D.Src = Ip(kPeer);
    D.Dst = Ip(kStation);
    D.Payload = U;
    Inject(D);
  };
  Bytes Bad = UdpBytes(Ip(kPeer), Ip(kStation), 4321, 5000, Pattern(20));
  // Byte 12 is the fifth payload byte, after the 8-byte header.
  Bad[12] ^= 0x40;  // payload changed, checksum kept
  InjectRaw(Bad);
  InjectUdp(4321, 5001, Pattern(20));  // another port
  // Built without a checksum, so only the length field can be the reason for the drop. The
  // datagram really has 28 bytes and claims 29.
  Bytes Long = UdpBytes(Ip(kPeer), Ip(kStation), 4321, 5000, Pattern(20), false);
  PutBe16(Long, 4, 29);  // longer than the datagram
  InjectRaw(Long);
  Bytes Short = UdpBytes(Ip(kPeer), Ip(kStation), 4321, 5000, Pattern(20), false);
  PutBe16(Short, 4, 7);  // shorter than a header
  InjectRaw(Short);
  InjectRaw({1, 2, 3});
  EXPECT_EQ(T->Signals, 0);

  // No checksum is no check; a UDP length shorter than the datagram cuts it.
  Bytes Trimmed = UdpBytes(Ip(kPeer), Ip(kStation), 4321, 5000, Pattern(20), false);
  // Claims 20 of the 28 bytes, so the last 8 payload bytes must not reach the receiver.
  PutBe16(Trimmed, 4, 8 + 12);
  InjectRaw(Trimmed);
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(DataOf(T->T.Packet.RxData), Pattern(12));
  Bs()->SignalEvent(T->T.Packet.RxData->RecycleSignal);
  Settle();
}

TEST_F(Udp4Test, ConnectedChildTakesOnlyItsPeer) {
  EFI_UDP4_PROTOCOL *Udp = NewUdp();
  EFI_UDP4_CONFIG_DATA C = UdpConfig(5000);
  C.RemoteAddress = Addr(kPeer);
  C.RemotePort = 69;
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  Token *T = PostReceive(Udp);
  // The first datagram has the wrong port and the second the wrong address; each differs from the
  // configured peer in one respect, so both halves of the filter are tested.
  InjectUdp(70, 5000, Pattern(4));
  InjectUdp(69, 5000, Pattern(4), "10.0.0.3");
  EXPECT_EQ(T->Signals, 0);
  InjectUdp(69, 5000, Pattern(4));
  ASSERT_EQ(T->Signals, 1);
  Bs()->SignalEvent(T->T.Packet.RxData->RecycleSignal);
  // With no session the configured peer is the destination.
  Token *Tx = NewToken();
  UINT8 Byte = 1;
  EFI_UDP4_TRANSMIT_DATA Data = {};
  Data.DataLength = 1;
  Data.FragmentCount = 1;
  Data.FragmentTable[0] = {1, &Byte};
  Tx->T.Packet.TxData = &Data;
  ASSERT_EQ(Udp->Transmit(Udp, &Tx->T), EFI_SUCCESS);
  Settle();
  auto Sent = TakeUdp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Dst, Ip(kPeer));
  EXPECT_EQ(Sent[0].DstPort, 69);
  EXPECT_TRUE(Sent[0].ChecksumOk);
  Wire().ReleaseAll(EFI_SUCCESS);
  Settle();
  EXPECT_EQ(Tx->Signals, 1);
}

TEST_F(Udp4Test, EphemeralAndDuplicatePorts) {
  std::vector<UINT16> Ports;
  for (int I = 0; I < 4; I++) {
    EFI_UDP4_CONFIG_DATA Mode;
    Configured(0, &Mode);
    // 49152 is the start of the dynamic port range. The earlier children stay configured, so each
    // new port has to differ from all of those before it.
    EXPECT_GE(Mode.StationPort, 49152);
    for (UINT16 P : Ports) EXPECT_NE(P, Mode.StationPort);
    Ports.push_back(Mode.StationPort);
  }
  EFI_UDP4_PROTOCOL *A = Configured(5000);
  EFI_UDP4_PROTOCOL *B = NewUdp();
  EFI_UDP4_CONFIG_DATA C = UdpConfig(5000);
  // Between this call and the next only the newcomer's AllowDuplicatePort changes. The refusal
  // must also leave B able to be configured again.
  EXPECT_EQ(B->Configure(B, &C), EFI_ACCESS_DENIED);
  C.AllowDuplicatePort = TRUE;
  EXPECT_EQ(B->Configure(B, &C), EFI_SUCCESS);
  // Both hear a datagram for the shared port.
  Token *TA = PostReceive(A);
  Token *TB = PostReceive(B);
  InjectUdp(1, 5000, Pattern(3));
  EXPECT_EQ(TA->Signals, 1);
  EXPECT_EQ(TB->Signals, 1);
  Bs()->SignalEvent(TA->T.Packet.RxData->RecycleSignal);
  Bs()->SignalEvent(TB->T.Packet.RxData->RecycleSignal);
  // A configured child keeps its access point; the rest may change.
  EFI_UDP4_CONFIG_DATA Other = UdpConfig(5001);
  EXPECT_EQ(A->Configure(A, &Other), EFI_ALREADY_STARTED);
  EFI_UDP4_CONFIG_DATA Same = UdpConfig(5000);
  Same.TimeToLive = 9;
  EXPECT_EQ(A->Configure(A, &Same), EFI_SUCCESS);
  ASSERT_EQ(Send(A, Pattern(2), {}), EFI_SUCCESS);
  auto Sent = TakeUdp();
  ASSERT_EQ(Sent.size(), 1u);
  // Checked on the datagram sent rather than in the mode data, so the new value is known to be in
  // use.
  EXPECT_EQ(Sent[0].Ttl, 9);
  // Refused configurations.
  EFI_UDP4_PROTOCOL *D = NewUdp();
  EFI_UDP4_CONFIG_DATA Bad = UdpConfig(1, "10.0.0.255");
  EXPECT_EQ(D->Configure(D, &Bad), EFI_INVALID_PARAMETER);
  Bad = UdpConfig(1, "224.0.0.5");
  EXPECT_EQ(D->Configure(D, &Bad), EFI_INVALID_PARAMETER);
  Bad = UdpConfig(1);
  Bad.RemoteAddress = Addr("224.0.0.5");
  EXPECT_EQ(D->Configure(D, &Bad), EFI_INVALID_PARAMETER);
}

// ICMP port unreachable quoting our datagram reaches the child that sent
// it, not another child.
TEST_F(Udp4Test, IcmpErrorsReachTheChildThatSent) {
  EFI_UDP4_PROTOCOL *Sender = Configured(5000);
  EFI_UDP4_PROTOCOL *Other = Configured(5001);
  Token *SenderRx = PostReceive(Sender);
  Token *OtherRx = PostReceive(Other);
  ASSERT_EQ(Send(Sender, Pattern(12), {}, 9999), EFI_SUCCESS);
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  // The payload taken from the wire starts with the UDP header, whose source port 5000 is what
  // ties the error to Sender rather than to the child on 5001.
  InjectPortUnreachable(Sent[0].Payload);
  ASSERT_EQ(SenderRx->Signals, 1);
  EXPECT_EQ(SenderRx->T.Status, EFI_PORT_UNREACHABLE);
  EXPECT_EQ(SenderRx->T.Packet.RxData, nullptr);
  EXPECT_EQ(OtherRx->Signals, 0);
  // Reported once: the next receive waits for data.
  Token *Next = PostReceive(Sender);
  EXPECT_EQ(Next->Signals, 0);
}

TEST_F(Udp4Test, DefaultAddressChildWorksOnceTheAddressIsThere) {
  EFI_UDP4_PROTOCOL *Udp = NewUdp();
  EFI_UDP4_CONFIG_DATA C = {};
  C.UseDefaultAddress = TRUE;
  C.StationPort = 6000;
  C.TimeToLive = 64;
  // The settings are kept although the call returns EFI_NO_MAPPING: the child is never configured
  // again below, yet it sends and receives once the address is set.
  EXPECT_EQ(Udp->Configure(Udp, &C), EFI_NO_MAPPING);
  EXPECT_EQ(Send(Udp, Pattern(4), {}), EFI_NO_MAPPING);
  SetDefaultAddress("10.0.0.7", "255.255.255.0");
  Token *T = PostReceive(Udp);
  ASSERT_EQ(Send(Udp, Pattern(4), {}, 7), EFI_SUCCESS);
  auto Sent = TakeUdp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Src, Ip("10.0.0.7"));
  EXPECT_TRUE(Sent[0].ChecksumOk);  // over the default address
  InDatagram D;
  D.Src = Ip(kPeer);
  D.Dst = Ip("10.0.0.7");
  D.Payload = UdpBytes(D.Src, D.Dst, 7, 6000, Pattern(3));
  Inject(D);
  ASSERT_EQ(T->Signals, 1);
  EXPECT_EQ(T->T.Status, EFI_SUCCESS);
  Bs()->SignalEvent(T->T.Packet.RxData->RecycleSignal);
}

// A child with its own address routes only by its own table: an address
// off the subnet needs the gateway installed through Routes.
TEST_F(Udp4Test, GatewayThroughRoutes) {
  EFI_UDP4_PROTOCOL *Udp = Configured(5000);
  EXPECT_NE(Send(Udp, Pattern(4), {}, 7, "192.168.9.9"), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Any = Addr("0.0.0.0"), Gateway = Addr("10.0.0.254");
  // FALSE adds the route rather than deleting it, and a zero subnet with a zero mask matches every
  // destination, which makes this the default route.
  ASSERT_EQ(Udp->Routes(Udp, FALSE, &Any, &Any, &Gateway), EFI_SUCCESS);
  Wire().ClearSent();
  // Send is not used here because it expects its token to complete. The test injects no ARP reply,
  // so this one stays pending until the Cancel below.
  Token *T = NewToken();
  UINT8 Byte = 1;
  EFI_UDP4_SESSION_DATA Session = {};
  Session.DestinationAddress = Addr("192.168.9.9");
  Session.DestinationPort = 7;
  EFI_UDP4_TRANSMIT_DATA Data = {};
  Data.UdpSessionData = &Session;
  Data.DataLength = 1;
  Data.FragmentCount = 1;
  Data.FragmentTable[0] = {1, &Byte};
  T->T.Packet.TxData = &Data;
  ASSERT_EQ(Udp->Transmit(Udp, &T->T), EFI_SUCCESS);
  Settle();
  // The next hop is resolved: an ARP request for the gateway goes out.
  bool AskedGateway = false;
  // Type 0x0806 at byte 12 is ARP. The target address lies 24 bytes into the ARP packet, at 14 +
  // 24 = 38, and ends at 42, hence the least size asked for.
  for (auto &Frame : Wire().TakeSent())
    if (Frame.Bytes.size() >= 42 && Be16(&Frame.Bytes[12]) == 0x0806 && insttest::Be32(&Frame.Bytes[38]) == Ip("10.0.0.254"))
      AskedGateway = true;
  EXPECT_TRUE(AskedGateway);
  EXPECT_EQ(Udp->Cancel(Udp, &T->T), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(T->Signals, 1);
  EXPECT_EQ(T->T.Status, EFI_ABORTED);
}

TEST_F(Udp4Test, CancelAndResetAbortPendingTokens) {
  EFI_UDP4_PROTOCOL *Udp = Configured(5000);
  Token *A = PostReceive(Udp);
  Token *B = PostReceive(Udp);
  EXPECT_EQ(Udp->Receive(Udp, &A->T), EFI_ACCESS_DENIED);
  EXPECT_EQ(Udp->Cancel(Udp, &A->T), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(A->Signals, 1);
  EXPECT_EQ(A->T.Status, EFI_ABORTED);
  EXPECT_EQ(Udp->Cancel(Udp, &A->T), EFI_NOT_FOUND);
  InjectUdp(1, 5000, Pattern(2));  // queued: held until a token comes or the reset
  EXPECT_EQ(B->Signals, 1);
  Bs()->SignalEvent(B->T.Packet.RxData->RecycleSignal);
  Token *C = PostReceive(Udp);
  InjectUdp(1, 5000, Pattern(2));
  InjectUdp(1, 5000, Pattern(2));  // stays queued
  ASSERT_EQ(C->Signals, 1);
  Bs()->SignalEvent(C->T.Packet.RxData->RecycleSignal);
  // Created now but posted only further down, so the datagram still queued goes to E and not to D.
  Token *D = NewToken();
  Token *E = PostReceive(Udp);
  ASSERT_EQ(E->Signals, 1);
  Bs()->SignalEvent(E->T.Packet.RxData->RecycleSignal);
  InjectUdp(1, 5000, Pattern(2));
  ASSERT_EQ(Udp->Receive(Udp, &D->T), EFI_SUCCESS);
  Settle();
  // Not recycled by the receiver: the reset gives it back.
  EXPECT_EQ(D->Signals, 1);
  Token *F = PostReceive(Udp);
  EXPECT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
  Settle();
  EXPECT_EQ(F->Signals, 1);
  EXPECT_EQ(F->T.Status, EFI_ABORTED);
  EXPECT_EQ(Udp->Receive(Udp, &F->T), EFI_NOT_STARTED);
  EXPECT_EQ(Udp->Poll(Udp), EFI_NOT_STARTED);
}

// Every allocation of Configure, Transmit and Receive failing in turn: the
// failure is reported, nothing leaks, and the child works afterwards.
TEST_F(Udp4Test, AllocationFailureSweepOverConfigureTransmitReceive) {
  size_t Start = Fw().Memory().PoolBlocksOutstanding();
  EFI_HANDLE Handle = nullptr;
  EFI_UDP4_PROTOCOL *Udp = NewUdp(&Handle);
  EFI_UDP4_CONFIG_DATA C = UdpConfig(5000);
  size_t Blocks = Fw().Memory().PoolBlocksOutstanding();
  // Fails the first allocation, then the second and so on, until Configure succeeds. The limit of
  // 200 keeps a call that never succeeds from looping forever.
  for (unsigned N = 1;; N++) {
    ASSERT_LT(N, 200u);
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Udp->Configure(Udp, &C);
    // Cleared at once, so that the checks and the settling below do not run into the injected
    // failure.
    Fw().Memory().ClearFaultInjection();
    // A refused IPv4 receive token is posted again by the next call.
    if (Status == EFI_SUCCESS) break;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
    EXPECT_EQ(Udp->Transmit(Udp, nullptr), EFI_INVALID_PARAMETER);
    Settle();
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks) << N;
  }

  Bytes Payload = Pattern(100);
  for (unsigned N = 1;; N++) {
    ASSERT_LT(N, 200u);
    // Taken afresh in each round, so a failed send is compared with the state just before it and
    // not with what earlier rounds left behind.
    Blocks = Fw().Memory().PoolBlocksOutstanding();
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Send(Udp, Payload, {50});
    Fw().Memory().ClearFaultInjection();
    auto Sent = TakeUdp();
    if (Status == EFI_SUCCESS) {
      ASSERT_EQ(Sent.size(), 1u) << N;
      EXPECT_EQ(Sent[0].Payload, Payload);
      break;
    }
    // Both an immediate refusal and a failed completion are accepted, since Send returns either.
    // Whichever it is, nothing may have gone out on the wire.
    EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_DEVICE_ERROR) << N << ": " << Status;
    EXPECT_TRUE(Sent.empty()) << N;
    Settle();
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Blocks) << N;
  }

  // Receive, and the datagram that arrives for it: whatever an allocation
  // failure holds back is delivered to the next receive, and then all of
  // it is recycled.
  auto Drain = [&](Token *T) {
    Token *Next = PostReceive(Udp);
    Udp->Poll(Udp);
    Settle();
    for (Token *X : {T, Next}) {
      if (X->Signals == 1 && X->T.Status == EFI_SUCCESS) {
        EXPECT_EQ(DataOf(X->T.Packet.RxData), Pattern(8));
        Bs()->SignalEvent(X->T.Packet.RxData->RecycleSignal);
      } else if (X->Signals == 0) {
        Udp->Cancel(Udp, &X->T);
      }
    }
    Settle();
  };
  Token *Warm = PostReceive(Udp);  // the spare wrapper the child keeps
  InjectUdp(1, 5000, Pattern(8));
  Drain(Warm);
  for (unsigned N = 1;; N++) {
    ASSERT_LT(N, 200u);
    Token *T = NewToken();
    // Read after NewToken, so creating the token's event is neither counted nor made to fail.
    unsigned Before = Fw().Memory().AllocationCount();
    Fw().Memory().FailNthAllocation(N);
    EFI_STATUS Status = Udp->Receive(Udp, &T->T);
    if (Status == EFI_SUCCESS) InjectUdp(1, 5000, Pattern(8));
    Settle();
    // Success of Receive cannot end this loop, because a failure during delivery does not show in
    // its status. The count can: with 5 allocations, rounds 1 to 5 each hit one, and round 6 sees
    // 5 < 6 and is the last. It is taken before Drain, which posts another receive.
    bool Reached = Fw().Memory().AllocationCount() - Before >= N;
    Fw().Memory().ClearFaultInjection();
    if (Status != EFI_SUCCESS) EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << N;
    Drain(T);
    if (!Reached) break;
  }
  // A datagram whose delivery failed may wait in the IPv4 child for the
  // next arrival; the reset and the destruction give everything back.
  EXPECT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
  ASSERT_EQ(UdpBinding->DestroyChild(UdpBinding, Handle), EFI_SUCCESS);
  Settle();
  // Start was taken before the child was created, so this covers the child itself as well as
  // everything the three sweeps used.
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), Start);
}

}  // namespace
}  // namespace udptest
