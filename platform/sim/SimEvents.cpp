// Events, timers and the TPL of the simulated firmware (see SimEvents.h).
//
// Pending notifies are kept per TPL in signalling order, with a bit mask of
// the levels that have any. Timers are a set ordered by (deadline, arming
// order). No reference into the event table is held across a call out of
// the firmware (a notify function or an idle hook), because the callee may
// close any event, its own included.
#include "sim/SimEvents.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "sim/SimFirmware.h"
#include "sim/SimProtocolDb.h"
#include "uefi/protocol/Events.h"

namespace sim {
namespace {

// Event handles: a tag in the top 16 bits (a non-canonical address, so a
// caller dereferencing one faults at once) and the event number below it.
constexpr uintptr_t kHandleTag = 0xE7E0'0000'0000'0000ull;
constexpr uintptr_t kHandleTagMask = 0xFFFF'0000'0000'0000ull;

// Shared by every firmware of the process: a handle kept from an earlier
// firmware is not valid in a later one either.
std::atomic<uint64_t> gNextEventNumber{1};

EFI_EVENT HandleOf(uint64_t number) { return reinterpret_cast<EFI_EVENT>(kHandleTag | number); }

uint64_t NumberOf(EFI_EVENT event) {
  auto bits = reinterpret_cast<uintptr_t>(event);
  if ((bits & kHandleTagMask) != kHandleTag) return 0;
  return bits & ~kHandleTagMask;
}

UINT64 SaturatingAdd(UINT64 a, UINT64 b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The event types UEFI defines, each also valid with EVT_RUNTIME.
constexpr UINT32 kValidTypes[] = {
    0,
    EVT_TIMER,
    EVT_TIMER | EVT_NOTIFY_SIGNAL,
    EVT_TIMER | EVT_NOTIFY_WAIT,
    EVT_NOTIFY_WAIT,
    EVT_NOTIFY_SIGNAL,
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
};

bool IsValidType(UINT32 type) {
  for (UINT32 valid : kValidTypes)
    if (type == valid || type == (valid | EVT_RUNTIME)) return true;
  return false;
}

// Bits of the levels strictly above `floor`.
uint32_t LevelsAbove(EFI_TPL floor) { return floor >= TPL_HIGH_LEVEL ? 0 : ~((uint32_t(2) << floor) - 1); }

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

struct Event {
  UINT32 Type = 0;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  bool InGroup = false;
  EFI_GUID Group{};
  bool Signaled = false;
  bool Queued = false;  // on a pending-notify queue
  bool TimerArmed = false;
  UINT64 Deadline = 0;
  UINT64 Period = 0;  // 0: relative (one shot)
  uint64_t TimerSequence = 0;
};

using TimerKey = std::tuple<UINT64 /*deadline*/, uint64_t /*arming order*/, uint64_t /*event number*/>;

}  // namespace

struct SimEvents::Impl {
  Impl(Firmware &firmware) : Fw(firmware), RealTime(firmware.Options().RealTime) {}

  Firmware &Fw;
  const bool RealTime;
  const std::chrono::steady_clock::time_point Origin = std::chrono::steady_clock::now();

  std::map<uint64_t, Event> Events;  // by number, so oldest first
  std::array<std::deque<uint64_t>, TPL_HIGH_LEVEL + 1> Pending;
  uint32_t PendingLevels = 0;
  std::set<TimerKey> Timers;
  uint64_t TimerSequence = 0;
  EFI_TPL Tpl = TPL_APPLICATION;
  UINT64 VirtualNow = 0;
  UINT64 MonotonicCount = 0;
  unsigned FruitlessChecks = 0;
  UINT64 FruitlessSince = 0;

  // Shared so that a run can hold a hook that removes itself, without
  // copying the function on every run.
  std::map<int, std::shared_ptr<std::function<void()>>> IdleHooks;
  std::vector<std::shared_ptr<std::function<void()>>> HookRun;  // reused by each run
  int NextHookId = 1;
  bool InIdleHooks = false;

  Event *Find(EFI_EVENT event) {
    auto it = Events.find(NumberOf(event));
    return it == Events.end() ? nullptr : &it->second;
  }
  const Event *Find(EFI_EVENT event) const {
    auto it = Events.find(NumberOf(event));
    return it == Events.end() ? nullptr : &it->second;
  }

