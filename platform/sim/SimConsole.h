// Console output of the simulated firmware, captured for tests.
#pragma once

#include <string>

#include "sim/SimFirmware.h"

namespace sim {

class SimConsole {
 public:
  explicit SimConsole(Firmware &firmware);
  ~SimConsole();

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr();
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn();

  // Everything written to ConOut (and StdErr) so far, as UTF-8.
  std::string Output() const;
  std::string ErrorOutput() const;
  std::u16string RawOutput() const;
  void Clear();

 private:
  struct Impl;
  Firmware &firmware_;
  Impl *impl_;
};

}  // namespace sim
