// Receive-path benchmarks of the IPv4 driver on the simulated firmware:
//
//   BM_ReceiveUdp1472      one 1472-byte UDP datagram from the wire (MNP's
//                          completion, its event and deferred procedure)
//                          through IpRxAcceptFrame to the child's queue;
//                          also reports payload bytes copied per received
//                          byte (0 when the queued packet is MNP's buffer).
//   BM_Reassemble/N/Order  IpRxReassemble over N fragments of one datagram,
//                          in order (0) or reverse (1); per fragment.
//
// Instruction counts: `bench/ip4_receive_callgrind.sh` runs this program as
//   ip4_receive_bench --callgrind=udp|reasm-N-inorder|reasm-N-reverse [--iterations=K]
// under callgrind with collection only inside the measured regions, and
// divides by the datagrams or fragments measured. The simulated pool's fill
// patterns are off (FirmwareOptions::FillPoolBlocks) unless --fill-pool is
// given, and measuring starts once the pool's quarantine is full.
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
#include "corvane/Ip4Input.h"
#include "corvane/Ip4Reassembly.h"
#include "netbuf/NetBuffer.h"
#include "netbuf/NetUtil.h"
#include "runtime/BootServices.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/TplGuard.h"
#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/net/MemoryWire.h"
#include "sim/net/SimNetController.h"

namespace {

// Host byte order. Ipv4() shifts it out into wire-order bytes, while FragmentSet stores it in the
// header as it stands, because reassembly is handed host-order headers.
constexpr UINT32 kOurIp = 0x0A000001;
constexpr sim::MacAddress kOurMac = {0x02, 0, 0, 0, 0, 0x01};
constexpr sim::MacAddress kPeerMac = {0x02, 0, 0, 0, 0, 0x99};

bool gFillPool = false;  // --fill-pool
// Rounds run before measuring: more than the pool quarantines per size.
constexpr int kWarmUp = 128;

// Setup calls such as StartImage and CreateChild are made inside this function's argument, so it
// has to stay a real function: a macro that compiles away, like assert, would drop the calls too.
void Require(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ip4 receive bench: %s\n", What);
    std::abort();
  }
}

// Fragment is the raw flags-and-offset field. Bytes not set below keep the 0x5A fill, including
// the 8 where a UDP header would be, so this is a datagram for a child that selects by IP
// protocol, not by port.
std::vector<uint8_t> Ipv4(UINT16 Id, UINT16 Fragment, size_t PayloadLength) {
  size_t Total = 20 + PayloadLength;
  std::vector<uint8_t> F(Total, 0x5A);
  F[0] = 0x45;
  F[2] = (uint8_t)(Total >> 8);
  F[3] = (uint8_t)Total;
  F[4] = (uint8_t)(Id >> 8);
  F[5] = (uint8_t)Id;
  F[6] = (uint8_t)(Fragment >> 8);
  F[7] = (uint8_t)Fragment;
  F[8] = 64;
  F[9] = 17;
  const UINT32 Src = 0x0A000002, Dst = kOurIp;
  for (int I = 0; I < 4; I++) {
    F[12 + I] = (uint8_t)(Src >> (24 - 8 * I));
    F[16 + I] = (uint8_t)(Dst >> (24 - 8 * I));
  }
  // The checksum field must be zero while the header is summed, or its own fill bytes would enter
  // the sum.
  F[10] = F[11] = 0;
  uint32_t Sum = 0;
  // Ten 16-bit words cannot overflow 32 bits, so the carries are folded in afterwards. With Id 1,
  // Fragment 0 and a 1480-byte payload the sum is 0x9F4B, and its complement 0x60B4 is stored high
  // byte first.
  for (size_t I = 0; I < 20; I += 2) Sum += (uint32_t)(F[I] << 8 | F[I + 1]);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  F[10] = (uint8_t)(~Sum >> 8);
  F[11] = (uint8_t)~Sum;
  return F;
}

std::vector<uint8_t> Ethernet(const std::vector<uint8_t> &Ip) {
  std::vector<uint8_t> Frame(kOurMac.begin(), kOurMac.end());
  Frame.insert(Frame.end(), kPeerMac.begin(), kPeerMac.end());
  Frame.push_back(0x08);
  Frame.push_back(0x00);
  Frame.insert(Frame.end(), Ip.begin(), Ip.end());
  return Frame;
}

