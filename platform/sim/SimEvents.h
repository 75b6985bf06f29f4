// Events, timers and the task priority level of the simulated firmware.
//
// UEFI semantics: a signalled EVT_NOTIFY_SIGNAL event's notify function runs
// once the TPL drops below the event's TPL, pending notifies at higher TPLs
// first and, within one TPL, in signalling order; signalling an event whose
// TPL is above the current TPL runs its notify at once. Timers run on a
// virtual clock (in 100 ns units) that tests advance, or on the host clock in
// real-time mode.
#pragma once

#include <cstdint>
#include <functional>

#include "uefi/SystemTable.h"

namespace sim {

class Firmware;

class SimEvents {
 public:
  explicit SimEvents(Firmware &firmware);
  ~SimEvents();

  // Boot services.
  EFI_TPL RaiseTPL(EFI_TPL newTpl);
  void RestoreTPL(EFI_TPL oldTpl);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void *context,
                         const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS Stall(UINTN microseconds);
  EFI_STATUS GetNextMonotonicCount(UINT64 *count);

  // Test and tool control.
  EFI_TPL CurrentTpl() const;
  bool IsEvent(EFI_EVENT event) const;
  UINT64 Now() const;                   // current time in 100 ns units
  void Advance(UINT64 hundredNs);       // virtual clock: fire due timers in order
  void AdvanceSeconds(unsigned seconds) { Advance(uint64_t(seconds) * 10'000'000); }
  size_t OpenEventCount() const;        // events created and not closed
  // Signals every event of an event group (CreateEventEx) once.
  void SignalGroup(const EFI_GUID &group);
  // Work the firmware does while it waits (WaitForEvent, Stall, Advance):
  // for example a network backend polling its device. Returns an id for
  // RemoveIdleHook.
  int AddIdleHook(std::function<void()> hook);
  void RemoveIdleHook(int id);
  void RunIdleHooks();

 private:
  struct Impl;
  Firmware &firmware_;
  Impl *impl_;
};

}  // namespace sim
