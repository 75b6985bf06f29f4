// Echo requests answered by the IPv4 driver on the simulated firmware: a
// request of 1,000 or 65,000 payload bytes (one frame, or 45 fragments)
// from the wire through the receive path, reassembly and ICMP to the
// reply's frames handed to MNP and completed.
//
//   echo1000   one request in one frame, per request answered
//   echo65000  one request in 45 fragments, answered in 45, per request
//
// `bench/ip4_icmp_callgrind.sh` runs this program as
//   ip4_icmp_bench --callgrind=CASE [--iterations=K]
// under callgrind, collecting only while a request is handled, and prints
// instructions per request. `--callgrind=copies` prints the payload bytes
// the driver copies per payload byte answered: the reply is built in a
// copy of its own (the request's bytes are MNP's until it is recycled), so
// every byte of a reply frame outside its header lies in that one copy.
// Without --callgrind it runs the Google Benchmark versions.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corvane/Ip4Driver.h"
#include "corvane/Ip4If.h"
#include "corvane/Ip4Impl.h"
#include "netbuf/NetBufferInternal.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/net/MemoryWire.h"
#include "sim/net/SimNetController.h"

namespace {

constexpr UINT32 kOurIp = 0x0A000001;   // 10.0.0.1/24
constexpr UINT32 kPeerIp = 0x0A000002;  // 10.0.0.2
constexpr sim::MacAddress kOurMac = {0x02, 0, 0, 0, 0, 0x01};
constexpr sim::MacAddress kPeerMac = {0x02, 0, 0, 0, 0, 0x99};
constexpr UINT32 kFragmentPayload = 1480;

void Require(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ip4 icmp bench: %s\n", What);
    std::abort();
  }
}

EFI_IPv4_ADDRESS Addr(UINT32 Host) {
  return {{(UINT8)(Host >> 24), (UINT8)(Host >> 16), (UINT8)(Host >> 8), (UINT8)Host}};
}

UINT16 Sum(const uint8_t *P, size_t Length) {
  uint32_t S = 0;
  for (size_t I = 0; I + 1 < Length; I += 2) S += (uint32_t)(P[I] << 8 | P[I + 1]);
  if (Length % 2) S += (uint32_t)(P[Length - 1] << 8);
  while (S >> 16) S = (S & 0xFFFF) + (S >> 16);
  return (UINT16)S;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t> &Payload, UINT16 Type) {
  std::vector<uint8_t> F(kOurMac.begin(), kOurMac.end());
  F.insert(F.end(), kPeerMac.begin(), kPeerMac.end());
  F.push_back((uint8_t)(Type >> 8));
  F.push_back((uint8_t)Type);
  F.insert(F.end(), Payload.begin(), Payload.end());
  return F;
}

// The frames of an echo request with Data bytes of payload, cut as Linux
// cuts them, identification Id.
std::vector<std::vector<uint8_t>> EchoFrames(UINT16 Id, UINT32 Data) {
  std::vector<uint8_t> Message(8 + Data, 0x5A);
  Message[0] = 8;
  Message[4] = 0x12;
  Message[5] = 0x34;
  Message[2] = Message[3] = 0;
  UINT16 Check = (UINT16)~Sum(Message.data(), Message.size());
  Message[2] = (uint8_t)(Check >> 8);
  Message[3] = (uint8_t)Check;

  std::vector<std::vector<uint8_t>> Frames;
  for (UINT32 Offset = 0; Offset < Message.size(); Offset += kFragmentPayload) {
    UINT32 Length = std::min<UINT32>((UINT32)Message.size() - Offset, kFragmentPayload);
    bool More = Offset + Length < Message.size();
    std::vector<uint8_t> D(20 + Length);
    D[0] = 0x45;
    D[2] = (uint8_t)(D.size() >> 8);
    D[3] = (uint8_t)D.size();
    D[4] = (uint8_t)(Id >> 8);
    D[5] = (uint8_t)Id;
    UINT16 Fragment = (UINT16)(Offset / 8 | (More ? 0x2000 : 0));
    D[6] = (uint8_t)(Fragment >> 8);
    D[7] = (uint8_t)Fragment;
    D[8] = 64;
    D[9] = 1;
    for (int I = 0; I < 4; I++) {
      D[12 + I] = (uint8_t)(kPeerIp >> (24 - 8 * I));
      D[16 + I] = (uint8_t)(kOurIp >> (24 - 8 * I));
    }
    UINT16 HeadCheck = (UINT16)~Sum(D.data(), 20);
    D[10] = (uint8_t)(HeadCheck >> 8);
    D[11] = (uint8_t)HeadCheck;
    std::memcpy(D.data() + 20, Message.data() + Offset, Length);
    Frames.push_back(Frame(D, 0x0800));
  }
  return Frames;
}

