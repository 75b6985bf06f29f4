// Shared pieces of the shell command-line tests: a fixture that points the
// system code's globals at a fresh simulated firmware with an image handle
// and the firmware's Unicode collation, and small helpers over packages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "shellargs/ShellArgs.h"
#include "sim/collation/SimUnicodeCollation.h"

namespace shellargtest {

class ShellArgFixture : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    gBS = Bs();
    gRT = Rt();
    gST = St();
    Image = Fw().Protocols().CreateImage(Entry, nullptr, 0);
    gImageHandle = Image;
    Collation = std::make_unique<sim::SimUnicodeCollation>(Fw());
  }
  void BeforeTeardown() override {
    ShellArgShutdown();
    Collation.reset();
  }
  void TearDown() override {
    SimFixture::TearDown();
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
    gImageHandle = nullptr;
  }
  static EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

  EFI_HANDLE Image = nullptr;
  std::unique_ptr<sim::SimUnicodeCollation> Collation;
};

// An argument vector the parser can take, over strings the test owns.
class Argv {
 public:
  explicit Argv(std::vector<std::u16string> args) : storage_(std::move(args)) {
    for (auto &arg : storage_) pointers_.push_back(arg.data());
  }
  CHAR16 *const *Data() const { return pointers_.data(); }
  UINTN Count() const { return pointers_.size(); }

 private:
  std::vector<std::u16string> storage_;
  std::vector<CHAR16 *> pointers_;
};

inline std::optional<std::u16string> Text(const CHAR16 *value) {
  if (value == nullptr) return std::nullopt;
  return std::u16string(value);
}

inline std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
  return out;
}

}  // namespace shellargtest
