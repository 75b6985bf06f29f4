// Events, timers and the TPL of the simulated firmware (see SimEvents.h).
//
// Events live in a table of reusable slots; a handle names its slot and the
// event's generation, so finding an event is an index and a compare. Pending
// notifies are kept per TPL in signalling order, linked through the slots,
// with a bit mask of the levels that have any (in SimEvents::Hot::Gate):
// signalling, dispatching and a TPL change with nothing pending cost a few
// instructions, and a lone notify event signalled above the caller and above
// everything pending runs at once without its queue. Timers are a set
// ordered by (deadline, arming order). No reference into the event table is
// held across a call out of the firmware (a notify function or an idle hook),
// because the callee may create events or close any, its own included.
#include "sim/SimEvents.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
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

// Event handles: a tag in the top byte (a non-canonical address, so a caller
// dereferencing one faults at once), then the generation of the event and
// the index of its slot. Generations come from a process-wide counter that
// is never reused, so a closed event's handle, or one kept from an earlier
// firmware, never matches a live slot: validation is one compare.
constexpr unsigned kTagShift = 56;
constexpr uintptr_t kHandleTag = 0xE7;
constexpr unsigned kIndexBits = 20;
constexpr uint32_t kIndexMask = (uint32_t(1) << kIndexBits) - 1;
constexpr uint64_t kGenerationMask = (uint64_t(1) << (kTagShift - kIndexBits)) - 1;
// At most this many events open at once (the index field's range).
constexpr uint32_t kMaxEvents = kIndexMask;
constexpr uint32_t kNone = UINT32_MAX;
// A free slot's handle: its index field names no slot (the table stops
// below kMaxEvents), so no value a caller passes, null included, matches it.
const EFI_EVENT kFreeHandle = reinterpret_cast<EFI_EVENT>(~uintptr_t(0));

// Shared by every firmware of the process: a handle kept from an earlier
// firmware is not valid in a later one either.
std::atomic<uint64_t> gNextGeneration{1};

EFI_EVENT HandleOf(uint64_t generation, uint32_t index) {
  return reinterpret_cast<EFI_EVENT>(kHandleTag << kTagShift | generation << kIndexBits | index);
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

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// One slot of the event table; a free slot has generation 0.
// When a notify-signal event stops being signalled: as its notify starts
// (UEFI), or once it returns (U-Boot, FirmwareOptions::UbootEvents). A wait
// event stays signalled until CheckEvent or WaitForEvent reports it.
enum class NotifyClear : uint8_t { Never, Before, After };

struct Event {
  uint64_t Generation = 0;  // also the creation order
  EFI_EVENT Handle = kFreeHandle;
  UINT32 Type = 0;
  NotifyClear Clear = NotifyClear::Never;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  bool InGroup = false;
  // A notify-signal event outside any group whose signal clears as its
  // notify starts: a signal above the caller's TPL may run its notify
  // straight away (SimEvents::Impl::Signal).
  bool Direct = false;
  EFI_GUID Group{};
  bool Signaled = false;
  bool Queued = false;  // on a pending-notify queue
  bool TimerArmed = false;
  UINT64 Deadline = 0;
  UINT64 Period = 0;  // 0: relative (one shot)
  uint64_t TimerSequence = 0;
  // Links of the pending queue of its TPL while Queued; NextFree while free.
  uint32_t PendingNext = kNone;
  uint32_t PendingPrev = kNone;
  uint32_t NextFree = kNone;
};

using TimerKey = std::tuple<UINT64 /*deadline*/, uint64_t /*arming order*/, uint32_t /*slot*/>;

// Pending notifies of one TPL, oldest first, linked through the slots.
struct PendingQueue {
  uint32_t Head = kNone;
  uint32_t Tail = kNone;
};

}  // namespace

struct SimEvents::Impl {
  explicit Impl(Firmware &firmware)
      : Fw(firmware),
        RealTime(firmware.Options().RealTime),
        UbootEvents(firmware.Options().UbootEvents),
        Lint(firmware.Options().TplPairingLint) {
    hot_ = Hot{};
    hot_.Gate = Lint ? kFullPath : 0;
    hot_.EntriesSlow = false;
    hot_.Owner = this;
  }
  ~Impl() { hot_ = Hot{}; }

