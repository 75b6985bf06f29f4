// A TAP device moved into a network namespace of its own, Linux holding an
// address on it, for tests that put our stack on the other end over the
// simulated controller. Names are unique per process so that parallel runs
// do not meet; the namespace goes with Remove() or the destructor.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sim/net/TapWire.h"

namespace taptest {

// Runs a shell command; its exit status, and its output when asked for.
inline int Shell(const std::string &command, std::string *output = nullptr) {
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
  int status = pclose(pipe);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TapNamespace {
 public:
  ~TapNamespace() { Remove(); }

  // Makes the namespace (namePrefix + id) and the TAP (tapPrefix + id),
  // moves the device in and brings it up with IPv6 off at linuxAddress
  // ("a.b.c.d/len"). The wire is ours until its descriptor closes: the
  // device goes with it. Call under ASSERT_NO_FATAL_FAILURE.
  void Open(sim::Firmware &firmware, const std::string &namePrefix, const std::string &tapPrefix,
            const std::string &linuxAddress, std::unique_ptr<sim::TapWire> *wire) {
    static int serial = 0;
    ++serial;
    const std::string id = std::to_string(getpid()) + "_" + std::to_string(serial);
    name_ = namePrefix + id;
    tap_ = tapPrefix + id;
    ASSERT_LE(tap_.size(), 15u);

    std::string output;
    ASSERT_EQ(Shell("ip netns add " + name_, &output), 0) << output;
    made_ = true;
    std::string error;
    *wire = sim::TapWire::Open(firmware, tap_, &error);
    ASSERT_NE(*wire, nullptr) << error;
    ASSERT_EQ(Shell("ip link set " + tap_ + " netns " + name_, &output), 0) << output;
    ASSERT_EQ(Shell(In() + "sysctl -qw net.ipv6.conf." + tap_ + ".disable_ipv6=1", &output), 0) << output;
    ASSERT_EQ(Shell(In() + "ip addr add " + linuxAddress + " dev " + tap_, &output), 0) << output;
    ASSERT_EQ(Shell(In() + "ip link set " + tap_ + " up", &output), 0) << output;
  }

  void Remove() {
    if (!made_) return;
    made_ = false;
    Shell("ip netns del " + name_);
  }

  const std::string &Name() const { return name_; }
  const std::string &Tap() const { return tap_; }
  // The prefix that runs a command inside the namespace.
  std::string In() const { return "ip netns exec " + name_ + " "; }

 private:
  std::string name_, tap_;
  bool made_ = false;
};

}  // namespace taptest
