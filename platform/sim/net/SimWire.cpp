/*
 * Sits between a LINK_WIRE client and a backend's DoTransmit, DoPoll and DoDetach. Static thunks
 * recover the SimWire from the LINK_WIRE pointer, then update the shared client record, counters
 * and filter. Outgoing frames take a short path that completes them on the spot, or the full path
 * through pcap and the backend; incoming ones reach the client through Deliver. Attach must come
 * first: before it Transmit answers EFI_NOT_STARTED, Poll returns 0 and Deliver returns false.
 */
#include "sim/net/SimWire.h"

#include <sys/time.h>

#include <cstddef>
#include <cstring>

#include "sim/SimEvents.h"
#include "sim/net/PcapWriter.h"

namespace sim {

SimWire::SimWire(Firmware &firmware) : firmware_(firmware) {
  link_.Wire = LINK_WIRE{nullptr, AttachThunk, DetachThunk, TransmitThunk, PollThunk, SetReceiveFiltersThunk};
  link_.Owner = this;
}

SimWire::~SimWire() = default;

// The cast holds only while Wire is the first member of LinkRecord, and only for a pointer
// obtained from Link().
SimWire *SimWire::From(LINK_WIRE *wire) {
  static_assert(offsetof(LinkRecord, Wire) == 0);
  return reinterpret_cast<LinkRecord *>(wire)->Owner;
}

EFI_STATUS EFIAPI SimWire::AttachThunk(LINK_WIRE *wire, const LINK_WIRE_CLIENT *client) {
  SimWire *self = From(wire);
  if (client == nullptr || client->Received == nullptr || client->TransmitDone == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (self->attached_) return EFI_ALREADY_STARTED;
  self->client_ = *client;
  self->attached_ = true;
  self->UpdateQuickTransmit();
  return EFI_SUCCESS;
}

VOID EFIAPI SimWire::DetachThunk(LINK_WIRE *wire) {
  SimWire *self = From(wire);
  if (!self->attached_) return;
  // The client stays attached during DoDetach because CompleteTransmit drops completions once
  // attached_ is false; clearing it earlier would lose the cookies of held frames.
  ++self->inClientCall_;
  self->DoDetach();
  --self->inClientCall_;
  self->attached_ = false;
  self->UpdateQuickTransmit();
  self->client_ = {};
}

EFI_STATUS EFIAPI SimWire::TransmitThunk(LINK_WIRE *wire, const UINT8 *frame, UINTN length, VOID *cookie) {
  SimWire *self = From(wire);
  if (!self->quickTransmit_) [[unlikely]]
    return self->TransmitFull(frame, length, cookie);
  // Accepted for sure: counted before its completion.
  self->CheckFrameSize(length);
  // The backend's DoTransmit is skipped here, so the serial has to advance in its place.
  ++self->nextSerial_;
  self->counters_.FramesSent++;
  self->counters_.BytesSent += length;
  // A depth count rather than a flag: if TransmitDone sends another frame, the inner return leaves
  // the outer call still marked as running.
  ++self->inClientCall_;
  self->client_.TransmitDone(self->client_.Context, cookie, self->immediateStatus_);
  --self->inClientCall_;
  return EFI_SUCCESS;
}

EFI_STATUS SimWire::TransmitFull(const UINT8 *frame, UINTN length, VOID *cookie) {
  if (!attached_) return EFI_NOT_STARTED;
  // Write it first: an immediate completion may let the client reuse the bytes.
  WritePcap(frame, length);
  ++inClientCall_;
  EFI_STATUS status = DoTransmit(frame, length, cookie);
  --inClientCall_;
  if (!EFI_ERROR(status)) {
    counters_.FramesSent++;
    counters_.BytesSent += length;
  }
  return status;
}

UINTN EFIAPI SimWire::PollThunk(LINK_WIRE *wire) {
  SimWire *self = From(wire);
  if (!self->attached_) return 0;
  ++self->inClientCall_;
  size_t moved = self->DoPoll();
  --self->inClientCall_;
  return moved;
}

EFI_STATUS EFIAPI SimWire::SetReceiveFiltersThunk(LINK_WIRE *wire, UINT32 setting, UINTN count,
                                                  const EFI_MAC_ADDRESS *groups) {
  SimWire *self = From(wire);
  // Checked before anything changes, so a refused call keeps the previous filter; the bound also
  // keeps the copy below inside MCastFilter.
  if (count > MAX_MCAST_FILTER_CNT || (count != 0 && groups == nullptr)) return EFI_INVALID_PARAMETER;
  self->filterSetting_ = setting;
  self->filterGroups_.clear();
  for (UINTN i = 0; i < count; ++i) {
    MacAddress mac;
    std::memcpy(mac.data(), groups[i].Addr, mac.size());
    self->filterGroups_.push_back(mac);
  }
  // What a device's ReceiveFilters leaves in its mode.
  if (EFI_SIMPLE_NETWORK_MODE *mode = self->Mode()) {
    mode->ReceiveFilterSetting = setting;
    mode->MCastFilterCount = static_cast<UINT32>(count);
    // Going from three groups to one would otherwise leave the old second and third entries
    // behind.
    std::memset(mode->MCastFilter, 0, sizeof(mode->MCastFilter));
    for (UINTN i = 0; i < count; ++i) mode->MCastFilter[i] = groups[i];
  }
  return EFI_SUCCESS;
}

bool SimWire::MayUpcallNow() const {
  return inClientCall_ > 0 || firmware_.Events().CurrentTpl() < TPL_CALLBACK;
}

bool SimWire::Deliver(const uint8_t *frame, size_t length) {
  if (!attached_) return false;
  counters_.FramesReceived++;
  counters_.BytesReceived += length;
  WritePcap(frame, length);
  client_.Received(client_.Context, frame, length);
  return true;
}

bool SimWire::StartPcap(const std::string &path, std::string *error) {
  // A failed open leaves pcap_ null, ending any earlier capture, so the short transmit path may
  // come back.
  pcap_ = PcapWriter::Open(path, error);
  UpdateQuickTransmit();
  return pcap_ != nullptr;
}

void SimWire::StopPcap() {
  pcap_.reset();
  UpdateQuickTransmit();
}

// Only reports; the frame still goes out. With MaxPacketSize 1500, 1518 bytes pass and 1519 land
// here.
void SimWire::ReportFrameSize(size_t length) {
  const EFI_SIMPLE_NETWORK_MODE *mode = Mode();
  firmware_.Violation("a frame of %zu bytes was sent on a wire with MaxPacketSize %u", length,
                      mode != nullptr ? mode->MaxPacketSize : 0u);
}

void SimWire::WritePcap(const uint8_t *frame, size_t length) {
  if (!pcap_) return;
  // Ten clock units make a microsecond, rounded down: 25 gives 2.
  uint64_t microseconds = firmware_.Events().Now() / 10;
  if (firmware_.Options().RealTime) {
    timeval now{};
    gettimeofday(&now, nullptr);
    microseconds = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_usec);
  }
  pcap_->Write(frame, length, microseconds);
}

}  // namespace sim
