// A Linux TAP device as the wire: frames the controller sends are written to
// the TAP file descriptor, and frames Linux sends on the interface are read
// from it, so the Linux stack (typically in a network namespace holding the
// interface) is the controller's peer. For the firmware's real-time mode.
//
// The descriptor is non-blocking. It is read from the firmware's idle hook
// (WaitForEvent, Stall, Poll) when the TPL allows and from the MNP
// service's poll (its tick and Poll); writes complete at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/net/SimWire.h"

namespace sim {

class TapWire : public SimWire {
 public:
  // Attaches to the TAP interface `name`, creating it if it does not exist
  // (CAP_NET_ADMIN needed). A device created here goes when the wire does.
  // Null with a message in *error on failure.
  static std::unique_ptr<TapWire> Open(Firmware &firmware, const std::string &name, std::string *error = nullptr);
  ~TapWire() override;

  const std::string &Name() const { return name_; }
  int Fd() const { return fd_; }
  uint64_t ReadErrors() const { return readErrors_; }

 protected:
  EFI_STATUS DoTransmit(const uint8_t *frame, size_t length, void *cookie) override;
  size_t DoPoll() override;

 private:
  TapWire(Firmware &firmware, int fd, std::string name);
  size_t ReadFrames();

  int fd_;
  std::string name_;
  std::vector<uint8_t> buffer_;
  int idleHook_ = 0;
  uint64_t readErrors_ = 0;
};

}  // namespace sim
