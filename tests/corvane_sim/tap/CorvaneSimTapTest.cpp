// corvane-sim against the Linux IPv4 stack: the tool runs in a network
// namespace of its own, where its TAP device is Linux's only link, and
// Linux, at .1 of the subnet, talks to it with ordinary sockets. UDP echoes
// of every size come back byte-identical (our fragments reassembled by
// Linux, Linux's by us), the capture has no malformed frame or bad
// checksum, a don't-fragment reply too large for the link is refused, a
// gateway carries replies off the subnet, and the tool ends with its pool
// balanced. Needs root; names are unique per process and the namespace is
// removed whatever happens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "CorvaneSimTapSupport.h"
#include "RootOnly.h"


namespace {

using Bytes = std::vector<uint8_t>;

// The shared helpers: shell commands and the tool as a child process.
using corvanesimtap::Shell;
using Tool = corvanesimtap::Process;

Bytes Random(size_t Length, unsigned Seed) {
  std::mt19937 Gen(Seed);
  Bytes Out(Length);
  for (auto &B : Out) B = uint8_t(Gen());
  return Out;
}

class CorvaneSimTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    static int Serial = 0;
    ++Serial;
    const std::string Id = std::to_string(getpid() % 100000) + "_" + std::to_string(Serial);
    namespace_ = "corvane-sim-" + Id;
    tap_ = "cvs" + Id;
    pcap_ = "/tmp/" + namespace_ + ".pcap";
    subnet_ = 10 + Serial % 200;  // 10.201.<subnet>.0/24
    ASSERT_LE(tap_.size(), 15u);
    std::string Output;
    ASSERT_EQ(Shell("ip netns add " + namespace_, &Output), 0) << Output;
    made_ = true;
  }

  void TearDown() override {
    if (!made_) return;
    tool_.Stop();
    Shell("ip netns del " + namespace_);
    std::remove(pcap_.c_str());
    made_ = false;
  }

  std::string Ours() { return "10.201." + std::to_string(subnet_) + ".2"; }
  std::string Linux() { return "10.201." + std::to_string(subnet_) + ".1"; }
  std::string In() { return "ip netns exec " + namespace_ + " "; }

  // Starts the tool in the namespace (it makes the TAP there) and brings
  // Linux's side of the link up.
  void StartTool(std::vector<std::string> Extra = {}) {
    std::vector<std::string> Args = {"/usr/sbin/ip", "netns", "exec", namespace_, CORVANE_SIM_PATH, "--tap", tap_,
                                     "--address", Ours() + "/24", "--udp-echo", "7", "--pcap", pcap_,
                                     "--seconds", "120"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    ASSERT_TRUE(tool_.Start(Args));
    ASSERT_TRUE(tool_.WaitFor("\nready\n")) << tool_.Output();
    std::string Output;
    ASSERT_EQ(Shell(In() + "sysctl -qw net.ipv6.conf." + tap_ + ".disable_ipv6=1", &Output), 0) << Output;
    ASSERT_EQ(Shell(In() + "ip addr add " + Linux() + "/24 dev " + tap_, &Output), 0) << Output;
    ASSERT_EQ(Shell(In() + "ip link set " + tap_ + " up", &Output), 0) << Output;
  }

  // Runs Body with the calling thread in the namespace (sockets made there
  // stay there).
  void InNamespace(const std::function<void()> &Body) {
    std::thread T([&] {
      int Fd = open(("/run/netns/" + namespace_).c_str(), O_RDONLY | O_CLOEXEC);
      if (Fd < 0 || setns(Fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter " << namespace_ << ": " << std::strerror(errno);
        if (Fd >= 0) close(Fd);
        return;
      }
      close(Fd);
      Body();
    });
    T.join();
  }

  // A UDP socket; don't-fragment as asked (IP_PMTUDISC_DO or _DONT).
  static int UdpSocket(int PmtuMode, const char *BindAddress = nullptr) {
    int S = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (S < 0) return -1;
    setsockopt(S, IPPROTO_IP, IP_MTU_DISCOVER, &PmtuMode, sizeof(PmtuMode));
    timeval Timeout = {3, 0};
    setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
    int Buffer = 1 << 20;
    setsockopt(S, SOL_SOCKET, SO_RCVBUF, &Buffer, sizeof(Buffer));
    if (BindAddress != nullptr) {
      sockaddr_in Local{};
      Local.sin_family = AF_INET;
      inet_pton(AF_INET, BindAddress, &Local.sin_addr);
      if (bind(S, reinterpret_cast<sockaddr *>(&Local), sizeof(Local)) != 0) {
        close(S);
        return -1;
      }
    }
    return S;
  }

  // Sends Payload to our echo port and waits for the answer: the bytes
  // received, or an empty result with *Answered false.
  Bytes EchoOnce(int S, const Bytes &Payload, bool *Answered) {
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(7);
    inet_pton(AF_INET, Ours().c_str(), &To.sin_addr);
    *Answered = false;
    if (sendto(S, Payload.data(), Payload.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof(To)) < 0) return {};
    Bytes Reply(70000);
    ssize_t N = recv(S, Reply.data(), Reply.size(), 0);
    if (N < 0) return {};
    *Answered = true;
    Reply.resize(size_t(N));
    return Reply;
  }

  Tool tool_;
  std::string namespace_;
  std::string tap_;
  std::string pcap_;
  int subnet_ = 0;
  bool made_ = false;
};

// Every IPv4 frame of the capture: header checksum right, lengths within the
// frame, and every UDP datagram (put together from its fragments) with a
// right UDP checksum. Counts our fragments for the caller.
struct PcapCheck {
  size_t Frames = 0;
  size_t Problems = 0;
  size_t OurFragments = 0;
  size_t UdpChecked = 0;
  std::vector<std::string> Notes;
};

uint16_t Sum16(const uint8_t *P, size_t N, uint32_t Sum = 0) {
  for (size_t I = 0; I + 1 < N; I += 2) Sum += uint32_t(P[I] << 8 | P[I + 1]);
  if (N % 2) Sum += uint32_t(P[N - 1] << 8);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return uint16_t(Sum);
}

PcapCheck CheckPcap(const std::string &Path, uint32_t Ours) {
  PcapCheck R;
  std::ifstream In(Path, std::ios::binary);
  Bytes File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (File.size() < 24) {
    R.Problems++;
    R.Notes.push_back("no pcap header");
    return R;
  }
  auto Le32 = [&](size_t At) { return uint32_t(File[At]) | uint32_t(File[At + 1]) << 8 | uint32_t(File[At + 2]) << 16 | uint32_t(File[At + 3]) << 24; };
  auto Be16 = [](const uint8_t *P) { return uint16_t(P[0] << 8 | P[1]); };
  auto Be32 = [](const uint8_t *P) { return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3]; };
  std::map<std::tuple<uint32_t, uint32_t, uint16_t>, std::map<uint32_t, Bytes>> Datagrams;
  std::map<std::tuple<uint32_t, uint32_t, uint16_t>, uint32_t> Totals;
  for (size_t At = 24; At + 16 <= File.size();) {
    uint32_t Caplen = Le32(At + 8);
    const uint8_t *F = File.data() + At + 16;
    At += 16 + Caplen;
    if (At > File.size()) break;
    if (Caplen < 14 || Be16(F + 12) != 0x0800) continue;
    R.Frames++;
    const uint8_t *H = F + 14;
    size_t Room = Caplen - 14;
    uint32_t HeadLen = (H[0] & 0x0F) * 4u;
    uint16_t Total = Be16(H + 2);
    if (Room < 20 || HeadLen < 20 || Total < HeadLen || Total > Room || (H[0] >> 4) != 4) {
      R.Problems++;
      R.Notes.push_back("malformed IPv4 frame");
      continue;
    }
    if (Sum16(H, HeadLen) != 0xFFFF) {
      R.Problems++;
      R.Notes.push_back("bad IPv4 header checksum");
    }
    uint16_t Frag = Be16(H + 6);
    uint32_t Src = Be32(H + 12), Dst = Be32(H + 16);
    if (Src == Ours && (Frag & 0x3FFF) != 0) R.OurFragments++;
    if (H[9] != 17) continue;
    auto Key = std::make_tuple(Src, Dst, Be16(H + 4));
    uint32_t Offset = uint32_t(Frag & 0x1FFF) * 8;
    Datagrams[Key][Offset] = Bytes(H + HeadLen, H + Total);
    if ((Frag & 0x2000) == 0) Totals[Key] = Offset + (Total - HeadLen);
  }
  for (auto &[Key, Pieces] : Datagrams) {
    if (Totals.find(Key) == Totals.end()) continue;  // incomplete in the capture
    Bytes Whole;
    for (auto &[Offset, Piece] : Pieces) {
      if (Offset != Whole.size()) break;
      Whole.insert(Whole.end(), Piece.begin(), Piece.end());
    }
    if (Whole.size() != Totals[Key] || Whole.size() < 8) continue;
    if (Be16(&Whole[6]) == 0) continue;  // no checksum sent
    uint8_t Pseudo[12];
    uint32_t Src = std::get<0>(Key), Dst = std::get<1>(Key);
    for (int I = 0; I < 4; I++) Pseudo[I] = uint8_t(Src >> (24 - 8 * I)), Pseudo[4 + I] = uint8_t(Dst >> (24 - 8 * I));
    Pseudo[8] = 0, Pseudo[9] = 17, Pseudo[10] = uint8_t(Whole.size() >> 8), Pseudo[11] = uint8_t(Whole.size());
    R.UdpChecked++;
    if (Sum16(Whole.data(), Whole.size(), Sum16(Pseudo, 12)) != 0xFFFF) {
      R.Problems++;
      R.Notes.push_back("bad UDP checksum");
    }
  }
  return R;
}