// A started service whose one child holds 10.0.0.1/24; the peer 10.0.0.2
// is known to ARP.
class Rig {
 public:
  Rig() : Firmware_(Options()) {
    gBS = Firmware_.BootServices();
    gRT = Firmware_.RuntimeServices();
    Image_ = Firmware_.Protocols().CreateImage(Ip4DriverEntryPoint);
    Require(Image_ != nullptr && gBS->StartImage(Image_, nullptr, nullptr) == EFI_SUCCESS, "driver start");
    Nic_ = sim::SimNetController::Create(Firmware_, {.Mac = kOurMac});
    Require(Nic_ != nullptr, "controller");
    Wire().SetCapture(false);
    Require(gBS->ConnectController(Nic_->ServiceHandle(), nullptr, nullptr, FALSE) == EFI_SUCCESS, "connect");
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    gBS->HandleProtocol(Nic_->ServiceHandle(), &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<void **>(&Binding));
    Service = CONTAINER_OF(Binding, IP4_SERVICE_DATA, Binding);
    Require(Binding->CreateChild(Binding, &ChildHandle_) == EFI_SUCCESS, "child");
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    gBS->HandleProtocol(ChildHandle_, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Ip4));
    Child = CONTAINER_OF(Ip4, IP4_INSTANCE_DATA, Protocol);
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = 17;
    Config.StationAddress = Addr(kOurIp);
    Config.SubnetMask = Addr(0xFFFFFF00);
    Config.TimeToLive = 64;
    Config.ReceiveTimeout = 0xFFFFFFFF;
    Require(Ip4->Configure(Ip4, &Config) == EFI_SUCCESS, "configure");

    std::vector<uint8_t> Arp = {0, 1, 8, 0, 6, 4, 0, 1};
    Arp.insert(Arp.end(), kPeerMac.begin(), kPeerMac.end());
    for (int I = 0; I < 4; I++) Arp.push_back((uint8_t)(kPeerIp >> (24 - 8 * I)));
    Arp.insert(Arp.end(), 6, 0);
    for (int I = 0; I < 4; I++) Arp.push_back((uint8_t)(kOurIp >> (24 - 8 * I)));
    std::vector<uint8_t> ArpFrame = Frame(Arp, 0x0806);
    std::memset(ArpFrame.data(), 0xFF, 6);
    Wire().Inject(ArpFrame);
    Settle();
  }
  ~Rig() {
    Wire().ReleaseAll();
    Settle();
    Service->Binding.DestroyChild(&Service->Binding, ChildHandle_);
    gBS->UnloadImage(Image_);
    Nic_->Destroy();
    Nic_.reset();
    gBS = nullptr;
    gRT = nullptr;
  }

  sim::MemoryWire &Wire() { return *Nic_->Memory(); }
  void Settle() {
    NetUtilDispatchDpc();
    Wire().Pump();
    NetUtilDispatchDpc();
  }
  uint64_t FramesSent() { return Wire().LastSerial(); }

  // One request in, its reply out and completed.
  void Answer(const std::vector<std::vector<uint8_t>> &Frames) {
    for (const auto &F : Frames) Wire().Inject(F);
    Settle();
  }

  IP4_SERVICE_DATA *Service = nullptr;
  IP4_INSTANCE_DATA *Child = nullptr;

 private:
  static sim::FirmwareOptions Options() {
    sim::FirmwareOptions O;
    O.ReportLeaksAtTeardown = false;
    return O;
  }
  sim::Firmware Firmware_;
  EFI_HANDLE Image_ = nullptr;
  EFI_HANDLE ChildHandle_ = nullptr;
  std::unique_ptr<sim::SimNetController> Nic_;
};

