// corvane-sim's ICMP and IGMP against the Linux stack: Linux's ping is
// answered (every size, so fragments are reassembled both ways and Linux
// checks the data; the subnet broadcast; record route), a UDP datagram our
// child sends to a closed port on Linux comes back to the child as an ICMP
// error, tshark on the TAP sees our IGMPv2 reports (TTL 1, Router Alert),
// the answer to a general query from Linux and the leaves to 224.0.0.2,
// and a barrage of malformed frames from a raw socket leaves ping answered
// with the pool bounded and balanced at the end. Needs root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "CorvaneSimTapSupport.h"

namespace corvanesimtap {
namespace {

std::string FramesScript() {
  std::string Here = __FILE__;
  return Here.substr(0, Here.rfind('/')) + "/frames.py";
}

std::vector<std::vector<std::string>> Rows(const std::string &Text) {
  std::vector<std::vector<std::string>> Out;
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line)) {
    std::vector<std::string> Fields;
    std::istringstream Cells(Line);
    std::string Cell;
    while (std::getline(Cells, Cell, '\t')) Fields.push_back(Cell);
    if (!Fields.empty()) Out.push_back(Fields);
  }
  return Out;
}

class CorvaneSimIcmpIgmpTest : public CorvaneSimTapFixture {
 protected:
  void SetUp() override {
    CorvaneSimTapFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string Output;
    if (Shell("command -v tshark", &Output) != 0) {
      if (CiRequiresEverything()) FAIL() << "tshark is not installed";
      GTEST_SKIP() << "tshark is not installed";
    }
  }

  // tshark's fields of the frames of File that Filter keeps, tab separated.
  std::vector<std::vector<std::string>> Fields(const std::string &File, const std::string &Filter,
                                               const std::string &Names) {
    std::string Command = "tshark -n -r " + File + " -o ip.check_checksum:TRUE -Y '" + Filter + "' -T fields";
    std::istringstream Split(Names);
    std::string Name;
    while (Split >> Name) Command += " -e " + Name;
    std::string Output;
    EXPECT_EQ(Shell("(" + Command + " 2>/dev/null)", &Output), 0) << Output;
    return Rows(Output);
  }

  // Pings Target from Linux; the output.
  std::string Ping(const std::string &Args, int *Status) {
    std::string Output;
    *Status = Shell(In() + "ping -n -c 2 -i 0.3 -W 3 " + Args, &Output);
    return Output;
  }

  // The pool blocks the tool has in use, as it reports them on SIGUSR1.
};

struct PingCase {
  const char *Name;
  std::string Args;
};

TEST_F(CorvaneSimIcmpIgmpTest, LinuxPingsOfEverySizeTheBroadcastAndRecordRouteAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartTool());
  const PingCase Cases[] = {
      {"plain", Ours()},
      {"one byte past the link", "-s 1473 " + Ours()},
      {"the largest", "-s 65000 " + Ours()},
      {"record route", "-R " + Ours()},
      {"subnet broadcast", "-b " + Broadcast()},
  };
  for (const PingCase &Case : Cases) {
    int Status = 0;
    std::string Output = Ping(Case.Args, &Status);
    EXPECT_EQ(Status, 0) << Case.Name << ":\n" << Output;
    EXPECT_NE(Output.find(" 2 received"), std::string::npos) << Case.Name << ":\n" << Output;
    EXPECT_NE(Output.find("from " + Ours()), std::string::npos) << Case.Name << ":\n" << Output;
    EXPECT_EQ(Output.find("wrong data"), std::string::npos) << Case.Name << ":\n" << Output;
  }
  StopToolClean();

  // Every reply the tool sent is well formed, and none reflects options.
  auto Replies = Fields(pcap_, "icmp.type == 0 && ip.src == " + Ours(), "ip.dst ip.hdr_len");
  EXPECT_EQ(Replies.size(), 2u * (sizeof(Cases) / sizeof(Cases[0])));
  for (const auto &Row : Replies) {
    EXPECT_EQ(Row[0], Linux());
    EXPECT_EQ(Row[1], "20");
  }
  EXPECT_TRUE(Fields(pcap_, "_ws.malformed || ip.checksum.status == 0 || icmp.checksum.status == 0", "frame.number")
                  .empty());
}

TEST_F(CorvaneSimIcmpIgmpTest, UdpToAClosedPortOnLinuxReachesOurChildAsAnIcmpError) {
  ASSERT_NO_FATAL_FAILURE(StartTool({"--udp-probe", Linux() + ":9"}));
  EXPECT_TRUE(tool_.WaitFor("icmp error from " + Linux() + ": type 3 code 3, quoting udp 40000 -> " + Linux() + ":9",
                            std::chrono::seconds(15)))
      << tool_.Output();
  StopToolClean();
}