uint32_t HostOf(const std::string &Text) {
  in_addr A{};
  inet_pton(AF_INET, Text.c_str(), &A);
  return ntohl(A.s_addr);
}

TEST_F(CorvaneSimTapTest, EchoesOfEverySizeComeBackIdenticalAndTheCaptureIsClean) {
  ASSERT_NO_FATAL_FAILURE(StartTool());
  InNamespace([&] {
    int S = UdpSocket(IP_PMTUDISC_DONT);
    ASSERT_GE(S, 0);
    unsigned Seed = 1;
    for (size_t Size : {1, 1472, 1473, 4000, 20000, 65000}) {
      Bytes Payload = Random(Size, Seed++);
      bool Answered = false;
      Bytes Reply = EchoOnce(S, Payload, &Answered);
      EXPECT_TRUE(Answered) << Size << " bytes: no echo";
      EXPECT_TRUE(Reply == Payload) << Size << " bytes: the echo differs (" << Reply.size() << " bytes)";
    }
    close(S);
  });
  EXPECT_EQ(tool_.Stop(), 0) << tool_.Output();
  EXPECT_NE(tool_.Output().find("pool balance: 0 blocks outstanding"), std::string::npos) << tool_.Output();

  // Our fragments were put back together by Linux (the large echoes came
  // back); the capture shows them, with nothing malformed.
  PcapCheck Check = CheckPcap(pcap_, HostOf(Ours()));
  EXPECT_EQ(Check.Problems, 0u) << (Check.Notes.empty() ? "" : Check.Notes[0]);
  EXPECT_GE(Check.OurFragments, 2u + 3 + 14 + 44);
  EXPECT_GE(Check.UdpChecked, 12u);

  std::string Output;
  if (Shell("command -v tshark", &Output) == 0) {
    // Bad checksums have status 0; its own warnings go to stderr, dropped.
    ASSERT_EQ(Shell("(tshark -n -r " + pcap_ +
                        " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE"
                        " -Y '_ws.malformed || ip.checksum.status == 0 || udp.checksum.status == 0 ||"
                        " _ws.expert.severity == error' 2>/dev/null)",
                    &Output),
              0)
        << Output;
    EXPECT_EQ(Output.find_first_not_of(" \n"), std::string::npos) << "tshark found:\n" << Output;
  } else if (CiRequiresEverything()) {
    ADD_FAILURE() << "tshark is not installed";
  }
}