  UINT64 Now() const {
    if (!RealTime) return VirtualNow;
    auto elapsed = std::chrono::steady_clock::now() - Origin;
    return UINT64(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
  }

  // --- Notifies ---

  void Queue(uint64_t number, Event &e) {
    if (e.Queued) return;
    e.Queued = true;
    Pending[e.Tpl].push_back(number);
    PendingLevels |= uint32_t(1) << e.Tpl;
  }

  void Unqueue(uint64_t number, Event &e) {
    if (!e.Queued) return;
    e.Queued = false;
    auto &queue = Pending[e.Tpl];
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (*it == number) {
        queue.erase(it);
        break;
      }
    }
    if (queue.empty()) PendingLevels &= ~(uint32_t(1) << e.Tpl);
  }

  void MarkSignaled(uint64_t number, Event &e) {
    if (e.Signaled) return;
    e.Signaled = true;
    if (e.Type & EVT_NOTIFY_SIGNAL) Queue(number, e);
  }

  // Runs every pending notify above `floor`, highest TPL first, each at its
  // event's TPL; leaves the TPL at `floor`.
  void DispatchAbove(EFI_TPL floor) {
    while (uint32_t levels = PendingLevels & LevelsAbove(floor)) {
      EFI_TPL level = 31 - __builtin_clz(levels);
      auto &queue = Pending[level];
      uint64_t number = queue.front();
      queue.pop_front();
      if (queue.empty()) PendingLevels &= ~(uint32_t(1) << level);
      Event &e = Events.at(number);
      e.Queued = false;
      // A notify-signal event is signalled until its notify runs; a wait
      // event stays signalled until CheckEvent or WaitForEvent reports it.
      if (e.Type & EVT_NOTIFY_SIGNAL) e.Signaled = false;
      EFI_EVENT_NOTIFY notify = e.Notify;
      void *context = e.Context;
      Tpl = level;
      notify(HandleOf(number), context);
      if (Tpl != level) {
        Fw.Violation("notify function %p of event %#" PRIxPTR " returned at TPL %llu, entered at TPL %llu",
                     reinterpret_cast<void *>(notify), reinterpret_cast<uintptr_t>(HandleOf(number)),
                     (unsigned long long)Tpl, (unsigned long long)level);
      }
    }
    Tpl = floor;
  }

  // Signals the event, or every member of its group, then runs what became
  // runnable above the current TPL.
  void Signal(uint64_t number) {
    Event &e = Events.at(number);
    if (e.InGroup) {
      const EFI_GUID group = e.Group;
      for (auto &[memberNumber, member] : Events)
        if (member.InGroup && EfiGuidEqual(member.Group, group)) MarkSignaled(memberNumber, member);
    } else {
      MarkSignaled(number, e);
    }
    DispatchAbove(Tpl);
  }

  // --- Timers ---

  void Disarm(uint64_t number, Event &e) {
    if (!e.TimerArmed) return;
    Timers.erase({e.Deadline, e.TimerSequence, number});
    e.TimerArmed = false;
  }

  void Arm(uint64_t number, Event &e, UINT64 deadline, UINT64 period) {
    Disarm(number, e);
    e.TimerArmed = true;
    e.Deadline = deadline;
    e.Period = period;
    e.TimerSequence = ++TimerSequence;
    Timers.insert({deadline, e.TimerSequence, number});
  }

  UINT64 NextDeadline() const { return std::get<0>(*Timers.begin()); }

  // Fires the earliest timer: re-arms a periodic one first (its notify may
  // cancel or close it), then signals it.
  void FireFirst() {
    auto [deadline, sequence, number] = *Timers.begin();
    Event &e = Events.at(number);
    if (e.Period != 0) {
      UINT64 next = SaturatingAdd(deadline, e.Period);
      // On the host clock a late timer fires once, not once per missed period.
      if (RealTime && next <= Now()) next = SaturatingAdd(Now(), e.Period);
      Arm(number, e, next, e.Period);
    } else {
      Disarm(number, e);
    }
    Signal(number);
  }

  // Fires every timer due at the current time (the limit is read once, so a
  // short period on the host clock cannot keep this loop going).
  void FireDue() {
    const UINT64 limit = Now();
    while (!Timers.empty() && NextDeadline() <= limit) FireFirst();
  }

