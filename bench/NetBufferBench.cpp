// Packet-buffer costs on the simulated firmware's pool: checksums of a
// 1500-byte packet spread over 1, 3 and 7 windows against the same bytes in
// one range, and the per-call cost of making (and releasing) a fragment and a
// packet over external fragments. The simulated pool checks every block
// (headers, guards, quarantine), so allocation-bound figures are upper bounds
// of what real firmware pays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "netbuf/NetBuffer.h"
#include "runtime/BootServices.h"
#include "sim/SimFirmware.h"

namespace {

constexpr UINT32 kPacketLen = 1500;

// Window sizes summing to 1500; odd sizes put later windows at odd offsets.
std::vector<UINT32> Split(int Windows) {
  switch (Windows) {
    case 1: return {1500};
    case 3: return {20, 501, 979};
    default: return {14, 20, 8, 333, 1, 600, 524};
  }
}

struct ExtPacket {
  std::vector<uint8_t> Data;
  std::vector<NBUF_FRAGMENT> Fragments;
  NBUF *Nbuf = nullptr;

  explicit ExtPacket(int Windows) : Data(kPacketLen) {
    for (size_t Index = 0; Index < Data.size(); Index++) Data[Index] = static_cast<uint8_t>(Index * 31 + 7);
    size_t At = 0;
    for (UINT32 Len : Split(Windows)) {
      Fragments.push_back({Len, Data.data() + At});
      At += Len;
    }
    Nbuf = NbufFromExt(Fragments.data(), static_cast<UINT32>(Fragments.size()), 0, 0, Ignore, nullptr);
  }
  ~ExtPacket() { NbufFree(Nbuf); }
  static VOID EFIAPI Ignore(VOID *) {}
};

void BM_NbufChecksum(benchmark::State &State) {
  ExtPacket Packet(static_cast<int>(State.range(0)));
  for (auto _ : State) benchmark::DoNotOptimize(NbufChecksum(Packet.Nbuf));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kPacketLen);
}
BENCHMARK(BM_NbufChecksum)->ArgName("windows")->Arg(1)->Arg(3)->Arg(7);

void BM_NbufBlockChecksum(benchmark::State &State) {
  ExtPacket Packet(1);
  for (auto _ : State) {
    benchmark::DoNotOptimize(Packet.Data.data());
    benchmark::DoNotOptimize(NbufBlockChecksum(Packet.Data.data(), kPacketLen));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kPacketLen);
}
BENCHMARK(BM_NbufBlockChecksum);

// The plain RFC 1071 loop, as one writes it and clang -O2 compiles it: the
// yardstick NbufBlockChecksum is held to on the same bytes.
__attribute__((noinline)) UINT16 PlainRfc1071(const UINT8 *Data, UINT32 Len) {
  UINT32 Sum = 0;
  for (; Len > 1; Len -= 2, Data += 2) {
    UINT16 Word;
    __builtin_memcpy(&Word, Data, 2);
    Sum += Word;
  }
  if (Len != 0) Sum += *Data;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<UINT16>(Sum);
}

void BM_PlainRfc1071(benchmark::State &State) {
  ExtPacket Packet(1);
  // The length is opaque to the compiler, as it is to the library's
  // function: a loop specialised to a known length is no yardstick.
  UINT32 Len = kPacketLen;
  for (auto _ : State) {
    benchmark::DoNotOptimize(Packet.Data.data());
    benchmark::DoNotOptimize(Len);
    benchmark::DoNotOptimize(PlainRfc1071(Packet.Data.data(), Len));
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * kPacketLen);
}
BENCHMARK(BM_PlainRfc1071);

// The send path's cut: 1000 bytes from a 3-window datagram, with or without
// a 60-byte head block. One iteration makes and frees one fragment.
void BM_NbufGetFragment(benchmark::State &State) {
  ExtPacket Packet(3);
  UINT32 HeadSpace = static_cast<UINT32>(State.range(0));
  for (auto _ : State) {
    NBUF *Fragment = NbufGetFragment(Packet.Nbuf, 100, 1000, HeadSpace);
    benchmark::DoNotOptimize(Fragment);
    NbufFree(Fragment);
  }
}
BENCHMARK(BM_NbufGetFragment)->ArgName("headspace")->Arg(0)->Arg(60);

// A child's transmit data: 3 fragments wrapped with 60 bytes of head space;
// headerlen 20 also copies a header split over the first two fragments.
void BM_NbufFromExt(benchmark::State &State) {
  std::vector<uint8_t> Data(kPacketLen);
  NBUF_FRAGMENT Fragments[3] = {{12, Data.data()}, {500, Data.data() + 12}, {988, Data.data() + 512}};
  UINT32 HeadLen = static_cast<UINT32>(State.range(0));
  for (auto _ : State) {
    NBUF *Nbuf = NbufFromExt(Fragments, 3, 60, HeadLen, ExtPacket::Ignore, nullptr);
    benchmark::DoNotOptimize(Nbuf);
    NbufFree(Nbuf);
  }
}
BENCHMARK(BM_NbufFromExt)->ArgName("headerlen")->Arg(0)->Arg(20);

}  // namespace

int main(int argc, char **argv) {
  sim::FirmwareOptions Options;
  sim::Firmware Firmware(Options);
  gBS = Firmware.BootServices();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gBS = nullptr;
  return 0;
}
