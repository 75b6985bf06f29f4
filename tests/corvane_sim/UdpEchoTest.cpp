// The UDP echo application of corvane-sim over the in-memory wire: replies
// with the ports swapped, the payload unchanged and a correct checksum;
// requests it must not answer; the don't-fragment bit kept.
#include <algorithm>
#include <map>

#include "../corvane/Ip4InstanceTestSupport.h"
#include "UdpEcho.h"

namespace insttest {
namespace {

constexpr UINT16 kPort = 7;

// A UDP datagram (RFC 768) with its checksum over the pseudo-header.
Bytes Udp(UINT32 Src, UINT32 Dst, UINT16 SrcPort, UINT16 DstPort, const Bytes &Payload, bool Checksum = true) {
  Bytes U(8 + Payload.size());
  PutBe16(U, 0, SrcPort);
  PutBe16(U, 2, DstPort);
  PutBe16(U, 4, (UINT16)U.size());
  std::copy(Payload.begin(), Payload.end(), U.begin() + 8);
  if (Checksum) {
    Bytes Pseudo(12);
    PutBe32(Pseudo, 0, Src);
    PutBe32(Pseudo, 4, Dst);
    Pseudo[9] = 17;
    PutBe16(Pseudo, 10, (UINT16)U.size());
    UINT16 Sum = (UINT16)~OnesSum(U.data(), U.size(), OnesSum(Pseudo.data(), Pseudo.size()));
    PutBe16(U, 6, Sum == 0 ? 0xFFFF : Sum);
  }
  return U;
}

bool UdpChecksumOk(UINT32 Src, UINT32 Dst, const Bytes &U) {
  Bytes Pseudo(12);
  PutBe32(Pseudo, 0, Src);
  PutBe32(Pseudo, 4, Dst);
  Pseudo[9] = 17;
  PutBe16(Pseudo, 10, (UINT16)U.size());
  return OnesSum(U.data(), U.size(), OnesSum(Pseudo.data(), Pseudo.size())) == 0xFFFF;
}

class UdpEchoTest : public Ip4InstanceFixture {
 protected:
  void SetUp() override {
    Ip4InstanceFixture::SetUp();
    C = NewChild();
    EFI_IP4_CONFIG_DATA Config = OwnConfig("10.0.0.1", "255.255.255.0", 17);
    ASSERT_EQ(C.Ip4->Configure(C.Ip4, &Config), EFI_SUCCESS);
    LearnPeer(Ip("10.0.0.2"), Ip("10.0.0.1"));
    EFI_STATUS Status = EFI_SUCCESS;
    Echo = corvanesim::UdpEcho::Start(C.Ip4, Ip("10.0.0.1"), kPort, [this](const std::string &L) { Lines.push_back(L); },
                                      &Status);
    ASSERT_EQ(Status, EFI_SUCCESS);
  }
  void BeforeTeardown() override {
    Echo.reset();
    Ip4InstanceFixture::BeforeTeardown();
  }

  // Sends the request as the peer would: in 1480-byte pieces when larger.
  void Request(const Bytes &UdpBytes, UINT16 Fragment = 0) {
    static UINT16 Id = 100;
    Id++;
    for (size_t Offset = 0; Offset < UdpBytes.size() || Offset == 0; Offset += 1480) {
      InDatagram D;
      D.Src = Ip("10.0.0.2");
      D.Dst = Ip("10.0.0.1");
      D.Id = Id;
      size_t End = std::min(UdpBytes.size(), Offset + 1480);
      bool More = End < UdpBytes.size() && (Fragment & 0x4000) == 0;
      if ((Fragment & 0x4000) != 0) End = UdpBytes.size();  // one frame, however long
      D.Fragment = (UINT16)(Fragment | Offset / 8 | (More ? 0x2000 : 0));
      D.Payload.assign(UdpBytes.begin() + Offset, UdpBytes.begin() + End);
      Inject(D);
      if (End == UdpBytes.size()) break;
    }
    Settle();
  }
  // The UDP datagram the frames sent carry, put together.
  Bytes Reply() {
    std::map<UINT32, Bytes> Pieces;
    for (const SentDatagram &D : TakeIp()) Pieces[D.Offset()] = D.Payload;
    Bytes Out;
    for (auto &[Offset, Payload] : Pieces) Out.insert(Out.end(), Payload.begin(), Payload.end());
    return Out;
  }

