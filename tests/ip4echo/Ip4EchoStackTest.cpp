// Ip4Echo.efi's code on the stack it runs on real firmware, all of it on
// the simulated firmware: a U-Boot-like SNP device, SnpNet (MNP and ARP),
// the IPv4 driver and the application. The application must connect the
// driver itself, serve pings and UDP echoes (fragmented both ways) while
// it waits, destroy its child and leave the driver bound for the next run;
// bad options and a missing driver end it with a message and a status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../snpnet/UbootSnp.h"
#include "FakeDhcp4.h"
#include "SimFixture.h"
#include "corvane/Ip4Driver.h"
#include "snpnet/SnpNetDriver.h"
#include "uefi/protocol/Ip4.h"

// Runs the application's entry point against simulated firmware and judges it by its status, its
// console lines and the frames it sends. Helpers build the peer's ARP, ICMP and UDP frames, and
// Collect turns the sent frames back into whole datagrams. The fixture starts the network driver
// on the simulated device, while a test loads the IPv4 driver itself if it needs one. RunEcho
// returns only when the application has ended, so SendLater must arm a timer beforehand to deliver
// traffic during the wait.
extern "C" EFI_STATUS EFIAPI Ip4EchoEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using snpnettest::Bytes;
using snpnettest::Mac;
using snpnettest::UbootSnp;

const Mac kOurMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const Mac kPeerMac = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Bytes kOurIp = {10, 88, 0, 2};
const Bytes kPeerIp = {10, 88, 0, 1};
constexpr uint16_t kPort = 7;
constexpr uint16_t kPeerPort = 40000;
// 1500 bytes less a 20-byte IPv4 header. It is also a multiple of 8, as a fragment that is not the
// last must be, because offsets are counted in units of 8 bytes.
constexpr size_t kFragmentPayload = 1480;  // a 1500-byte link

uint16_t Be16(const uint8_t *P) { return uint16_t(P[0] << 8 | P[1]); }
void Put16(Bytes &B, size_t At, uint16_t V) {
  B[At] = uint8_t(V >> 8);
  B[At + 1] = uint8_t(V);
}
// The Internet checksum: big-endian 16-bit words are added, an odd last byte counts as the high
// half of a word, and carries are folded back in before the complement. Sum lets a caller add a
// pseudo-header first. Run over data that already contains its correct checksum, the result is 0,
// which is how received headers and replies are verified below.
uint16_t Checksum(const uint8_t *P, size_t N, uint32_t Sum = 0) {
  for (size_t I = 0; I + 1 < N; I += 2) Sum += uint32_t(P[I] << 8 | P[I + 1]);
  if (N % 2) Sum += uint32_t(P[N - 1] << 8);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return uint16_t(~Sum);
}
// The bytes repeat only after 256, and a 1480-byte piece is not a multiple of that, so
// neighbouring fragments put together in the wrong order would not match the pattern.
Bytes Pattern(size_t N, uint8_t Seed) {
  Bytes B(N);
  for (size_t I = 0; I < N; I++) B[I] = uint8_t(Seed + I * 7);
  return B;
}

Bytes Ethernet(const Mac &To, const Mac &From, uint16_t Type, const Bytes &Payload) {
  Bytes F(To.begin(), To.end());
  F.insert(F.end(), From.begin(), From.end());
  F.push_back(uint8_t(Type >> 8));
  F.push_back(uint8_t(Type));
  F.insert(F.end(), Payload.begin(), Payload.end());
  return F;
}

Bytes ArpRequestFromPeer() {
  // Ethernet and IPv4 address types, their lengths 6 and 4, then operation 1, a request. The
  // target's hardware address is six zeros because that is what the request asks for.
  Bytes A = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  A.insert(A.end(), kPeerMac.begin(), kPeerMac.end());
  A.insert(A.end(), kPeerIp.begin(), kPeerIp.end());
  A.insert(A.end(), 6, 0);
  A.insert(A.end(), kOurIp.begin(), kOurIp.end());
  return Ethernet(kBroadcast, kPeerMac, 0x0806, A);
}