  // Virtual clock: moves to `target`, firing due timers in deadline order
  // with the clock at each deadline, idle hooks first if asked.
  void StepTo(UINT64 target, bool runIdleHooks) {
    for (;;) {
      if (runIdleHooks) RunIdleHooks();
      if (Timers.empty() || NextDeadline() > target) break;
      VirtualNow = std::max(VirtualNow, NextDeadline());
      FireFirst();
    }
    VirtualNow = std::max(VirtualNow, target);
  }

  // Host clock: waits until `target`, firing timers as they fall due and
  // running the idle hooks about every millisecond.
  void WaitUntil(UINT64 target) {
    for (;;) {
      FireDue();
      RunIdleHooks();
      UINT64 now = Now();
      if (now >= target) break;
      SleepAtMost(target - now);
    }
  }

  // Sleeps at most `limit`, at most kIdleStep and not past the next deadline.
  void SleepAtMost(UINT64 limit) {
    UINT64 span = std::min(limit, kIdleStep);
    if (!Timers.empty()) {
      UINT64 now = Now();
      UINT64 next = NextDeadline();
      span = std::min(span, next > now ? next - now : 0);
    }
    if (span != 0) std::this_thread::sleep_for(std::chrono::nanoseconds(span * 100));
  }

  // Runs the hooks present when the run starts, skipping any removed
  // meanwhile; hooks added meanwhile wait for the next run.
  void RunIdleHooks() {
    if (InIdleHooks || IdleHooks.empty()) return;
    InIdleHooks = true;
    HookRun.clear();
    for (const auto &[id, hook] : IdleHooks) HookRun.push_back(hook);
    for (size_t i = 0; i < HookRun.size(); ++i) {
      if (HookRun[i].use_count() == 1) continue;  // removed by an earlier hook
      (*HookRun[i])();
    }
    HookRun.clear();
    InIdleHooks = false;
  }

