// Benchmarks of a child's datagrams on the simulated firmware, used through
// EFI_IP4_PROTOCOL as an upper driver uses it:
//
//   tx1472     Transmit of a 1472-byte UDP datagram (header and payload in
//              two fragments, as a UDP driver hands them) down to MNP, then
//              the frame's completion up to the child's token.
//   tx65000    the same for 65,000 bytes (44 frames), per frame.
//   rx1472     a 1500-byte datagram from MNP's completion of the receive
//              (our notify and deferred procedure) to the child's token,
//              and the child's recycle of what it got.
//   rx11840    the same for a datagram arriving in 8 fragments, per fragment.
//   rx65000    the same for a datagram arriving in 44 fragments, per fragment.
//   route1000  a cached IpRtRoute answer in a table of 1,000 routes.
//
// `bench/ip4_instance_callgrind.sh` runs this program as
//   ip4_instance_bench --callgrind=CASE [--iterations=K]
// under callgrind, collecting only inside the measured regions, and prints
// instructions per datagram or per frame. Without --callgrind it runs the
// Google Benchmark versions. With --counts=CASE it prints the firmware calls
// per datagram of the case's steady state instead (pool allocations and
// frees, events created and closed, TPL raises, signals). Either way it first checks that no payload
// byte is copied: every transmitted frame's payload lies in the child's
// buffers, and every delivered fragment in MNP's receive buffers.
//
// The simulated pool's fill patterns are off (FirmwareOptions::
// FillPoolBlocks) unless --fill-pool is given: they are a test aid that
// real firmware does not run. Measurements start once the pool has reached
// its steady state: each block size's quarantine full, so that freed room
// is reused.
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
#include "corvane/Ip4Reassembly.h"
#include "corvane/Ip4Route.h"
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

constexpr UINT32 kOurIp = 0x0A000001;   // 10.0.0.1/24
constexpr UINT32 kPeerIp = 0x0A000002;  // 10.0.0.2
constexpr sim::MacAddress kOurMac = {0x02, 0, 0, 0, 0, 0x01};
constexpr sim::MacAddress kPeerMac = {0x02, 0, 0, 0, 0, 0x99};

void Require(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ip4 instance bench: %s\n", What);
    std::abort();
  }
}

EFI_IPv4_ADDRESS Addr(UINT32 Host) {
  return {{(UINT8)(Host >> 24), (UINT8)(Host >> 16), (UINT8)(Host >> 8), (UINT8)Host}};
}

std::vector<uint8_t> Frame(const std::vector<uint8_t> &Payload, UINT16 Type) {
  std::vector<uint8_t> F(kOurMac.begin(), kOurMac.end());
  F.insert(F.end(), kPeerMac.begin(), kPeerMac.end());
  F.push_back((uint8_t)(Type >> 8));
  F.push_back((uint8_t)Type);
  F.insert(F.end(), Payload.begin(), Payload.end());
  return F;
}

// An IPv4 datagram from the peer carrying Payload bytes of a UDP datagram
// of Total bytes at Offset.
std::vector<uint8_t> Datagram(UINT16 Id, UINT32 Offset, UINT32 Length, bool More) {
  size_t Size = 20 + Length;
  std::vector<uint8_t> F(Size, 0x5A);
  F[0] = 0x45;
  F[2] = (uint8_t)(Size >> 8);
  F[3] = (uint8_t)Size;
  F[4] = (uint8_t)(Id >> 8);
  F[5] = (uint8_t)Id;
  UINT16 Fragment = (UINT16)(Offset / 8 | (More ? 0x2000 : 0));
  F[6] = (uint8_t)(Fragment >> 8);
  F[7] = (uint8_t)Fragment;
  F[8] = 64;
  F[9] = 17;
  for (int I = 0; I < 4; I++) {
    F[12 + I] = (uint8_t)(kPeerIp >> (24 - 8 * I));
    F[16 + I] = (uint8_t)(kOurIp >> (24 - 8 * I));
  }
  F[10] = F[11] = 0;
  uint32_t Sum = 0;
  for (size_t I = 0; I < 20; I += 2) Sum += (uint32_t)(F[I] << 8 | F[I + 1]);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  F[10] = (uint8_t)(~Sum >> 8);
  F[11] = (uint8_t)~Sum;
  return F;
}