// The peer's datagram to us, in frames of a 1500-byte link.
std::vector<Bytes> PeerDatagram(uint8_t Protocol, uint16_t Id, const Bytes &Payload) {
  std::vector<Bytes> Frames;
  // The test for offset 0 gives an empty payload one frame instead of none. A payload of 3008
  // bytes makes three frames, at offsets 0, 1480 and 2960, the last with 48 bytes.
  for (size_t Offset = 0; Offset == 0 || Offset < Payload.size(); Offset += kFragmentPayload) {
    const size_t Length = std::min(kFragmentPayload, Payload.size() - Offset);
    const bool More = Offset + Length < Payload.size();
    Bytes H(20);
    H[0] = 0x45;
    Put16(H, 2, uint16_t(20 + Length));
    Put16(H, 4, Id);
    // 0x2000 is the more-fragments flag and the low 13 bits hold the offset divided by 8. The
    // second of three pieces, at 1480, gets 0x2000 | 185 = 0x20B9.
    Put16(H, 6, uint16_t((More ? 0x2000 : 0) | Offset / 8));
    H[8] = 64;
    H[9] = Protocol;
    std::copy(kPeerIp.begin(), kPeerIp.end(), H.begin() + 12);
    std::copy(kOurIp.begin(), kOurIp.end(), H.begin() + 16);
    // The checksum comes after the other header fields are set, and its own two bytes must still
    // be zero while it is computed.
    Put16(H, 10, Checksum(H.data(), 20));
    H.insert(H.end(), Payload.begin() + Offset, Payload.begin() + Offset + Length);
    Frames.push_back(Ethernet(kOurMac, kPeerMac, 0x0800, H));
  }
  return Frames;
}

Bytes IcmpEchoRequest(const Bytes &Data) {
  Bytes I = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x01};
  I.insert(I.end(), Data.begin(), Data.end());
  // The checksum covers the ICMP header and the data, with its own field still zero.
  Put16(I, 2, Checksum(I.data(), I.size()));
  return I;
}

// The sum of the UDP pseudo-header: both addresses, protocol 17 and the UDP length. It is returned
// without folding or complement because Checksum does both after adding the datagram.
uint32_t PseudoSum(const Bytes &Src, const Bytes &Dst, size_t Length) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < 4; I += 2) Sum += uint32_t(Src[I] << 8 | Src[I + 1]) + uint32_t(Dst[I] << 8 | Dst[I + 1]);
  return Sum + 17 + uint32_t(Length);
}

Bytes UdpRequest(const Bytes &Payload) {
  Bytes U(8);
  Put16(U, 0, kPeerPort);
  Put16(U, 2, kPort);
  Put16(U, 4, uint16_t(8 + Payload.size()));
  U.insert(U.end(), Payload.begin(), Payload.end());
  uint16_t Sum = Checksum(U.data(), U.size(), PseudoSum(kPeerIp, kOurIp, U.size()));
  // In UDP over IPv4 a zero checksum field means that none was computed, so a computed 0 is sent
  // as its equivalent 0xFFFF.
  Put16(U, 6, Sum == 0 ? 0xFFFF : Sum);
  return U;
}

// What we sent, put back together: ARP packets, and IPv4 datagrams by
// protocol, each reassembled from its fragments (header checksums checked).
struct Sent {
  std::vector<Bytes> Arp;
  std::map<uint8_t, std::vector<Bytes>> Datagrams;
  // Counts frames that are part of a fragmented datagram; one sent whole does not count.
  size_t Fragments = 0;
  size_t BadHeaders = 0;
};

