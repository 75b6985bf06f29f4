// Placeholder until console capture lands.
#include "sim/SimConsole.h"

namespace sim {
struct SimConsole::Impl {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL out{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in{};
};
SimConsole::SimConsole(Firmware &firmware) : firmware_(firmware), impl_(new Impl) {}
SimConsole::~SimConsole() { delete impl_; }
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SimConsole::ConOut() { return &impl_->out; }
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SimConsole::StdErr() { return &impl_->out; }
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SimConsole::ConIn() { return &impl_->in; }
std::string SimConsole::Output() const { return {}; }
std::string SimConsole::ErrorOutput() const { return {}; }
std::u16string SimConsole::RawOutput() const { return {}; }
void SimConsole::Clear() {}
}  // namespace sim
