/*
 * Publishes an IPsec protocol whose ProcessExt logs each valid request, then passes, refuses or
 * rewrites the packet according to the current mode. Rewritten payloads go through HandBack, which
 * parks their buffers in a map keyed by the recycle event; signalling that event brings OnRecycle,
 * which frees them. The protocol sits inside a record that also holds the owner, so static
 * callbacks can find their object. Install must succeed before a caller can locate the protocol,
 * and the object must outlive its use.
 */
#include "sim/ipsec/SimIpsec.h"

#include <algorithm>
#include <cstring>

#include "sim/SimEvents.h"
#include "sim/SimProtocolDb.h"

namespace sim {

namespace {

constexpr uint8_t kMarker[SimIpsec::kMarkerLength] = {'S', 'I', 'M', 'I', 'P', 'S', 'E', 'C'};
constexpr size_t kIpHeaderLength = 20;
// Byte 9 of an IPv4 header is its protocol field.
constexpr size_t kProtocolOffset = 9;

}  // namespace

SimIpsec::SimIpsec(Firmware &firmware) : firmware_(firmware) {
  record_.Protocol.ProcessExt = ProcessExt;
  record_.Protocol.Process = Process;
  record_.Protocol.DisabledFlag = FALSE;
  record_.Owner = this;
}

// Creates the event before publishing the protocol, so whoever finds the interface sees a valid
// DisabledEvent.
std::unique_ptr<SimIpsec> SimIpsec::Install(Firmware &firmware, EFI_STATUS *status) {
  std::unique_ptr<SimIpsec> self(new SimIpsec(firmware));
  EFI_BOOT_SERVICES *bs = firmware.BootServices();
  // The notify does nothing, but an EVT_NOTIFY_SIGNAL event must have one.
  EFI_STATUS result = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr,
                                      &self->record_.Protocol.DisabledEvent);
  if (!EFI_ERROR(result))
    result = bs->InstallProtocolInterface(&self->handle_, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &self->record_.Protocol);
  if (status != nullptr) *status = result;
  if (EFI_ERROR(result)) {
    if (self->record_.Protocol.DisabledEvent != nullptr) bs->CloseEvent(self->record_.Protocol.DisabledEvent);
    // Clearing both fields keeps the destructor, which runs as self goes out of scope, from
    // closing the event again or uninstalling anything.
    self->record_.Protocol.DisabledEvent = nullptr;
    self->handle_ = nullptr;
    return nullptr;
  }
  return self;
}

SimIpsec::~SimIpsec() {
  // Without a firmware instance there are no boot services left to call.
  if (!Firmware::Exists()) return;
  EFI_BOOT_SERVICES *bs = firmware_.BootServices();
  if (!handedBack_.empty()) {
    firmware_.Violation("SimIpsec: %zu handed-back fragment tables were never recycled", handedBack_.size());
    // Closes the events before their buffers go, so a late signal cannot reach OnRecycle with this
    // object destroyed.
    for (auto &entry : handedBack_) bs->CloseEvent(entry.first);
    handedBack_.clear();
  }
  // The handle may already have disappeared from the database, so it is checked before use.
  if (handle_ != nullptr && firmware_.Protocols().IsHandle(handle_))
    bs->UninstallProtocolInterface(handle_, &gEfiIpSec2ProtocolGuid, &record_.Protocol);
  if (record_.Protocol.DisabledEvent != nullptr) bs->CloseEvent(record_.Protocol.DisabledEvent);
}

void SimIpsec::SetMode(Mode mode, EFI_STATUS error) {
  mode_ = mode;
  error_ = error;
}

void SimIpsec::SetDisabled(bool disabled) {
  bool was = record_.Protocol.DisabledFlag != FALSE;
  record_.Protocol.DisabledFlag = disabled ? TRUE : FALSE;
  // Signals on the change from enabled to disabled; repeating the same setting does not signal
  // again.
  if (disabled && !was) firmware_.BootServices()->SignalEvent(record_.Protocol.DisabledEvent);
}