// Linux's side takes frames 4 bytes longer than the link's own (a VLAN
// tag's room), so a 1476-byte request fits in one frame while its echo does
// not: with don't-fragment it is refused, without it is cut and arrives.
TEST_F(CorvaneSimTapTest, ADontFragmentReplyTooLargeForTheLinkIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartTool());
  std::string Output;
  ASSERT_EQ(Shell(In() + "ip link set " + tap_ + " mtu 1504", &Output), 0) << Output;
  InNamespace([&] {
    int Df = UdpSocket(IP_PMTUDISC_DO);
    int NoDf = UdpSocket(IP_PMTUDISC_DONT);
    ASSERT_GE(Df, 0);
    ASSERT_GE(NoDf, 0);
    Bytes Payload = Random(1476, 7);
    bool Answered = true;
    EchoOnce(Df, Payload, &Answered);
    EXPECT_FALSE(Answered) << "a don't-fragment echo too large for the link came back";
    Bytes Reply = EchoOnce(NoDf, Payload, &Answered);
    EXPECT_TRUE(Answered);
    EXPECT_TRUE(Reply == Payload);
    close(Df);
    close(NoDf);
  });
  EXPECT_TRUE(tool_.WaitFor("don't-fragment): Bad Buffer Size", std::chrono::seconds(2))) << tool_.Output();
  EXPECT_EQ(tool_.Stop(), 0) << tool_.Output();
  PcapCheck Check = CheckPcap(pcap_, HostOf(Ours()));
  EXPECT_EQ(Check.Problems, 0u);
  EXPECT_EQ(Check.OurFragments, 2u);  // only the reply without don't-fragment, in two
}

