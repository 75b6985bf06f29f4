// libFuzzer target for the IPv4 receive path: each input is a sequence of
// frames and clock advances fed to a started service on a simulated
// controller (in-memory wire), whose default interface has an address and
// one child that accepts everything. Frames are hostile: any length, any
// header. Every input runs on a fresh firmware; at its end the service is
// stopped and the driver unloaded, and then every link receive buffer must
// be back with MNP, the pool must hold nothing of ours, and the firmware
// must have seen no violation. Children's queues and the reassembly table
// must stay within their bounds throughout. The child may join and leave
// groups, so that IGMP queries and reports meet memberships, and a
// simulated IPsec driver may take every datagram in and out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "sim/ipsec/SimIpsec.h"
#include "sim/net/MemoryWire.h"
#include "sim/net/SimNetController.h"

namespace {

constexpr size_t kMaxRecords = 64;
constexpr UINT32 kOurIp = 0x0A000001;
constexpr UINT32 kMask = 0xFFFFFF00;
constexpr sim::MacAddress kOurMac = {0x02, 0, 0, 0, 0, 0x01};
constexpr sim::MacAddress kPeerMac = {0x02, 0, 0, 0, 0, 0x99};
constexpr sim::MacAddress kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

[[noreturn]] void Fail(const std::string &What) {
  std::fprintf(stderr, "ip4 receive fuzz: %s\n", What.c_str());
  std::abort();
}
#define CHECK(Condition) \
  do {                   \
    if (!(Condition)) Fail(#Condition); \
  } while (0)

class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  bool Done() const { return At_ >= Size_; }
  uint8_t U8() { return At_ < Size_ ? Data_[At_++] : 0; }
  std::vector<uint8_t> Bytes(size_t Length) {
    std::vector<uint8_t> Out;
    while (Length-- > 0 && !Done()) Out.push_back(Data_[At_++]);
    return Out;
  }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t At_ = 0;
};

// Makes the header of a frame plausible often enough for the fuzzer to get
// past the checksum: the record may ask for its checksum to be computed.
void FixChecksum(std::vector<uint8_t> &Ip) {
  if (Ip.size() < 20) return;
  size_t HeadLen = (size_t)(Ip[0] & 0x0F) * 4;
  if (HeadLen < 20 || HeadLen > Ip.size()) return;
  Ip[10] = Ip[11] = 0;
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < HeadLen; I += 2) Sum += (uint32_t)(Ip[I] << 8 | Ip[I + 1]);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  Ip[10] = (uint8_t)(~Sum >> 8);
  Ip[11] = (uint8_t)~Sum;
}

std::vector<uint8_t> Ethernet(const sim::MacAddress &Dst, uint16_t Type, const std::vector<uint8_t> &Payload) {
  std::vector<uint8_t> Frame(Dst.begin(), Dst.end());
  Frame.insert(Frame.end(), kPeerMac.begin(), kPeerMac.end());
  Frame.push_back((uint8_t)(Type >> 8));
  Frame.push_back((uint8_t)Type);
  Frame.insert(Frame.end(), Payload.begin(), Payload.end());
  return Frame;
}

void Settle(sim::MemoryWire &Wire) {
  NetUtilDispatchDpc();
  Wire.Pump();
  NetUtilDispatchDpc();
}

void CheckBounds(IP4_SERVICE_DATA *Service, IP4_INSTANCE_DATA *Child) {
  CHECK(Service->Reassembly.EntryCount <= IP4_REASM_MAX_DATAGRAMS);
  CHECK(Child->ReceivedCount <= IP4_RX_MAX_QUEUED);
  size_t Queued = 0;
  for (LIST_ENTRY *Link : ListLinks(&Child->Received)) {
    (void)Link;
    Queued++;
  }
  CHECK(Queued == Child->ReceivedCount);
}