// Six as protocol with a 20-byte payload gives 8 + 1 + 3 + 20 = 32 bytes, with the 6 at offset 8.
std::vector<uint8_t> SimIpsec::Protect(uint8_t protocol, const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out(kMarker, kMarker + kMarkerLength);
  out.push_back(protocol);
  out.insert(out.end(), 3, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Cuts the bytes into fragments and lends them to the caller until the recycle event fires. With a
// piece size of 4, ten bytes become fragments of 4, 4 and 2. The outputs are written after the
// event exists, so a failure leaves the caller's table and count as they were.
EFI_STATUS SimIpsec::HandBack(std::vector<uint8_t> bytes, EFI_IPSEC_FRAGMENT_DATA **table, UINT32 *count,
                              EFI_EVENT *recycle) {
  auto entry = std::make_unique<HandedBack>();
  // The bytes must reach their final place before the table is built, because each fragment points
  // into this vector.
  entry->Bytes = std::move(bytes);
  size_t piece = pieceSize_ == 0 ? std::max<size_t>(entry->Bytes.size(), 1) : pieceSize_;
  for (size_t at = 0; at < entry->Bytes.size(); at += piece) {
    size_t length = std::min(piece, entry->Bytes.size() - at);
    entry->Table.push_back({(UINT32)length, entry->Bytes.data() + at});
  }
  // An empty payload still comes back as one (empty) fragment.
  if (entry->Table.empty()) entry->Table.push_back({0, entry->Bytes.data()});

  EFI_EVENT event = nullptr;
  EFI_STATUS status = firmware_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnRecycle, this, &event);
  if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
  *table = entry->Table.data();
  *count = (UINT32)entry->Table.size();
  *recycle = event;
  // Moving the unique_ptr leaves the HandedBack object where it is, so the pointers just given out
  // stay valid.
  handedBack_[event] = std::move(entry);
  return EFI_SUCCESS;
}

VOID EFIAPI SimIpsec::OnRecycle(EFI_EVENT Event, VOID *Context) {
  auto *self = static_cast<SimIpsec *>(Context);
  auto found = self->handedBack_.find(Event);
  if (found == self->handedBack_.end()) {
    self->firmware_.Violation("SimIpsec: a recycle event was signalled twice");
    return;
  }
  // Erasing the entry frees both the table and its bytes; the caller must have finished with them
  // before signalling.
  self->handedBack_.erase(found);
  self->recycled_++;
  self->firmware_.BootServices()->CloseEvent(Event);
}

// Checks the pointers, logs the request, then acts by mode and direction. Changes are made in
// place through the caller's pointers, and a null recycle event on return means there is no table
// to give back.
EFI_STATUS EFIAPI SimIpsec::ProcessExt(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVersion,
                                       VOID *IpHead, UINT8 *LastHead, VOID **OptionsBuffer, UINT32 *OptionsLength,
                                       EFI_IPSEC_FRAGMENT_DATA **FragmentTable, UINT32 *FragmentCount,
                                       EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT *RecycleSignal) {
  SimIpsec *self = reinterpret_cast<Record *>(This)->Owner;
  if (!self->firmware_.CheckBootServices("IpSec2.ProcessExt")) return EFI_UNSUPPORTED;
  if (IpHead == nullptr || LastHead == nullptr || OptionsBuffer == nullptr || OptionsLength == nullptr ||
      FragmentTable == nullptr || FragmentCount == nullptr || RecycleSignal == nullptr)
    return EFI_INVALID_PARAMETER;
  *RecycleSignal = nullptr;

  auto *header = static_cast<uint8_t *>(IpHead);
  Call call;
  call.Nic = NicHandle;
  call.IpVersion = IpVersion;
  call.Direction = TrafficDirection;
  // IpHead must have 20 readable bytes; IP options arrive separately and are copied below.
  call.Header.assign(header, header + kIpHeaderLength);
  call.LastHeadIsProtocol = LastHead == header + kProtocolOffset;
  if (*OptionsLength != 0 && *OptionsBuffer != nullptr) {
    auto *options = static_cast<uint8_t *>(*OptionsBuffer);
    call.Options.assign(options, options + *OptionsLength);
  }
  call.FragmentCount = *FragmentCount;
  for (UINT32 i = 0; i < *FragmentCount; i++) {
    auto *bytes = static_cast<uint8_t *>((*FragmentTable)[i].FragmentBuffer);
    call.Payload.insert(call.Payload.end(), bytes, bytes + (*FragmentTable)[i].FragmentLength);
  }
  // Logged before the version and mode are looked at, so refused packets show up in Calls too.
  self->calls_.push_back(call);

  if (IpVersion != 4) return EFI_UNSUPPORTED;
  // Refers into calls_, so nothing may be appended to or cleared from the log while it is in use.
  const std::vector<uint8_t> &payload = self->calls_.back().Payload;
  switch (self->mode_) {
    case Mode::Bypass:
      return EFI_SUCCESS;
    case Mode::Error:
      return self->error_;
    case Mode::Replace:
    case Mode::Tunnel:
      break;
  }

  if (TrafficDirection == EfiIPsecOutBound) {
    // The original protocol byte goes into the prefix here, before LastHead is overwritten.
    std::vector<uint8_t> protectedPayload = Protect(*LastHead, payload);
    EFI_STATUS status = self->HandBack(std::move(protectedPayload), FragmentTable, FragmentCount, RecycleSignal);
    if (!EFI_ERROR(status)) *LastHead = kEspProtocol;
    return status;
  }

  if (*LastHead != kEspProtocol) return EFI_SUCCESS;  // plain traffic passes
  // The length test comes first: it keeps the marker comparison, the read at offset 8 and the
  // 12-byte skip inside the payload.
  if (payload.size() < kPrefixLength || std::memcmp(payload.data(), kMarker, kMarkerLength) != 0)
    return EFI_ACCESS_DENIED;
  uint8_t inner = payload[kMarkerLength];
  // Undoes Protect: a 32-byte payload drops its 12-byte prefix and hands back the original 20.
  std::vector<uint8_t> rest(payload.begin() + kPrefixLength, payload.end());
  EFI_STATUS status = self->HandBack(std::move(rest), FragmentTable, FragmentCount, RecycleSignal);
  // The protocol byte is still ESP on this path, so the caller keeps an unchanged packet.
  if (EFI_ERROR(status)) return status;
  if (self->mode_ == Mode::Tunnel && inner == kIpInIpProtocol) {
    // LastHead is not assigned here; if it points at the header's protocol byte, it reads zero
    // afterwards.
    std::memset(header, 0, kIpHeaderLength);  // the table is a whole inner datagram
  } else {
    *LastHead = inner;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimIpsec::Process(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE, UINT8, VOID *, UINT8 *, VOID **,
                                    UINT32 *, EFI_IPSEC_FRAGMENT_DATA **, UINT32 *, EFI_IPSEC_TRAFFIC_DIR,
                                    EFI_EVENT *) {
  SimIpsec *self = reinterpret_cast<Record *>(This)->Owner;
  self->firmware_.Violation("SimIpsec: Process called; the IPv4 driver uses ProcessExt");
  return EFI_UNSUPPORTED;
}

}  // namespace sim