// A source off the subnet is answered through the gateway, and only with one.
TEST_F(CorvaneSimTapTest, RepliesOffTheSubnetGoThroughTheGateway) {
  const std::string Far = "172.31." + std::to_string(subnet_) + ".1";
  ASSERT_NO_FATAL_FAILURE(StartTool({"--gateway", Linux()}));
  std::string Output;
  ASSERT_EQ(Shell(In() + "ip addr add " + Far + "/32 dev " + tap_, &Output), 0) << Output;
  InNamespace([&] {
    int S = UdpSocket(IP_PMTUDISC_DONT, Far.c_str());
    ASSERT_GE(S, 0);
    Bytes Payload = Random(3000, 9);
    bool Answered = false;
    Bytes Reply = EchoOnce(S, Payload, &Answered);
    EXPECT_TRUE(Answered);
    EXPECT_TRUE(Reply == Payload);
    close(S);
  });
  EXPECT_EQ(tool_.Stop(), 0) << tool_.Output();
}

TEST_F(CorvaneSimTapTest, WithoutAGatewayAnOffSubnetSourceIsNotAnswered) {
  const std::string Far = "172.31." + std::to_string(subnet_) + ".1";
  ASSERT_NO_FATAL_FAILURE(StartTool());
  std::string Output;
  ASSERT_EQ(Shell(In() + "ip addr add " + Far + "/32 dev " + tap_, &Output), 0) << Output;
  InNamespace([&] {
    int S = UdpSocket(IP_PMTUDISC_DONT, Far.c_str());
    ASSERT_GE(S, 0);
    bool Answered = true;
    EchoOnce(S, Random(10, 3), &Answered);
    EXPECT_FALSE(Answered);
    close(S);
  });
  EXPECT_TRUE(tool_.WaitFor("Not Found", std::chrono::seconds(2))) << tool_.Output();
  EXPECT_EQ(tool_.Stop(), 0) << tool_.Output();
}

}  // namespace