  Firmware &Fw;
  const bool RealTime;
  const bool UbootEvents;
  const bool Lint;
  // SimEvents::hot_ holds the TPL, the gate (the levels with notifies
  // pending, whether a timer may be due, kept by UpdateTimerDue whenever
  // NextDue or VirtualNow moves), the earliest deadline (UINT64_MAX with
  // none armed) and the virtual clock.
  const std::chrono::steady_clock::time_point Origin = std::chrono::steady_clock::now();

  // Slots are reused; a slot's index is stable while its event is open.
  // No reference into Slots is held across a call out of the firmware: the
  // callee may create events (growing the table) or close any of them.
  std::vector<Event> Slots;
  uint32_t SlotCount = 0;  // Slots.size(), kept for the lookup of every call
  uint32_t FreeSlots = kNone;
  size_t OpenCount = 0;
  std::array<PendingQueue, TPL_HIGH_LEVEL + 1> Pending;
  std::set<TimerKey> Timers;
  uint64_t TimerSequence = 0;
  UINT64 MonotonicCount = 0;
  unsigned FruitlessChecks = 0;
  UINT64 FruitlessSince = 0;
  // The pairing lint: the TPL each unmatched RaiseTPL of a program raised
  // from, innermost last; the entries from LintBase on belong to the notify
  // function running now. A raise to the level already held changed
  // nothing: its restore may be left out, so an outer restore passes over it.
  struct LintEntry {
    EFI_TPL From;
    bool Unchanged;
  };
  std::vector<LintEntry> LintStack;
  size_t LintBase = 0;
  unsigned NotifyDepth = 0;  // notify functions running, nested (kept under the lint)

  // Shared so that a run can hold a hook that removes itself, without
  // copying the function on every run.
  std::map<int, std::shared_ptr<std::function<void()>>> IdleHooks;
  std::vector<std::shared_ptr<std::function<void()>>> HookRun;  // reused by each run
  int NextHookId = 1;
  bool InIdleHooks = false;

  // The slot of a live event, or kNone for anything else.
  // A live slot keeps its handle (tag, generation, index) and a free one
  // kFreeHandle, so one compare with the slot the index names decides.
  uint32_t Find(EFI_EVENT event) const {
    const uint32_t index = uint32_t(reinterpret_cast<uintptr_t>(event)) & kIndexMask;
    if (index >= SlotCount || Slots[index].Handle != event) return kNone;
    return index;
  }
  Event *FindEvent(EFI_EVENT event) {
    uint32_t index = Find(event);
    return index == kNone ? nullptr : &Slots[index];
  }
  const Event *FindEvent(EFI_EVENT event) const {
    uint32_t index = Find(event);
    return index == kNone ? nullptr : &Slots[index];
  }
  EFI_EVENT HandleOfSlot(uint32_t index) const { return HandleOf(Slots[index].Generation, index); }

  // A fresh slot for a new event, or kNone when the table is full.
  uint32_t TakeSlot() {
    uint32_t index = FreeSlots;
    if (index != kNone) {
      FreeSlots = Slots[index].NextFree;
    } else {
      if (Slots.size() >= kMaxEvents) return kNone;
      index = uint32_t(Slots.size());
      Slots.emplace_back();
      SlotCount = uint32_t(Slots.size());
    }
    ++OpenCount;
    return index;
  }
  void ReleaseSlot(uint32_t index) {
    Slots[index] = Event{};
    Slots[index].NextFree = FreeSlots;
    FreeSlots = index;
    --OpenCount;
  }

  // Live slots in creation order.
  std::vector<uint32_t> LiveSlots() const {
    std::vector<uint32_t> live;
    live.reserve(OpenCount);
    for (uint32_t i = 0; i < Slots.size(); ++i)
      if (Slots[i].Generation != 0) live.push_back(i);
    std::sort(live.begin(), live.end(), [&](uint32_t a, uint32_t b) { return Slots[a].Generation < Slots[b].Generation; });
    return live;
  }