// The frames of a UDP datagram of Total bytes from the peer, cut as Linux
// cuts them (1480 bytes a piece).
std::vector<std::vector<uint8_t>> DatagramFrames(UINT16 Id, UINT32 Total) {
  std::vector<std::vector<uint8_t>> Frames;
  for (UINT32 Offset = 0; Offset < Total; Offset += 1480) {
    UINT32 Length = Total - Offset < 1480 ? Total - Offset : 1480;
    Frames.push_back(Frame(Datagram(Id, Offset, Length, Offset + Length < Total), 0x0800));
  }
  return Frames;
}

// Frames of a datagram of Total bytes of IPv4 payload on a 1500-byte link.
constexpr int FramesOf(UINT32 Total) { return (int)((Total + 1479) / 1480); }
static_assert(FramesOf(65000) == 44 && FramesOf(1480) == 1);

VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

// Boot-service calls counted while Counting is set: the table's entries
// are replaced by thunks that count and call the firmware's own.
struct FirmwareCalls {
  UINT64 Allocations = 0, Frees = 0, EventsCreated = 0, EventsClosed = 0, Raises = 0, Signals = 0;
};
FirmwareCalls gCalls;
bool gCounting = false;
EFI_BOOT_SERVICES gOriginal;

EFI_STATUS EFIAPI CountAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  gCalls.Allocations += gCounting;
  return gOriginal.AllocatePool(Type, Size, Buffer);
}
EFI_STATUS EFIAPI CountFreePool(VOID *Buffer) {
  gCalls.Frees += gCounting;
  return gOriginal.FreePool(Buffer);
}
EFI_STATUS EFIAPI CountCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context, EFI_EVENT *Event) {
  gCalls.EventsCreated += gCounting;
  return gOriginal.CreateEvent(Type, Tpl, Notify, Context, Event);
}
EFI_STATUS EFIAPI CountCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, CONST VOID *Context,
                                     CONST EFI_GUID *Group, EFI_EVENT *Event) {
  gCalls.EventsCreated += gCounting;
  return gOriginal.CreateEventEx(Type, Tpl, Notify, Context, Group, Event);
}
EFI_STATUS EFIAPI CountCloseEvent(EFI_EVENT Event) {
  gCalls.EventsClosed += gCounting;
  return gOriginal.CloseEvent(Event);
}
EFI_TPL EFIAPI CountRaiseTpl(EFI_TPL Tpl) {
  gCalls.Raises += gCounting;
  return gOriginal.RaiseTPL(Tpl);
}
EFI_STATUS EFIAPI CountSignalEvent(EFI_EVENT Event) {
  gCalls.Signals += gCounting;
  return gOriginal.SignalEvent(Event);
}

void InstallCounters(EFI_BOOT_SERVICES *Bs) {
  gOriginal = *Bs;
  Bs->AllocatePool = CountAllocatePool;
  Bs->FreePool = CountFreePool;
  Bs->CreateEvent = CountCreateEvent;
  Bs->CreateEventEx = CountCreateEventEx;
  Bs->CloseEvent = CountCloseEvent;
  Bs->RaiseTPL = CountRaiseTpl;
  Bs->SignalEvent = CountSignalEvent;
}

bool gCountsMode = false;  // --counts: the measured regions count calls instead

// Starts or stops one measured region: callgrind's collection, or the
// firmware-call counters.
void Toggle() {
  if (gCountsMode) {
    gCounting = !gCounting;
  } else {
    CALLGRIND_TOGGLE_COLLECT;
  }
}

bool gFillPool = false;  // --fill-pool
// Datagrams run before measuring: more than the pool quarantines per size.
constexpr int kWarmUp = 128;

