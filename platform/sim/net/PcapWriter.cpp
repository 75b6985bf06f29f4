/*
 * Writes Ethernet frames to a capture file through a libpcap handle that is tied to no device.
 * Open returns a writer with both handles set, and Write and Flush rely on that.
 */
#include "sim/net/PcapWriter.h"

#include <pcap/pcap.h>

namespace sim {

// Large enough for any frame a simulated controller carries.
constexpr int kSnapLength = 65535;

std::unique_ptr<PcapWriter> PcapWriter::Open(const std::string &path, std::string *error) {
  pcap_t *pcap = pcap_open_dead(DLT_EN10MB, kSnapLength);
  if (pcap == nullptr) {
    if (error) *error = "pcap_open_dead failed";
    return nullptr;
  }
  pcap_dumper_t *dumper = pcap_dump_open(pcap, path.c_str());
  if (dumper == nullptr) {
    // The error text belongs to the pcap handle, so it is copied before the handle is closed.
    if (error) *error = "cannot write " + path + ": " + pcap_geterr(pcap);
    pcap_close(pcap);
    return nullptr;
  }
  std::unique_ptr<PcapWriter> writer(new PcapWriter);
  writer->pcap_ = pcap;
  writer->dumper_ = dumper;
  return writer;
}

PcapWriter::~PcapWriter() {
  // Closing the dumper flushes and closes the file.
  if (dumper_ != nullptr) pcap_dump_close(static_cast<pcap_dumper_t *>(dumper_));
  if (pcap_ != nullptr) pcap_close(static_cast<pcap_t *>(pcap_));
}

void PcapWriter::Write(const uint8_t *frame, size_t length, uint64_t microseconds) {
  pcap_pkthdr header{};
  // A time of 2,500,000 becomes 2 seconds and 500,000 microseconds.
  header.ts.tv_sec = static_cast<time_t>(microseconds / 1'000'000);
  header.ts.tv_usec = static_cast<suseconds_t>(microseconds % 1'000'000);
  // A 70,000-byte frame stores 65,535 bytes, while len keeps the full 70,000.
  header.caplen = static_cast<bpf_u_int32>(length < size_t(kSnapLength) ? length : size_t(kSnapLength));
  header.len = static_cast<bpf_u_int32>(length);
  pcap_dump(static_cast<u_char *>(dumper_), &header, frame);
  ++frames_;
}

void PcapWriter::Flush() { pcap_dump_flush(static_cast<pcap_dumper_t *>(dumper_)); }

}  // namespace sim
