// The simulated firmware a fuzz target runs on: a violation of its rules is
// a finding (the run aborts with the message), and leaks are left to the
// target's own before/after checks instead of a report at teardown.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "sim/SimFirmware.h"

inline std::unique_ptr<sim::Firmware> MakeFuzzFirmware() {
  sim::FirmwareOptions options;
  options.ReportLeaksAtTeardown = false;
  auto firmware = std::make_unique<sim::Firmware>(options);
  firmware->SetViolationHandler([](const std::string &message) {
    std::fprintf(stderr, "firmware violation: %s\n", message.c_str());
    std::abort();
  });
  return firmware;
}
