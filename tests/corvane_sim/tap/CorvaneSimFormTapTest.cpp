// corvane-sim's setup page driven through tmux as a person would: keys
// sent with send-keys, the screen read with capture-pane. Linux in the
// namespace is the peer: a static address submitted on the page is
// answered by ping at once, and kept in the --nvram file for the next run.
// Root only (label tap).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "CorvaneSimTapSupport.h"

namespace {

using corvanesimtap::CorvaneSimTapFixture;
using corvanesimtap::Shell;

class CorvaneSimFormTest : public CorvaneSimTapFixture {
 protected:
  void SetUp() override {
    CorvaneSimTapFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    session_ = "cvform-" + namespace_;
    log_ = "/tmp/" + namespace_ + ".log";
    nvram_ = "/tmp/" + namespace_ + ".nvram";
    std::remove(nvram_.c_str());
  }
  void TearDown() override {
    if (!session_.empty()) Shell("tmux kill-session -t " + session_);
    std::remove(log_.c_str());
    std::remove(nvram_.c_str());
    CorvaneSimTapFixture::TearDown();
  }

  // corvane-sim --form in a tmux window of 100 by 30, its log in log_.
  void Open() {
    std::string Output;
    ASSERT_EQ(Shell("tmux new-session -d -s " + session_ + " -x 100 -y 30 'ip netns exec " + namespace_ + " " +
                        CORVANE_SIM_PATH + " --tap " + tap_ + " --form --nvram " + nvram_ +
                        " --seconds 120 2>" + log_ + "'",
                    &Output),
              0)
        << Output;
    ASSERT_TRUE(WaitScreen("Configured")) << Screen() << Log();
    // Each run makes the TAP anew.
    ASSERT_EQ(Shell(In() + "sysctl -qw net.ipv6.conf." + tap_ + ".disable_ipv6=1", &Output), 0) << Output;
    ASSERT_EQ(Shell(In() + "ip addr add " + Linux() + "/24 dev " + tap_, &Output), 0) << Output;
    ASSERT_EQ(Shell(In() + "ip link set " + tap_ + " up", &Output), 0) << Output;
  }

