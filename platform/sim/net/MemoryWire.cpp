/*
 * Moves frames between a client and a test through two queues: held_ for transmissions awaiting
 * completion and rxQueue_ for frames awaiting delivery. DoTransmit captures, carries and completes
 * or holds a frame; Inject and a segment's Carry fill the receive queue, which Pump and DoPoll
 * empty. Upcalls can re-enter the wire, so entries leave their queue before the client hears of
 * them. Used buffers go to a shared spare list for later frames.
 */
#include "sim/net/MemoryWire.h"

#include <algorithm>

#include "sim/SimEvents.h"

namespace sim {

MemoryWire::MemoryWire(Firmware &firmware) : SimWire(firmware) {
  // Capture starts on, so this first call reports that frames cannot take the immediate path.
  UpdateImmediate();
  idleHook_ = firmware_.Events().AddIdleHook([this] { Pump(); });
}

// The segment, the idle hook and the timer each hold a pointer to this wire, so all three must let
// go before its members are destroyed.
MemoryWire::~MemoryWire() {
  if (segment_ != nullptr) segment_->Disconnect(*this);
  firmware_.Events().RemoveIdleHook(idleHook_);
  if (timer_ != nullptr) firmware_.BootServices()->CloseEvent(timer_);
}

// ---- Sent frames ------------------------------------------------------------

std::vector<MemoryWire::SentFrame> MemoryWire::TakeSent() {
  std::vector<SentFrame> taken;
  taken.swap(sent_);
  return taken;
}

void MemoryWire::ClearSent() {
  // Keeps each buffer's capacity for reuse, whereas TakeSent gives the buffers away with the
  // frames.
  for (SentFrame &frame : sent_) spareBuffers_.push_back(std::move(frame.Bytes));
  sent_.clear();
}

// A frame done at once and neither kept nor carried does not come here
// (SimWire::SetImmediateTransmit).
EFI_STATUS MemoryWire::DoTransmit(const uint8_t *frame, size_t length, void *cookie) {
  CheckFrameSize(length);
  // A refused frame takes no serial and is neither captured nor carried.
  if (EFI_ERROR(refusal_)) return refusal_;
  TransmitKept(frame, length, cookie, nextSerial_++);
  return EFI_SUCCESS;
}

void MemoryWire::TransmitKept(const uint8_t *frame, size_t length, void *cookie, uint64_t serial) {
  if (capture_) {
    std::vector<uint8_t> bytes;
    if (!spareBuffers_.empty()) {
      bytes = std::move(spareBuffers_.back());
      spareBuffers_.pop_back();
    }
    bytes.assign(frame, frame + length);
    sent_.push_back(SentFrame{serial, std::move(bytes)});
  }
  // The frame is copied and carried before completion, since the client may reuse its memory once
  // told that the frame is done.
  if (segment_ != nullptr) segment_->Carry(*this, frame, length);

  switch (completion_) {
    case Completion::Immediate:
      CompleteTransmit(cookie, completionStatus_);
      break;
    case Completion::Held:
      // A due time of zero marks a frame that CompleteDue and ArmTimer must pass over.
      held_.push_back(HeldFrame{serial, cookie, 0, completionStatus_});
      break;
    case Completion::Delayed:
      held_.push_back(HeldFrame{serial, cookie, firmware_.Events().Now() + delay_, completionStatus_});
      ArmTimer();
      break;
  }
}

// ---- Completion ---------------------------------------------------------------

void MemoryWire::SetCompletion(Completion mode, EFI_STATUS status, uint64_t delay100ns) {
  // Affects later transmissions; frames already held keep the status and due time they were queued
  // with.
  completion_ = mode;
  completionStatus_ = status;
  delay_ = delay100ns;
  UpdateImmediate();
}

std::vector<uint64_t> MemoryWire::Held() const {
  std::vector<uint64_t> serials;
  for (const HeldFrame &frame : held_) serials.push_back(frame.Serial);
  return serials;
}

// Works for Held and Delayed frames alike, and the status given here replaces the one stored with
// the frame.
bool MemoryWire::Release(uint64_t serial, EFI_STATUS status) {
  auto it = std::find_if(held_.begin(), held_.end(), [&](const HeldFrame &f) { return f.Serial == serial; });
  if (it == held_.end()) return false;
  void *cookie = it->Cookie;
  held_.erase(it);  // before the upcall: the client may transmit again inside it
  CompleteTransmit(cookie, status);
  return true;
}

size_t MemoryWire::ReleaseAll(EFI_STATUS status) {
  size_t count = 0;
  // Tests the queue afresh each time, so frames held again by a client transmitting inside the
  // upcall are released as well.
  while (!held_.empty()) {
    void *cookie = held_.front().Cookie;
    held_.pop_front();
    CompleteTransmit(cookie, status);
    ++count;
  }
  return count;
}

// Searches from the start after each upcall, because the client may have changed held_ and made
// old iterators invalid. The time is read once, so all frames are judged against the same moment.
size_t MemoryWire::CompleteDue() {
  size_t count = 0;
  const uint64_t now = firmware_.Events().Now();
  for (;;) {
    auto it = std::find_if(held_.begin(), held_.end(), [&](const HeldFrame &f) { return f.Due != 0 && f.Due <= now; });
    if (it == held_.end()) break;
    void *cookie = it->Cookie;
    EFI_STATUS status = it->Status;
    held_.erase(it);
    CompleteTransmit(cookie, status);
    ++count;
  }
  return count;
}

// Aims the single timer at the earliest due time: with frames due at 500 and 300 and the clock at
// 200, it is set for 100. The timer is created on first use and cancelled when no held frame has a
// due time.
void MemoryWire::ArmTimer() {
  EFI_BOOT_SERVICES *bs = firmware_.BootServices();
  if (timer_ == nullptr &&
      EFI_ERROR(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TimerNotify, this, &timer_))) {
    firmware_.Violation("the in-memory wire could not create its completion timer");
    return;
  }
  uint64_t next = UINT64_MAX;
  for (const HeldFrame &frame : held_) {
    if (frame.Due != 0) next = std::min(next, frame.Due);
  }
  if (next == UINT64_MAX) {
    bs->SetTimer(timer_, TimerCancel, 0);
    return;
  }
  const uint64_t now = firmware_.Events().Now();
  // An overdue frame gives zero rather than an unsigned wraparound.
  bs->SetTimer(timer_, TimerRelative, next > now ? next - now : 0);
}

