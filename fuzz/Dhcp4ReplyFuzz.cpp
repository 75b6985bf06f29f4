// libFuzzer target for the DHCP4 client's reply handling: each input is a
// sequence of records fed to a client that has started acquiring an address
// on a simulated controller (in-memory wire):
//
//   0: a DHCP message carried in a sound Ethernet/IPv4/UDP frame from port 67
//      to 68, with the client's current transaction id, hardware address and
//      magic cookie put in unless the record's flags say otherwise, so that
//      the option parser and the state machine see it;
//   1: a raw frame, any bytes;
//   2: the clock moved forward (retransmissions, T1, T2, expiry);
//   3: a call of the protocol: Release, RenewRebind, Stop and a new Start,
//      Parse and Build of the reply packet the client holds.
//
// Every input runs on a fresh firmware with the service's records in the
// pool. At the end the child and the service go, and the pool must be empty
// and the firmware must have seen no violation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/BootServices.h"
#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/net/MemoryWire.h"
#include "sim/net/SimNetController.h"
#include "uefi/protocol/Dhcp4.h"

namespace {

constexpr size_t kMaxRecords = 48;
constexpr uint64_t kMaxAdvance = 3ull * 600'000'000;  // three minutes of firmware time per input
constexpr sim::MacAddress kClientMac = {0x02, 0, 0, 0, 0, 0x01};
constexpr sim::MacAddress kServerMac = {0x02, 0, 0, 0, 0, 0x99};

[[noreturn]] void Fail(const std::string &What) {
  std::fprintf(stderr, "dhcp4 reply fuzz: %s\n", What.c_str());
  std::abort();
}
#define CHECK(Condition)                \
  do {                                  \
    if (!(Condition)) Fail(#Condition); \
  } while (0)

class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  bool Done() const { return At_ >= Size_; }
  uint8_t U8() { return At_ < Size_ ? Data_[At_++] : 0; }
  uint16_t U16() { return uint16_t(U8() << 8 | U8()); }
  std::vector<uint8_t> Bytes(size_t N) {
    N = std::min(N, Size_ - At_);
    std::vector<uint8_t> Out(Data_ + At_, Data_ + At_ + N);
    At_ += N;
    return Out;
  }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t At_ = 0;
};

uint16_t Sum(const uint8_t *P, size_t N, uint32_t Total = 0) {
  uint64_t S = Total;
  size_t I = 0;
  for (; I + 1 < N; I += 2) S += uint32_t(P[I] << 8 | P[I + 1]);
  if (I < N) S += uint32_t(P[I]) << 8;
  while (S >> 16) S = (S & 0xffff) + (S >> 16);
  return uint16_t(S);
}

// The message in a frame from the server, broadcast or to Destination.
std::vector<uint8_t> Frame(const std::vector<uint8_t> &Message, uint32_t Destination) {
  std::vector<uint8_t> F(14 + 20 + 8 + Message.size());
  const bool Broadcast = Destination == 0xffffffff;
  std::memset(F.data(), 0xff, 6);
  if (!Broadcast) std::memcpy(F.data(), kClientMac.data(), 6);
  std::memcpy(F.data() + 6, kServerMac.data(), 6);
  F[12] = 0x08;
  uint8_t *Ip = F.data() + 14;
  const size_t Total = 20 + 8 + Message.size();
  Ip[0] = 0x45;
  Ip[2] = uint8_t(Total >> 8), Ip[3] = uint8_t(Total);
  Ip[8] = 64, Ip[9] = 17;
  const uint32_t Source = 0x0a000001;
  for (int I = 0; I < 4; I++) Ip[12 + I] = uint8_t(Source >> (24 - 8 * I)), Ip[16 + I] = uint8_t(Destination >> (24 - 8 * I));
  const uint16_t IpSum = uint16_t(~Sum(Ip, 20));
  Ip[10] = uint8_t(IpSum >> 8), Ip[11] = uint8_t(IpSum);
  uint8_t *Udp = Ip + 20;
  const size_t UdpLength = 8 + Message.size();
  Udp[1] = 67, Udp[3] = 68;
  Udp[4] = uint8_t(UdpLength >> 8), Udp[5] = uint8_t(UdpLength);
  if (!Message.empty()) std::memcpy(Udp + 8, Message.data(), Message.size());
  const uint32_t Pseudo = (Source >> 16) + (Source & 0xffff) + (Destination >> 16) + (Destination & 0xffff) + 17 +
                          uint32_t(UdpLength);
  uint16_t UdpSum = uint16_t(~Sum(Udp, UdpLength, Pseudo));
  if (UdpSum == 0) UdpSum = 0xffff;
  Udp[6] = uint8_t(UdpSum >> 8), Udp[7] = uint8_t(UdpSum);
  return F;
}

class Harness {
 public:
  Harness() {
    sim::FirmwareOptions Options;
    Options.ReportLeaksAtTeardown = false;  // checked below, with a clear message
    Firmware_ = std::make_unique<sim::Firmware>(Options);
    Firmware_->SetViolationHandler([](const std::string &Message) { Fail("firmware violation: " + Message); });
    gBS = Firmware_->BootServices();
    gRT = Firmware_->RuntimeServices();
    EFI_STATUS Status = EFI_SUCCESS;
    Nic_ = sim::SimNetController::Create(*Firmware_, {.Mac = kClientMac}, nullptr, &Status);
    CHECK(Nic_ != nullptr);
    CHECK(Nic_->AddDhcp4(true) == EFI_SUCCESS);
    EFI_SERVICE_BINDING_PROTOCOL *Binding = Nic_->Dhcp4ServiceBinding();
    CHECK(Binding->CreateChild(Binding, &Child_) == EFI_SUCCESS);
    VOID *Interface = nullptr;
    CHECK(gBS->HandleProtocol(Child_, &gEfiDhcp4ProtocolGuid, &Interface) == EFI_SUCCESS);
    Dhcp4_ = static_cast<EFI_DHCP4_PROTOCOL *>(Interface);
    CHECK(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) {}, nullptr, &Done_) ==
          EFI_SUCCESS);
  }

  ~Harness() {
    gBS->CloseEvent(Done_);
    EFI_SERVICE_BINDING_PROTOCOL *Binding = Nic_->Dhcp4ServiceBinding();
    CHECK(Binding->DestroyChild(Binding, Child_) == EFI_SUCCESS);
    CHECK(Nic_->RemoveDhcp4() == EFI_SUCCESS);
    CHECK(Nic_->Destroy() == EFI_SUCCESS);
    Nic_.reset();
    if (Firmware_->Memory().PoolBlocksOutstanding() != 0) Fail("left in the pool:\n" + Firmware_->Memory().LeakReport());
  }

  void Begin(uint8_t Flags) {
    uint8_t List[] = {55, 3, 1, 3, 6};
    auto *Option = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(List);
    uint32_t Timeouts[] = {1, 1, 2};
    EFI_DHCP4_CONFIG_DATA Config{};
    if (Flags & 1) {
      Config.DiscoverTryCount = Config.RequestTryCount = 3;
      Config.DiscoverTimeout = Config.RequestTimeout = Timeouts;
    }
    if (Flags & 2) Config.ClientAddress = {{10, 0, 0, 50}};
    Config.OptionCount = 1;
    Config.OptionList = &Option;
    EFI_STATUS Status = Dhcp4_->Configure(Dhcp4_, &Config);
    CHECK(Status == EFI_SUCCESS || Status == EFI_ACCESS_DENIED);
    Status = Dhcp4_->Start(Dhcp4_, Done_);
    CHECK(!EFI_ERROR(Status) || Status == EFI_ALREADY_STARTED || Status == EFI_NOT_STARTED);
  }

  // The transaction id of the client's last message.
  uint32_t CurrentXid() {
    for (auto &Sent : Nic_->Memory()->TakeSent()) {
      const auto &B = Sent.Bytes;
      if (B.size() >= 14 + 28 + 8) Xid_ = uint32_t(B[46]) << 24 | uint32_t(B[47]) << 16 | B[48] << 8 | B[49];
    }
    return Xid_;
  }

  void Message(Reader &In) {
    const uint8_t Flags = In.U8();
    std::vector<uint8_t> Body = In.Bytes(In.U16() % 1300);
    // The fixed part the client checks first: op, htype, hlen, xid, chaddr, cookie.
    if (Body.size() < 240 && (Flags & 0x80) == 0) Body.resize(240);
    if (Body.size() >= 240) {
      if ((Flags & 1) == 0) Body[0] = 2, Body[1] = 1, Body[2] = 6;
      const uint32_t Xid = CurrentXid();
      if ((Flags & 2) == 0)
        for (int I = 0; I < 4; I++) Body[4 + I] = uint8_t(Xid >> (24 - 8 * I));
      if ((Flags & 4) == 0) std::memcpy(&Body[28], kClientMac.data(), 6);
      if ((Flags & 8) == 0) Body[236] = 99, Body[237] = 130, Body[238] = 83, Body[239] = 99;
    }
    const uint32_t Destination = (Flags & 0x10) ? 0x0a000032 : 0xffffffff;
    Nic_->Memory()->Inject(Frame(Body, Destination));
  }

  void Call(uint8_t What) {
    EFI_DHCP4_MODE_DATA Mode{};
    CHECK(Dhcp4_->GetModeData(Dhcp4_, &Mode) == EFI_SUCCESS);
    switch (What % 6) {
      case 0:
        Dhcp4_->Release(Dhcp4_);
        break;
      case 1:
        Dhcp4_->RenewRebind(Dhcp4_, What & 8, Done_);
        break;
      case 2:
        CHECK(Dhcp4_->Stop(Dhcp4_) == EFI_SUCCESS);
        Begin(What >> 3);
        break;
      case 3:
        Begin(What >> 3);
        break;
      default:
        if (Mode.ReplyPacket != nullptr) {
          UINT32 Count = 0;
          EFI_STATUS Status = Dhcp4_->Parse(Dhcp4_, Mode.ReplyPacket, &Count, nullptr);
          CHECK(Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL);
          std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count + 1);
          CHECK(Dhcp4_->Parse(Dhcp4_, Mode.ReplyPacket, &Count, List.data()) == EFI_SUCCESS);
          const auto *End = reinterpret_cast<const uint8_t *>(&Mode.ReplyPacket->Dhcp4) + Mode.ReplyPacket->Length;
          for (UINT32 I = 0; I < Count; I++) CHECK(List[I]->Data + List[I]->Length <= End);
          UINT8 Delete[] = {6, 3};
          EFI_DHCP4_PACKET *Built = nullptr;
          CHECK(Dhcp4_->Build(Dhcp4_, Mode.ReplyPacket, 2, Delete, 0, nullptr, &Built) == EFI_SUCCESS);
          gBS->FreePool(Built);
        }
        break;
    }
  }

  void Run(Reader &In) {
    Begin(In.U8());
    for (size_t Record = 0; Record < kMaxRecords && !In.Done(); Record++) {
      const uint8_t Op = In.U8();
      switch (Op % 4) {
        case 0:
          Message(In);
          break;
        case 1:
          Nic_->Memory()->Inject(In.Bytes(In.U16() % 1600));
          break;
        case 2: {
          const uint8_t Amount = In.U8();
          // Up to 25 s in 100 ms steps, or one or two minutes (renewal,
          // expiry), at most three minutes in all: the link's 10 ms tick runs
          // throughout.
          uint64_t Step = (Op & 0x80) ? uint64_t(Amount % 2 + 1) * 600'000'000 : uint64_t(Amount) * 1'000'000;
          if (Advanced_ + Step > kMaxAdvance) Step = kMaxAdvance - Advanced_;
          Advanced_ += Step;
          Firmware_->Events().Advance(Step);
          break;
        }
        default:
          Call(In.U8());
          break;
      }
      EFI_DHCP4_MODE_DATA Mode{};
      CHECK(Dhcp4_->GetModeData(Dhcp4_, &Mode) == EFI_SUCCESS);
      CHECK(Mode.State <= Dhcp4Rebooting);
      if (Mode.State == Dhcp4Bound) CHECK(Mode.ReplyPacket != nullptr);
    }
  }

 private:
  std::unique_ptr<sim::Firmware> Firmware_;
  std::unique_ptr<sim::SimNetController> Nic_;
  EFI_HANDLE Child_ = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp4_ = nullptr;
  EFI_EVENT Done_ = nullptr;
  uint32_t Xid_ = 0;
  uint64_t Advanced_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Reader In(Data, Size);
  Harness H;
  H.Run(In);
  return 0;
}