// Requests with fresh identifications, made before anything is measured.
std::vector<std::vector<std::vector<uint8_t>>> Requests(int Count, UINT32 Data) {
  std::vector<std::vector<std::vector<uint8_t>>> Out;
  for (int I = 0; I < Count; I++) Out.push_back(EchoFrames((UINT16)(I + 1), Data));
  return Out;
}

// The storage a packet's bytes lie in: a piece's own head block chains to
// the vector of the packet it was cut from.
const NBUF_VECTOR *RootVector(const NBUF *Packet) {
  const NBUF_VECTOR *Vector = Packet->Vector;
  while (Vector->Free == NbufVectorReleaseCallback) Vector = static_cast<const NBUF_VECTOR *>(Vector->Arg);
  return Vector;
}

// The payload bytes of the reply's frames (held by the wire) beyond the
// headers the send path wrote, and how many of them lie in storage the
// packet library allocated (a copy) rather than in a buffer it was handed
// (MNP's receive buffers, which would mean no copy).
void PrintCopies(UINT32 Data) {
  Rig R;
  R.Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  R.Answer(EchoFrames(1, Data));
  size_t Payload = 0, Copied = 0;
  for (LIST_ENTRY *Link : ListLinks(&R.Child->Interface->SentFrames)) {
    IP4_FRAME_TX_TOKEN *Frame = CONTAINER_OF(Link, IP4_FRAME_TX_TOKEN, Link);
    const EFI_MANAGED_NETWORK_TRANSMIT_DATA &Tx = Frame->MnpTxData;
    UINT32 Bytes = 0;
    for (UINT16 I = 0; I < Tx.FragmentCount; I++) Bytes += Tx.FragmentTable[I].FragmentLength;
    UINT32 Carried = Bytes - Ip4HeaderLength(Frame->Packet->Ip.Ip4);
    Payload += Carried;
    if (RootVector(Frame->Packet)->Free == nullptr) Copied += Carried;
  }
  Require(Payload == 8 + Data, "the reply's frames do not carry the whole message");
  std::printf("copies echo%-6u %.2f payload bytes copied per byte answered (%zu of %zu)\n", Data,
              (double)Copied / (double)Payload, Copied, Payload);
}

int RunCallgrind(const std::string &Case, int Iterations) {
  if (Case == "echo1000" || Case == "echo65000") {
    UINT32 Data = Case == "echo1000" ? 1000 : 65000;
    Rig R;
    auto All = Requests(Iterations + 1, Data);
    R.Answer(All[0]);  // warm: pools reach their steady state
    uint64_t Before = R.FramesSent();
    for (int I = 1; I <= Iterations; I++) {
      CALLGRIND_TOGGLE_COLLECT;
      R.Answer(All[I]);
      CALLGRIND_TOGGLE_COLLECT;
    }
    uint64_t PerReply = (Data + 8 + kFragmentPayload - 1) / kFragmentPayload;
    Require(R.FramesSent() - Before == PerReply * (uint64_t)Iterations, "not every request was answered");
    std::printf("units %d\n", Iterations);
    return 0;
  }
  if (Case == "copies") {
    PrintCopies(1000);
    PrintCopies(65000);
    return 0;
  }
  std::fprintf(stderr, "unknown case %s\n", Case.c_str());
  return 2;
}

void BM_Echo(benchmark::State &State) {
  Rig R;
  UINT32 Data = (UINT32)State.range(0);
  auto All = Requests(1000, Data);
  size_t Next = 0;
  for (auto _ : State) {
    R.Answer(All[Next]);
    Next = (Next + 1) % All.size();
  }
  State.SetItemsProcessed(State.iterations());
  State.SetBytesProcessed(State.iterations() * (int64_t)Data);
}
BENCHMARK(BM_Echo)->Arg(1000)->Arg(65000);

}  // namespace

int main(int argc, char **argv) {
  std::string Case;
  int Iterations = 200;
  for (int I = 1; I < argc; I++) {
    if (std::strncmp(argv[I], "--callgrind=", 12) == 0) Case = argv[I] + 12;
    if (std::strncmp(argv[I], "--iterations=", 13) == 0) Iterations = std::atoi(argv[I] + 13);
  }
  if (!Case.empty()) return RunCallgrind(Case, Iterations);
  RunCallgrind("copies", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
