// Shared by the memory tests: a fixture that records violations instead of
// failing on them, and a compact form of the memory map for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMORY_TEST_ASAN 1
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace memtest {

// A violation test installs this handler and looks at what was reported;
// any violation it did not look at still fails the test.
class ViolationRecorder {
 public:
  void Install(sim::Firmware &fw) {
    fw.SetViolationHandler([this](const std::string &message) { messages_.push_back(message); });
  }
  // True (and forgotten) if exactly one violation containing text was reported.
  ::testing::AssertionResult TakeOne(const std::string &text) {
    if (messages_.size() != 1) {
      auto result = ::testing::AssertionFailure() << messages_.size() << " violations instead of one:";
      for (auto &m : messages_) result << "\n  " << m;
      messages_.clear();
      return result;
    }
    std::string message = messages_.front();
    messages_.clear();
    if (message.find(text) == std::string::npos)
      return ::testing::AssertionFailure() << "violation \"" << message << "\" lacks \"" << text << "\"";
    return ::testing::AssertionSuccess();
  }
  const std::vector<std::string> &Messages() const { return messages_; }
  ~ViolationRecorder() {
    for (auto &m : messages_) ADD_FAILURE() << "unexpected firmware violation: " << m;
  }

 private:
  std::vector<std::string> messages_;
};

struct Region {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS Start;
  UINT64 Pages;
  bool operator==(const Region &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Region &r) {
  return os << "{" << sim::MemoryTypeName(r.Type) << ", 0x" << std::hex << r.Start << std::dec << ", " << r.Pages
            << "}";
}

inline std::vector<Region> Regions(sim::SimMemory &memory) {
  std::vector<Region> regions;
  for (const EFI_MEMORY_DESCRIPTOR &d : memory.MemoryMap()) regions.push_back({d.Type, d.PhysicalStart, d.NumberOfPages});
  return regions;
}

inline bool IsAsan() {
#ifdef MEMORY_TEST_ASAN
  return true;
#else
  return false;
#endif
}

}  // namespace memtest
