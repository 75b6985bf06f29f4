#include "sim/net/TapWire.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/SimEvents.h"

namespace sim {
namespace {

// Frames handed up per poll: enough to drain a burst, few enough that one
// poll cannot starve the rest of the firmware.
constexpr size_t kFramesPerPoll = 64;
// Larger than any frame the interface can carry at its MTU.
constexpr size_t kBufferSize = 65536;

}  // namespace

std::unique_ptr<TapWire> TapWire::Open(Firmware &firmware, const std::string &name, std::string *error) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    if (error) *error = "bad TAP interface name '" + name + "'";
    return nullptr;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return nullptr;
  }
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    if (error) *error = "TUNSETIFF " + name + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<TapWire>(new TapWire(firmware, fd, request.ifr_name));
}

TapWire::TapWire(Firmware &firmware, int fd, std::string name)
    : SimWire(firmware), fd_(fd), name_(std::move(name)), buffer_(kBufferSize) {
  idleHook_ = firmware_.Events().AddIdleHook([this] {
    if (Attached() && MayUpcallNow()) ReadFrames();
  });
}

TapWire::~TapWire() {
  firmware_.Events().RemoveIdleHook(idleHook_);
  close(fd_);
}

EFI_STATUS TapWire::DoTransmit(const uint8_t *frame, size_t length, void *cookie) {
  ssize_t written = write(fd_, frame, length);
  if (written < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return EFI_NOT_READY;
    // EIO: the interface is down; the frame is lost as on a cable unplugged.
    return EFI_DEVICE_ERROR;
  }
  CompleteTransmit(cookie, size_t(written) == length ? EFI_SUCCESS : EFI_DEVICE_ERROR);
  return EFI_SUCCESS;
}

size_t TapWire::ReadFrames() {
  size_t count = 0;
  while (count < kFramesPerPoll) {
    ssize_t got = read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) readErrors_++;
      break;
    }
    if (got == 0) break;
    Deliver(buffer_.data(), size_t(got));
    ++count;
  }
  return count;
}

size_t TapWire::DoPoll() { return ReadFrames(); }

}  // namespace sim
