/*
 * Emulates a network interface in memory, so that tests can drive a network driver through the
 * UEFI firmware tables. Static entry points find their object through the protocol pointer and act
 * on one shared mode structure, whose State decides which calls succeed: Start, then Initialize,
 * come before any traffic. Frames put in by Inject wait in received_ until Receive copies them
 * out. Transmit copies a frame to sent_ for the test and passes the caller's buffer pointer
 * through held_, done_ or both, until GetStatus hands it back.
 */
#include "UbootSnp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "uefi/protocol/DevicePath.h"

namespace snpnettest {

UbootSnp::UbootSnp(sim::Firmware &firmware, const UbootSnpOptions &options) : firmware_(firmware), options_(options) {
  mode_.State = options.State;
  mode_.HwAddressSize = 6;
  mode_.MediaHeaderSize = 14;
  mode_.MaxPacketSize = options.MaxPacketSize;
  mode_.ReceiveFilterMask = options.ReceiveFilterMask;
  mode_.MaxMCastFilterCount = options.MaxMCastFilterCount;
  std::memcpy(mode_.CurrentAddress.Addr, options.Address.data(), 6);
  mode_.IfType = options.IfType;
  mode_.MediaPresentSupported = options.MediaPresentSupported ? TRUE : FALSE;
  mode_.MediaPresent = options.MediaPresent ? TRUE : FALSE;

  // The whole table is assigned here with a null event, so this has to come before CreateEvent,
  // which writes WaitForPacket into the same record.
  record_.Protocol = EFI_SIMPLE_NETWORK_PROTOCOL{0x00010000, Start,     Stop,         Initialize, Reset,
                                                 Shutdown,   ReceiveFilters, StationAddress, Statistics,
                                                 MCastIpToMac, NvData, GetStatus,    Transmit,   Receive,
                                                 nullptr,    &mode_};
  record_.Owner = this;
  EFI_BOOT_SERVICES *bs = firmware.BootServices();
  // An EVT_NOTIFY_WAIT event must have a notify function; this one does nothing, so the event
  // becomes signalled only through Inject or SignalSpuriously.
  EXPECT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitNotify, nullptr, &record_.Protocol.WaitForPacket),
            EFI_SUCCESS);

  MAC_ADDR_DEVICE_PATH node{};
  node.Header.Type = MESSAGING_DEVICE_PATH;
  node.Header.SubType = MSG_MAC_ADDR_DP;
  SetDevicePathNodeLength(&node.Header, sizeof(node));
  std::memcpy(node.MacAddress.Addr, options.Address.data(), 6);
  node.IfType = options.IfType;
  const auto *bytes = reinterpret_cast<const uint8_t *>(&node);
  devicePath_.assign(bytes, bytes + sizeof(node));
  // The last two bytes are the end node's own length, 4, low byte first.
  const uint8_t end[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  devicePath_.insert(devicePath_.end(), end, end + 4);
  // The firmware gets a pointer into devicePath_, so the vector must be complete by now: growing
  // it later could move the bytes away from the installed interface.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle_, &gEfiDevicePathProtocolGuid, devicePath_.data(),
                                                  &gEfiSimpleNetworkProtocolGuid, &record_.Protocol, nullptr),
            EFI_SUCCESS);
}

UbootSnp::~UbootSnp() {
  EFI_BOOT_SERVICES *bs = firmware_.BootServices();
  // Uninstalling takes the same interface pointers as installing. The event is closed only
  // afterwards, since a driver disconnected by this call may still refer to it.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(handle_, &gEfiDevicePathProtocolGuid, devicePath_.data(),
                                                    &gEfiSimpleNetworkProtocolGuid, &record_.Protocol, nullptr),
            EFI_SUCCESS);
  bs->CloseEvent(record_.Protocol.WaitForPacket);
}

void UbootSnp::Inject(const Bytes &frame) {
  // Emptiness has to be read before the push, after which the queue is never empty.
  const bool wasEmpty = received_.empty();
  received_.push_back(frame);
  if (wasEmpty) firmware_.BootServices()->SignalEvent(record_.Protocol.WaitForPacket);
}

void UbootSnp::SignalSpuriously() { firmware_.BootServices()->SignalEvent(record_.Protocol.WaitForPacket); }

std::vector<Bytes> UbootSnp::TakeSent() {
  // Swapping leaves sent_ empty, so the next call returns only frames transmitted after this one.
  std::vector<Bytes> out;
  out.swap(sent_);
  return out;
}

void UbootSnp::Complete(size_t index) {
  // A failed ASSERT returns from the function, so an index out of range never reaches the vector.
  ASSERT_LT(index, held_.size());
  done_.push_back(held_[index]);
  // Later buffers move down by one: with A, B, C held, Complete(1) queues B for GetStatus and
  // index 1 then names C.
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
}

UbootSnp *UbootSnp::From(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  // The cast in the next line relies on the protocol and its record sharing one address. This must
  // therefore be the installed protocol itself, not a copy of the structure.
  static_assert(offsetof(Record, Protocol) == 0);
  return reinterpret_cast<Record *>(This)->Owner;
}

