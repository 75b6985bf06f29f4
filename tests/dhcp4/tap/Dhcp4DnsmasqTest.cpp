// The DHCP4 client against Debian's dnsmasq: a TAP device moved into a
// network namespace of its own, dnsmasq serving 10.89.0.0/24 on it with a
// router and two DNS servers, our client on the other end over the
// simulated controller, the firmware in real-time mode. The client gets a
// lease with the router and DNS options, dnsmasq's lease file names our MAC,
// a renewal is answered, and a release removes the lease. Needs root; the
// namespace and dnsmasq go whatever happens, and names are unique per
// process so that parallel runs do not meet.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "RootOnly.h"
#include "SimFixture.h"
#include "TapNamespace.h"
#include "sim/net/SimNetController.h"
#include "sim/net/TapWire.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/Dhcp4.h"

extern char **environ;

namespace {

using taptest::Shell;

constexpr sim::MacAddress kClientMac = {0x02, 0x00, 0x00, 0x89, 0x00, 0x07};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint32_t Host(const EFI_IPv4_ADDRESS &a) {
  return uint32_t(a.Addr[0]) << 24 | uint32_t(a.Addr[1]) << 16 | a.Addr[2] << 8 | a.Addr[3];
}

class Dhcp4DnsmasqTest : public SimFixture {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.RealTime = true;
    return options;
  }

