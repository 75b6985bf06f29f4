// ARP against the Linux stack: a TAP device moved into a network namespace
// of its own, Linux at 10.88.0.1/24 on it, our ARP station at 10.88.0.2 on
// the other end, the firmware in real-time mode. Linux's arping gets our
// reply, and our Request resolves Linux's address. Needs root; the
// namespace is removed whatever happens, and names are unique per process so
// that parallel runs do not meet.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../LinkFixture.h"
#include "RootOnly.h"
#include "TapNamespace.h"
#include "sim/net/TapWire.h"

extern char **environ;

namespace linktest {
namespace {

using taptest::Shell;

constexpr MacAddress kStationMac = {0x02, 0x00, 0x00, 0x88, 0x00, 0x02};
const Bytes kStationIp = {10, 88, 0, 2};
const Bytes kLinuxIp = {10, 88, 0, 1};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

std::string MacText(const MacAddress &mac) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

class ArpTapTest : public SimFixture {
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
    ASSERT_NO_FATAL_FAILURE(net_.Open(Fw(), "corvane-link-", "cvt", "10.88.0.1/24", &wire));
    const std::string in = net_.In();
    std::string output;
    ASSERT_EQ(Shell(in + "cat /sys/class/net/" + net_.Tap() + "/address", &output), 0) << output;
    linuxMac_ = Lower(output.substr(0, 17));

    EFI_STATUS status = EFI_SUCCESS;
    nic_ = sim::SimNetController::Create(Fw(), {.Mac = kStationMac}, std::move(wire), &status);
    ASSERT_EQ(status, EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *binding = nic_->ArpServiceBinding();
    ASSERT_EQ(binding->CreateChild(binding, &arpHandle_), EFI_SUCCESS);
    void *interface = nullptr;
    ASSERT_EQ(Bs()->HandleProtocol(arpHandle_, &gEfiArpProtocolGuid, &interface), EFI_SUCCESS);
    arp_ = static_cast<EFI_ARP_PROTOCOL *>(interface);
    Bytes station = kStationIp;
    EFI_ARP_CONFIG_DATA config{0x0800, 4, station.data(), 0, 0, 0};
    ASSERT_EQ(arp_->Configure(arp_, &config), EFI_SUCCESS);
  }

  void BeforeTeardown() override {
    if (arpHandle_ != nullptr) {
      EFI_SERVICE_BINDING_PROTOCOL *binding = nic_->ArpServiceBinding();
      EXPECT_EQ(binding->DestroyChild(binding, arpHandle_), EFI_SUCCESS);
    }
    if (nic_) EXPECT_EQ(nic_->Destroy(), EFI_SUCCESS);
    nic_.reset();  // closes the TAP descriptor: the device goes
    net_.Remove();
  }

  // Keeps the firmware running (its idle hook reads the TAP) until `done`
  // or the time runs out.
  template <typename Done>
  bool RunUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Bs()->Stall(1000);
    }
    return true;
  }

  taptest::TapNamespace net_;
  std::string linuxMac_;
  std::unique_ptr<sim::SimNetController> nic_;
  EFI_HANDLE arpHandle_ = nullptr;
  EFI_ARP_PROTOCOL *arp_ = nullptr;
};

TEST_F(ArpTapTest, LinuxArpingGetsOurReply) {
  // arping runs beside the firmware loop, which answers it.
  const std::string outputFile = "/tmp/" + net_.Name() + ".arping";
  const std::string command =
      net_.In() + "arping -c 1 -w 3 -I " + net_.Tap() + " 10.88.0.2 > " + outputFile + " 2>&1";
  const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ), 0);
  int status = 0;
  bool exited = RunUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(5));
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  std::string output;
  Shell("cat " + outputFile, &output);
  std::remove(outputFile.c_str());

  ASSERT_TRUE(exited) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(Lower(output).find(MacText(kStationMac)), std::string::npos) << output;
  EXPECT_GE(nic_->ArpStatistics().RepliesSent, 1u);
}

TEST_F(ArpTapTest, OurRequestResolvesLinux) {
  CountedEvent resolved;
  ASSERT_EQ(Bs()->CreateEvent(
                EVT_NOTIFY_SIGNAL, TPL_NOTIFY, [](EFI_EVENT, VOID *c) { static_cast<CountedEvent *>(c)->Signals++; },
                &resolved, &resolved.Event),
            EFI_SUCCESS);
  uint8_t mac[6] = {};
  Bytes target = kLinuxIp;
  ASSERT_EQ(arp_->Request(arp_, target.data(), resolved.Event, mac), EFI_NOT_READY);
  EXPECT_TRUE(RunUntil([&] { return resolved.Signals != 0; }, std::chrono::seconds(3)));
  Bs()->CloseEvent(resolved.Event);

  ASSERT_EQ(resolved.Signals, 1);
  MacAddress got;
  std::copy(mac, mac + 6, got.begin());
  EXPECT_EQ(MacText(got), linuxMac_);
}

}  // namespace
}  // namespace linktest
