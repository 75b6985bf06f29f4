// The in-memory wire: a test sees the exact bytes of every frame the
// controller sends, injects any frame, and decides when and how each
// transmission completes. Two or more wires can share a MemorySegment, a
// hub that carries every frame sent on one to all the others.
//
// Frames for the client (injected or from the segment) are handed up at once
// when the TPL allows (below TPL_CALLBACK), otherwise queued until the
// client polls (MNP's tick or Poll) or the firmware is idle (Advance,
// Stall, WaitForEvent run the wire's idle hook). Frames from the segment are
// always queued: a controller's transmission never runs its peer's receive
// path inside it.
//
// Steady-state traffic allocates nothing: queued frames and captured frames
// reuse their buffers, and capture can be turned off.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/net/SimWire.h"

namespace sim {

class MemorySegment;

class MemoryWire : public SimWire {
 public:
  explicit MemoryWire(Firmware &firmware);
  ~MemoryWire() override;

  // ---- Frames sent by the client ----------------------------------------
  struct SentFrame {
    uint64_t Serial;  // 1, 2, ... in the order the wire accepted them
    std::vector<uint8_t> Bytes;
  };
  // Keeps a copy of every accepted frame (on by default). Off, frames are
  // only counted and numbered.
  void SetCapture(bool on) {
    capture_ = on;
    UpdateImmediate();
  }
  const std::vector<SentFrame> &Sent() const { return sent_; }
  std::vector<SentFrame> TakeSent();  // the captured frames, then none
  void ClearSent();
  uint64_t LastSerial() const { return nextSerial_ - 1; }

  // ---- Transmit completion ------------------------------------------------
  enum class Completion {
    Immediate,  // done with the chosen status inside Transmit
    Held,       // kept until Release or ReleaseAll
    Delayed,    // done with the chosen status `delay` later on the firmware clock
  };
  void SetCompletion(Completion mode, EFI_STATUS status = EFI_SUCCESS, uint64_t delay100ns = 0);
  // Transmit refuses every frame with this status (EFI_SUCCESS: accepts).
  void SetRefusal(EFI_STATUS status) {
    refusal_ = status;
    UpdateImmediate();
  }
  // Serials of the frames not yet completed, oldest first.
  std::vector<uint64_t> Held() const;
  // Completes one held frame with `status`; false if it is not held.
  bool Release(uint64_t serial, EFI_STATUS status = EFI_SUCCESS);
  size_t ReleaseAll(EFI_STATUS status = EFI_SUCCESS);

  // ---- Frames to the client ---------------------------------------------
  enum class Delivery {
    Now,     // handed up inside Inject when the TPL allows, else queued
    Queued,  // kept until the client polls or the firmware is idle
  };
  void Inject(const std::vector<uint8_t> &frame, Delivery delivery = Delivery::Now);
  void Inject(const uint8_t *frame, size_t length, Delivery delivery = Delivery::Now);
  size_t QueuedForClient() const { return rxQueue_.size(); }
  // Hands up the queued frames if the TPL allows; returns how many.
  size_t Pump();

  MemorySegment *Segment() const { return segment_; }

 protected:
  EFI_STATUS DoTransmit(const uint8_t *frame, size_t length, void *cookie) override;
  size_t DoPoll() override;
  void DoDetach() override;

 private:
  friend class MemorySegment;
  struct HeldFrame {
    uint64_t Serial;
    void *Cookie;
    uint64_t Due;  // firmware time, for Delayed
    EFI_STATUS Status;
  };
  // Tells SimWire whether every frame is done at once and nothing more.
  void UpdateImmediate() {
    SetImmediateTransmit(!capture_ && segment_ == nullptr && completion_ == Completion::Immediate && !EFI_ERROR(refusal_),
                         completionStatus_);
  }
  // A frame that is captured, carried to a segment or completed later (or
  // one written to pcap).
  [[gnu::noinline]] void TransmitKept(const uint8_t *frame, size_t length, void *cookie, uint64_t serial);
  void Enqueue(const uint8_t *frame, size_t length);
  size_t DeliverQueued();
  size_t CompleteDue();
  void ArmTimer();
  static VOID EFIAPI TimerNotify(EFI_EVENT event, VOID *context);

  bool capture_ = true;
  std::vector<SentFrame> sent_;
  std::vector<std::vector<uint8_t>> spareBuffers_;

  Completion completion_ = Completion::Immediate;
  EFI_STATUS completionStatus_ = EFI_SUCCESS;
  uint64_t delay_ = 0;
  EFI_STATUS refusal_ = EFI_SUCCESS;
  std::deque<HeldFrame> held_;
  EFI_EVENT timer_ = nullptr;

  std::deque<std::vector<uint8_t>> rxQueue_;
  bool delivering_ = false;
  int idleHook_ = 0;
  MemorySegment *segment_ = nullptr;
};

// A hub: every frame sent by a member is queued for every other member.
// Members must be disconnected (or the segment destroyed) before they go.
class MemorySegment {
 public:
  MemorySegment() = default;
  ~MemorySegment();
  MemorySegment(const MemorySegment &) = delete;
  MemorySegment &operator=(const MemorySegment &) = delete;

  void Connect(MemoryWire &wire);
  void Disconnect(MemoryWire &wire);
  // Hands up the queued frames of every member (as their polls would).
  size_t Pump();

 private:
  friend class MemoryWire;
  void Carry(const MemoryWire &from, const uint8_t *frame, size_t length);
  std::vector<MemoryWire *> members_;
};

}  // namespace sim