TEST_F(CorvaneSimIcmpIgmpTest, ReportsTheQueryAnswerAndLeavesAreOnTheWire) {
  // The TAP outlives the tool: a TAP of its own goes away as the tool exits,
  // and the capture with it, sometimes before the leaves are read from it.
  std::string Output;
  ASSERT_EQ(Shell(In() + "ip tuntap add dev " + tap_ + " mode tap", &Output), 0) << Output;
  ASSERT_NO_FATAL_FAILURE(StartTool({"--join", "239.1.2.3", "--join", "239.4.5.6"}));
  ASSERT_TRUE(tool_.WaitFor("joined 239.4.5.6", std::chrono::seconds(10))) << tool_.Output();
  // Linux's side of the TAP, a line of fields per frame as it is seen.
  Process Capture;
  ASSERT_TRUE(Capture.Start({"/usr/sbin/ip", "netns", "exec", namespace_, "tshark", "-n", "-l", "-i", tap_, "-f",
                             "igmp", "-T", "fields", "-e", "frame.time_relative", "-e", "ip.src", "-e", "ip.dst", "-e",
                             "ip.ttl", "-e", "ip.opt.type", "-e", "igmp.type", "-e", "igmp.maddr"}));
  ASSERT_TRUE(Capture.WaitFor("Capturing on", std::chrono::seconds(30))) << Capture.Output();
  // Waits until Ours has sent a frame of Type for each group since Linux's query.
  auto SentForBoth = [&](const std::string &Type) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < Deadline) {
      bool Queried = false, First = false, Second = false;
      for (const auto &Row : Rows(Capture.Output())) {
        if (Row.size() < 7) continue;
        if (Row[1] == Linux() && Row[5] == "0x11") Queried = true;
        if (!Queried || Row[1] != Ours() || Row[5] != Type) continue;
        First = First || Row[6] == "239.1.2.3";
        Second = Second || Row[6] == "239.4.5.6";
      }
      if (First && Second) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };

  // A general query with a maximum response time of 1 s.
  ASSERT_EQ(Shell(In() + "python3 " + FramesScript() + " query " + tap_ + " " + Linux() + " 10", &Output), 0)
      << Output;
  EXPECT_TRUE(SentForBoth("0x16")) << Capture.Output();
  StopToolClean();  // the groups are left on the way out
  EXPECT_TRUE(SentForBoth("0x17")) << Capture.Output();
  Capture.Stop();

  auto Seen = Rows(Capture.Output());
  double QueryAt = -1;
  for (const auto &Row : Seen)
    if (Row.size() >= 6 && Row[1] == Linux() && Row[5] == "0x11") QueryAt = std::atof(Row[0].c_str());
  ASSERT_GE(QueryAt, 0) << "the query is not in the capture";
  for (const std::string Group : {"239.1.2.3", "239.4.5.6"}) {
    bool Answered = false, Left = false;
    for (const auto &Row : Seen) {
      if (Row.size() < 7 || Row[1] != Ours() || Row[6] != Group) continue;
      EXPECT_EQ(Row[3], "1") << Group;          // TTL 1
      EXPECT_EQ(Row[4], "148") << Group;        // Router Alert
      double At = std::atof(Row[0].c_str());
      if (Row[5] == "0x16" && Row[2] == Group && At > QueryAt && At <= QueryAt + 1.5) Answered = true;
      if (Row[5] == "0x17" && Row[2] == "224.0.0.2") Left = true;
    }
    EXPECT_TRUE(Answered) << Group << ": no version-2 report within the query's second";
    EXPECT_TRUE(Left) << Group << ": no Leave Group to 224.0.0.2";
  }
  // The join's own report came first, in the tool's capture.
  auto Sent = Fields(pcap_, "igmp && ip.dst == 239.1.2.3", "igmp.type");
  ASSERT_FALSE(Sent.empty());
  EXPECT_EQ(Sent[0][0], "0x16");
}

TEST_F(CorvaneSimIcmpIgmpTest, MalformedBarrageLeavesPingAnsweredAndThePoolBounded) {
  ASSERT_NO_FATAL_FAILURE(StartTool());
  int Status = 0;
  std::string Output = Ping(Ours(), &Status);
  ASSERT_EQ(Status, 0) << Output;
  long Before = PoolBlocks();
  ASSERT_GE(Before, 0) << tool_.Output();

  std::vector<long> After;
  for (int Round = 0; Round < 2; Round++) {
    ASSERT_EQ(Shell(In() + "python3 " + FramesScript() + " barrage " + tap_ + " " + OurMac() + " " + Linux() + " " +
                        Ours(),
                    &Output),
              0)
        << Output;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Output = Ping("-s 3000 " + Ours(), &Status);
    EXPECT_EQ(Status, 0) << "round " << Round << ":\n" << Output;
    After.push_back(PoolBlocks());
  }
  // What a barrage can hold is bounded (datagrams under reassembly, each
  // with a bounded number of fragments): a second one adds nothing.
  EXPECT_LE(After[0], Before + 8 * 64 * 4) << tool_.Output();
  EXPECT_LE(After[1], After[0] + 64) << tool_.Output();
  EXPECT_EQ(tool_.Output().find("violation"), std::string::npos) << tool_.Output();
  StopToolClean();
}

}  // namespace
}  // namespace corvanesimtap