  void SetUp() override {
    SimFixture::SetUp();
    REQUIRE_ROOT();
    std::unique_ptr<sim::TapWire> wire;
    ASSERT_NO_FATAL_FAILURE(net_.Open(Fw(), "corvane-dhcp-", "cvd", "10.89.0.1/24", &wire));
    files_ = "/tmp/" + net_.Name();
    const std::string in = net_.In();
    std::string output;

    // dnsmasq in the foreground (its pid is the one spawned), DHCP only.
    const std::string range = "--dhcp-range=10.89.0.100,10.89.0.150,255.255.255.0,600";
    const std::string leases = "--dhcp-leasefile=" + files_ + ".leases";
    const std::string log = "--log-facility=" + files_ + ".log";
    const std::string iface = "--interface=" + net_.Tap();
    const char *argv[] = {"ip",
                          "netns",
                          "exec",
                          net_.Name().c_str(),
                          "dnsmasq",
                          "--keep-in-foreground",
                          "--port=0",
                          "--no-resolv",
                          "--no-hosts",
                          "--bind-interfaces",
                          "--conf-file=/dev/null",
                          "--pid-file=",
                          iface.c_str(),
                          range.c_str(),
                          "--dhcp-option=option:router,10.89.0.1",
                          "--dhcp-option=option:dns-server,10.89.0.53,10.89.0.54",
                          "--dhcp-authoritative",
                          "--log-dhcp",
                          leases.c_str(),
                          log.c_str(),
                          nullptr};
    ASSERT_EQ(posix_spawnp(&dnsmasq_, "ip", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    // Wait until it listens on port 67.
    for (int i = 0; i < 100; i++) {
      if (Shell(in + "ss -uln sport = :67", &output) == 0 && output.find(":67") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    EFI_STATUS status = EFI_SUCCESS;
    nic_ = sim::SimNetController::Create(Fw(), {.Mac = kClientMac, .Dhcp4 = true}, std::move(wire), &status);
    ASSERT_EQ(status, EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *binding = nic_->Dhcp4ServiceBinding();
    ASSERT_EQ(binding->CreateChild(binding, &child_), EFI_SUCCESS);
    void *interface = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(child_, &gEfiDhcp4ProtocolGuid, &interface), EFI_SUCCESS);
    dhcp4_ = static_cast<EFI_DHCP4_PROTOCOL *>(interface);
  }

  void BeforeTeardown() override {
    if (arpChild_ != nullptr) nic_->ArpServiceBinding()->DestroyChild(nic_->ArpServiceBinding(), arpChild_);
    if (child_ != nullptr) EXPECT_EQ(nic_->Dhcp4ServiceBinding()->DestroyChild(nic_->Dhcp4ServiceBinding(), child_), EFI_SUCCESS);
    if (nic_) EXPECT_EQ(nic_->Destroy(), EFI_SUCCESS);
    nic_.reset();
    Cleanup();
  }
  ~Dhcp4DnsmasqTest() override { Cleanup(); }

  void Cleanup() {
    if (dnsmasq_ > 0) {
      kill(dnsmasq_, SIGTERM);
      int status = 0;
      waitpid(dnsmasq_, &status, 0);
      dnsmasq_ = 0;
    }
    net_.Remove();
    if (!files_.empty()) {
      std::remove((files_ + ".leases").c_str());
      std::remove((files_ + ".log").c_str());
    }
  }

  // Answers ARP for the leased address as the IPv4 layer above would, so
  // that dnsmasq can answer a renewal by unicast.
  void AnswerArpFor(const EFI_IPv4_ADDRESS &address) {
    EFI_SERVICE_BINDING_PROTOCOL *binding = nic_->ArpServiceBinding();
    ASSERT_EQ(binding->CreateChild(binding, &arpChild_), EFI_SUCCESS);
    void *interface = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(arpChild_, &gEfiArpProtocolGuid, &interface), EFI_SUCCESS);
    auto *arp = static_cast<EFI_ARP_PROTOCOL *>(interface);
    station_ = address;
    EFI_ARP_CONFIG_DATA config{0x0800, 4, station_.Addr, 0, 0, 0};
    ASSERT_EQ(arp->Configure(arp, &config), EFI_SUCCESS);
  }

  taptest::TapNamespace net_;
  std::string files_;
  pid_t dnsmasq_ = 0;
  std::unique_ptr<sim::SimNetController> nic_;
  EFI_HANDLE child_ = nullptr;
  EFI_HANDLE arpChild_ = nullptr;
  EFI_IPv4_ADDRESS station_{};
  EFI_DHCP4_PROTOCOL *dhcp4_ = nullptr;
};

TEST_F(Dhcp4DnsmasqTest, LeaseWithRouterAndDnsThenRenewalAndRelease) {
  // As the IPv4 driver asks: subnet mask, router, DNS servers.
  uint8_t list[] = {55, 3, 1, 3, 6};
  auto *option = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(list);
  EFI_DHCP4_CONFIG_DATA config{};
  config.OptionCount = 1;
  config.OptionList = &option;
  ASSERT_EQ(dhcp4_->Configure(dhcp4_, &config), EFI_SUCCESS);
  ASSERT_EQ(dhcp4_->Start(dhcp4_, nullptr), EFI_SUCCESS) << ReadFile(files_ + ".log");

  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(dhcp4_->GetModeData(dhcp4_, &mode), EFI_SUCCESS);
  ASSERT_EQ(mode.State, Dhcp4Bound);
  const uint32_t address = Host(mode.ClientAddress);
  EXPECT_GE(address, 0x0a590064u);
  EXPECT_LE(address, 0x0a590096u);
  EXPECT_EQ(Host(mode.SubnetMask), 0xffffff00u);
  EXPECT_EQ(Host(mode.RouterAddress), 0x0a590001u);
  EXPECT_EQ(Host(mode.ServerAddress), 0x0a590001u);
  EXPECT_EQ(mode.LeaseTime, 600u);

  // The DNS option, read from the reply as the IPv4 driver reads it.
  UINT32 count = 0;
  ASSERT_EQ(dhcp4_->Parse(dhcp4_, mode.ReplyPacket, &count, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<EFI_DHCP4_PACKET_OPTION *> options(count);
  ASSERT_EQ(dhcp4_->Parse(dhcp4_, mode.ReplyPacket, &count, options.data()), EFI_SUCCESS);
  const EFI_DHCP4_PACKET_OPTION *dns = nullptr;
  for (EFI_DHCP4_PACKET_OPTION *o : options)
    if (o->OpCode == 6 && dns == nullptr) dns = o;
  ASSERT_NE(dns, nullptr);
  ASSERT_EQ(dns->Length, 8);
  const uint8_t expectedDns[] = {10, 89, 0, 53, 10, 89, 0, 54};
  EXPECT_EQ(std::memcmp(dns->Data, expectedDns, 8), 0);

  std::string leases = ReadFile(files_ + ".leases");
  EXPECT_NE(leases.find("02:00:00:89:00:07"), std::string::npos) << leases;

  // A renewal goes unicast to dnsmasq, which answers to the leased address.
  AnswerArpFor(mode.ClientAddress);
  EXPECT_EQ(dhcp4_->RenewRebind(dhcp4_, FALSE, nullptr), EFI_SUCCESS) << ReadFile(files_ + ".log");
  ASSERT_EQ(dhcp4_->GetModeData(dhcp4_, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Bound);
  EXPECT_EQ(Host(mode.ClientAddress), address);

  // Release: dnsmasq forgets the lease.
  ASSERT_EQ(dhcp4_->Release(dhcp4_), EFI_SUCCESS);
  bool released = false;
  for (int i = 0; i < 100 && !released; i++) {
    Bs()->Stall(20'000);
    released = ReadFile(files_ + ".log").find("DHCPRELEASE") != std::string::npos;
  }
  EXPECT_TRUE(released) << ReadFile(files_ + ".log");
  for (int i = 0; i < 50; i++) {
    leases = ReadFile(files_ + ".leases");
    if (leases.find("02:00:00:89:00:07") == std::string::npos) break;
    Bs()->Stall(20'000);
  }
  EXPECT_EQ(leases.find("02:00:00:89:00:07"), std::string::npos) << leases;
  EXPECT_EQ(dhcp4_->Stop(dhcp4_), EFI_SUCCESS);
}

}  // namespace
