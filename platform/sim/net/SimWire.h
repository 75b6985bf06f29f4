// The host side of a simulated network controller's wire: what the MNP
// service (platform/link) sends frames into and receives frames from. A
// backend derives from SimWire and moves the frames: MemoryWire keeps them
// in memory for tests, TapWire exchanges them with a Linux TAP device.
//
// SimWire presents the backend as a LINK_WIRE, keeps the upcall rules of
// that interface (an upcall outside the client's own Transmit or Poll only
// while the TPL is below TPL_CALLBACK), records the filter the client asks
// for in the controller's SNP mode, counts frames and optionally writes
// every frame to a pcap file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/LinkWire.h"
#include "sim/SimFirmware.h"

namespace sim {

class PcapWriter;

using MacAddress = std::array<uint8_t, 6>;

class SimWire {
 public:
  explicit SimWire(Firmware &firmware);
  virtual ~SimWire();
  SimWire(const SimWire &) = delete;
  SimWire &operator=(const SimWire &) = delete;

  // The interface the MNP service is given.
  LINK_WIRE *Link() { return &link_.Wire; }
  // The mode the wire keeps: the controller's SNP mode.
  void SetMode(EFI_SIMPLE_NETWORK_MODE *mode) { link_.Wire.Mode = mode; }
  EFI_SIMPLE_NETWORK_MODE *Mode() const { return link_.Wire.Mode; }
  bool Attached() const { return attached_; }

  // Writes every frame sent and received to a pcap file (Ethernet link type)
  // until StopPcap or the wire goes. Timestamps follow the firmware clock
  // (the host's wall clock in real-time mode).
  bool StartPcap(const std::string &path, std::string *error = nullptr);
  void StopPcap();

  struct Counters {
    uint64_t FramesSent = 0;      // accepted from the client
    uint64_t FramesReceived = 0;  // handed up to the client
    uint64_t BytesSent = 0;
    uint64_t BytesReceived = 0;
  };
  const Counters &Stats() const { return counters_; }

  // The filter last asked for (EFI_SIMPLE_NETWORK_RECEIVE_* bits, groups).
  uint32_t FilterSetting() const { return filterSetting_; }
  const std::vector<MacAddress> &FilterGroups() const { return filterGroups_; }

 protected:
  // The backend. DoTransmit follows LINK_WIRE.Transmit: on success the frame
  // bytes stay valid until CompleteTransmit(cookie) (which may come at once).
  virtual EFI_STATUS DoTransmit(const uint8_t *frame, size_t length, void *cookie) = 0;
  // Hands up what arrived and finishes what is due; returns how many.
  virtual size_t DoPoll() = 0;
  // Gives back every held frame with CompleteTransmit(cookie, EFI_ABORTED).
  virtual void DoDetach() {}

  // Hands a frame to the client (counted, written to pcap). False when no
  // client is attached; the caller must have checked MayUpcallNow.
  bool Deliver(const uint8_t *frame, size_t length);
  void CompleteTransmit(void *cookie, EFI_STATUS status) {
    if (attached_) client_.TransmitDone(client_.Context, cookie, status);
  }
  // A backend whose every frame completes at once, inside Transmit, with
  // one status, and that keeps, carries and refuses nothing (MemoryWire's
  // default) says so: while no pcap file is written, Transmit then checks
  // the frame's size, numbers it and completes it itself, without the
  // backend's DoTransmit. The backend turns it off whenever it has more to
  // do with a frame.
  void SetImmediateTransmit(bool on, EFI_STATUS status) {
    immediate_ = on;
    immediateStatus_ = status;
    UpdateQuickTransmit();
  }
  // The MNP service must never hand the device a frame it cannot carry:
  // shorter than an Ethernet header, or longer than MaxPacketSize allows.
  void CheckFrameSize(size_t length) {
    const EFI_SIMPLE_NETWORK_MODE *mode = Mode();
    if (length < 14 || (mode != nullptr && length > 18 + size_t(mode->MaxPacketSize))) ReportFrameSize(length);
  }
  // Whether an upcall is allowed now: inside the client's Transmit or Poll,
  // or with the TPL below TPL_CALLBACK.
  bool MayUpcallNow() const;

  Firmware &firmware_;
  // The number the next frame the backend accepts gets: 1, 2, ...
  uint64_t nextSerial_ = 1;

 private:
  struct LinkRecord {
    LINK_WIRE Wire;
    SimWire *Owner;
  };
  static SimWire *From(LINK_WIRE *wire);
  static EFI_STATUS EFIAPI AttachThunk(LINK_WIRE *wire, const LINK_WIRE_CLIENT *client);
  static VOID EFIAPI DetachThunk(LINK_WIRE *wire);
  static EFI_STATUS EFIAPI TransmitThunk(LINK_WIRE *wire, const UINT8 *frame, UINTN length, VOID *cookie);
  static UINTN EFIAPI PollThunk(LINK_WIRE *wire);
  static EFI_STATUS EFIAPI SetReceiveFiltersThunk(LINK_WIRE *wire, UINT32 setting, UINTN count,
                                                  const EFI_MAC_ADDRESS *groups);
  [[gnu::noinline]] EFI_STATUS TransmitFull(const UINT8 *frame, UINTN length, VOID *cookie);
  void WritePcap(const uint8_t *frame, size_t length);
  [[gnu::noinline]] void ReportFrameSize(size_t length);
  void UpdateQuickTransmit() { quickTransmit_ = immediate_ && attached_ && !pcap_; }

  LinkRecord link_;
  LINK_WIRE_CLIENT client_{};
  bool attached_ = false;
  bool immediate_ = false;
  bool quickTransmit_ = false;  // immediate, attached and no pcap file
  EFI_STATUS immediateStatus_ = EFI_SUCCESS;
  int inClientCall_ = 0;
  Counters counters_;
  uint32_t filterSetting_ = 0;
  std::vector<MacAddress> filterGroups_;
  std::unique_ptr<PcapWriter> pcap_;
};

}  // namespace sim