EFI_STATUS UbootSnp::NeedInitialized() const {
  // Stopped and merely started are told apart: the first gives EFI_NOT_STARTED, the second
  // EFI_DEVICE_ERROR.
  if (mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  return mode_.State == EfiSimpleNetworkInitialized ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI UbootSnp::Start(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  UbootSnp *self = From(This);
  // Counted before any check, so the counter shows attempts, refused ones included.
  self->counters_.Start++;
  if (self->mode_.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  // A configured failure leaves the state Stopped, so the driver may try again.
  if (EFI_ERROR(self->options_.StartStatus)) return self->options_.StartStatus;
  self->mode_.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UbootSnp::Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  UbootSnp *self = From(This);
  self->counters_.Stop++;
  if (self->mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  self->mode_.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UbootSnp::Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  UbootSnp *self = From(This);
  self->counters_.Initialize++;
  // Only Stopped is refused; initializing twice succeeds and keeps the queues. The extra buffer
  // sizes asked for are ignored.
  if (self->mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (EFI_ERROR(self->options_.InitializeStatus)) return self->options_.InitializeStatus;
  self->mode_.State = EfiSimpleNetworkInitialized;
  return EFI_SUCCESS;
}

// Checks the state and nothing more: queued frames and held buffers survive a reset.
EFI_STATUS EFIAPI UbootSnp::Reset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) { return From(This)->NeedInitialized(); }

EFI_STATUS EFIAPI UbootSnp::Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  UbootSnp *self = From(This);
  self->counters_.Shutdown++;
  EFI_STATUS status = self->NeedInitialized();
  if (EFI_ERROR(status)) return status;
  // Pending transmissions end; their buffers are the driver's again.
  self->held_.clear();
  // Completed buffers not yet collected are dropped too, so a GetStatus after the next Initialize
  // can't return a stale pointer. Frames in received_ and sent_ stay.
  self->done_.clear();
  // Back to Started rather than Stopped, so Initialize can follow without another Start.
  self->mode_.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UbootSnp::ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                           BOOLEAN ResetMCastFilter, UINTN Count, EFI_MAC_ADDRESS *Filter) {
  UbootSnp *self = From(This);
  self->counters_.ReceiveFiltersCalls++;
  if (self->options_.ReceiveFilterMask == 0) return EFI_UNSUPPORTED;
  ReceiveFilterCall call{Enable, Disable, ResetMCastFilter != FALSE, {}};
  for (UINTN i = 0; i < Count; ++i) {
    Mac mac;
    // EFI_MAC_ADDRESS has room for 32 bytes; an Ethernet address fills the first 6.
    std::copy(Filter[i].Addr, Filter[i].Addr + 6, mac.begin());
    call.Groups.push_back(mac);
  }
  self->filterCalls_.push_back(call);
  // Disable is applied last and wins for a bit in both masks: setting 0x02 with Enable 0x05 and
  // Disable 0x04 gives 0x03.
  self->mode_.ReceiveFilterSetting = (self->mode_.ReceiveFilterSetting | Enable) & ~Disable;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UbootSnp::StationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_MAC_ADDRESS *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UbootSnp::Statistics(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN *, EFI_NETWORK_STATISTICS *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UbootSnp::MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UbootSnp::NvData(EFI_SIMPLE_NETWORK_PROTOCOL *, BOOLEAN, UINTN, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UbootSnp::GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  UbootSnp *self = From(This);
  self->counters_.GetStatusCalls++;
  EFI_STATUS status = self->NeedInitialized();
  if (EFI_ERROR(status)) return status;
  if (InterruptStatus != nullptr) *InterruptStatus = 0;
  // Without TxBuf the completed buffers stay queued. With it, one buffer comes back per call, and
  // null means none is ready, so a driver calls repeatedly to collect several.
  if (TxBuf != nullptr) {
    *TxBuf = nullptr;
    if (!self->done_.empty()) {
      *TxBuf = const_cast<void *>(self->done_.front());
      self->done_.pop_front();
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UbootSnp::Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize,
                                     VOID *Buffer, EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *, UINT16 *) {
  UbootSnp *self = From(This);
  EFI_STATUS status = self->NeedInitialized();
  if (EFI_ERROR(status)) return status;
  // The wire always passes whole frames.
  EXPECT_EQ(HeaderSize, 0u);
  // 14 bytes is the Ethernet header, the same as MediaHeaderSize.
  if (Buffer == nullptr || BufferSize < 14) return EFI_INVALID_PARAMETER;
  // Only held_ counts against the capacity. With a capacity of 2 and two buffers held, a third
  // Transmit is refused until Complete moves one to done_, even before GetStatus collects it.
  if (self->held_.size() >= self->options_.TransmitCapacity) return EFI_NOT_READY;
  const auto *bytes = static_cast<const uint8_t *>(Buffer);
  // The copy keeps the frame readable for the test after the driver reuses its buffer.
  self->sent_.emplace_back(bytes, bytes + BufferSize);
  if (self->options_.RecycleAtOnce) {
    self->done_.push_back(Buffer);
  } else {
    self->held_.push_back(Buffer);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UbootSnp::Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize,
                                    VOID *Buffer, EFI_MAC_ADDRESS *, EFI_MAC_ADDRESS *, UINT16 *) {
  UbootSnp *self = From(This);
  self->counters_.ReceiveCalls++;
  EFI_STATUS status = self->NeedInitialized();
  if (EFI_ERROR(status)) return status;
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (self->received_.empty()) return EFI_NOT_READY;
  // A reference into the queue, so the pop has to wait until the data and size have been used.
  const Bytes &frame = self->received_.front();
  if (frame.size() > *BufferSize) {
    // The frame stays for a larger buffer.
    *BufferSize = frame.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, frame.data(), frame.size());
  *BufferSize = frame.size();
  // The header is part of the copied frame, and BufferSize includes these 14 bytes. The address
  // and protocol outputs are left unwritten.
  if (HeaderSize != nullptr) *HeaderSize = 14;
  self->received_.pop_front();
  return EFI_SUCCESS;
}

}  // namespace snpnettest