Sent Collect(const std::vector<Bytes> &Frames) {
  Sent S;
  // Pieces are grouped by the identification field alone, so datagrams collected in one call need
  // different identifications. The inner map sorts by byte offset, so the order of sending does
  // not matter, and a repeated offset replaces the earlier piece.
  std::map<uint16_t, std::map<uint32_t, Bytes>> Pieces;
  std::map<uint16_t, uint32_t> Totals;
  std::map<uint16_t, uint8_t> Protocols;
  for (const Bytes &F : Frames) {
    if (F.size() < 14) continue;
    const uint16_t Type = Be16(&F[12]);
    if (Type == 0x0806) S.Arp.emplace_back(F.begin() + 14, F.end());
    // 34 bytes are the Ethernet header and the smallest IPv4 header; the reads that follow rely on
    // them.
    if (Type != 0x0800 || F.size() < 34) continue;
    const uint8_t *H = &F[14];
    const size_t HeaderLength = (H[0] & 0x0F) * 4u;
    const uint16_t Total = Be16(H + 2);
    // The total length must lie between the header length and the bytes after the Ethernet header,
    // or the payload slice taken below would leave the frame.
    if (Checksum(H, HeaderLength) != 0 || Total > F.size() - 14 || Total < HeaderLength) {
      S.BadHeaders++;
      continue;
    }
    const uint16_t Id = Be16(H + 4), Fragment = Be16(H + 6);
    // The mask takes the more-fragments flag and the offset but not the don't-fragment flag, so a
    // whole datagram with that flag is not counted.
    if ((Fragment & 0x3FFF) != 0) S.Fragments++;
    Pieces[Id][uint32_t(Fragment & 0x1FFF) * 8] = Bytes(H + HeaderLength, H + Total);
    Protocols[Id] = H[9];
    // Only the last piece reveals the full length: at offset 2960 with 48 bytes it gives 3008.
    if ((Fragment & 0x2000) == 0) Totals[Id] = uint32_t(Fragment & 0x1FFF) * 8 + (Total - HeaderLength);
  }
  for (auto &[Id, Parts] : Pieces) {
    Bytes Whole;
    for (auto &[Offset, Part] : Parts) {
      // A gap or an overlap stops the joining here. The size then differs from the total, so the
      // datagram is left out, and a test notices it as a missing entry.
      if (Offset != Whole.size()) break;
      Whole.insert(Whole.end(), Part.begin(), Part.end());
    }
    if (Totals.count(Id) != 0 && Whole.size() == Totals[Id]) S.Datagrams[Protocols[Id]].push_back(Whole);
  }
  return S;
}

class Ip4EchoStackTest : public SimFixture {
 protected:
  // The device has to exist before the network driver starts. The IPv4 driver is not loaded here,
  // so that one test can run without it.
  void SetUp() override {
    SimFixture::SetUp();
    snp_ = std::make_unique<UbootSnp>(Fw());
    snpNet_ = Start(SnpNetDriverEntryPoint);
  }

  // Takes things down from the top: the timer first, as its notification uses this object and the
  // device, then the IPv4 driver, the network driver beneath it, and finally the device.
  void BeforeTeardown() override {
    if (timer_ != nullptr) Bs()->CloseEvent(timer_);
    if (corvane_ != nullptr) EXPECT_EQ(Fw().Protocols().UnloadImage(corvane_), EFI_SUCCESS);
    if (snpNet_ != nullptr) EXPECT_EQ(Fw().Protocols().UnloadImage(snpNet_), EFI_SUCCESS);
    snp_.reset();
  }