// A started service with one child configured on 10.0.0.1/24, protocol 17,
// whose peer 10.0.0.2 is known to ARP.
class Rig {
 public:
  Rig() : Firmware_(Options()) {
    gBS = Firmware_.BootServices();
    if (gCountsMode) InstallCounters(Firmware_.BootServices());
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
    gBS->HandleProtocol(ChildHandle_, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Ip4));
    Child = CONTAINER_OF(Ip4, IP4_INSTANCE_DATA, Protocol);
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = 17;
    Config.StationAddress = Addr(kOurIp);
    Config.SubnetMask = Addr(0xFFFFFF00);
    Config.TimeToLive = 64;
    Require(Ip4->Configure(Ip4, &Config) == EFI_SUCCESS, "configure");

    // The peer asks for us: ARP learns it.
    std::vector<uint8_t> Arp = {0, 1, 8, 0, 6, 4, 0, 1};
    Arp.insert(Arp.end(), kPeerMac.begin(), kPeerMac.end());
    for (int I = 0; I < 4; I++) Arp.push_back((uint8_t)(kPeerIp >> (24 - 8 * I)));
    Arp.insert(Arp.end(), 6, 0);
    for (int I = 0; I < 4; I++) Arp.push_back((uint8_t)(kOurIp >> (24 - 8 * I)));
    std::vector<uint8_t> ArpFrame = Frame(Arp, 0x0806);
    std::memset(ArpFrame.data(), 0xFF, 6);
    Wire().Inject(ArpFrame);
    Settle();

    Require(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &TxDone, &TxToken.Event) == EFI_SUCCESS,
            "event");
    Require(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &RxDone, &RxToken.Event) == EFI_SUCCESS,
            "event");
  }
  ~Rig() {
    Settle();
    Ip4->Configure(Ip4, nullptr);
    Service->Binding.DestroyChild(&Service->Binding, ChildHandle_);
    gBS->CloseEvent(TxToken.Event);
    gBS->CloseEvent(RxToken.Event);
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

  // A UDP driver's transmit: 8 header bytes and the payload, two fragments.
  void PrepareTx(UINT32 Payload) {
    Header_.assign(8, 0x11);
    Payload_.assign(Payload, 0x77);
    TxData_.assign(sizeof(EFI_IP4_TRANSMIT_DATA) + sizeof(EFI_IP4_FRAGMENT_DATA), 0);
    auto *Data = reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(TxData_.data());
    Data->DestinationAddress = Addr(kPeerIp);
    Data->TotalDataLength = 8 + Payload;
    Data->FragmentCount = 2;
    Data->FragmentTable[0] = {8, Header_.data()};
    Data->FragmentTable[1] = {Payload, Payload_.data()};
    TxToken.Packet.TxData = Data;
  }
  EFI_STATUS Transmit() { return Ip4->Transmit(Ip4, &TxToken); }

  // Payload bytes of the frames MNP holds that do not lie in the child's
  // buffers (the wire holds them: completion Held).
  size_t CopiedInHeldFrames() {
    size_t Copied = 0;
    const UINT8 *Begin = Payload_.data(), *End = Payload_.data() + Payload_.size();
    for (LIST_ENTRY *Link : ListLinks(&Child->Interface->SentFrames)) {
      IP4_FRAME_TX_TOKEN *Frame = CONTAINER_OF(Link, IP4_FRAME_TX_TOKEN, Link);
      const EFI_MANAGED_NETWORK_TRANSMIT_DATA &Data = Frame->MnpTxData;
      for (UINT16 I = 0; I < Data.FragmentCount; I++) {
        auto *P = static_cast<const UINT8 *>(Data.FragmentTable[I].FragmentBuffer);
        UINT32 Length = Data.FragmentTable[I].FragmentLength;
        bool Ours = P >= Begin && P + Length <= End;
        bool Header = P >= Header_.data() && P + Length <= Header_.data() + Header_.size();
        // The IPv4 header (up to 60 bytes in the piece's head room) is
        // built, not copied; anything else outside the child's data is.
        if (!Ours && !Header && Length > IP4_TX_HEAD_SPACE) Copied += Length;
      }
    }
    return Copied;
  }

  // Payload bytes a delivered datagram has outside MNP's receive buffers:
  // Ranges are the buffers of the frames it was made of.
  static size_t CopiedOutside(const EFI_IP4_RECEIVE_DATA *RxData,
                              const std::vector<std::pair<const UINT8 *, const UINT8 *>> &Ranges) {
    size_t Copied = 0;
    for (UINT32 I = 0; I < RxData->FragmentCount; I++) {
      auto *P = static_cast<const UINT8 *>(RxData->FragmentTable[I].FragmentBuffer);
      UINT32 Length = RxData->FragmentTable[I].FragmentLength;
      bool Inside = false;
      for (auto &[Begin, End] : Ranges) Inside = Inside || (P >= Begin && P + Length <= End);
      if (!Inside) Copied += Length;
    }
    return Copied;
  }
  // The MNP buffers behind the datagram waiting first on the child's queue.
  std::vector<std::pair<const UINT8 *, const UINT8 *>> QueuedBuffers() {
    std::vector<std::pair<const UINT8 *, const UINT8 *>> Ranges;
    NBUF *Packet = CONTAINER_OF(Child->Received.ForwardLink, NBUF, List);
    auto Add = [&](NBUF *FramePacket) {
      // A frame's packet has one block: MNP's buffer.
      Ranges.push_back({FramePacket->Vector->Block[0].Data,
                        FramePacket->Vector->Block[0].Data + FramePacket->Vector->Block[0].Len});
    };
    if (Packet->BlockOpNum > 1) {  // reassembled: over its fragments' frames
      auto *Entry = static_cast<IP4_REASM_ENTRY *>(Packet->Vector->Arg);
      for (LIST_ENTRY *Link : ListLinks(&Entry->Fragments)) Add(CONTAINER_OF(Link, NBUF, List));
    } else {
      Add(Packet);
    }
    return Ranges;
  }

  EFI_STATUS Receive() { return Ip4->Receive(Ip4, &RxToken); }
  void Recycle() {
    if (RxDone > 0 && RxToken.Packet.RxData != nullptr) gBS->SignalEvent(RxToken.Packet.RxData->RecycleSignal);
    RxToken.Packet.RxData = nullptr;
  }

  IP4_SERVICE_DATA *Service = nullptr;
  IP4_INSTANCE_DATA *Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_IP4_COMPLETION_TOKEN TxToken{};
  EFI_IP4_COMPLETION_TOKEN RxToken{};
  int TxDone = 0;
  int RxDone = 0;

 private:
  static sim::FirmwareOptions Options() {
    sim::FirmwareOptions O;
    O.ReportLeaksAtTeardown = false;
    O.FillPoolBlocks = gFillPool;
    return O;
  }
  sim::Firmware Firmware_;
  EFI_HANDLE Image_ = nullptr;
  EFI_HANDLE ChildHandle_ = nullptr;
  std::unique_ptr<sim::SimNetController> Nic_;
  std::vector<uint8_t> Header_, Payload_, TxData_;
};