VOID EFIAPI MemoryWire::TimerNotify(EFI_EVENT, VOID *context) {
  auto *self = static_cast<MemoryWire *>(context);
  // A TPL_CALLBACK notify runs only while none of the client's code (all at
  // TPL_CALLBACK) is active, so the upcalls may come from here.
  self->CompleteDue();
  self->ArmTimer();
}

void MemoryWire::DoDetach() {
  // Fails what is still pending, so each held cookie gets its completion before the client goes.
  ReleaseAll(EFI_ABORTED);
  if (timer_ != nullptr) firmware_.BootServices()->SetTimer(timer_, TimerCancel, 0);
}

// ---- Frames to the client -------------------------------------------------------

void MemoryWire::Enqueue(const uint8_t *frame, size_t length) {
  std::vector<uint8_t> bytes;
  if (!spareBuffers_.empty()) {
    bytes = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
  }
  bytes.assign(frame, frame + length);
  rxQueue_.push_back(std::move(bytes));
}

void MemoryWire::Inject(const std::vector<uint8_t> &frame, Delivery delivery) {
  Inject(frame.data(), frame.size(), delivery);
}

void MemoryWire::Inject(const uint8_t *frame, size_t length, Delivery delivery) {
  Enqueue(frame, length);
  if (delivery == Delivery::Now) Pump();
}

size_t MemoryWire::DeliverQueued() {
  // Frames queued by the upcalls below wait for the next round, so one call
  // cannot loop forever between two controllers answering each other.
  if (delivering_) return 0;
  delivering_ = true;
  size_t count = 0;
  // The budget is the queue length at the start: with three frames waiting and two added by
  // upcalls, three are taken and two stay. Only frames that Deliver accepts are counted, but
  // refused ones leave the queue too.
  for (size_t budget = rxQueue_.size(); budget > 0 && !rxQueue_.empty(); --budget) {
    std::vector<uint8_t> bytes = std::move(rxQueue_.front());
    rxQueue_.pop_front();
    if (Deliver(bytes.data(), bytes.size())) ++count;
    spareBuffers_.push_back(std::move(bytes));
  }
  delivering_ = false;
  return count;
}

size_t MemoryWire::Pump() {
  // Leaves the frames queued when no client is attached or the TPL forbids upcalls.
  if (rxQueue_.empty() || !Attached() || !MayUpcallNow()) return 0;
  return DeliverQueued();
}

size_t MemoryWire::DoPoll() { return DeliverQueued() + CompleteDue(); }

// ---- Segment ------------------------------------------------------------------------

MemorySegment::~MemorySegment() {
  // Clears the back pointers so that surviving wires do not reach a destroyed hub, and lets them
  // use the immediate path again.
  for (MemoryWire *wire : members_) {
    wire->segment_ = nullptr;
    wire->UpdateImmediate();
  }
}

void MemorySegment::Connect(MemoryWire &wire) {
  // Connecting twice changes nothing, so a wire is not listed twice and does not get frames in
  // duplicate.
  if (wire.segment_ == this) return;
  if (wire.segment_ != nullptr) wire.segment_->Disconnect(wire);
  members_.push_back(&wire);
  wire.segment_ = this;
  wire.UpdateImmediate();
}

void MemorySegment::Disconnect(MemoryWire &wire) {
  members_.erase(std::remove(members_.begin(), members_.end(), &wire), members_.end());
  if (wire.segment_ == this) wire.segment_ = nullptr;
  wire.UpdateImmediate();
}

void MemorySegment::Carry(const MemoryWire &from, const uint8_t *frame, size_t length) {
  for (MemoryWire *wire : members_) {
    // Queues a copy without delivering it, so the sender's transmission cannot start a peer's
    // receive path.
    if (wire != &from) wire->Enqueue(frame, length);
  }
}

size_t MemorySegment::Pump() {
  size_t count = 0;
  // Members are pumped in the order they joined; a reply queued for an earlier member is left for
  // a later round.
  for (MemoryWire *wire : members_) count += wire->Pump();
  return count;
}

}  // namespace sim