  EFI_HANDLE Start(EFI_IMAGE_ENTRY_POINT Entry) {
    EFI_HANDLE Image = Fw().Protocols().CreateImage(Entry);
    EXPECT_NE(Image, nullptr);
    EXPECT_EQ(Bs()->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    return Image;
  }
  void LoadCorvane() { corvane_ = Start(Ip4DriverEntryPoint); }

  // Runs Ip4Echo with these options (UTF-16, as U-Boot passes bootargs);
  // its status, and its console lines in *Lines.
  EFI_STATUS RunEcho(const std::u16string &Options, std::vector<std::string> *Lines) {
    // The console keeps the output of earlier runs, so the length noted here marks where this
    // run's lines begin.
    const size_t Before = Fw().Console().Output().size();
    std::u16string Text = Options + u'\0';
    // The option size is in bytes and includes the terminator: a 16-character text makes 17 units,
    // or 34 bytes.
    EFI_HANDLE Image = Fw().Protocols().CreateImage(Ip4EchoEntryPoint, Text.data(), UINT32(Text.size() * 2));
    EXPECT_NE(Image, nullptr);
    EFI_STATUS Status = Bs()->StartImage(Image, nullptr, nullptr);
    std::string Output = Fw().Console().Output().substr(Before);
    Lines->clear();
    for (size_t At = 0; At < Output.size();) {
      size_t End = Output.find("\r\n", At);
      // Text after the last line break still becomes a line, so an unfinished message shows up in
      // the line count.
      if (End == std::string::npos) End = Output.size();
      Lines->push_back(Output.substr(At, End - At));
      At = End + 2;
    }
    return Status;
  }

  // Frames the peer sends Delay (100 ns) from now, while the application waits.
  void SendLater(UINT64 Delay, std::vector<Bytes> Frames) {
    // The frames are kept in the fixture because the timer fires after this function has returned,
    // while RunEcho is in progress.
    later_ = std::move(Frames);
    ASSERT_EQ(Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InjectNotify, this, &timer_),
              EFI_SUCCESS);
    ASSERT_EQ(Bs()->SetTimer(timer_, TimerRelative, Delay), EFI_SUCCESS);
  }
  // Delivers the whole batch in one notification, so the stack finds the frames waiting together,
  // then empties it.
  static VOID EFIAPI InjectNotify(EFI_EVENT, VOID *Context) {
    auto *Self = static_cast<Ip4EchoStackTest *>(Context);
    for (const Bytes &F : Self->later_) Self->snp_->Inject(F);
    Self->later_.clear();
  }

  std::unique_ptr<UbootSnp> snp_;
  EFI_HANDLE snpNet_ = nullptr;
  EFI_HANDLE corvane_ = nullptr;
  EFI_EVENT timer_ = nullptr;
  std::vector<Bytes> later_;
};

TEST_F(Ip4EchoStackTest, ConnectsTheDriverAnswersPingAndUdpAndLeavesTheDriverBound) {
  LoadCorvane();
  // Loading binds nothing: the application connects the driver.
  void *Interface = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(snp_->Handle(), &gEfiIp4ServiceBindingProtocolGuid, &Interface), EFI_UNSUPPORTED);

  // With its 8-byte header the UDP payload gives 65008 bytes, close to the 65535 that an IPv4
  // datagram can hold, so reassembly and fragmentation are tried near their limit.
  const Bytes Ping = Pattern(3000, 1), Payload = Pattern(65000, 2);
  std::vector<Bytes> Frames = {ArpRequestFromPeer()};
  for (const Bytes &F : PeerDatagram(1, 100, IcmpEchoRequest(Ping))) Frames.push_back(F);
  for (const Bytes &F : PeerDatagram(17, 101, UdpRequest(Payload))) Frames.push_back(F);
  SendLater(5'000'000, Frames);  // half a second into the wait

  std::vector<std::string> Lines;
  ASSERT_EQ(RunEcho(u"10.88.0.2/24 7 2", &Lines), EFI_SUCCESS);
  ASSERT_EQ(Lines.size(), 2u) << ::testing::PrintToString(Lines);
  EXPECT_EQ(Lines[0], "Ip4Echo: ready: 10.88.0.2/24, UDP echo on port 7 for 2 s");
  EXPECT_EQ(Lines[1],
            "Ip4Echo: done: echoed 1, refused 0, dropped 0; child destroyed, IPv4 service binding still present");

  // The second run below expects exactly one UDP datagram, so this call has to remove the first
  // run's frames from the device.
  Sent S = Collect(snp_->TakeSent());
  EXPECT_EQ(S.BadHeaders, 0u);
  // The peer's request is answered (a request of ours may come first: the
  // frames arrive together).
  EXPECT_EQ(std::count_if(S.Arp.begin(), S.Arp.end(), [](const Bytes &A) { return Be16(&A[6]) == 2; }), 1);
  ASSERT_EQ(S.Datagrams[1].size(), 1u);
  const Bytes &Reply = S.Datagrams[1][0];
  ASSERT_EQ(Reply.size(), 8 + Ping.size());
  EXPECT_EQ(Reply[0], 0);  // echo reply
  // The reply's own checksum is part of the sum, so a correct one gives 0.
  EXPECT_EQ(Checksum(Reply.data(), Reply.size()), 0);
  EXPECT_EQ(Bytes(Reply.begin() + 8, Reply.end()), Ping);

  ASSERT_EQ(S.Datagrams[17].size(), 1u);
  const Bytes &Udp = S.Datagrams[17][0];
  ASSERT_EQ(Udp.size(), 8 + Payload.size());
  // The echo swaps the ports: it comes from the service port and goes back to the port that the
  // peer used.
  EXPECT_EQ(Be16(&Udp[0]), kPort);
  EXPECT_EQ(Be16(&Udp[2]), kPeerPort);
  EXPECT_EQ(Checksum(Udp.data(), Udp.size(), PseudoSum(kOurIp, kPeerIp, Udp.size())), 0);
  EXPECT_EQ(Bytes(Udp.begin() + 8, Udp.end()), Payload);
  // A lower bound, because the driver may cut its datagrams into smaller pieces than a 1500-byte
  // link allows.
  EXPECT_GE(S.Fragments, 3u + 44u);  // 3008 and 65008 bytes: 3 and 44 pieces

  // The driver stayed: a second run serves again on the same service.
  SendLater(1'000'000, PeerDatagram(17, 102, UdpRequest(Pattern(10, 3))));
  ASSERT_EQ(RunEcho(u"10.88.0.2/24 7 1", &Lines), EFI_SUCCESS);
  ASSERT_EQ(Lines.size(), 2u) << ::testing::PrintToString(Lines);
  EXPECT_EQ(Lines[1],
            "Ip4Echo: done: echoed 1, refused 0, dropped 0; child destroyed, IPv4 service binding still present");
  S = Collect(snp_->TakeSent());
  ASSERT_EQ(S.Datagrams[17].size(), 1u);
  EXPECT_EQ(Bytes(S.Datagrams[17][0].begin() + 8, S.Datagrams[17][0].end()), Pattern(10, 3));
}

