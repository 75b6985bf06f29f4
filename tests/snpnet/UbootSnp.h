// A simulated EFI_SIMPLE_NETWORK_PROTOCOL that behaves as U-Boot's does
// (measured on U-Boot 2023.01 under QEMU): it starts Stopped; its mode
// reads MaxPacketSize 1522, a zero BroadcastAddress and PermanentAddress,
// no media-present support and no receive filters; ReceiveFilters and
// Statistics answer EFI_UNSUPPORTED. Received frames wait in a queue;
// WaitForPacket is signalled when a frame arrives on an empty queue (not
// again while frames wait undrained) and may be signalled with nothing
// there. Transmitted frames are copied and their buffers held until the
// test gives them back (at once by default), in the order it chooses.
//
// Installed on a handle of its own with a MAC device path; the handle goes
// with the object.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/SimpleNetwork.h"

namespace snpnettest {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

struct UbootSnpOptions {
  Mac Address = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  EFI_SIMPLE_NETWORK_STATE State = EfiSimpleNetworkStopped;
  uint32_t MaxPacketSize = 1522;
  uint8_t IfType = NET_IFTYPE_ETHERNET;
  bool MediaPresentSupported = false;
  bool MediaPresent = false;
  uint32_t ReceiveFilterMask = 0;  // nonzero: ReceiveFilters works for these bits
  uint32_t MaxMCastFilterCount = 0;
  bool RecycleAtOnce = true;    // GetStatus gives a buffer back right after its Transmit
  size_t TransmitCapacity = 32;  // buffers held before Transmit answers EFI_NOT_READY
  EFI_STATUS StartStatus = EFI_SUCCESS;
  EFI_STATUS InitializeStatus = EFI_SUCCESS;
};

struct UbootSnpCounters {
  unsigned Start = 0, Stop = 0, Initialize = 0, Shutdown = 0;
  unsigned ReceiveCalls = 0, ReceiveFiltersCalls = 0, GetStatusCalls = 0;
};

struct ReceiveFilterCall {
  uint32_t Enable, Disable;
  bool ResetMCastFilter;
  std::vector<Mac> Groups;
};

class UbootSnp {
 public:
  UbootSnp(sim::Firmware &firmware, const UbootSnpOptions &options = {});
  ~UbootSnp();
  UbootSnp(const UbootSnp &) = delete;
  UbootSnp &operator=(const UbootSnp &) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_SIMPLE_NETWORK_PROTOCOL *Protocol() { return &record_.Protocol; }
  EFI_SIMPLE_NETWORK_MODE &Mode() { return mode_; }

  // A frame arrives.
  void Inject(const Bytes &frame);
  // WaitForPacket is signalled although nothing arrived.
  void SignalSpuriously();
  size_t Waiting() const { return received_.size(); }

  // Frames transmitted so far (copies), oldest first; taken away.
  std::vector<Bytes> TakeSent();
  // Buffers the device holds (transmitted, not yet given back), oldest first.
  const std::vector<const void *> &Held() const { return held_; }
  // Makes GetStatus give back the held buffer at Index.
  void Complete(size_t index);
  std::vector<ReceiveFilterCall> &FilterCalls() { return filterCalls_; }
  const UbootSnpCounters &Counters() const { return counters_; }

 private:
  struct Record {
    EFI_SIMPLE_NETWORK_PROTOCOL Protocol;
    UbootSnp *Owner;
  };
  static UbootSnp *From(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI Start(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN);
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN);
  static EFI_STATUS EFIAPI Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                          BOOLEAN ResetMCastFilter, UINTN Count, EFI_MAC_ADDRESS *Filter);
  static EFI_STATUS EFIAPI StationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_MAC_ADDRESS *);
  static EFI_STATUS EFIAPI Statistics(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN *, EFI_NETWORK_STATISTICS *);
  static EFI_STATUS EFIAPI MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *);
  static EFI_STATUS EFIAPI NvData(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN, UINTN, VOID *);
  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf);
  static EFI_STATUS EFIAPI Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize,
                                    VOID *Buffer, EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *, UINT16 *);
  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize,
                                   VOID *Buffer, EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *, UINT16 *);
  static VOID EFIAPI WaitNotify(EFI_EVENT, VOID *) {}
  EFI_STATUS NeedInitialized() const;

  sim::Firmware &firmware_;
  UbootSnpOptions options_;
  EFI_SIMPLE_NETWORK_MODE mode_{};
  Record record_{};
  std::vector<uint8_t> devicePath_;
  EFI_HANDLE handle_ = nullptr;
  std::deque<Bytes> received_;
  std::vector<Bytes> sent_;
  std::vector<const void *> held_;
  std::deque<const void *> done_;  // GetStatus gives these back, oldest first
  std::vector<ReceiveFilterCall> filterCalls_;
  UbootSnpCounters counters_;
};

}  // namespace snpnettest