  // Ctrl-C: the tool takes the driver down and must leave nothing behind.
  void Close() {
    Shell("tmux send-keys -t " + session_ + " C-c");
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Log().find("pool balance") == std::string::npos && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(Log().find("pool balance: 0 blocks outstanding"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("violation"), std::string::npos) << Log();
    Shell("tmux kill-session -t " + session_);
  }

  std::string Screen() {
    std::string Text;
    Shell("tmux capture-pane -p -t " + session_, &Text);
    return Text;
  }
  std::string Log() {
    std::string Text;
    Shell("cat " + log_, &Text);
    return Text;
  }
  bool WaitScreen(const std::string &Text, std::chrono::milliseconds Limit = std::chrono::seconds(10)) {
    auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (std::chrono::steady_clock::now() < Deadline) {
      if (Screen().find(Text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Named keys (Down, Enter, Space, F10, Escape).
  void Keys(const std::string &Names) {
    for (size_t Start = 0; Start < Names.size();) {
      size_t End = Names.find(' ', Start);
      if (End == std::string::npos) End = Names.size();
      Shell("tmux send-keys -t " + session_ + " " + Names.substr(Start, End - Start));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      Start = End + 1;
    }
  }
  // Enter on a string field, its text replaced by Text, Enter.
  void Edit(const std::string &Text) {
    Keys("Enter");
    for (int I = 0; I < 20; ++I) Shell("tmux send-keys -t " + session_ + " BSpace");
    Shell("tmux send-keys -t " + session_ + " -l '" + Text + "'");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Keys("Enter");
  }
  bool Pinged() { return Shell(In() + "ping -c 2 -i 0.3 -W 2 " + Ours()) == 0; }
  // The screen line holding Text (empty when none).
  std::string LineWith(const std::string &Text) {
    std::string S = Screen();
    size_t At = S.find(Text);
    if (At == std::string::npos) return "";
    size_t Begin = S.rfind('\n', At);
    size_t End = S.find('\n', At);
    return S.substr(Begin == std::string::npos ? 0 : Begin + 1, End == std::string::npos ? End : End - Begin - 1);
  }

  std::string session_, log_, nvram_;
};

TEST_F(CorvaneSimFormTest, AStaticAddressTypedOnThePageIsAnsweredAndKept) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Nothing configured yet (DHCP, no server): only "Configured" shows.
  std::string Page = Screen();
  EXPECT_NE(Page.find("IPv4 Network Configuration"), std::string::npos) << Page;
  EXPECT_NE(Page.find("Configure network parameters. (MAC:020000000001)"), std::string::npos) << Page;
  EXPECT_NE(Page.find("* [ ] Configured"), std::string::npos) << Page;
  EXPECT_EQ(Page.find("Enable DHCP"), std::string::npos) << Page;
  EXPECT_NE(Page.find("F10: Save"), std::string::npos) << Page;
  EXPECT_FALSE(Pinged());

  Keys("Space");
  ASSERT_TRUE(WaitScreen("[ ] Enable DHCP")) << Screen();
  EXPECT_NE(Screen().find("Local IP Address"), std::string::npos) << Screen();
  Keys("Down Down");
  Edit(Ours());
  Keys("Down");
  Edit("255.255.0.255");
  ASSERT_TRUE(WaitScreen("Invalid Subnet Mask!")) << Screen();
  Keys("Enter");  // the pop-up waits for a key
  ASSERT_TRUE(WaitScreen("Local NetMask: Invalid Parameter")) << Screen();
  EXPECT_EQ(Screen().find("Invalid Subnet Mask!"), std::string::npos) << Screen();
  Edit("255.255.255.0");
  Keys("Down");
  Edit(Linux());
  Keys("Down");
  Edit("10.0.0.2  10.0.0.3");
  Keys("F10");
  ASSERT_TRUE(WaitScreen("submitted: Success")) << Screen() << Log();

  // The page is read afresh: what the driver now holds.
  EXPECT_NE(LineWith("Configured").find("[X] Configured"), std::string::npos) << Screen();
  EXPECT_NE(LineWith("Enable DHCP").find("[ ] Enable DHCP"), std::string::npos) << Screen();
  EXPECT_NE(LineWith("Local IP Address").find("[" + Ours() + "]"), std::string::npos) << Screen();
  EXPECT_NE(LineWith("Local NetMask").find("[255.255.255.0]"), std::string::npos) << Screen();
  EXPECT_NE(LineWith("Local Gateway").find("[" + Linux() + "]"), std::string::npos) << Screen();
  EXPECT_NE(LineWith("Local DNS Servers").find("[10.0.0.2 10.0.0.3]"), std::string::npos) << Screen();
  EXPECT_TRUE(Pinged()) << Log();
  Close();

  // The next run starts from the stored configuration.
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_TRUE(WaitScreen("[" + Ours() + "]")) << Screen() << Log();
  EXPECT_TRUE(Pinged()) << Log();
  // Back to DHCP: the address fields go, and so does the address.
  Keys("Down Space");
  ASSERT_TRUE(WaitScreen("[X] Enable DHCP")) << Screen();
  EXPECT_EQ(Screen().find("Local IP Address"), std::string::npos) << Screen();
  Keys("F10");
  ASSERT_TRUE(WaitScreen("submitted: Success")) << Screen() << Log();
  EXPECT_FALSE(Pinged());
  Close();

  ASSERT_NO_FATAL_FAILURE(Open());
  Page = Screen();
  EXPECT_NE(Page.find("[ ] Configured"), std::string::npos) << Page;
  EXPECT_EQ(Page.find("Enable DHCP"), std::string::npos) << Page;
  Close();
}

}  // namespace
