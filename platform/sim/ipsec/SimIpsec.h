// A simulated IPsec driver: EFI_IPSEC2_PROTOCOL on a handle of its own,
// installed whenever a test creates it (before or after the IPv4 driver
// loads). Its ProcessExt records every call and then, by mode:
//
//   Bypass   hands everything back unchanged.
//   Replace  transport mode. Outbound, the payload is "protected": it
//            becomes the 8-byte marker "SIMIPSEC", the original protocol
//            byte and three zero bytes, then the payload; the protocol byte
//            becomes 50 (ESP). Inbound, a protocol-50 payload that starts
//            with the marker is "unprotected" (marker and the 4 bytes after
//            it go, the protocol byte is restored); one that does not is
//            refused (EFI_ACCESS_DENIED, an integrity failure); any other
//            protocol passes unchanged.
//   Tunnel   as Replace, except that an inbound protocol-50 payload whose
//            inner protocol byte is 4 holds a whole inner datagram: the IP
//            header is zeroed and the table handed back is that datagram.
//   Error    answers the chosen status to every call.
//
// A table handed back is cut into pieces of PieceSize bytes (0: one piece),
// so that the caller meets fields split anywhere. Each handed-back table
// has its own recycle event (TPL_NOTIFY); its buffers stay allocated, and
// are counted as outstanding, until the caller signals it. Destroying the
// simulation while tables are outstanding is a firmware violation: the
// caller never gave them back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/IpSec.h"

namespace sim {

class SimIpsec {
 public:
  enum class Mode { Bypass, Replace, Tunnel, Error };

  static constexpr uint8_t kEspProtocol = 50;
  static constexpr uint8_t kIpInIpProtocol = 4;
  static constexpr size_t kMarkerLength = 8;
  static constexpr size_t kPrefixLength = 12;  // marker, protocol byte, three zero bytes

  // Installs the protocol on a new handle. Null (with the status) on failure.
  static std::unique_ptr<SimIpsec> Install(Firmware &firmware, EFI_STATUS *status = nullptr);
  // Uninstalls; outstanding tables are a violation (and are freed).
  ~SimIpsec();
  SimIpsec(const SimIpsec &) = delete;
  SimIpsec &operator=(const SimIpsec &) = delete;

  void SetMode(Mode mode, EFI_STATUS error = EFI_ACCESS_DENIED);
  // DisabledFlag; switching it on signals DisabledEvent.
  void SetDisabled(bool disabled);
  void SetPieceSize(size_t bytes) { pieceSize_ = bytes; }

  // The "protected" payload Replace sends for a payload of `protocol`.
  static std::vector<uint8_t> Protect(uint8_t protocol, const std::vector<uint8_t> &payload);

  struct Call {
    EFI_HANDLE Nic;
    uint8_t IpVersion;
    EFI_IPSEC_TRAFFIC_DIR Direction;
    std::vector<uint8_t> Header;  // the 20 header bytes as passed (network order)
    bool LastHeadIsProtocol;      // LastHead pointed at the header's protocol byte
    std::vector<uint8_t> Options;
    uint32_t FragmentCount;
    std::vector<uint8_t> Payload;  // the fragments joined
  };
  const std::vector<Call> &Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  size_t Outstanding() const { return handedBack_.size(); }
  size_t Recycled() const { return recycled_; }

  EFI_HANDLE Handle() const { return handle_; }
  EFI_IPSEC2_PROTOCOL *Protocol() { return &record_.Protocol; }

 private:
  struct Record {
    EFI_IPSEC2_PROTOCOL Protocol;  // first member: This recovers the simulation
    SimIpsec *Owner;
  };
  struct HandedBack {
    std::vector<uint8_t> Bytes;
    std::vector<EFI_IPSEC_FRAGMENT_DATA> Table;
  };

  explicit SimIpsec(Firmware &firmware);
  static EFI_STATUS EFIAPI ProcessExt(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVersion,
                                      VOID *IpHead, UINT8 *LastHead, VOID **OptionsBuffer, UINT32 *OptionsLength,
                                      EFI_IPSEC_FRAGMENT_DATA **FragmentTable, UINT32 *FragmentCount,
                                      EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT *RecycleSignal);
  static EFI_STATUS EFIAPI Process(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVersion, VOID *IpHead,
                                   UINT8 *LastHead, VOID **OptionsBuffer, UINT32 *OptionsLength,
                                   EFI_IPSEC_FRAGMENT_DATA **FragmentTable, UINT32 *FragmentCount,
                                   EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT *RecycleSignal);
  static VOID EFIAPI OnRecycle(EFI_EVENT Event, VOID *Context);

  EFI_STATUS HandBack(std::vector<uint8_t> bytes, EFI_IPSEC_FRAGMENT_DATA **table, UINT32 *count,
                      EFI_EVENT *recycle);

  Firmware &firmware_;
  Record record_{};
  EFI_HANDLE handle_ = nullptr;
  Mode mode_ = Mode::Bypass;
  EFI_STATUS error_ = EFI_ACCESS_DENIED;
  size_t pieceSize_ = 0;
  std::vector<Call> calls_;
  std::map<EFI_EVENT, std::unique_ptr<HandedBack>> handedBack_;
  size_t recycled_ = 0;
};

}  // namespace sim