// A started service whose default interface has 10.0.0.1/24 and one child
// (bound by hand, as configuration will) taking UDP.
class Rig {
 public:
  // The order matters: the boot services pointer is set before any driver code runs, the driver is
  // started before its controller is connected, and the address is set before the child is bound
  // to the interface. Options() reads gFillPool here, so the command line must be parsed before a
  // Rig is made.
  Rig() : Firmware_(Options()) {
    gBS = Firmware_.BootServices();
    gRT = Firmware_.RuntimeServices();
    Image_ = Firmware_.Protocols().CreateImage(Ip4DriverEntryPoint);
    Require(Image_ != nullptr && gBS->StartImage(Image_, nullptr, nullptr) == EFI_SUCCESS, "driver start");
    Nic_ = sim::SimNetController::Create(Firmware_, {.Mac = kOurMac});
    Require(Nic_ != nullptr, "controller");
    Nic_->Memory()->SetCapture(false);
    Require(gBS->ConnectController(Nic_->ServiceHandle(), nullptr, nullptr, FALSE) == EFI_SUCCESS, "connect");
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    gBS->HandleProtocol(Nic_->ServiceHandle(), &gEfiIp4ServiceBindingProtocolGuid,
                        reinterpret_cast<void **>(&Binding));
    // The protocol is embedded in the driver's private structure, so stepping back from the member
    // gives the bench the service's internal state.
    Service = CONTAINER_OF(Binding, IP4_SERVICE_DATA, Binding);
    {
      TplGuard Tpl(gBS, TPL_CALLBACK);
      Require(IpLinkSetAddress(Service->DefaultIf, kOurIp, 0xFFFFFF00) == EFI_SUCCESS, "address");
    }
    Require(Binding->CreateChild(Binding, &ChildHandle_) == EFI_SUCCESS, "child");
    EFI_IP4_PROTOCOL *Protocol = nullptr;
    gBS->HandleProtocol(ChildHandle_, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Protocol));
    Child = CONTAINER_OF(Protocol, IP4_INSTANCE_DATA, Protocol);
    Child->ConfigData.DefaultProtocol = 17;
    Child->ConfigData.UseDefaultAddress = TRUE;
    Child->State = IP4_INSTANCE_CONFIGURED;
    Child->Interface = Service->DefaultIf;
    // The child now holds the interface, so the count and the list entry go together. The
    // destructor takes both back through RemoveEntryList and IpLinkFree.
    Service->DefaultIf->RefCnt++;
    InsertTailList(&Service->DefaultIf->IpInstances, &Child->InterfaceLink);
  }
  // Teardown runs against setup. Queued packets go first, while the driver that supplied their
  // buffers is still running, and the child is unbound before DestroyChild sees it. The controller
  // is released explicitly, not left to the member's destructor, so that this happens while gBS is
  // still set.
  ~Rig() {
    Drain();
    RemoveEntryList(&Child->InterfaceLink);
    {
      TplGuard Tpl(gBS, TPL_CALLBACK);
      IpLinkFree(Child->Interface, Child);
    }
    Child->Interface = nullptr;
    Child->State = IP4_INSTANCE_UNCONFIGURED;
    Service->Binding.DestroyChild(&Service->Binding, ChildHandle_);
    gBS->UnloadImage(Image_);
    Nic_->Destroy();
    Nic_.reset();
    gBS = nullptr;
    gRT = nullptr;
  }

  sim::MemoryWire &Wire() { return *Nic_->Memory(); }

  // One frame from the wire through the receive path.
  void Receive(const std::vector<uint8_t> &Frame) {
    // Injecting only starts the reception; the dispatch runs the deferred procedures, so the
    // datagram is on the child's queue by the time Receive returns and callers can check it at
    // once.
    Wire().Inject(Frame);
    NetUtilDispatchDpc();
  }

  void Drain() {
    while (!IsListEmpty(&Child->Received)) {
      LIST_ENTRY *Link = Child->Received.ForwardLink;
      RemoveEntryList(Link);
      // The count is kept in step with the list by hand. BM_ReceiveUdp1472 requires it to be
      // exactly 1 in each round, so a missed decrement would fail the second one.
      Child->ReceivedCount--;
      NbufFree(CONTAINER_OF(Link, NBUF, List));
    }
  }

  // Payload bytes of the last queued datagram that are not MNP's own bytes.
  size_t CopiedBytesOfLast() {
    if (IsListEmpty(&Child->Received)) return 0;
    NBUF *Packet = CONTAINER_OF(Child->Received.BackLink, NBUF, List);
    // The vector of a frame wrapped in place hands MNP's buffer back through
    // MNP's receive data.
    auto *RxData = static_cast<EFI_MANAGED_NETWORK_RECEIVE_DATA *>(Packet->Vector->Arg);
    // Without a free callback or receive data behind the vector, the bytes are not in MNP's
    // buffer, and the whole packet counts as copied.
    if (Packet->Vector->Free == nullptr || RxData == nullptr) return Packet->TotalSize;
    const UINT8 *Begin = static_cast<const UINT8 *>(RxData->PacketData);
    const UINT8 *End = Begin + RxData->DataLength;
    size_t Copied = 0;
    for (UINT32 I = 0; I < Packet->BlockOpNum; I++) {
      const NBUF_BLOCK_OP &Op = Packet->BlockOp[I];
      // A block counts in full unless it lies wholly within the received frame; Tail may equal
      // End, which is one past the last byte. One 1480-byte block inside the frame adds 0, the
      // same block elsewhere adds 1480.
      if (Op.Size != 0 && (Op.Head < Begin || Op.Tail > End)) Copied += Op.Size;
    }
    return Copied;
  }

  IP4_SERVICE_DATA *Service = nullptr;
  IP4_INSTANCE_DATA *Child = nullptr;

 private:
  static sim::FirmwareOptions Options() {
    sim::FirmwareOptions O;
    O.ReportLeaksAtTeardown = false;
    O.FillPoolBlocks = gFillPool;
    return O;
  }
  // Declared first so that it is built before the other members and destroyed after them.
  sim::Firmware Firmware_;
  EFI_HANDLE Image_ = nullptr;
  EFI_HANDLE ChildHandle_ = nullptr;
  std::unique_ptr<sim::SimNetController> Nic_;
};