// ---- Copy checks -------------------------------------------------------------

void CheckTxCopies(const char *Name, UINT32 Payload) {
  Rig R;
  R.PrepareTx(Payload);
  R.Wire().SetCompletion(sim::MemoryWire::Completion::Held);
  Require(R.Transmit() == EFI_SUCCESS, "transmit");
  std::printf("copied %-9s %zu payload bytes\n", Name, R.CopiedInHeldFrames());
  R.Wire().ReleaseAll();
  R.Settle();
  Require(R.TxDone == 1 && R.TxToken.Status == EFI_SUCCESS, "transmit not completed");
}

void CheckRxCopies(const char *Name, UINT32 Total) {
  Rig R;
  for (auto &F : DatagramFrames(1, Total)) R.Wire().Inject(F);
  R.Settle();
  Require(R.Child->ReceivedCount == 1, "not queued");
  auto Ranges = R.QueuedBuffers();
  Require(R.Receive() == EFI_SUCCESS && R.RxDone == 1, "not delivered");
  std::printf("copied %-9s %zu payload bytes\n", Name, Rig::CopiedOutside(R.RxToken.Packet.RxData, Ranges));
  R.Recycle();
}

// ---- Callgrind mode ----------------------------------------------------------------

// Per datagram, in --counts mode.
void PrintCounts(const std::string &Case, int Datagrams) {
  auto Per = [&](UINT64 N) { return (double)N / Datagrams; };
  std::printf("calls %s allocations %.2f frees %.2f events-created %.2f events-closed %.2f tpl-raises %.2f "
              "signals %.2f\n",
              Case.c_str(), Per(gCalls.Allocations), Per(gCalls.Frees), Per(gCalls.EventsCreated),
              Per(gCalls.EventsClosed), Per(gCalls.Raises), Per(gCalls.Signals));
}

