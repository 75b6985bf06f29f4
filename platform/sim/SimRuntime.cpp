// Placeholder until the runtime services land.
#include "sim/SimRuntime.h"

namespace sim {
struct SimRuntime::Impl {};
SimRuntime::SimRuntime(Firmware &firmware) : firmware_(firmware), impl_(new Impl) {}
SimRuntime::~SimRuntime() { delete impl_; }
EFI_STATUS SimRuntime::GetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return EFI_UNSUPPORTED; }
EFI_STATUS SimRuntime::SetTime(EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS SimRuntime::GetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) { return EFI_NOT_FOUND; }
EFI_STATUS SimRuntime::GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_NOT_FOUND; }
EFI_STATUS SimRuntime::SetVariable(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimRuntime::QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }
EFI_STATUS SimRuntime::GetNextHighMonotonicCount(UINT32 *) { return EFI_UNSUPPORTED; }
std::vector<uint8_t> SimRuntime::SaveStore() const { return {}; }
bool SimRuntime::LoadStore(const std::vector<uint8_t> &) { return false; }
void SimRuntime::SetClock(const EFI_TIME &) {}
}  // namespace sim