// Fragments of one datagram, as the receive path hands them to reassembly:
// over their own buffers, header in host order behind Ip.Ip4 and stripped.
class FragmentSet {
 public:
  // Piece must be a nonzero multiple of 8: zero would not advance the loop, and Make stores
  // offsets in 8-byte units. A Total of 65000 in pieces of 1480 gives 43 full pieces and a last
  // one of 1360.
  FragmentSet(UINT32 Total, UINT32 Piece) {
    for (UINT32 Start = 0; Start < Total; Start += Piece) Pieces_.push_back({Start, std::min(Piece, Total - Start)});
    Buffers_.resize(Pieces_.size());
    for (size_t I = 0; I < Pieces_.size(); I++) Buffers_[I].resize(20 + Pieces_[I].second, 0x33);
  }
  size_t Count() const { return Pieces_.size(); }
  // The packet only points into Buffers_, so the set must outlive it, and a piece can be made
  // again only once its previous packet is finished with. TTL and checksum keep the fill, as these
  // packets skip the receive path's header checks.
  NBUF *Make(size_t Index, UINT32 Total) {
    auto [Start, Length] = Pieces_[Index];
    std::vector<UINT8> &B = Buffers_[Index];
    auto *Head = reinterpret_cast<IP4_HEADER *>(B.data());
    Head->VersionIhl = 0x45;
    Head->TotalLength = (UINT16)(20 + Length);
    Head->Identification = 1;
    // For the second piece of 2960 bytes, 1480 + 1480 is not below 2960, so MF stays clear and the
    // offset is 1480 / 8 = 185.
    Head->Fragment = (UINT16)((Start + Length < Total ? IP4_HEAD_MF_MASK : 0) | (Start / 8));
    Head->Protocol = 17;
    Head->Source = 0x0A000002;
    Head->Destination = kOurIp;
    NBUF_FRAGMENT Fragment = {(UINT32)B.size(), B.data()};
    // The release callback does nothing because the set owns the bytes and reuses them in the next
    // round.
    NBUF *Packet = NbufFromExt(&Fragment, 1, 0, 0, [](VOID *) {}, nullptr);
    Packet->Ip.Ip4 = Head;
    // Trimming leaves only payload in the packet's size; the header stays readable through Ip.Ip4.
    NbufTrim(Packet, 20, NBUF_HEAD);
    IP4_FRAG_CLIP *Clip = IP4_GET_CLIP(Packet);
    *Clip = {};
    Clip->Start = Start;
    Clip->Length = Length;
    Clip->End = Start + Length;
    return Packet;
  }

 private:
  std::vector<std::pair<UINT32, UINT32>> Pieces_;
  std::vector<std::vector<UINT8>> Buffers_;
};

// FragmentSet must cut the result back into the same number of 1480-byte pieces: 8 gives 11840,
// and 44 gives 65000 with a short last piece.
UINT32 TotalFor(int Fragments) { return Fragments == 44 ? 65000 : (UINT32)Fragments * 1480; }

// ---- Google Benchmark --------------------------------------------------------

void BM_ReceiveUdp1472(benchmark::State &State) {
  Rig R;
  std::vector<uint8_t> Frame = Ethernet(Ipv4(1, 0, 8 + 1472));
  size_t Copied = 0, Received = 0;
  for (auto _ : State) {
    R.Receive(Frame);
    State.PauseTiming();
    Copied += R.CopiedBytesOfLast();
    // 8 + 1472: the UDP header counts as payload here, matching the packet size that
    // CopiedBytesOfLast measures.
    Received += 1480;
    Require(R.Child->ReceivedCount == 1, "datagram not queued");
    R.Drain();
    State.ResumeTiming();
  }
  State.counters["copied_per_byte"] = Received ? (double)Copied / (double)Received : 0;
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_ReceiveUdp1472);

