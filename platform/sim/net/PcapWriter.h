// A pcap file of Ethernet frames, written with libpcap (pcap_open_dead and
// pcap_dump), readable by tcpdump and Wireshark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class PcapWriter {
 public:
  // Creates or truncates `path`; null with a message in *error on failure.
  static std::unique_ptr<PcapWriter> Open(const std::string &path, std::string *error = nullptr);
  ~PcapWriter();
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;

  // One frame with its capture time in microseconds since the epoch (or
  // since the firmware started, for the virtual clock).
  void Write(const uint8_t *frame, size_t length, uint64_t microseconds);
  void Flush();
  uint64_t FramesWritten() const { return frames_; }

 private:
  PcapWriter() = default;
  void *pcap_ = nullptr;    // pcap_t
  void *dumper_ = nullptr;  // pcap_dumper_t
  uint64_t frames_ = 0;
};

}  // namespace sim