int RunCallgrind(const std::string &Case, int Iterations) {
  if (Case == "tx1472" || Case == "tx65000" || Case == "tx1472-send" || Case == "tx65000-send") {
    bool Large = Case.rfind("tx65000", 0) == 0;
    bool SendOnly = Case.find("-send") != std::string::npos;
    Rig R;
    R.PrepareTx(Large ? 65000 - 8 : 1472);
    // Frames complete at once, inside MNP's Transmit; their completions run
    // at the next dispatch.
    for (int I = 0; I < kWarmUp; I++) {
      Require(R.Transmit() == EFI_SUCCESS, "transmit");
      R.Settle();
    }
    for (int I = 0; I < Iterations; I++) {
      Toggle();
      EFI_STATUS Status = R.Transmit();
      if (SendOnly) Toggle();
      NetUtilDispatchDpc();
      if (!SendOnly) Toggle();
      Require(Status == EFI_SUCCESS && R.TxDone == kWarmUp + I + 1, "transmit not completed");
    }
    if (gCountsMode) PrintCounts(Case, Iterations);
    std::printf("units %d\n", Iterations * (Large ? FramesOf(65000) : 1));
    return 0;
  }
  if (Case == "rx1472" || Case == "rx11840" || Case == "rx65000") {
    // Collection is toggled by the script on our receive notify and our
    // deferred procedure (callgrind --toggle-collect), and here around the
    // child's recycle. In --counts mode the whole round is counted:
    // Receive, the frames' arrival, the recycle.
    UINT32 Total = Case == "rx65000" ? 65000 : Case == "rx11840" ? 8 * 1480 : 1480;
    Rig R;
    auto Frames = DatagramFrames(1, Total);
    for (int I = -kWarmUp; I < Iterations; I++) {
      // What the warm-up rounds counted is dropped.
      if (I == 0 && !gCountsMode) CALLGRIND_ZERO_STATS;
      const auto Id = (UINT16)(kWarmUp + I + 1);  // a fresh identification (checksum fixed below)
      for (auto &F : Frames) {
        F[14 + 4] = (uint8_t)(Id >> 8);
        F[14 + 5] = (uint8_t)Id;
      }
      for (auto &F : Frames) {
        F[14 + 10] = F[14 + 11] = 0;
        uint32_t Sum = 0;
        for (size_t J = 0; J < 20; J += 2) Sum += (uint32_t)(F[14 + J] << 8 | F[14 + J + 1]);
        while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
        F[14 + 10] = (uint8_t)(~Sum >> 8);
        F[14 + 11] = (uint8_t)~Sum;
      }
      gCounting = gCountsMode && I >= 0;
      Require(R.Receive() == EFI_SUCCESS, "receive");
      for (auto &F : Frames) R.Wire().Inject(F);
      Require(R.RxDone == kWarmUp + I + 1 && R.RxToken.Packet.RxData->DataLength == Total, "not delivered");
      if (I >= 0 && !gCountsMode) CALLGRIND_TOGGLE_COLLECT;
      R.Recycle();
      if (I >= 0 && !gCountsMode) CALLGRIND_TOGGLE_COLLECT;
      R.Settle();
      gCounting = false;
    }
    if (gCountsMode) PrintCounts(Case, Iterations);
    std::printf("units %d\n", Iterations * (int)Frames.size());
    return 0;
  }
  if (Case == "rx1472-app") {
    // What the child itself adds per datagram: posting Receive and
    // recycling what it got.
    Rig R;
    auto Frames = DatagramFrames(1, 1480);
    for (int I = -kWarmUp; I < Iterations; I++) {
      R.Wire().Inject(Frames[0]);
      R.Settle();
      if (I >= 0) Toggle();
      Require(R.Receive() == EFI_SUCCESS, "receive");
      R.Recycle();
      if (I >= 0) Toggle();
      R.Settle();
    }
    if (gCountsMode) PrintCounts(Case, Iterations);
    std::printf("units %d\n", Iterations);
    return 0;
  }
  if (Case == "route1000") {
    Rig R;
    IP4_RT_TABLE *Table = IpRtCreateTable();
    for (UINT32 I = 0; I < 1000; I++) Require(IpRtAddRoute(Table, 0x0B000000 + (I << 8), 0xFFFFFF00, kPeerIp) == EFI_SUCCESS, "route");
    Require(IpRtAddRoute(Table, 0, 0, kPeerIp) == EFI_SUCCESS, "default route");
    IP4_RT_CACHE_ENTRY *Warm = IpRtRoute(Table, 0x08080808, kOurIp);
    IpRtFreeCacheEntry(Warm);
    for (int I = 0; I < kWarmUp; I++) IpRtFreeCacheEntry(IpRtRoute(Table, 0x08080808, kOurIp));
    UINT32 Sum = 0;
    for (int I = 0; I < Iterations; I++) {
      CALLGRIND_TOGGLE_COLLECT;
      IP4_RT_CACHE_ENTRY *Cached = IpRtRoute(Table, 0x08080808, kOurIp);
      Sum += Cached->NextHop;
      IpRtFreeCacheEntry(Cached);
      CALLGRIND_TOGGLE_COLLECT;
    }
    Require(Sum == (UINT32)Iterations * kPeerIp, "route");
    IpRtFreeTable(Table);
    std::printf("units %d\n", Iterations);
    return 0;
  }
  if (Case == "copies") {
    CheckTxCopies("tx1472", 1472);
    CheckTxCopies("tx65000", 65000 - 8);
    CheckRxCopies("rx1472", 1480);
    CheckRxCopies("rx65000", 65000);
    return 0;
  }
  std::fprintf(stderr, "unknown case %s\n", Case.c_str());
  return 2;
}