void BM_Reassemble(benchmark::State &State) {
  Rig R;  // the firmware the packets' pool comes from
  int Fragments = (int)State.range(0);
  bool Reverse = State.range(1) != 0;
  UINT32 Total = TotalFor(Fragments);
  FragmentSet Set(Total, 1480);
  IP4_REASM_TABLE Table;
  // One table serves all rounds, and every round uses the same identification and addresses, so
  // each datagram must be completed before the next begins.
  IpRxInitReassembly(&Table);
  std::vector<NBUF *> Packets(Set.Count());
  for (auto _ : State) {
    State.PauseTiming();
    for (size_t I = 0; I < Set.Count(); I++) Packets[I] = Set.Make(I, Total);
    State.ResumeTiming();
    NBUF *Whole = nullptr;
    for (size_t I = 0; I < Set.Count(); I++) {
      // Reverse only changes the index: with 8 fragments, I = 0 picks packet 7. Reassembly takes
      // over the fragments, so only Whole is freed below.
      NBUF *Answer = IpRxReassemble(&Table, Packets[Reverse ? Set.Count() - 1 - I : I]);
      if (Answer != nullptr) Whole = Answer;
    }
    State.PauseTiming();
    Require(Whole != nullptr && Whole->TotalSize == Total, "not reassembled");
    NbufFree(Whole);
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * (int64_t)Set.Count());
}
BENCHMARK(BM_Reassemble)->ArgsProduct({{2, 8, 44}, {0, 1}})->ArgNames({"fragments", "reverse"});

// ---- Callgrind mode ------------------------------------------------------------

int RunCallgrind(const std::string &Case, int Iterations) {
  Rig R;
  if (Case == "udp") {
    std::vector<uint8_t> Frame = Ethernet(Ipv4(1, 0, 8 + 1472));
    for (int I = 0; I < kWarmUp; I++) {  // pools and token maps reach their steady state
      R.Receive(Frame);
      R.Drain();
    }
    for (int I = 0; I < Iterations; I++) {
      // The macro flips the collection state, so this relies on callgrind starting with collection
      // off, and every toggle needs its partner.
      CALLGRIND_TOGGLE_COLLECT;
      R.Receive(Frame);
      CALLGRIND_TOGGLE_COLLECT;
      R.Drain();
    }
    std::printf("units %d\n", Iterations);
    return 0;
  }
  int Fragments = 0;
  char Order[16] = {};
  // The width 15 leaves room for the terminator in Order. "reasm-44-reverse" yields 44 and
  // "reverse"; any other order word runs in order.
  if (std::sscanf(Case.c_str(), "reasm-%d-%15s", &Fragments, Order) == 2) {
    bool Reverse = std::strcmp(Order, "reverse") == 0;
    UINT32 Total = TotalFor(Fragments);
    FragmentSet Set(Total, 1480);
    IP4_REASM_TABLE Table;
    IpRxInitReassembly(&Table);
    std::vector<NBUF *> Packets(Set.Count());
    // Rounds -128 to -1 are the warm-up. They toggle collection as well, so the counters are
    // zeroed at round 0, just before its measured region.
    for (int I = -kWarmUp; I < Iterations; I++) {
      for (size_t J = 0; J < Set.Count(); J++) Packets[J] = Set.Make(J, Total);
      NBUF *Whole = nullptr;
      if (I == 0) CALLGRIND_ZERO_STATS;
      CALLGRIND_TOGGLE_COLLECT;
      for (size_t J = 0; J < Set.Count(); J++) {
        NBUF *Answer = IpRxReassemble(&Table, Packets[Reverse ? Set.Count() - 1 - J : J]);
        if (Answer != nullptr) Whole = Answer;
      }
      CALLGRIND_TOGGLE_COLLECT;
      Require(Whole != nullptr, "not reassembled");
      NbufFree(Whole);
    }
    // Units are fragments, not datagrams: 200 iterations of 44 fragments print 8800.
    std::printf("units %zu\n", (size_t)Iterations * Set.Count());
    return 0;
  }
  std::fprintf(stderr, "unknown case %s\n", Case.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string Case;
  int Iterations = 200;
  for (int I = 1; I < argc; I++) {
    if (std::strncmp(argv[I], "--callgrind=", 12) == 0) Case = argv[I] + 12;
    if (std::strncmp(argv[I], "--iterations=", 13) == 0) Iterations = std::atoi(argv[I] + 13);
    if (std::strcmp(argv[I], "--fill-pool") == 0) gFillPool = true;
  }
  // The callgrind path returns before Google Benchmark is initialised, so none of the library's
  // own work runs in that mode.
  if (!Case.empty()) return RunCallgrind(Case, Iterations);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
