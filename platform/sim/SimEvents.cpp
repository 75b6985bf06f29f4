// Placeholder until the event service lands: every call fails.
#include "sim/SimEvents.h"

#include "sim/SimFirmware.h"

namespace sim {
struct SimEvents::Impl {};
SimEvents::SimEvents(Firmware &firmware) : firmware_(firmware), impl_(new Impl) {}
SimEvents::~SimEvents() { delete impl_; }
EFI_TPL SimEvents::RaiseTPL(EFI_TPL) { return TPL_APPLICATION; }
void SimEvents::RestoreTPL(EFI_TPL) {}
EFI_STATUS SimEvents::CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const void *, const EFI_GUID *, EFI_EVENT *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS SimEvents::SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS SimEvents::WaitForEvent(UINTN, EFI_EVENT *, UINTN *) { return EFI_UNSUPPORTED; }
EFI_STATUS SimEvents::SignalEvent(EFI_EVENT) { return EFI_UNSUPPORTED; }
EFI_STATUS SimEvents::CloseEvent(EFI_EVENT) { return EFI_UNSUPPORTED; }
EFI_STATUS SimEvents::CheckEvent(EFI_EVENT) { return EFI_UNSUPPORTED; }
EFI_STATUS SimEvents::Stall(UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS SimEvents::GetNextMonotonicCount(UINT64 *) { return EFI_UNSUPPORTED; }
EFI_TPL SimEvents::CurrentTpl() const { return TPL_APPLICATION; }
bool SimEvents::IsEvent(EFI_EVENT) const { return false; }
UINT64 SimEvents::Now() const { return 0; }
void SimEvents::Advance(UINT64) {}
size_t SimEvents::OpenEventCount() const { return 0; }
void SimEvents::SignalGroup(const EFI_GUID &) {}
int SimEvents::AddIdleHook(std::function<void()>) { return 0; }
void SimEvents::RemoveIdleHook(int) {}
void SimEvents::RunIdleHooks() {}
}  // namespace sim