  // CheckEvent; WaitForEvent checks without the busy-poll accounting (it
  // moves the clock itself).
  EFI_STATUS Check(EFI_EVENT event, bool countFruitless) {
    Event *e = Find(event);
    if (e == nullptr || (e->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    FireDue();
    uint64_t number = NumberOf(event);
    e = Find(event);  // a timer's notify may have closed it
    if (e != nullptr && !e->Signaled && (e->Type & EVT_NOTIFY_WAIT)) {
      // A wait event's notify is how it gets signalled: give it its chance.
      Queue(number, *e);
      DispatchAbove(Tpl);
      e = Find(event);
    }
    if (e != nullptr && e->Signaled) {
      e->Signaled = false;
      FruitlessChecks = 0;
      return EFI_SUCCESS;
    }
    if (countFruitless) NoteFruitlessCheck();
    return EFI_NOT_READY;
  }

  // A caller checking the same events over and over while the clock stands
  // still is a poll loop: let time pass as it would on hardware.
  void NoteFruitlessCheck() {
    if (RealTime) return;
    if (FruitlessChecks == 0 || FruitlessSince != VirtualNow) {
      FruitlessSince = VirtualNow;
      FruitlessChecks = 0;
    }
    if (++FruitlessChecks < kBusyPollLimit) return;
    FruitlessChecks = 0;
    RunIdleHooks();
    if (!Timers.empty()) StepTo(NextDeadline(), false);
  }
};

SimEvents::SimEvents(Firmware &firmware) : firmware_(firmware), impl_(new Impl(firmware)) {}
SimEvents::~SimEvents() { delete impl_; }

EFI_TPL SimEvents::RaiseTPL(EFI_TPL newTpl) {
  EFI_TPL old = impl_->Tpl;
  if (newTpl > TPL_HIGH_LEVEL) {
    firmware_.Violation("RaiseTPL(%llu) above TPL_HIGH_LEVEL", (unsigned long long)newTpl);
    return old;
  }
  if (newTpl < old) {
    firmware_.Violation("RaiseTPL(%llu) below the current TPL %llu", (unsigned long long)newTpl,
                        (unsigned long long)old);
    return old;
  }
  impl_->Tpl = newTpl;
  return old;
}

void SimEvents::RestoreTPL(EFI_TPL oldTpl) {
  if (oldTpl > impl_->Tpl) {
    firmware_.Violation("RestoreTPL(%llu) above the current TPL %llu", (unsigned long long)oldTpl,
                        (unsigned long long)impl_->Tpl);
    return;
  }
  impl_->DispatchAbove(oldTpl);
  if (oldTpl == TPL_APPLICATION) impl_->FireDue();
}

EFI_STATUS SimEvents::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void *context,
                                  const EFI_GUID *group, EFI_EVENT *event) {
  if (impl_->Tpl > TPL_NOTIFY) {
    firmware_.Violation("CreateEvent at TPL %llu (allowed up to TPL_NOTIFY)", (unsigned long long)impl_->Tpl);
  }
  if (event == nullptr || !IsValidType(type)) return EFI_INVALID_PARAMETER;
  if (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) {
    if (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The two special signal types name their group by type, not by GUID.
  const EFI_GUID *typeGroup = nullptr;
  if ((type & ~EVT_RUNTIME) == EVT_SIGNAL_EXIT_BOOT_SERVICES) typeGroup = &gEfiEventExitBootServicesGuid;
  if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) typeGroup = &gEfiEventVirtualAddressChangeGuid;
  if (typeGroup != nullptr) {
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    group = typeGroup;
  }

  Event e;
  e.Type = type;
  if (type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) {
    e.Tpl = notifyTpl;
    e.Notify = notify;
    e.Context = const_cast<void *>(context);
  }
  if (group != nullptr) {
    e.InGroup = true;
    e.Group = *group;
  }
  uint64_t number = gNextEventNumber.fetch_add(1);
  impl_->Events.emplace(number, e);
  *event = HandleOf(number);
  return EFI_SUCCESS;
}

EFI_STATUS SimEvents::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event *e = impl_->Find(event);
  if (e == nullptr || !(e->Type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  uint64_t number = NumberOf(event);
  switch (type) {
    case TimerCancel:
      impl_->Disarm(number, *e);
      return EFI_SUCCESS;
    case TimerPeriodic: {
      UINT64 period = triggerTime != 0 ? triggerTime : kTimerTick;
      impl_->Arm(number, *e, SaturatingAdd(Now(), period), period);
      return EFI_SUCCESS;
    }
    case TimerRelative:
      impl_->Arm(number, *e, SaturatingAdd(Now(), triggerTime), 0);
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS SimEvents::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (impl_->Tpl != TPL_APPLICATION) {
    firmware_.Violation("WaitForEvent at TPL %llu (only TPL_APPLICATION)", (unsigned long long)impl_->Tpl);
    return EFI_UNSUPPORTED;
  }
  // CheckEvent's rules apply to each event in turn; the first one that is
  // signalled, or invalid, ends the wait.
  auto checkAll = [&](EFI_STATUS *status) {
    for (UINTN i = 0; i < count; ++i) {
      EFI_STATUS s = impl_->Check(events[i], false);
      if (s != EFI_NOT_READY) {
        *index = i;
        *status = s;
        return true;
      }
    }
    return false;
  };

  const UINT64 start = Now();
  EFI_STATUS status;
  for (;;) {
    if (checkAll(&status)) return status;
    impl_->RunIdleHooks();
    if (checkAll(&status)) return status;
    bool hasTimers = !impl_->Timers.empty();
    bool hasHooks = !impl_->IdleHooks.empty();
    if (!hasTimers && !hasHooks) {
      firmware_.Violation("WaitForEvent on %llu event(s) that nothing can signal (no timer armed, no idle hook)",
                          (unsigned long long)count);
      return EFI_NOT_READY;
    }
    if (impl_->RealTime) {
      impl_->SleepAtMost(kIdleStep);
      impl_->FireDue();
      continue;
    }
    UINT64 target = hasTimers ? impl_->NextDeadline() : SaturatingAdd(Now(), kIdleStep);
    if (target - start > kMaxVirtualWait) {
      firmware_.Violation("WaitForEvent still waiting after %llu s of virtual time",
                          (unsigned long long)(kMaxVirtualWait / 10'000'000));
      return EFI_NOT_READY;
    }
    impl_->StepTo(target, false);
  }
}

EFI_STATUS SimEvents::SignalEvent(EFI_EVENT event) {
  if (impl_->Find(event) == nullptr) return EFI_INVALID_PARAMETER;
  impl_->Signal(NumberOf(event));
  return EFI_SUCCESS;
}

EFI_STATUS SimEvents::CloseEvent(EFI_EVENT event) {
  if (impl_->Tpl > TPL_NOTIFY) {
    firmware_.Violation("CloseEvent at TPL %llu (allowed up to TPL_NOTIFY)", (unsigned long long)impl_->Tpl);
  }
  Event *e = impl_->Find(event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t number = NumberOf(event);
  impl_->Disarm(number, *e);
  impl_->Unqueue(number, *e);
  impl_->Events.erase(number);
  firmware_.Protocols().OnEventClosed(event);
  return EFI_SUCCESS;
}

EFI_STATUS SimEvents::CheckEvent(EFI_EVENT event) { return impl_->Check(event, true); }

EFI_STATUS SimEvents::Stall(UINTN microseconds) {
  UINT64 span = microseconds > UINT64_MAX / 10 ? UINT64_MAX : UINT64(microseconds) * 10;
  Advance(span);
  return EFI_SUCCESS;
}

EFI_STATUS SimEvents::GetNextMonotonicCount(UINT64 *count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = impl_->MonotonicCount++;
  return EFI_SUCCESS;
}

EFI_TPL SimEvents::CurrentTpl() const { return impl_->Tpl; }

bool SimEvents::IsEvent(EFI_EVENT event) const { return impl_->Find(event) != nullptr; }

bool SimEvents::IsSignaled(EFI_EVENT event) const {
  const Event *e = impl_->Find(event);
  return e != nullptr && e->Signaled;
}

bool SimEvents::TimerArmed(EFI_EVENT event, UINT64 *deadline, UINT64 *period) const {
  const Event *e = impl_->Find(event);
  if (e == nullptr || !e->TimerArmed) return false;
  if (deadline != nullptr) *deadline = e->Deadline;
  if (period != nullptr) *period = e->Period;
  return true;
}

UINT64 SimEvents::Now() const { return impl_->Now(); }

void SimEvents::Advance(UINT64 hundredNs) {
  UINT64 target = SaturatingAdd(Now(), hundredNs);
  if (impl_->RealTime) {
    impl_->WaitUntil(target);
  } else {
    impl_->StepTo(target, true);
  }
}

void SimEvents::Poll() {
  impl_->RunIdleHooks();
  impl_->FireDue();
}

size_t SimEvents::OpenEventCount() const { return impl_->Events.size(); }

std::string SimEvents::OpenEventReport() const {
  std::string report;
  for (const auto &[number, e] : impl_->Events) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "event %#" PRIxPTR " type %#x", reinterpret_cast<uintptr_t>(HandleOf(number)),
                          e.Type);
    if (e.Notify != nullptr) {
      n += std::snprintf(line + n, sizeof line - n, " TPL %llu notify %p context %p", (unsigned long long)e.Tpl,
                         reinterpret_cast<void *>(e.Notify), e.Context);
    }
    if (e.TimerArmed) {
      n += std::snprintf(line + n, sizeof line - n, " timer %s %llu due at %llu", e.Period ? "periodic" : "relative",
                         (unsigned long long)e.Period, (unsigned long long)e.Deadline);
    }
    if (e.Signaled) std::snprintf(line + n, sizeof line - n, " signalled");
    report += line;
    if (e.InGroup) report += " group " + GuidText(e.Group);
    report += '\n';
  }
  return report;
}

void SimEvents::SignalGroup(const EFI_GUID &group) {
  for (auto &[number, e] : impl_->Events)
    if (e.InGroup && EfiGuidEqual(e.Group, group)) impl_->MarkSignaled(number, e);
  impl_->DispatchAbove(impl_->Tpl);
}

int SimEvents::AddIdleHook(std::function<void()> hook) {
  int id = impl_->NextHookId++;
  impl_->IdleHooks.emplace(id, std::make_shared<std::function<void()>>(std::move(hook)));
  return id;
}

void SimEvents::RemoveIdleHook(int id) { impl_->IdleHooks.erase(id); }

void SimEvents::RunIdleHooks() { impl_->RunIdleHooks(); }

}  // namespace sim
