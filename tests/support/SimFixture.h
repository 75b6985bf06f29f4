// A test fixture that runs each test on a fresh simulated firmware. Firmware
// violations fail the test; so do pool blocks or pages left at teardown.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/SimConsole.h"
#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/SimRuntime.h"

class SimFixture : public ::testing::Test {
 protected:
  // Override to run on different RAM, clock or console settings.
  virtual sim::FirmwareOptions Options() { return {}; }

  void SetUp() override {
    firmware_ = std::make_unique<sim::Firmware>(Options());
    firmware_->SetViolationHandler([](const std::string &message) { ADD_FAILURE() << "firmware violation: " << message; });
  }

  void TearDown() override {
    if (firmware_) {
      BeforeTeardown();
      EXPECT_EQ(firmware_->Memory().LeakReport(), "") << "pool or pages left allocated at teardown";
      firmware_.reset();
    }
  }

  // Runs before the leak check: unload images, destroy controllers.
  virtual void BeforeTeardown() {}

  // For a test that left the firmware unusable on purpose (its boot services
  // shut down): the firmware goes now, without the teardown checks.
  void AbandonFirmware() { firmware_.reset(); }

  sim::Firmware &Fw() { return *firmware_; }
  EFI_SYSTEM_TABLE *St() { return firmware_->SystemTable(); }
  EFI_BOOT_SERVICES *Bs() { return firmware_->BootServices(); }
  EFI_RUNTIME_SERVICES *Rt() { return firmware_->RuntimeServices(); }

 private:
  std::unique_ptr<sim::Firmware> firmware_;
};