  Child C;
  std::unique_ptr<corvanesim::UdpEcho> Echo;
  std::vector<std::string> Lines;
};

TEST_F(UdpEchoTest, RepliesWithPortsSwappedAndTheSamePayload) {
  for (size_t Size : {0, 1, 1472, 3000}) {
    Bytes Payload = Pattern(Size, (UINT8)Size);
    Request(Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort, Payload));
    Bytes R = Reply();
    ASSERT_EQ(R.size(), 8 + Size) << Size;
    EXPECT_EQ(Be16(&R[0]), kPort);
    EXPECT_EQ(Be16(&R[2]), 40000);
    EXPECT_EQ(Be16(&R[4]), 8 + Size);
    EXPECT_TRUE(UdpChecksumOk(Ip("10.0.0.1"), Ip("10.0.0.2"), R)) << Size;
    EXPECT_EQ(Bytes(R.begin() + 8, R.end()), Payload) << Size;
  }
  EXPECT_EQ(Echo->Stats().Echoed, 4u);
}

TEST_F(UdpEchoTest, RequestsItMustNotAnswer) {
  Bytes Bad = Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort, Pattern(20));
  Bad[10] ^= 0xFF;
  Request(Bad);
  Request(Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort + 1, Pattern(20)));
  Bytes Long = Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort, Pattern(20), false);
  PutBe16(Long, 4, 100);  // longer than the datagram
  Request(Long);
  Request({1, 2, 3});
  EXPECT_TRUE(TakeIp().empty());
  EXPECT_EQ(Echo->Stats().Dropped, 4u);
  EXPECT_EQ(Echo->Stats().Echoed, 0u);

  // No checksum is no check; the reply has one.
  Request(Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort, Pattern(20), false));
  Bytes R = Reply();
  ASSERT_EQ(R.size(), 28u);
  EXPECT_TRUE(UdpChecksumOk(Ip("10.0.0.1"), Ip("10.0.0.2"), R));
}

// A request with don't-fragment set gets a reply with it set; one that
// does not fit the link (the link takes a frame 4 bytes longer than it
// sends) is refused rather than cut.
TEST_F(UdpEchoTest, DontFragmentIsKeptAndATooLargeReplyRefused) {
  Request(Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort, Pattern(100)), 0x4000);
  auto Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_TRUE(Sent[0].DontFragment());

  Request(Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort, Pattern(1476)), 0x4000);
  EXPECT_TRUE(TakeIp().empty());
  EXPECT_EQ(Echo->Stats().Refused, 1u);
  ASSERT_FALSE(Lines.empty());
  EXPECT_NE(Lines.back().find("don't-fragment): Bad Buffer Size"), std::string::npos) << Lines.back();

  Request(Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort, Pattern(1476)));
  Sent = TakeIp();
  ASSERT_EQ(Sent.size(), 2u);
  for (const SentDatagram &D : Sent) EXPECT_FALSE(D.DontFragment());
}

TEST_F(UdpEchoTest, StopWithRepliesInFlightGivesEverythingBack) {
  Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  for (int I = 0; I < 3; I++) Request(Udp(Ip("10.0.0.2"), Ip("10.0.0.1"), 40000, kPort, Pattern(3000)));
  Echo->Stop();
  EXPECT_EQ(Echo->Stats().Refused, 3u);  // aborted
  Wire().ReleaseAll();
  Settle();
  Echo.reset();
  EXPECT_EQ(Nic->MnpStatistics().DeliveriesInUse, 0u);
}

}  // namespace
}  // namespace insttest
