// corvane-sim --dhcp against Debian's dnsmasq in the namespace: the tool
// reaches "configured ... via dhcp" with what GetData reports (the leased
// address and mask, the subnet route and the route through the router, the
// lease's DNS servers), Linux's ping is answered at the leased address and
// dnsmasq's lease file names the tool's MAC. The variables are kept in an
// --nvram file: a second run puts the leased address under the static
// policy, and a third with only the file comes up configured at once and
// puts no DHCP message on the wire (tshark reads the tool's capture).
// Needs root.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "CorvaneSimTapSupport.h"

namespace corvanesimtap {
namespace {

const std::string kMac = "02:00:00:89:00:07";

std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The text after Key up to the end of its line; empty when there is none.
std::string LineAfter(const std::string &Output, const std::string &Key) {
  size_t At = Output.find(Key);
  if (At == std::string::npos) return "";
  At += Key.size();
  return Output.substr(At, Output.find('\n', At) - At);
}

class CorvaneSimDhcpTest : public CorvaneSimTapFixture {
 protected:
  void SetUp() override {
    CorvaneSimTapFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nvram_ = "/tmp/" + namespace_ + ".nvram";
    leases_ = "/tmp/" + namespace_ + ".leases";
    std::remove(nvram_.c_str());
  }
  void TearDown() override {
    dnsmasq_.Stop();
    std::remove(nvram_.c_str());
    std::remove(leases_.c_str());
    std::remove((pcap_ + ".3").c_str());
    CorvaneSimTapFixture::TearDown();
  }

  // The tool in the namespace with Extra; Linux's side of its TAP up once
  // the driver is bound.
  void Run(std::vector<std::string> Extra, const std::string &Pcap) {
    std::vector<std::string> Args = {"/usr/sbin/ip", "netns", "exec", namespace_, CORVANE_SIM_PATH, "--tap", tap_,
                                     "--mac", kMac, "--nvram", nvram_, "--pcap", Pcap, "--seconds", "120"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    // One process record for every run: each run's output follows the last.
    from_ = tool_.Output().size();
    ASSERT_TRUE(tool_.Start(Args));
    ASSERT_TRUE(Wait("driver bound")) << tool_.Output();
    std::string Output;
    ASSERT_EQ(Shell(In() + "sysctl -qw net.ipv6.conf." + tap_ + ".disable_ipv6=1", &Output), 0) << Output;
    Shell(In() + "ip addr add " + Linux() + "/24 dev " + tap_);
    ASSERT_EQ(Shell(In() + "ip link set " + tap_ + " up", &Output), 0) << Output;
  }

  void StartDnsmasq() {
    ASSERT_TRUE(dnsmasq_.Start({"/usr/sbin/ip", "netns", "exec", namespace_, "/usr/sbin/dnsmasq", "--keep-in-foreground",
                                "--port=0", "--no-resolv", "--no-hosts", "--bind-interfaces", "--conf-file=/dev/null",
                                "--pid-file=", "--interface=" + tap_,
                                "--dhcp-range=" + Prefix() + "100," + Prefix() + "150,255.255.255.0,600",
                                "--dhcp-option=option:router," + Linux(),
                                "--dhcp-option=option:dns-server," + Prefix() + "53," + Prefix() + "54",
                                "--dhcp-authoritative", "--dhcp-leasefile=" + leases_, "--log-dhcp", "--log-facility=-"}));
    ASSERT_TRUE(dnsmasq_.WaitFor("DHCP, IP range")) << dnsmasq_.Output();
  }

  bool Wait(const std::string &Text, std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
    return tool_.WaitFor(Text, Limit, from_);
  }
  std::string RunOutput() { return tool_.Output().substr(from_); }

  bool Ping(const std::string &Address) {
    std::string Output;
    bool Answered = Shell(In() + "ping -c 3 -i 0.2 -W 2 " + Address, &Output) == 0;
    if (!Answered) ADD_FAILURE() << Output;
    return Answered;
  }

  Process dnsmasq_;
  size_t from_ = 0;
  std::string nvram_;
  std::string leases_;
};

TEST_F(CorvaneSimDhcpTest, LeasesFromDnsmasqAndComesBackStaticFromTheStoredConfiguration) {
  ASSERT_NO_FATAL_FAILURE(Run({"--dhcp"}, pcap_));
  ASSERT_NO_FATAL_FAILURE(StartDnsmasq());
  ASSERT_TRUE(Wait(" via dhcp\n", std::chrono::seconds(60))) << RunOutput() << dnsmasq_.Output();
  ASSERT_TRUE(Wait("\nready\n")) << RunOutput();
  std::string Output = RunOutput();
  std::string Configured = LineAfter(Output, "configured ");
  std::string Leased = Configured.substr(0, Configured.find('/'));
  EXPECT_EQ(Configured, Leased + "/255.255.255.0 via dhcp");
  EXPECT_EQ(Leased.rfind(Prefix(), 0), 0u) << Leased;
  // What GetData reports: the subnet route, the route through the router,
  // the lease's DNS servers.
  EXPECT_NE(Output.find("route " + Prefix() + "0/255.255.255.0 via 0.0.0.0\n"), std::string::npos) << Output;
  EXPECT_NE(Output.find("route 0.0.0.0/0.0.0.0 via " + Linux() + "\n"), std::string::npos) << Output;
  EXPECT_NE(Output.find("dns " + Prefix() + "53," + Prefix() + "54\n"), std::string::npos) << Output;
  EXPECT_TRUE(Ping(Leased));
  EXPECT_NE(ReadFile(leases_).find(kMac), std::string::npos) << ReadFile(leases_);
  StopToolClean();

  // The leased address, now as the static configuration.
  ASSERT_NO_FATAL_FAILURE(Run({"--address", Leased + "/24", "--gateway", Linux()}, pcap_));
  ASSERT_TRUE(Wait("\nready\n")) << RunOutput();
  EXPECT_NE(RunOutput().find("configured " + Leased + "/255.255.255.0 via static\n"), std::string::npos);
  StopToolClean();

  // With the stored configuration alone: configured at once, no DHCP.
  const std::string Third = pcap_ + ".3";
  ASSERT_NO_FATAL_FAILURE(Run({}, Third));
  ASSERT_TRUE(Wait("\nready\n", std::chrono::seconds(2))) << RunOutput();
  EXPECT_NE(RunOutput().find("configured " + Leased + "/255.255.255.0 via static\n"), std::string::npos)
      << RunOutput();
  EXPECT_NE(RunOutput().find("route 0.0.0.0/0.0.0.0 via " + Linux() + "\n"), std::string::npos);
  EXPECT_TRUE(Ping(Leased));
  StopToolClean();
  std::string Dhcp, Icmp;
  // (tshark's word on running as root goes to stderr, which is left out.)
  ASSERT_EQ(Shell("{ tshark -r " + Third + " -Y 'udp.port == 67 || udp.port == 68' -T fields -e frame.number 2>/dev/null; }",
                  &Dhcp),
            0);
  ASSERT_EQ(Shell("{ tshark -r " + Third + " -Y icmp -T fields -e frame.number 2>/dev/null; }", &Icmp), 0);
  EXPECT_EQ(Dhcp, "");
  EXPECT_NE(Icmp, "");  // the capture saw the pings
}

}  // namespace
}  // namespace corvanesimtap
