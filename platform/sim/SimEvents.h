// Events, timers and the task priority level of the simulated firmware.
//
// UEFI semantics: a signalled EVT_NOTIFY_SIGNAL event's notify function runs
// once the TPL drops below the event's TPL, pending notifies at higher TPLs
// first and, within one TPL, in signalling order; while it runs the TPL is
// the event's TPL. Signalling an event whose TPL is above the current TPL
// runs its notify at once, inside SignalEvent. A signal of an event already
// signalled and pending is not queued twice. Signalling a member of an event
// group signals every member.
//
// EFI_EVENT values are opaque tokens (not addresses) carrying a generation
// from a process-wide counter that is never reused, so a closed or foreign
// event is always recognised (EFI_INVALID_PARAMETER) and never aliases a live
// one. At most about a million events are open at once (CreateEvent answers
// EFI_OUT_OF_RESOURCES beyond).
//
// Time is in 100 ns units. On the virtual clock (the default) time moves only
// through Advance, Stall and WaitForEvent; due timers fire in deadline order
// with Now() at each deadline. In real-time mode (FirmwareOptions::RealTime)
// Now() follows the host's monotonic clock and due timers fire whenever the
// firmware is entered: WaitForEvent, Stall, CheckEvent, RestoreTPL down to
// TPL_APPLICATION, Advance and Poll. Either way a timer fires through the
// ordinary signal path, so its notify waits while the TPL is at or above the
// event's TPL.
//
// Single-threaded: every service is called on the thread that runs the
// firmware.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "uefi/SystemTable.h"

namespace sim {

class Firmware;

class SimEvents {
 public:
  // A timer tick: the period of a TimerPeriodic timer set with 0 (UEFI:
  // "every timer tick"); a TimerRelative timer set with 0 fires at the next
  // firmware entry, without the clock moving.
  static constexpr UINT64 kTimerTick = 100'000;  // 10 ms
  // WaitForEvent on the virtual clock with idle hooks but no timer armed
  // moves the clock by this much per round of the idle hooks.
  static constexpr UINT64 kIdleStep = 10'000;  // 1 ms
  // A virtual-clock WaitForEvent that has moved the clock this far without
  // any of its events signalled is reported as a hang (a violation).
  static constexpr UINT64 kMaxVirtualWait = 3600ull * 10'000'000;  // 1 h
  // Consecutive CheckEvent calls finding nothing, with the clock standing
  // still, after which the firmware treats the caller as a busy-poll loop:
  // it runs the idle hooks and moves the virtual clock to the next timer
  // deadline, as time would pass on real hardware.
  static constexpr unsigned kBusyPollLimit = 1000;

  explicit SimEvents(Firmware &firmware);
  ~SimEvents();
  SimEvents(const SimEvents &) = delete;
  SimEvents &operator=(const SimEvents &) = delete;