// ---- Google Benchmark ------------------------------------------------------------

void BM_Transmit(benchmark::State &State) {
  Rig R;
  UINT32 Payload = (UINT32)State.range(0);
  R.PrepareTx(Payload);
  for (auto _ : State) {
    Require(R.Transmit() == EFI_SUCCESS, "transmit");
    NetUtilDispatchDpc();
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_Transmit)->Arg(1472)->Arg(65000 - 8);

void BM_Receive(benchmark::State &State) {
  Rig R;
  auto Frames = DatagramFrames(1, (UINT32)State.range(0));
  UINT16 Id = 0;
  for (auto _ : State) {
    State.PauseTiming();
    Id++;
    for (auto &F : Frames) {
      F[14 + 4] = (uint8_t)(Id >> 8);
      F[14 + 5] = (uint8_t)Id;
      F[14 + 10] = F[14 + 11] = 0;
      uint32_t Sum = 0;
      for (size_t J = 0; J < 20; J += 2) Sum += (uint32_t)(F[14 + J] << 8 | F[14 + J + 1]);
      while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
      F[14 + 10] = (uint8_t)(~Sum >> 8);
      F[14 + 11] = (uint8_t)~Sum;
    }
    State.ResumeTiming();
    Require(R.Receive() == EFI_SUCCESS, "receive");
    for (auto &F : Frames) R.Wire().Inject(F);
    R.Recycle();
    R.Settle();
  }
  State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_Receive)->Arg(1480)->Arg(65000);

}  // namespace

int main(int argc, char **argv) {
  std::string Case;
  int Iterations = 200;
  for (int I = 1; I < argc; I++) {
    if (std::strncmp(argv[I], "--callgrind=", 12) == 0) Case = argv[I] + 12;
    if (std::strncmp(argv[I], "--iterations=", 13) == 0) Iterations = std::atoi(argv[I] + 13);
    if (std::strcmp(argv[I], "--fill-pool") == 0) gFillPool = true;
    if (std::strncmp(argv[I], "--counts=", 9) == 0) {
      Case = argv[I] + 9;
      gCountsMode = true;
    }
  }
  if (!Case.empty()) return RunCallgrind(Case, Iterations);
  RunCallgrind("copies", 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
