// corvane-sim in a network namespace of its own, its TAP device Linux's
// only link there, Linux at .1 of the subnet and the tool at .2: a fixture
// that makes the namespace, runs the tool (and any other program) as a
// child process with its output collected, and removes everything
// whatever happens. Needs root; names are unique per process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RootOnly.h"

extern char **environ;

namespace corvanesimtap {

// Runs a shell command; its exit status, and its output (stdout and
// stderr) when asked for.
inline int Shell(const std::string &Command, std::string *Output = nullptr) {
  FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
  if (Pipe == nullptr) return -1;
  std::string Text;
  char Buffer[512];
  while (fgets(Buffer, sizeof(Buffer), Pipe) != nullptr) Text += Buffer;
  int Status = pclose(Pipe);
  if (Output != nullptr) *Output = Text;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// A program run as a child process, its output collected.
class Process {
 public:
  bool Start(const std::vector<std::string> &Args) {
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 2);
    std::vector<char *> Argv;
    for (const std::string &A : Args) Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    int Error = posix_spawn(&pid_, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(Pipe[1]);
    if (Error != 0) {
      close(Pipe[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, Fd = Pipe[0]] {
      char Buffer[4096];
      ssize_t N;
      while ((N = read(Fd, Buffer, sizeof(Buffer))) > 0) {
        std::lock_guard<std::mutex> Lock(mutex_);
        output_.append(Buffer, size_t(N));
      }
      close(Fd);
    });
    return true;
  }

  // Waits for Text in the output, after the From-th byte.
  bool WaitFor(const std::string &Text, std::chrono::milliseconds Limit = std::chrono::seconds(10), size_t From = 0) {
    auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (std::chrono::steady_clock::now() < Deadline) {
      if (Output().find(Text, From) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Signal(int Number) {
    if (pid_ > 0) kill(pid_, Number);
  }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int Status = 0;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &Status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > Deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &Status, 0);
        Status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return Status == -1 ? -1 : (WIFEXITED(Status) ? WEXITSTATUS(Status) : -1);
  }

  std::string Output() {
    std::lock_guard<std::mutex> Lock(mutex_);
    return output_;
  }

  ~Process() { Stop(); }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

class CorvaneSimTapFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    static int Serial = 0;
    ++Serial;
    const std::string Id = std::to_string(getpid() % 100000) + "_" + std::to_string(Serial);
    namespace_ = "corvane-simp-" + Id;
    tap_ = "cvp" + Id;
    pcap_ = "/tmp/" + namespace_ + ".pcap";
    subnet_ = 10 + Serial % 200;  // 10.203.<subnet>.0/24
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

  std::string Prefix() { return "10.203." + std::to_string(subnet_) + "."; }
  std::string Ours() { return Prefix() + "2"; }
  std::string Linux() { return Prefix() + "1"; }
  std::string Broadcast() { return Prefix() + "255"; }
  // The tool makes its MAC of its address.
  std::string OurMac() {
    char Text[18];
    std::snprintf(Text, sizeof(Text), "02:00:0a:cb:%02x:02", unsigned(subnet_));
    return Text;
  }
  std::string In() { return "ip netns exec " + namespace_ + " "; }

  // Starts the tool in the namespace (it makes the TAP there) and brings
  // Linux's side of the link up.
  void StartTool(std::vector<std::string> Extra = {}) {
    std::vector<std::string> Args = {"/usr/sbin/ip", "netns", "exec", namespace_, CORVANE_SIM_PATH, "--tap", tap_,
                                     "--address", Ours() + "/24", "--pcap", pcap_, "--seconds", "120"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    ASSERT_TRUE(tool_.Start(Args));
    ASSERT_TRUE(tool_.WaitFor("\nready\n")) << tool_.Output();
    std::string Output;
    ASSERT_EQ(Shell(In() + "sysctl -qw net.ipv6.conf." + tap_ + ".disable_ipv6=1", &Output), 0) << Output;
    ASSERT_EQ(Shell(In() + "ip addr add " + Linux() + "/24 dev " + tap_, &Output), 0) << Output;
    ASSERT_EQ(Shell(In() + "ip link set " + tap_ + " up", &Output), 0) << Output;
  }

  // The pool blocks the tool has in use (SIGUSR1 makes it print them); -1
  // when it does not answer.
  long PoolBlocks() {
    size_t From = tool_.Output().size();
    tool_.Signal(SIGUSR1);
    if (!tool_.WaitFor("blocks,", std::chrono::seconds(5), From)) return -1;
    std::string Output = tool_.Output();
    size_t At = Output.find("pool: ", From);
    return At == std::string::npos ? -1 : std::strtol(Output.c_str() + At + 6, nullptr, 10);
  }

  // The tool stops with its pool back to empty and no violation.
  void StopToolClean() {
    EXPECT_EQ(tool_.Stop(), 0) << tool_.Output();
    EXPECT_NE(tool_.Output().find("pool balance: 0 blocks outstanding"), std::string::npos) << tool_.Output();
  }

  Process tool_;
  std::string namespace_;
  std::string tap_;
  std::string pcap_;
  int subnet_ = 0;
  bool made_ = false;
};

}  // namespace corvanesimtap