  // Boot services. Misuse that real firmware would not survive is a
  // violation: RaiseTPL below or RestoreTPL above the current TPL, any TPL
  // above TPL_HIGH_LEVEL, a notify function returning at another TPL than it
  // was entered with, WaitForEvent above TPL_APPLICATION (which also returns
  // EFI_UNSUPPORTED) and a WaitForEvent that nothing can ever end
  // (EFI_NOT_READY). The TPL limits of the other services are checked where
  // programs enter them (Firmware::EnterBootService).
  // Inline: drivers raise and restore the TPL around every piece of work, so
  // the common case (a valid change, nothing pending, no timer due) stays a
  // few instructions; everything else takes the out-of-line path.
  EFI_TPL RaiseTPL(EFI_TPL newTpl) {
    const EFI_TPL old = hot_.Tpl;
    if (newTpl < old || newTpl > TPL_HIGH_LEVEL) return RaiseTplMisused(newTpl);
    hot_.Tpl = newTpl;
    return old;
  }
  void RestoreTPL(EFI_TPL oldTpl) {
    if (oldTpl <= hot_.Tpl && ((hot_.Gate & ~kFullPath) >> RestoreShift(oldTpl)) == 0) {
      hot_.Tpl = oldTpl;
      return;
    }
    RestoreTplSlow(oldTpl);
  }
  // RaiseTPL and RestoreTPL as a program calls them (the boot-service
  // slots): with FirmwareOptions::TplPairingLint, a RestoreTPL that does not
  // undo the most recent RaiseTPL still unmatched in the same notify
  // function (or outside every notify) is reported. The firmware's own
  // transitions use RaiseTPL and RestoreTPL and are not paired.
  EFI_TPL RaiseTplByProgram(EFI_TPL newTpl) {
    const EFI_TPL old = RaiseTPL(newTpl);
    if (lint_) LintRaise(old, newTpl);
    return old;
  }
  void RestoreTplByProgram(EFI_TPL oldTpl) {
    if (lint_) LintRestore(oldTpl);
    RestoreTPL(oldTpl);
  }
  // The common case of the two above, for the boot-service slots, read from
  // the process's one record without finding the firmware: the entries
  // quick (boot services there, no preemption point armed), the lint off, a valid change and
  // (restoring) nothing to run. False: nothing was done and the full path
  // must run. With no firmware they are always false.
  static bool QuickRaise(EFI_TPL newTpl, EFI_TPL *oldTpl) {
    const EFI_TPL current = hot_.Tpl;
    if (int64_t(hot_.Gate) < 0 || newTpl < current || newTpl > TPL_HIGH_LEVEL) return false;
    hot_.Tpl = newTpl;
    *oldTpl = current;
    return true;
  }
  static bool QuickRestore(EFI_TPL oldTpl) {
    // The TPL never exceeds TPL_HIGH_LEVEL, so the shift stays below 64.
    if (oldTpl > hot_.Tpl || (hot_.Gate >> RestoreShift(oldTpl)) != 0) return false;
    hot_.Tpl = oldTpl;
    return true;
  }
  // A restore QuickRestore declined: with the entries quick, the lint off
  // and a valid oldTpl, runs what is pending above it and the timers due;
  // anything else goes to `full`, the slot's full path.
  static void RestoreRunning(EFI_TPL oldTpl, void (*full)(EFI_TPL));
  // SignalEvent as a program calls it, with the entries quick (its TPL
  // limit is TPL_HIGH_LEVEL, which the TPL never exceeds).
  static bool QuickEntry() { return !hot_.EntriesSlow; }
  static EFI_STATUS SignalByProgram(EFI_EVENT event);
  // Told by the firmware whenever its entries stop or start being quick.
  void SetEntriesSlow(bool slow) {
    hot_.EntriesSlow = slow;
    hot_.Gate = (hot_.Gate & ~kFullPath) | (slow || lint_ ? kFullPath : 0);
  }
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
  EFI_TPL CurrentTpl() const { return hot_.Tpl; }
  bool IsEvent(EFI_EVENT event) const;
  // The signalled state CheckEvent would report (for notify-signal events:
  // signalled and its notify not yet run).
  bool IsSignaled(EFI_EVENT event) const;
  // Whether the event's timer is armed; if so its next deadline and its
  // period (0 for a relative timer).
  bool TimerArmed(EFI_EVENT event, UINT64 *deadline = nullptr, UINT64 *period = nullptr) const;
  UINT64 Now() const;                   // current time in 100 ns units
  // Moves time forward: on the virtual clock, fires due timers in deadline
  // order (idle hooks run before each); in real-time mode, waits that long.
  void Advance(UINT64 hundredNs);
  void AdvanceSeconds(unsigned seconds) { Advance(uint64_t(seconds) * 10'000'000); }
  // Runs the idle hooks, then fires the timers that are due now. For tools'
  // main loops in real-time mode; on the virtual clock it fires only timers
  // due at the current instant.
  void Poll();
  size_t OpenEventCount() const;        // events created and not closed
  // One line per open event (type, TPL, notify function and context, timer,
  // group), oldest first; empty when none is open.
  std::string OpenEventReport() const;
  // Signals every event of an event group once (ExitBootServices).
  void SignalGroup(const EFI_GUID &group);
  // A timer interrupt at this point (Firmware::PreemptAtEntry): on the
  // virtual clock, time jumps to the next timer deadline, or at least
  // atLeast on, and the timers due on the way fire in deadline order;
  // notifies above the current TPL run now, the others once the TPL drops.
  // Nothing happens on the host clock, or with no timer armed and no atLeast.
  void Preempt(UINT64 atLeast = 0);
  // Work the firmware does while it waits (WaitForEvent, Stall, Advance,
  // Poll): for example a network backend polling its device. Returns an id
  // for RemoveIdleHook. A hook may add or remove hooks; hooks do not nest (a
  // hook that ends up waiting does not run the hooks again).
  int AddIdleHook(std::function<void()> hook);
  void RemoveIdleHook(int id);
  void RunIdleHooks();

 private:
  struct Impl;
  // Bits of Hot::Gate: bit 2n, notifies pending at TPL n (TPL_APPLICATION
  // < n < TPL_HIGH_LEVEL); bit 2 TPL_APPLICATION + 1, a timer may be due;
  // bit 63, a program's RaiseTPL and RestoreTPL take the full path (the lint
  // is on, or entries are not quick). Laid out so that one shift answers a
  // restore to TPL n: the bits from 2n + 1 up are the levels above n, the
  // full path and, for a restore to TPL_APPLICATION (or below it, which the
  // full path then sorts out), the timer bit.
  static constexpr uint64_t kTimerDue = uint64_t(1) << (2 * TPL_APPLICATION + 1);
  static constexpr uint64_t kFullPath = uint64_t(1) << 63;
  static constexpr uint64_t kLevelBits = 0x5555555555555554ull & ~kFullPath;
  static constexpr uint64_t LevelBit(EFI_TPL level) { return uint64_t(1) << (2 * level); }
  static constexpr unsigned RestoreShift(EFI_TPL oldTpl) { return unsigned(2 * oldTpl + 1); }
  // What the inline paths and the boot-service slots read and write; Impl
  // keeps the rest. One for the process, since one firmware exists at a
  // time: a slot reaches it without finding the firmware. With none, it
  // sends every slot to the full path (which reports the missing firmware).
  struct Hot {
    EFI_TPL Tpl = TPL_APPLICATION;
    uint64_t Gate = kFullPath;
    UINT64 NextDue = UINT64_MAX;  // the earliest timer deadline; UINT64_MAX: none armed
    UINT64 VirtualNow = 0;
    // Entries need more than the TPL check (boot services exited or a
    // preemption point armed: Firmware::UpdateSlowEntry), or no
    // firmware runs.
    bool EntriesSlow = true;
    Impl *Owner = nullptr;
  };
  EFI_TPL RaiseTplMisused(EFI_TPL newTpl);
  void RestoreTplSlow(EFI_TPL oldTpl);
  void LintRaise(EFI_TPL old, EFI_TPL newTpl);
  void LintRestore(EFI_TPL oldTpl);

  static Hot hot_;
  Firmware &firmware_;
  const bool lint_;
  Impl *impl_;
};

constinit inline SimEvents::Hot SimEvents::hot_{};

}  // namespace sim