TEST_F(Ip4EchoStackTest, ProblemsArePrintedAsTheyHappen) {
  LoadCorvane();
  Bytes Bad = UdpRequest(Pattern(100, 4));
  // Byte 20 is the thirteenth payload byte, after the 8-byte UDP header. It is changed before
  // PeerDatagram computes the IPv4 header checksums, so those stay right and only the UDP check
  // can fail.
  Bad[20] ^= 0xFF;  // a payload byte: the checksum no longer holds
  std::vector<Bytes> Frames = {ArpRequestFromPeer()};
  for (const Bytes &F : PeerDatagram(17, 200, Bad)) Frames.push_back(F);
  SendLater(1'000'000, Frames);
  std::vector<std::string> Lines;
  ASSERT_EQ(RunEcho(u"10.88.0.2/24 7 1", &Lines), EFI_SUCCESS);
  // The ready line, the drop and the summary: the drop must be reported on its own line as well as
  // counted at the end.
  ASSERT_EQ(Lines.size(), 3u) << ::testing::PrintToString(Lines);
  EXPECT_EQ(Lines[1], "Ip4Echo: dropped: bad UDP checksum from 10.88.0.1:40000");
  EXPECT_EQ(Lines[2],
            "Ip4Echo: done: echoed 0, refused 0, dropped 1; child destroyed, IPv4 service binding still present");
}

TEST_F(Ip4EchoStackTest, MalformedOptionsAreRefusedWithTheUsage) {
  LoadCorvane();
  std::vector<std::string> Lines;
  EXPECT_EQ(RunEcho(u"10.88.0.2 7 60", &Lines), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "Ip4Echo: usage: ADDRESS/PREFIX PORT SECONDS or dhcp PORT SECONDS, e.g. 10.88.0.2/24 7 60 (got \"10.88.0.2 7 60\")");
  // Nothing was connected.
  void *Interface = nullptr;
  // The service binding is still absent, which shows that the options are checked before the
  // application connects the driver.
  EXPECT_EQ(Bs()->HandleProtocol(snp_->Handle(), &gEfiIp4ServiceBindingProtocolGuid, &Interface), EFI_UNSUPPORTED);
}