  UINT64 Now() const {
    if (!RealTime) return hot_.VirtualNow;
    auto elapsed = std::chrono::steady_clock::now() - Origin;
    return UINT64(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
  }

  // --- Notifies ---

  void Queue(uint32_t index) {
    Event &e = Slots[index];
    if (e.Queued) return;
    Append(index, e.Tpl);
  }

  // Puts an event that is on no queue at the tail of its level's queue.
  void Append(uint32_t index, EFI_TPL level) {
    Event &e = Slots[index];
    e.Queued = true;
    PendingQueue &queue = Pending[level];
    e.PendingNext = kNone;
    // An empty queue's tail is stale (a dispatch leaves it).
    if (queue.Head == kNone) {
      e.PendingPrev = kNone;
      queue.Head = index;
    } else {
      e.PendingPrev = queue.Tail;
      Slots[queue.Tail].PendingNext = index;
    }
    queue.Tail = index;
    hot_.Gate |= LevelBit(level);
  }

  void Unqueue(uint32_t index) {
    Event &e = Slots[index];
    if (!e.Queued) return;
    e.Queued = false;
    PendingQueue &queue = Pending[e.Tpl];
    if (e.PendingPrev == kNone) {
      queue.Head = e.PendingNext;
    } else {
      Slots[e.PendingPrev].PendingNext = e.PendingNext;
    }
    if (e.PendingNext == kNone) {
      queue.Tail = e.PendingPrev;
    } else {
      Slots[e.PendingNext].PendingPrev = e.PendingPrev;
    }
    if (queue.Head == kNone) hot_.Gate &= ~LevelBit(e.Tpl);
  }

  void MarkSignaled(uint32_t index) {
    Event &e = Slots[index];
    if (e.Signaled) return;
    e.Signaled = true;
    if (e.Type & EVT_NOTIFY_SIGNAL) Queue(index);
  }

  // Whether notifies are pending above `floor`.
  static bool PendingAbove(EFI_TPL floor) { return ((hot_.Gate & kLevelBits) >> RestoreShift(floor)) != 0; }

  // Runs every pending notify above `floor`, highest TPL first, each at its
  // event's TPL; leaves the TPL at `floor`.
  [[gnu::noinline]] static void DispatchAbove(EFI_TPL floor) { DispatchLoop(floor); }

  // The loop of DispatchAbove, inline where a restore runs it. Static: it
  // reaches the table through hot_ on each round, so that only the round's
  // notify, event and levels are kept across the call.
  [[gnu::always_inline]] static void DispatchLoop(EFI_TPL floor) {
    // The level bits above floor (none above TPL_HIGH_LEVEL: 2 << 63 wraps
    // to 0, and 0 - 1 masks everything off).
    const uint64_t above = kLevelBits & ~((uint64_t(2) << RestoreShift(floor)) - 1);
    for (;;) {
      const uint64_t levels = hot_.Gate & above;
      if (levels == 0) break;
      Impl &m = *hot_.Owner;
      const EFI_TPL level = unsigned(63 - __builtin_clzll(levels)) / 2;
      // The oldest of the level leaves its queue (its links are left as
      // they are: only a queued event's are read).
      PendingQueue &queue = m.Pending[level];
      const uint32_t index = queue.Head;
      Event &e = m.Slots[index];
      const uint32_t next = e.PendingNext;
      queue.Head = next;
      if (int32_t(next) < 0) {  // kNone
        hot_.Gate &= ~LevelBit(level);
      } else {
        m.Slots[next].PendingPrev = kNone;
      }
      e.Queued = false;
      if (e.Clear == NotifyClear::Before) e.Signaled = false;
      const EFI_EVENT_NOTIFY notify = e.Notify;
      const EFI_EVENT handle = e.Handle;
      hot_.Tpl = level;
      if (m.Lint) [[unlikely]] {
        m.NotifyLinted(notify, handle, e.Context);
      } else {
        notify(handle, e.Context);
      }
      // Looked up again rather than kept across the call: few registers.
      if (hot_.Owner->UbootEvents) [[unlikely]]
        hot_.Owner->ClearAfterNotify(handle);
      if (hot_.Tpl != level) [[unlikely]]
        hot_.Owner->NotifyReturnedAt(notify, handle, level);
    }
    hot_.Tpl = floor;
  }

  // On U-Boot a notify-signal event's signal clears once its notify
  // returned. The notify may have closed the event, and a new one taken its
  // slot.
  [[gnu::noinline]] void ClearAfterNotify(EFI_EVENT handle) {
    const uint32_t again = Find(handle);
    if (again != kNone && Slots[again].Clear == NotifyClear::After) {
      Slots[again].Signaled = false;
      Unqueue(again);
    }
  }

  [[gnu::noinline]] void NotifyReturnedAt(EFI_EVENT_NOTIFY notify, EFI_EVENT handle, EFI_TPL level) {
    Fw.Violation("notify function %p of event %#" PRIxPTR " returned at TPL %llu, entered at TPL %llu",
                 reinterpret_cast<void *>(notify), reinterpret_cast<uintptr_t>(handle), (unsigned long long)hot_.Tpl,
                 (unsigned long long)level);
  }

  // A notify under the lint: its raises are its own, and those it left
  // unrestored end with it.
  [[gnu::noinline]] void NotifyLinted(EFI_EVENT_NOTIFY notify, EFI_EVENT handle, void *context) {
    const size_t outerLintBase = LintBase;
    LintBase = LintStack.size();
    ++NotifyDepth;
    notify(handle, context);
    --NotifyDepth;
    LintStack.resize(LintBase);
    LintBase = outerLintBase;
  }

  // Marks every member of the group signalled, in creation order or, with
  // FirmwareOptions::ReverseGroupOrder, in reverse (the order their notifies
  // queue in).
  void MarkGroup(const EFI_GUID &group) {
    std::vector<uint32_t> members = LiveSlots();
    if (Fw.Options().ReverseGroupOrder) std::reverse(members.begin(), members.end());
    for (uint32_t index : members) {
      const Event &member = Slots[index];
      if (member.InGroup && EfiGuidEqual(member.Group, group)) MarkSignaled(index);
    }
  }

  // Signals the event, or every member of its group, then runs what became
  // runnable above the current TPL. Always EFI_SUCCESS (returned, so that
  // each path ends in a tail call).
  [[gnu::always_inline]] EFI_STATUS Signal(uint32_t index) {
    const Event &e = Slots[index];
    const EFI_TPL caller = hot_.Tpl;
    const EFI_TPL level = e.Tpl;
    // The common cases, a lone notify-signal event not yet signalled (so not
    // queued either), take paths of their own, each out of line with only
    // what it needs.
    if (e.Direct && !e.Signaled) [[likely]] {
      // At or below the caller's TPL it waits in its queue; nothing can be
      // pending above the caller, since whatever is runs before the
      // firmware returns to a program.
      if (level <= caller) return QueueDirect(index, level);
      // Above the caller and above everything pending: queued, it would be
      // the next to run, at once. It runs without the trip through its
      // queue (its signal cleared as it starts, so never set).
      if (((hot_.Gate & kLevelBits) >> (2 * level)) == 0) [[likely]]
        return RunDirect(e.Notify, e.Handle, e.Context, level, caller);
      return QueueBehind(index, level, caller);
    }
    return SignalQueued(index);
  }

  // Above the caller but behind notifies pending at or above its level:
  // not met from a program (see above), kept so that the order holds
  // whatever the state.
  [[gnu::noinline]] EFI_STATUS QueueBehind(uint32_t index, EFI_TPL level, EFI_TPL caller) {
    QueueDirect(index, level);
    DispatchAbove(caller);
    return EFI_SUCCESS;
  }

  // Runs a notify signalled above the caller's TPL, then whatever it left
  // pending above the caller. Static, reaching the table through hot_ only
  // off the common path, so that it keeps little across the notify.
  [[gnu::noinline]] static EFI_STATUS RunDirect(EFI_EVENT_NOTIFY notify, EFI_EVENT handle, void *context,
                                                EFI_TPL level, EFI_TPL caller) {
    hot_.Tpl = level;
    if (hot_.Owner->Lint) [[unlikely]] {
      hot_.Owner->NotifyLinted(notify, handle, context);
    } else {
      notify(handle, context);
    }
    if (hot_.Tpl != level) [[unlikely]]
      hot_.Owner->NotifyReturnedAt(notify, handle, level);
    hot_.Tpl = caller;
    if (PendingAbove(caller)) [[unlikely]]
      hot_.Owner->DispatchAbove(caller);
    return EFI_SUCCESS;
  }

  // Queues a lone notify-signal event that is neither signalled nor queued.
  [[gnu::noinline]] EFI_STATUS QueueDirect(uint32_t index, EFI_TPL level) {
    Slots[index].Signaled = true;
    Append(index, level);
    return EFI_SUCCESS;
  }

  [[gnu::noinline]] EFI_STATUS SignalQueued(uint32_t index) {
    if (Slots[index].InGroup) {
      const EFI_GUID group = Slots[index].Group;
      MarkGroup(group);
    } else {
      MarkSignaled(index);
    }
    if (PendingAbove(hot_.Tpl)) DispatchAbove(hot_.Tpl);
    return EFI_SUCCESS;
  }

  // Restores a valid oldTpl: runs what is pending above it and, back at
  // TPL_APPLICATION, the timers due.
  [[gnu::always_inline]] void RestoreTo(EFI_TPL oldTpl) {
    DispatchLoop(oldTpl);
    // The gate's timer bit is FireDue's own first test, read without the
    // table (on the host clock it is set whenever a timer is armed).
    if (oldTpl == TPL_APPLICATION && (hot_.Gate & kTimerDue)) hot_.Owner->FireDue();
  }

  // --- Timers ---

  void Disarm(uint32_t index) {
    Event &e = Slots[index];
    if (!e.TimerArmed) return;
    Timers.erase({e.Deadline, e.TimerSequence, index});
    e.TimerArmed = false;
    hot_.NextDue = Timers.empty() ? UINT64_MAX : NextDeadline();
    UpdateTimerDue();
  }

  void Arm(uint32_t index, UINT64 deadline, UINT64 period) {
    Disarm(index);
    Event &e = Slots[index];
    e.TimerArmed = true;
    e.Deadline = deadline;
    e.Period = period;
    e.TimerSequence = ++TimerSequence;
    Timers.insert({deadline, e.TimerSequence, index});
    hot_.NextDue = NextDeadline();
    UpdateTimerDue();
  }

  UINT64 NextDeadline() const { return std::get<0>(*Timers.begin()); }
  void UpdateTimerDue() {
    const bool due = hot_.NextDue != UINT64_MAX && (RealTime || hot_.NextDue <= hot_.VirtualNow);
    hot_.Gate = (hot_.Gate & ~kTimerDue) | (due ? kTimerDue : 0);
  }

  // Fires the earliest timer: re-arms a periodic one first (its notify may
  // cancel or close it), then signals it.
  void FireFirst() {
    auto [deadline, sequence, index] = *Timers.begin();
    Event &e = Slots[index];
    if (e.Period != 0) {
      UINT64 next = SaturatingAdd(deadline, e.Period);
      // On the host clock a late timer fires once, not once per missed period.
      if (RealTime && next <= Now()) next = SaturatingAdd(Now(), e.Period);
      Arm(index, next, e.Period);
    } else {
      Disarm(index);
    }
    Signal(index);
  }

  // Fires every timer due at the current time (the limit is read once, so a
  // short period on the host clock cannot keep this loop going).
  void FireDue() {
    if (hot_.NextDue == UINT64_MAX) return;
    const UINT64 limit = Now();
    if (hot_.NextDue > limit) return;
    while (!Timers.empty() && NextDeadline() <= limit) FireFirst();
  }

  // Virtual clock: moves to `target`, firing due timers in deadline order
  // with the clock at each deadline, idle hooks first if asked.
  void StepTo(UINT64 target, bool runIdleHooks) {
    for (;;) {
      if (runIdleHooks) RunIdleHooks();
      if (Timers.empty() || NextDeadline() > target) break;
      hot_.VirtualNow = std::max(hot_.VirtualNow, NextDeadline());
      UpdateTimerDue();
      FireFirst();
    }
    hot_.VirtualNow = std::max(hot_.VirtualNow, target);
    UpdateTimerDue();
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
    uint32_t index = Find(event);
    if (index == kNone || (Slots[index].Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    FireDue();
    index = Find(event);  // a timer's notify may have closed it
    if (index != kNone && !Slots[index].Signaled && (Slots[index].Type & EVT_NOTIFY_WAIT)) {
      // A wait event's notify is how it gets signalled: give it its chance.
      Queue(index);
      DispatchAbove(hot_.Tpl);
      index = Find(event);
    }
    if (index != kNone && Slots[index].Signaled) {
      Slots[index].Signaled = false;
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
    if (FruitlessChecks == 0 || FruitlessSince != hot_.VirtualNow) {
      FruitlessSince = hot_.VirtualNow;
      FruitlessChecks = 0;
    }
    if (++FruitlessChecks < kBusyPollLimit) return;
    FruitlessChecks = 0;
    RunIdleHooks();
    if (!Timers.empty()) StepTo(NextDeadline(), false);
  }
};

SimEvents::SimEvents(Firmware &firmware)
    : firmware_(firmware), lint_(firmware.Options().TplPairingLint), impl_(new Impl(firmware)) {}
SimEvents::~SimEvents() { delete impl_; }

EFI_TPL SimEvents::RaiseTplMisused(EFI_TPL newTpl) {
  const EFI_TPL old = hot_.Tpl;
  if (newTpl > TPL_HIGH_LEVEL) {
    firmware_.Violation("RaiseTPL(%llu) above TPL_HIGH_LEVEL", (unsigned long long)newTpl);
  } else {
    firmware_.Violation("RaiseTPL(%llu) below the current TPL %llu", (unsigned long long)newTpl,
                        (unsigned long long)old);
  }
  return old;
}

void SimEvents::RestoreTplSlow(EFI_TPL oldTpl) {
  Impl &m = *impl_;
  if (oldTpl > hot_.Tpl) {
    firmware_.Violation("RestoreTPL(%llu) above the current TPL %llu", (unsigned long long)oldTpl,
                        (unsigned long long)hot_.Tpl);
    return;
  }
  m.RestoreTo(oldTpl);
}

void SimEvents::RestoreRunning(EFI_TPL oldTpl, void (*full)(EFI_TPL)) {
  if (int64_t(hot_.Gate) < 0 || oldTpl > hot_.Tpl) return full(oldTpl);
  hot_.Owner->RestoreTo(oldTpl);
}

void SimEvents::LintRaise(EFI_TPL old, EFI_TPL newTpl) {
  // A refused raise (a violation already) changed nothing to undo.
  if (newTpl < old || newTpl > TPL_HIGH_LEVEL) return;
  impl_->LintStack.push_back({old, newTpl == old});
}

void SimEvents::LintRestore(EFI_TPL oldTpl) {
  Impl &m = *impl_;
  while (m.LintStack.size() > m.LintBase && m.LintStack.back().Unchanged && m.LintStack.back().From != oldTpl)
    m.LintStack.pop_back();
  if (m.LintStack.size() > m.LintBase && m.LintStack.back().From == oldTpl) {
    m.LintStack.pop_back();
    return;
  }
  if (m.LintStack.size() == m.LintBase) {
    firmware_.Violation("RestoreTPL(%llu) at TPL %llu undoes no RaiseTPL of this %s", (unsigned long long)oldTpl,
                        (unsigned long long)hot_.Tpl, m.NotifyDepth == 0 ? "program" : "notify function");
    return;
  }
  firmware_.Violation("RestoreTPL(%llu) at TPL %llu does not undo the most recent unmatched RaiseTPL, which raised "
                      "from TPL %llu",
                      (unsigned long long)oldTpl, (unsigned long long)hot_.Tpl, (unsigned long long)m.LintStack.back().From);
  // Undo down to the raise it does match, if any, so one slip is reported once.
  for (size_t i = m.LintStack.size(); i > m.LintBase; --i) {
    if (m.LintStack[i - 1].From == oldTpl) {
      m.LintStack.resize(i - 1);
      break;
    }
  }
}

EFI_STATUS SimEvents::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void *context,
                                  const EFI_GUID *group, EFI_EVENT *event) {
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

  uint32_t index = impl_->TakeSlot();
  if (index == kNone) return EFI_OUT_OF_RESOURCES;
  Event &e = impl_->Slots[index];
  e.Generation = gNextGeneration.fetch_add(1, std::memory_order_relaxed) & kGenerationMask;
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
  e.Handle = HandleOf(e.Generation, index);
  if (type & EVT_NOTIFY_SIGNAL) e.Clear = impl_->UbootEvents ? NotifyClear::After : NotifyClear::Before;
  e.Direct = e.Clear == NotifyClear::Before && !e.InGroup;
  *event = e.Handle;
  return EFI_SUCCESS;
}

EFI_STATUS SimEvents::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  uint32_t index = impl_->Find(event);
  if (index == kNone || !(impl_->Slots[index].Type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  switch (type) {
    case TimerCancel:
      impl_->Disarm(index);
      return EFI_SUCCESS;
    case TimerPeriodic: {
      UINT64 period = triggerTime != 0 ? triggerTime : kTimerTick;
      impl_->Arm(index, SaturatingAdd(Now(), period), period);
      return EFI_SUCCESS;
    }
    case TimerRelative:
      impl_->Arm(index, SaturatingAdd(Now(), triggerTime), 0);
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS SimEvents::WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (hot_.Tpl != TPL_APPLICATION) {
    firmware_.Violation("WaitForEvent at TPL %llu (only TPL_APPLICATION)", (unsigned long long)hot_.Tpl);
    return EFI_UNSUPPORTED;
  }
  if (firmware_.Options().UbootEvents) {
    for (UINTN i = 0; i < count; ++i) {
      const uint32_t slot = impl_->Find(events[i]);
      if (slot != kNone && impl_->Slots[slot].Type == 0) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
    }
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
  uint32_t index = impl_->Find(event);
  if (index == kNone) return EFI_INVALID_PARAMETER;
  return impl_->Signal(index);
}

EFI_STATUS SimEvents::SignalByProgram(EFI_EVENT event) {
  Impl &m = *hot_.Owner;
  uint32_t index = m.Find(event);
  if (index == kNone) return EFI_INVALID_PARAMETER;
  return m.Signal(index);
}

EFI_STATUS SimEvents::CloseEvent(EFI_EVENT event) {
  uint32_t index = impl_->Find(event);
  if (index == kNone) return EFI_INVALID_PARAMETER;
  impl_->Disarm(index);
  impl_->Unqueue(index);
  impl_->ReleaseSlot(index);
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

bool SimEvents::IsEvent(EFI_EVENT event) const { return impl_->Find(event) != kNone; }

bool SimEvents::IsSignaled(EFI_EVENT event) const {
  const Event *e = impl_->FindEvent(event);
  return e != nullptr && e->Signaled;
}

bool SimEvents::TimerArmed(EFI_EVENT event, UINT64 *deadline, UINT64 *period) const {
  const Event *e = impl_->FindEvent(event);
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

size_t SimEvents::OpenEventCount() const { return impl_->OpenCount; }

std::string SimEvents::OpenEventReport() const {
  std::string report;
  for (uint32_t index : impl_->LiveSlots()) {
    const Event &e = impl_->Slots[index];
    char line[256];
    int n = std::snprintf(line, sizeof line, "event %#" PRIxPTR " type %#x",
                          reinterpret_cast<uintptr_t>(impl_->HandleOfSlot(index)), e.Type);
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
  impl_->MarkGroup(group);
  impl_->DispatchAbove(hot_.Tpl);
}

void SimEvents::Preempt(UINT64 atLeast) {
  Impl &m = *impl_;
  if (m.RealTime) return;
  UINT64 target = SaturatingAdd(hot_.VirtualNow, atLeast);
  if (!m.Timers.empty()) target = std::max(target, m.NextDeadline());
  m.StepTo(target, false);
}

int SimEvents::AddIdleHook(std::function<void()> hook) {
  int id = impl_->NextHookId++;
  impl_->IdleHooks.emplace(id, std::make_shared<std::function<void()>>(std::move(hook)));
  return id;
}

void SimEvents::RemoveIdleHook(int id) { impl_->IdleHooks.erase(id); }

void SimEvents::RunIdleHooks() { impl_->RunIdleHooks(); }

}  // namespace sim