void RunOne(const uint8_t *Data, size_t Size) {
  sim::FirmwareOptions Options;
  Options.ReportLeaksAtTeardown = false;  // checked below, as a failure
  Options.Ram = {{0x40000000, 16ull << 20, EfiConventionalMemory}};  // a fresh firmware per input: keep it small
  sim::Firmware Firmware(Options);
  Firmware.SetViolationHandler([](const std::string &Message) { Fail("firmware violation: " + Message); });
  gBS = Firmware.BootServices();
  gRT = Firmware.RuntimeServices();

  EFI_HANDLE Image = Firmware.Protocols().CreateImage(Ip4DriverEntryPoint);
  CHECK(Image != nullptr);
  CHECK(gBS->StartImage(Image, nullptr, nullptr) == EFI_SUCCESS);
  EFI_STATUS Status = EFI_SUCCESS;
  auto Nic = sim::SimNetController::Create(Firmware, {.Mac = kOurMac}, nullptr, &Status);
  CHECK(Nic != nullptr);
  CHECK(gBS->ConnectController(Nic->ServiceHandle(), nullptr, nullptr, FALSE) == EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  CHECK(gBS->HandleProtocol(Nic->ServiceHandle(), &gEfiIp4ServiceBindingProtocolGuid,
                            reinterpret_cast<void **>(&Binding)) == EFI_SUCCESS);
  IP4_SERVICE_DATA *Service = CONTAINER_OF(Binding, IP4_SERVICE_DATA, Binding);
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    CHECK(IpLinkSetAddress(Service->DefaultIf, kOurIp, kMask) == EFI_SUCCESS);
  }

  // One child taking every datagram, bound by hand as configuration will.
  EFI_HANDLE ChildHandle = nullptr;
  CHECK(Binding->CreateChild(Binding, &ChildHandle) == EFI_SUCCESS);
  EFI_IP4_PROTOCOL *Protocol = nullptr;
  CHECK(gBS->HandleProtocol(ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Protocol)) == EFI_SUCCESS);
  IP4_INSTANCE_DATA *Child = CONTAINER_OF(Protocol, IP4_INSTANCE_DATA, Protocol);
  Child->ConfigData.AcceptAnyProtocol = TRUE;
  Child->ConfigData.AcceptBroadcast = TRUE;
  Child->ConfigData.UseDefaultAddress = TRUE;
  Child->ConfigData.ReceiveTimeout = 3000000;
  Child->State = IP4_INSTANCE_CONFIGURED;
  Child->Interface = Service->DefaultIf;
  Service->DefaultIf->RefCnt++;
  InsertTailList(&Service->DefaultIf->IpInstances, &Child->InterfaceLink);

  sim::MemoryWire &Wire = *Nic->Memory();
  std::unique_ptr<sim::SimIpsec> Ipsec;
  Reader In(Data, Size);
  for (size_t Record = 0; Record < kMaxRecords && !In.Done(); Record++) {
    uint8_t Op = In.U8();
    size_t Length = (size_t)In.U8() | ((size_t)(In.U8() & 0x07) << 8);  // up to 2047 bytes
    switch (Op & 0x07) {
      case 0:
      case 1:
      case 2: {
        std::vector<uint8_t> Ip = In.Bytes(Length);
        if (Op & 0x08) FixChecksum(Ip);
        Wire.Inject(Ethernet((Op & 0x07) == 1 ? kBroadcast : kOurMac, 0x0800, Ip));
        break;
      }
      case 3: {
        // A raw frame, shorter than an Ethernet header included.
        std::vector<uint8_t> Frame = In.Bytes(Length);
        Wire.Inject(Frame);
        break;
      }
      case 4: {
        // Up to 129 service ticks, run directly: advancing the clock that
        // far would also run the link's 10 ms ticks thousands of times.
        TplGuard Tpl(gBS, TPL_CALLBACK);
        for (size_t Tick = 0; Tick < Length % 130; Tick++) IpSvcTimerTick(Service->TickTimer, Service);
        break;
      }
      case 6:
        Firmware.Events().AdvanceSeconds(1);
        break;
      case 5:
        // A failure while the next frame is handled.
        Firmware.Memory().FailNthAllocation(1 + Length % 4);
        break;
      case 7: {
        if (Length >> 8 != 0) {
          // IPsec from here on (installed on first use), in the mode the
          // high bits name, handing back tables cut into Length % 256-byte
          // pieces: every later frame and reply passes it.
          if (!Ipsec) Ipsec = sim::SimIpsec::Install(Firmware);
          CHECK(Ipsec != nullptr);
          Ipsec->SetMode(static_cast<sim::SimIpsec::Mode>((Length >> 8) % 4));
          Ipsec->SetPieceSize(Length & 0xFF);
          break;
        }
        // The child joins group 239.0.0.N, or leaves it when joined: IGMP
        // reports, leaves and the queries and reports of the frames.
        EFI_IPv4_ADDRESS Group = {{239, 0, 0, (UINT8)Length}};
        bool Joined = false;
        for (UINT32 Index = 0; Index < Child->GroupCount; Index++)
          if (Child->Groups[Index] == (UINT32)(239 | (Length & 0xFF) << 24)) Joined = true;
        TplGuard Tpl(gBS, TPL_CALLBACK);
        IpInstGroups(Child, Joined ? FALSE : TRUE, &Group);
        break;
      }
      default:
        Settle(Wire);
        break;
    }
    Settle(Wire);
    Firmware.Memory().ClearFaultInjection();
    CheckBounds(Service, Child);
  }

  // Tear down: the child's queue, the child, the service, the driver.
  while (!IsListEmpty(&Child->Received)) {
    LIST_ENTRY *Link = Child->Received.ForwardLink;
    RemoveEntryList(Link);
    NbufFree(CONTAINER_OF(Link, NBUF, List));
  }
  Child->ReceivedCount = 0;
  RemoveEntryList(&Child->InterfaceLink);
  {
    TplGuard Tpl(gBS, TPL_CALLBACK);
    IpLinkFree(Child->Interface, Child);
  }
  Child->Interface = nullptr;
  Child->State = IP4_INSTANCE_UNCONFIGURED;
  CHECK(Binding->DestroyChild(Binding, ChildHandle) == EFI_SUCCESS);
  CHECK(gBS->UnloadImage(Image) == EFI_SUCCESS);
  Settle(Wire);
  // Every table IPsec handed back must have been recycled by now.
  if (Ipsec) CHECK(Ipsec->Outstanding() == 0);
  Ipsec.reset();
  CHECK(Nic->MnpStatistics().DeliveriesInUse == 0);
  CHECK(Nic->Destroy() == EFI_SUCCESS);
  Nic.reset();
  std::string Leaks = Firmware.Memory().LeakReport();
  if (!Leaks.empty()) Fail("left allocated: " + Leaks);
  gBS = nullptr;
  gRT = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  RunOne(Data, Size);
  return 0;
}