TEST_F(Ip4EchoStackTest, WithoutTheIpv4DriverItSaysSo) {
  std::vector<std::string> Lines;
  // LoadCorvane is deliberately not called. The options are valid, so the status comes from the
  // search for the service, and corvane_ stays null, which teardown allows for.
  EXPECT_EQ(RunEcho(u"10.88.0.2/24 7 0", &Lines), EFI_NOT_FOUND);
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "Ip4Echo: finding the IPv4 service binding failed: Not Found");
}

}  // namespace

// "dhcp": the child uses the default address, which the driver obtains
// through the controller's DHCP4 service (scripted here, its lease ending
// the process half a second into the wait); the application prints the
// address it reads back with EFI_IP4_CONFIG2_PROTOCOL and serves at it.
class Ip4EchoDhcpTest : public Ip4EchoStackTest {
 protected:
  // The IPv4 driver is unloaded while the DHCP service it uses is still installed. Clearing
  // corvane_ keeps the base class from unloading it a second time, and the service leaves the
  // device's handle before the base class destroys the device.
  void BeforeTeardown() override {
    if (leaseTimer_ != nullptr) Bs()->CloseEvent(leaseTimer_);
    if (corvane_ != nullptr) EXPECT_EQ(Fw().Protocols().UnloadImage(corvane_), EFI_SUCCESS);
    corvane_ = nullptr;
    dhcp_.Uninstall();
    Ip4EchoStackTest::BeforeTeardown();
  }
  static VOID EFIAPI LeaseNotify(EFI_EVENT, VOID *Context) {
    auto *Self = static_cast<Ip4EchoDhcpTest *>(Context);
    // The lease is written as numbers with the first address byte highest: 0x0A, 0x58, 0x00, 0x39
    // are 10, 88, 0 and 57.
    fakedhcp::Lease L{0x0A580039, 0xFFFFFF00, 0x0A580001, {}};  // 10.88.0.57/24 through 10.88.0.1
    Self->dhcp_.Complete(&L);
  }
  fakedhcp::FakeDhcp4Service dhcp_;
  EFI_EVENT leaseTimer_ = nullptr;
};

TEST_F(Ip4EchoDhcpTest, ServesAtTheAddressTheDriverLeased) {
  LoadCorvane();
  gBS = Bs();
  ASSERT_EQ(dhcp_.Install(snp_->Handle()), EFI_SUCCESS);
  ASSERT_EQ(Bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LeaseNotify, this, &leaseTimer_),
            EFI_SUCCESS);
  // 5,000,000 units of 100 ns are half a second. The timer is set before the run because RunEcho
  // does not return until the application ends.
  ASSERT_EQ(Bs()->SetTimer(leaseTimer_, TimerRelative, 5'000'000), EFI_SUCCESS);
  std::vector<std::string> Lines;
  ASSERT_EQ(RunEcho(u"dhcp 7 2", &Lines), EFI_SUCCESS);
  ASSERT_EQ(Lines.size(), 3u) << ::testing::PrintToString(Lines);
  EXPECT_EQ(Lines[0], "Ip4Echo: address 10.88.0.57/24 from EFI_IP4_CONFIG2_PROTOCOL");
  EXPECT_EQ(Lines[1], "Ip4Echo: ready: 10.88.0.57/24, UDP echo on port 7 for 2 s");
  // No frames are injected in this test, so the counts stay at 0; what matters is the address in
  // the lines before.
  EXPECT_EQ(Lines[2],
            "Ip4Echo: done: echoed 0, refused 0, dropped 0; child destroyed, IPv4 service binding still present");
  // The driver must start DHCP exactly once for the run.
  EXPECT_EQ(dhcp_.Starts, 1);
  EXPECT_EQ(dhcp_.ChildCount(), 0u);  // released once the lease was applied
}
