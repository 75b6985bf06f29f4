// corvane-sim: the IPv4 driver on the simulated firmware in real time, its
// controller's wire a Linux TAP device, with small applications on top of
// EFI_IP4_PROTOCOL children.
//
//   corvane-sim --tap IFNAME (--address A.B.C.D/PREFIX [--gateway A.B.C.D]
//               [--dns A.B.C.D,...] | --dhcp | --nvram FILE) [--nvram FILE]
//               [--mac MAC] [--udp-echo PORT] [--join GROUP]...
//               [--udp-probe A.B.C.D:PORT] [--pcap FILE] [--seconds N]
//   corvane-sim --tap IFNAME --form [--nvram FILE] [...]
//   corvane-sim --tap IFNAME (--address A.B.C.D/PREFIX | --dhcp | ...) --tftp-get SERVER:NAME --out FILE
//               [--blksize N] [--windowsize N]
//
// The driver is configured only through EFI_IP4_CONFIG2_PROTOCOL, as a
// platform configures it: --address sets the static policy with that
// manual address (and the gateway and DNS servers given); --dhcp sets the
// DHCP policy where it is not the policy already; with neither, the driver
// comes up with what the stored configuration in --nvram holds. The
// controller has a DHCP4 service, as with Dhcp4.efi on real firmware.
// Every child uses the default address: the address child (under the DHCP
// policy its configuration starts DHCP); --udp-echo runs a UDP echo child
// (replies keep the request's don't-fragment bit); --join makes the
// address child join a multicast group (repeatable; the groups are left,
// with IGMP Leave Group messages, on the way out); --udp-probe runs a
// child that sends a UDP datagram to the address and port once a second
// until an ICMP error report answers it, and prints that report. Once the
// service has its address it prints "configured A/M via dhcp|static", the
// routes and DNS servers GetData reports, then "ready". The MAC is made of
// the --address, else 02:00:00:00:00:01, unless --mac names one.
//
// --tftp-get reads NAME from the TFTP server at SERVER with our MTFTP4 over
// our UDP4 over the driver, from the driver's address whatever configured
// it (once Linux has brought the TAP up), writes it
// to FILE, prints its size and the throughput, and ends; a failure prints
// the status (and the server's error message) and ends with status 1.
// --blksize and --windowsize are asked for instead of the driver's own
// choice.
//
// --form shows the controller's setup page on the terminal (FormBrowser.h)
// and takes the keys typed there; --address is then optional, and the log
// lines go to stderr. --nvram keeps the non-volatile variables (the stored
// address configuration among them) in FILE: read at start when it exists,
// written after every submission and on the way out. It prints one line
// per notable event; SIGUSR1 prints the pool in use. It ends on SIGINT or
// SIGTERM or after N seconds. On the way out every child, the driver and
// the controller are taken down and the pool must be back to empty: a leak
// or a firmware violation makes the exit status 1 (bad arguments: 2).
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <fstream>
#include <iterator>

#include "FormBrowser.h"
#include "UdpEcho.h"
#include "UdpProbe.h"
#include "corvane/Ip4Driver.h"
#include "mtftp4/Mtftp4Driver.h"
#include "udp4/Udp4Driver.h"
#include "uefi/protocol/Mtftp4.h"
#include "runtime/BootServices.h"
#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/SimRuntime.h"
#include "sim/hii/SimFormBrowser.h"
#include "sim/hii/SimHii.h"
#include "sim/hii/SimHiiConfigRouting.h"
#include "runtime/Containment.h"
#include "sim/net/SimNetController.h"
#include "sim/net/TapWire.h"
#include "uefi/protocol/Ip4.h"
#include "uefi/protocol/Ip4Config2.h"
#include "uefi/protocol/ServiceBinding.h"

using corvanesim::AddressText;
using corvanesim::StatusText;

namespace {

volatile std::sig_atomic_t gStop = 0;
volatile std::sig_atomic_t gPoolReport = 0;
void OnSignal(int) { gStop = 1; }
void OnPoolSignal(int) { gPoolReport = 1; }

// In form mode the terminal is the page's: log lines go to stderr.
bool gLogToStderr = false;

void Log(const std::string &Line) {
  FILE *To = gLogToStderr ? stderr : stdout;
  std::fprintf(To, "%s\n", Line.c_str());
  std::fflush(To);
}

[[noreturn]] void Usage(const std::string &Problem) {
  if (!Problem.empty()) std::fprintf(stderr, "corvane-sim: %s\n", Problem.c_str());
  std::fprintf(stderr,
               "usage: corvane-sim --tap IFNAME (--address A.B.C.D/PREFIX [--gateway A.B.C.D] [--dns A.B.C.D,...]\n"
               "                   | --dhcp | --nvram FILE) [--nvram FILE] [--mac MAC] [--udp-echo PORT]\n"
               "                   [--join GROUP]... [--udp-probe A.B.C.D:PORT] [--pcap FILE] [--seconds N]\n"
               "       corvane-sim --tap IFNAME --form [--nvram FILE] [--address A.B.C.D/PREFIX] [...]\n"
               "       corvane-sim --tap IFNAME (--address A.B.C.D/PREFIX | --dhcp | ...) --tftp-get SERVER:NAME --out FILE\n"
               "                   [--blksize N] [--windowsize N]\n");
  std::exit(2);
}

bool ParseAddress(const std::string &Text, uint32_t *Out) {
  unsigned A, B, C, D;
  char Tail;
  if (std::sscanf(Text.c_str(), "%u.%u.%u.%u%c", &A, &B, &C, &D, &Tail) != 4 || A > 255 || B > 255 || C > 255 ||
      D > 255)
    return false;
  *Out = A << 24 | B << 16 | C << 8 | D;
  return true;
}

bool ParseNumber(const std::string &Text, unsigned long Max, unsigned long *Out) {
  if (Text.empty() || Text.find_first_not_of("0123456789") != std::string::npos || Text.size() > 10) return false;
  *Out = std::strtoul(Text.c_str(), nullptr, 10);
  return *Out <= Max;
}

struct Options {
  std::string Tap;
  uint32_t Address = 0;
  uint32_t Mask = 0;
  uint32_t Gateway = 0;
  bool HasGateway = false;
  long EchoPort = -1;
  std::vector<uint32_t> Groups;
  uint32_t ProbeTarget = 0;
  long ProbePort = -1;
  std::string Pcap;
  unsigned long Seconds = 0;  // 0: until a signal
  bool Form = false;
  std::string Nvram;
  bool HasAddress = false;
  uint32_t TftpServer = 0;
  std::string TftpName;
  std::string TftpOut;
  unsigned long TftpBlksize = 0;  // 0: the driver's choice
  unsigned long TftpWindow = 0;
  std::vector<uint32_t> Dns;
  bool Dhcp = false;
  std::array<uint8_t, 6> Mac{};
  bool HasMac = false;
};

Options ParseOptions(int argc, char **argv) {
  Options O;
  bool HasAddress = false;
  for (int I = 1; I < argc; I++) {
    std::string Flag = argv[I];
    if (Flag == "--help" || Flag == "-h") Usage("");
    if (Flag == "--form") {
      O.Form = true;
      continue;
    }
    if (Flag == "--dhcp") {
      O.Dhcp = true;
      continue;
    }
    if (I + 1 >= argc) Usage(Flag + " needs a value");
    std::string Value = argv[++I];
    unsigned long Number = 0;
    if (Flag == "--tap") {
      if (Value.empty() || Value.size() > 15) Usage("bad interface name: " + Value);
      O.Tap = Value;
    } else if (Flag == "--address") {
      size_t Slash = Value.find('/');
      if (Slash == std::string::npos || !ParseAddress(Value.substr(0, Slash), &O.Address) ||
          !ParseNumber(Value.substr(Slash + 1), 32, &Number))
        Usage("bad address: " + Value + " (A.B.C.D/PREFIX)");
      O.Mask = Number == 0 ? 0 : ~uint32_t(0) << (32 - Number);
      HasAddress = true;
    } else if (Flag == "--gateway") {
      if (!ParseAddress(Value, &O.Gateway)) Usage("bad gateway: " + Value);
      O.HasGateway = true;
    } else if (Flag == "--dns") {
      for (size_t From = 0;;) {
        size_t Comma = Value.find(',', From);
        std::string One = Value.substr(From, Comma == std::string::npos ? std::string::npos : Comma - From);
        uint32_t Server = 0;
        if (!ParseAddress(One, &Server)) Usage("bad DNS server: " + One);
        O.Dns.push_back(Server);
        if (Comma == std::string::npos) break;
        From = Comma + 1;
      }
    } else if (Flag == "--mac") {
      unsigned B[6];
      char Tail;
      if (std::sscanf(Value.c_str(), "%x:%x:%x:%x:%x:%x%c", &B[0], &B[1], &B[2], &B[3], &B[4], &B[5], &Tail) != 6)
        Usage("bad MAC: " + Value + " (xx:xx:xx:xx:xx:xx)");
      for (int K = 0; K < 6; K++) {
        if (B[K] > 255) Usage("bad MAC: " + Value);
        O.Mac[K] = uint8_t(B[K]);
      }
      O.HasMac = true;
    } else if (Flag == "--udp-echo") {
      if (!ParseNumber(Value, 65535, &Number) || Number == 0) Usage("bad port: " + Value);
      O.EchoPort = long(Number);
    } else if (Flag == "--join") {
      uint32_t Group = 0;
      if (!ParseAddress(Value, &Group) || (Group >> 28) != 0xE) Usage("bad group: " + Value + " (class D)");
      O.Groups.push_back(Group);
    } else if (Flag == "--udp-probe") {
      size_t Colon = Value.find(':');
      if (Colon == std::string::npos || !ParseAddress(Value.substr(0, Colon), &O.ProbeTarget) ||
          !ParseNumber(Value.substr(Colon + 1), 65535, &Number) || Number == 0)
        Usage("bad probe target: " + Value + " (A.B.C.D:PORT)");
      O.ProbePort = long(Number);
    } else if (Flag == "--tftp-get") {
      size_t Colon = Value.find(':');
      if (Colon == std::string::npos || !ParseAddress(Value.substr(0, Colon), &O.TftpServer) ||
          Colon + 1 == Value.size())
        Usage("bad TFTP source: " + Value + " (SERVER:NAME)");
      O.TftpName = Value.substr(Colon + 1);
    } else if (Flag == "--out") {
      O.TftpOut = Value;
    } else if (Flag == "--blksize") {
      if (!ParseNumber(Value, 65464, &Number) || Number < 8) Usage("bad blksize: " + Value + " (8 to 65464)");
      O.TftpBlksize = Number;
    } else if (Flag == "--windowsize") {
      if (!ParseNumber(Value, 65535, &Number) || Number == 0) Usage("bad windowsize: " + Value);
      O.TftpWindow = Number;
    } else if (Flag == "--nvram") {
      O.Nvram = Value;
    } else if (Flag == "--pcap") {
      O.Pcap = Value;
    } else if (Flag == "--seconds") {
      if (!ParseNumber(Value, 86400 * 365, &Number)) Usage("bad seconds: " + Value);
      O.Seconds = Number;
    } else {
      Usage("unknown option " + Flag);
    }
  }
  if (O.Tap.empty()) Usage("--tap is required");
  if (!O.TftpName.empty() && O.TftpOut.empty()) Usage("--tftp-get needs --out");
  O.HasAddress = HasAddress;
  if (O.HasAddress && O.Dhcp) Usage("--address and --dhcp exclude each other");
  if ((O.HasGateway || !O.Dns.empty()) && !O.HasAddress) Usage("--gateway and --dns go with --address");
  if (!O.HasAddress && !O.Dhcp && O.Nvram.empty() && !O.Form)
    Usage("--address, --dhcp or --nvram is required (or --form)");
  if (!O.HasMac) {
    // A locally administered MAC made of the address.
    uint32_t A = O.Address;
    O.Mac = {0x02, 0x00, uint8_t(A >> 24), uint8_t(A >> 16), uint8_t(A >> 8), uint8_t(A)};
    if (!O.HasAddress) O.Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  }
  return O;
}

EFI_IPv4_ADDRESS Wire(uint32_t Host) {
  return {{uint8_t(Host >> 24), uint8_t(Host >> 16), uint8_t(Host >> 8), uint8_t(Host)}};
}

// A child of the IPv4 service binding, configured on the station address.
struct Child {
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
};

class Simulation {
 public:
  explicit Simulation(const Options &O) : options_(O) {}

  // Everything up to "ready"; false (with a message) when a step fails.
  bool Start() {
    sim::FirmwareOptions FwOptions;
    FwOptions.RealTime = true;
    FwOptions.ReportLeaksAtTeardown = false;  // checked below, with the exit status
    firmware_ = std::make_unique<sim::Firmware>(FwOptions);
    firmware_->SetViolationHandler([this](const std::string &Message) {
      violations_++;
      Log("firmware violation: " + Message);
    });
    gBS = firmware_->BootServices();
    gRT = firmware_->RuntimeServices();
    Deadline_ = options_.Seconds == 0 ? ~UINT64(0)
                                      : firmware_->Events().Now() + UINT64(options_.Seconds) * 10'000'000;
    if (!options_.Nvram.empty()) LoadNvram();
    if (options_.Form) {
      hii_ = std::make_unique<sim::SimHii>(*firmware_);
      routing_ = std::make_unique<sim::SimHiiConfigRouting>(*firmware_);
      formBrowser_ = std::make_unique<sim::SimFormBrowser>(*firmware_);
    }

    std::string Error;
    auto Tap = sim::TapWire::Open(*firmware_, options_.Tap, &Error);
    if (!Tap) return Fail("cannot open TAP " + options_.Tap + ": " + Error);
    if (!options_.Pcap.empty() && !Tap->StartPcap(options_.Pcap, &Error))
      return Fail("cannot write " + options_.Pcap + ": " + Error);
    sim::NetControllerOptions NicOptions;
    NicOptions.Mac = options_.Mac;
    NicOptions.Dhcp4 = true;
    EFI_STATUS Status = EFI_SUCCESS;
    nic_ = sim::SimNetController::Create(*firmware_, NicOptions, std::move(Tap), &Status);
    if (!nic_) return Fail("cannot make the controller: " + StatusText(Status));

    image_ = firmware_->Protocols().CreateImage(Ip4DriverEntryPoint);
    if (image_ == nullptr) return Fail("cannot make the driver image");
    Status = gBS->StartImage(image_, nullptr, nullptr);
    if (EFI_ERROR(Status)) return Fail("driver entry point: " + StatusText(Status));
    Status = gBS->ConnectController(nic_->ServiceHandle(), nullptr, nullptr, FALSE);
    if (EFI_ERROR(Status)) return Fail("ConnectController: " + StatusText(Status));
    Status = gBS->HandleProtocol(nic_->ServiceHandle(), &gEfiIp4ServiceBindingProtocolGuid,
                                 reinterpret_cast<void **>(&binding_));
    if (EFI_ERROR(Status)) return Fail("no IPv4 service binding: " + StatusText(Status));
    Status = gBS->HandleProtocol(nic_->ServiceHandle(), &gEfiIp4Config2ProtocolGuid,
                                 reinterpret_cast<void **>(&config2_));
    if (EFI_ERROR(Status)) return Fail("no EFI_IP4_CONFIG2_PROTOCOL: " + StatusText(Status));
    Log("driver bound to " + options_.Tap);
    if (!Configure()) return false;
    if (options_.Form && !OpenForm()) return false;
    if (options_.Form && !options_.HasAddress && !options_.Dhcp) {
      Log("ready");
      return true;
    }

    // The address child holds the default address and receives nothing;
    // under the DHCP policy its configuration starts DHCP.
    if (!NewChild(17, TRUE, &address_)) return false;
    if (!WaitForAddress()) return false;
    if (options_.EchoPort > 0) {
      if (!NewChild(17, FALSE, &echo_)) return false;
      echoApp_ = corvanesim::UdpEcho::Start(echo_.Ip4, station_, uint16_t(options_.EchoPort), Log, &Status);
      if (!echoApp_) return Fail("UDP echo: " + StatusText(Status));
      Log("udp echo on port " + std::to_string(options_.EchoPort));
    }
    pendingGroups_ = options_.Groups;
    JoinPending();
    if (options_.ProbePort > 0) {
      if (!NewChild(17, FALSE, &probe_, TRUE)) return false;
      probeApp_ = corvanesim::UdpProbe::Start(probe_.Ip4, station_, options_.ProbeTarget,
                                              uint16_t(options_.ProbePort), Log, &Status);
      if (!probeApp_) return Fail("UDP probe: " + StatusText(Status));
      Log("udp probe to " + AddressText(options_.ProbeTarget) + ":" + std::to_string(options_.ProbePort));
    }
    if (!options_.TftpName.empty() && !StartTftp()) return false;
    Log("ready");
    return true;
  }

  // Runs the firmware (its idle hook reads the TAP) until a signal or the
  // time is up.
  void Run() {
    const UINT64 Deadline = Deadline_;
    UINT64 NextJoin = firmware_->Events().Now() + 10'000'000;
    while (!gStop && firmware_->Events().Now() < Deadline) {
      gBS->Stall(1000);
      if (browser_) browser_->Poll();
      if (!pendingGroups_.empty() && firmware_->Events().Now() >= NextJoin) {
        JoinPending();
        NextJoin = firmware_->Events().Now() + 10'000'000;
      }
      if (gPoolReport) {
        gPoolReport = 0;
        Log("pool: " + std::to_string(firmware_->Memory().PoolBlocksOutstanding()) + " blocks, " +
            std::to_string(firmware_->Memory().PoolBytesOutstanding()) + " bytes in use");
      }
    }
    Log(gStop ? "stopping on a signal" : "stopping: time is up");
  }

  // Takes everything down; the exit status.
  int Finish() {
    browser_.reset();  // the terminal back first
    if (firmware_) {
      if (echoApp_) {
        echoApp_->Stop();
        const corvanesim::EchoStats &S = echoApp_->Stats();
        Log("echoed " + std::to_string(S.Echoed) + ", refused " + std::to_string(S.Refused) + ", dropped " +
            std::to_string(S.Dropped));
      }
      DestroyChild(&echo_);
      echoApp_.reset();
      if (probeApp_) probeApp_->Stop();
      DestroyChild(&probe_);
      probeApp_.reset();
      if (!options_.Groups.empty() && address_.Ip4 != nullptr) {
        // The Leave Group messages go out while the link is still there.
        EFI_STATUS Status = address_.Ip4->Groups(address_.Ip4, FALSE, nullptr);
        Log("left the groups: " + StatusText(Status));
        gBS->Stall(200'000);
      }
      StopTftp();
      DestroyChild(&address_);
      if (image_ != nullptr && firmware_->Protocols().IsHandle(image_)) {
        EFI_STATUS Status = gBS->UnloadImage(image_);
        if (EFI_ERROR(Status)) Log("driver unload: " + StatusText(Status));
      }
      if (nic_) {
        EFI_STATUS Status = nic_->Destroy();
        if (EFI_ERROR(Status)) Log("controller teardown: " + StatusText(Status));
        nic_.reset();
      }
      if (!options_.Nvram.empty()) SaveNvram();
      formBrowser_.reset();
      routing_.reset();
      hii_.reset();
      std::string Leaks = firmware_->Memory().LeakReport();
      if (Leaks.empty()) {
        Log("pool balance: 0 blocks outstanding");
      } else {
        Log("pool balance: leaked\n" + Leaks);
        failed_ = true;
      }
      gBS = nullptr;
      gRT = nullptr;
      firmware_.reset();
    }
    return (failed_ || violations_ != 0) ? 1 : 0;
  }

  bool Tftp() const { return !options_.TftpName.empty(); }

  // Reads the file once the TAP is up: the size asked first (GetInfo with
  // tsize), then ReadFile into a buffer of that size.
  void TftpGet() {
    if (!WaitForLink()) {
      Fail("the TAP did not come up");
      return;
    }
    std::vector<UINT8> Name(options_.TftpName.begin(), options_.TftpName.end());
    Name.push_back(0);
    std::vector<std::string> Strings;
    if (options_.TftpBlksize != 0) Strings.insert(Strings.end(), {"blksize", std::to_string(options_.TftpBlksize)});
    if (options_.TftpWindow != 0) Strings.insert(Strings.end(), {"windowsize", std::to_string(options_.TftpWindow)});
    std::vector<EFI_MTFTP4_OPTION> Options;
    for (size_t I = 0; I < Strings.size(); I += 2)
      Options.push_back({reinterpret_cast<UINT8 *>(Strings[I].data()), reinterpret_cast<UINT8 *>(Strings[I + 1].data())});

    UINT64 Size = 0;
    bool Known = QuerySize(Name.data(), &Size);
    std::vector<UINT8> Buffer(Known ? Size : 64u << 20);
    EFI_MTFTP4_TOKEN Token = {};
    Token.Filename = Name.data();
    Token.OptionCount = UINT32(Options.size());
    Token.OptionList = Options.empty() ? nullptr : Options.data();
    Token.Buffer = Buffer.empty() ? nullptr : Buffer.data();
    Token.BufferSize = Buffer.size();
    Token.Context = this;
    Token.CheckPacket = TftpCheckPacket;
    // Asynchronous, the tool polling: the simulated firmware's wait moves
    // in 1 ms steps, which would pace every block.
    bool Done = false;
    EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetFlag, &Done, &Token.Event);
    if (EFI_ERROR(Status)) {
      Fail("CreateEvent: " + StatusText(Status));
      return;
    }
    auto Begin = std::chrono::steady_clock::now();
    Status = mtftp_->ReadFile(mtftp_, &Token);
    if (!EFI_ERROR(Status)) {
      while (!Done && !gStop) mtftp_->Poll(mtftp_);
      Status = Done ? Token.Status : EFI_ABORTED;
      if (!Done) mtftp_->Configure(mtftp_, nullptr);  // ends the read
    }
    gBS->CloseEvent(Token.Event);
    double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin).count();
    if (EFI_ERROR(Status)) {
      Fail("tftp: " + options_.TftpName + ": " + StatusText(Status) + tftpError_);
      return;
    }
    std::ofstream Out(options_.TftpOut, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Buffer.data()), std::streamsize(Token.BufferSize));
    if (!Out) {
      Fail("cannot write " + options_.TftpOut);
      return;
    }
    char Rate[64];
    std::snprintf(Rate, sizeof(Rate), "%.3f s (%.2f MB/s)", Seconds, Seconds > 0 ? Token.BufferSize / Seconds / 1e6 : 0.0);
    Log("tftp: " + options_.TftpName + ": " + std::to_string(Token.BufferSize) + " bytes in " + Rate + ", " +
        std::to_string(tftpPackets_) + " packets");
  }

 private:
  // A join sends its report at once, which fails while the link is down:
  // such groups are tried again every second.
  void JoinPending() {
    std::vector<uint32_t> Still;
    for (uint32_t Group : pendingGroups_) {
      EFI_IPv4_ADDRESS Address = Wire(Group);
      EFI_STATUS Status = address_.Ip4->Groups(address_.Ip4, TRUE, &Address);
      if (EFI_ERROR(Status)) {
        if (!joinFailureLogged_) Log("join " + AddressText(Group) + ": " + StatusText(Status) + ", trying again");
        Still.push_back(Group);
      } else {
        Log("joined " + AddressText(Group));
      }
    }
    joinFailureLogged_ = !Still.empty();
    pendingGroups_ = Still;
  }

  void LoadNvram() {
    std::ifstream In(options_.Nvram, std::ios::binary);
    if (!In) return;  // a first run: the file comes on the way out
    std::vector<uint8_t> Image((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    if (!firmware_->Runtime().LoadStore(Image)) Log("nvram " + options_.Nvram + " is damaged: starting afresh");
  }

  void SaveNvram() {
    std::vector<uint8_t> Image = firmware_->Runtime().SaveStore();
    std::ofstream Out(options_.Nvram, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Image.data()), std::streamsize(Image.size()));
    if (!Out) Log("cannot write " + options_.Nvram);
  }

  // The configuration the options ask for, through the protocol only.
  bool Configure() {
    EFI_STATUS Status = EFI_SUCCESS;
    if (options_.HasAddress) {
      EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
      Status = config2_->SetData(config2_, Ip4Config2DataTypePolicy, sizeof(Static), &Static);
      if (EFI_ERROR(Status)) return Fail("SetData policy: " + StatusText(Status));
      EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Wire(options_.Address), Wire(options_.Mask)};
      Status = config2_->SetData(config2_, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
      if (EFI_ERROR(Status)) return Fail("SetData manual address: " + StatusText(Status));
      if (options_.HasGateway) {
        EFI_IPv4_ADDRESS Gateway = Wire(options_.Gateway);
        Status = config2_->SetData(config2_, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway);
        if (EFI_ERROR(Status)) return Fail("SetData gateway: " + StatusText(Status));
      }
      if (!options_.Dns.empty()) {
        std::vector<EFI_IPv4_ADDRESS> Servers;
        for (uint32_t Server : options_.Dns) Servers.push_back(Wire(Server));
        Status = config2_->SetData(config2_, Ip4Config2DataTypeDnsServer, Servers.size() * sizeof(EFI_IPv4_ADDRESS),
                                   Servers.data());
        if (EFI_ERROR(Status)) return Fail("SetData DNS servers: " + StatusText(Status));
      }
    } else if (options_.Dhcp && Policy() != Ip4Config2PolicyDhcp) {
      EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
      Status = config2_->SetData(config2_, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp);
      if (EFI_ERROR(Status)) return Fail("SetData policy: " + StatusText(Status));
    }
    return true;
  }

  EFI_IP4_CONFIG2_POLICY Policy() {
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyMax;
    UINTN Size = sizeof(Policy);
    config2_->GetData(config2_, Ip4Config2DataTypePolicy, &Size, &Policy);
    return Policy;
  }

  static uint32_t Host(const EFI_IPv4_ADDRESS &A) {
    return uint32_t(A.Addr[0]) << 24 | uint32_t(A.Addr[1]) << 16 | uint32_t(A.Addr[2]) << 8 | A.Addr[3];
  }

  // Runs the firmware until the address child is usable, then prints what
  // GetData reports: the address, the routes and the DNS servers.
  bool WaitForAddress() {
    for (;;) {
      EFI_IP4_MODE_DATA Mode;
      EFI_STATUS Status = address_.Ip4->GetModeData(address_.Ip4, &Mode, nullptr, nullptr);
      if (EFI_ERROR(Status)) return Fail("GetModeData: " + StatusText(Status));
      if (Mode.IsConfigured) break;
      if (gStop || firmware_->Events().Now() >= Deadline_) return Fail("no address");
      gBS->Stall(1000);
      if (browser_) browser_->Poll();
    }
    UINTN Size = 0;
    std::vector<uint8_t> Info;
    EFI_STATUS Status = config2_->GetData(config2_, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Info.resize(Size);
      Status = config2_->GetData(config2_, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data());
    }
    if (EFI_ERROR(Status)) return Fail("GetData interface information: " + StatusText(Status));
    EFI_IP4_CONFIG2_INTERFACE_INFO Header;
    std::memcpy(&Header, Info.data(), sizeof(Header));
    station_ = Host(Header.StationAddress);
    mask_ = Host(Header.SubnetMask);
    Log("configured " + AddressText(station_) + "/" + AddressText(Host(Header.SubnetMask)) + " via " +
        (Policy() == Ip4Config2PolicyDhcp ? "dhcp" : "static"));
    for (UINT32 Index = 0; Index < Header.RouteTableSize; Index++) {
      EFI_IP4_ROUTE_TABLE Route;
      std::memcpy(&Route, Info.data() + sizeof(Header) + Index * sizeof(Route), sizeof(Route));
      Log("route " + AddressText(Host(Route.SubnetAddress)) + "/" + AddressText(Host(Route.SubnetMask)) + " via " +
          AddressText(Host(Route.GatewayAddress)));
      if (Host(Route.SubnetMask) == 0 && Host(Route.GatewayAddress) != 0) gateway_ = Host(Route.GatewayAddress);
    }
    Size = 0;
    if (config2_->GetData(config2_, Ip4Config2DataTypeDnsServer, &Size, nullptr) == EFI_BUFFER_TOO_SMALL) {
      std::vector<EFI_IPv4_ADDRESS> Servers(Size / sizeof(EFI_IPv4_ADDRESS));
      if (!EFI_ERROR(config2_->GetData(config2_, Ip4Config2DataTypeDnsServer, &Size, Servers.data()))) {
        std::string Line = "dns";
        for (size_t Index = 0; Index < Servers.size(); Index++)
          Line += (Index == 0 ? " " : ",") + AddressText(Host(Servers[Index]));
        Log(Line);
      }
    }
    return true;
  }

  // The controller's setup page on the terminal.
  bool OpenForm() {
    IP4_SERVICE_DATA *Service = CONTAINER_OF(binding_, IP4_SERVICE_DATA, Binding);
    const IP4_CFG2_FORM &Form = Service->CfgContext.Form;
    if (Form.FormStatus != EFI_SUCCESS) return Fail("the driver registered no setup page: " + StatusText(Form.FormStatus));
    std::string Error;
    corvanesim::FormBrowser::Platform P{firmware_.get(), hii_.get(), routing_.get(), formBrowser_.get()};
    gLogToStderr = true;
    browser_ = corvanesim::FormBrowser::Open(P, Form.FormChildHandle, [this](EFI_STATUS Status) {
      Log("form submitted: " + StatusText(Status));
      if (!options_.Nvram.empty()) SaveNvram();
    }, &Error);
    if (!browser_) return Fail("setup page: " + Error);
    return true;
  }

  bool StartTftp() {
    for (EFI_IMAGE_ENTRY_POINT Entry : {Udp4DriverEntryPoint, Mtftp4DriverEntryPoint}) {
      EFI_HANDLE Image = firmware_->Protocols().CreateImage(Entry);
      if (Image == nullptr) return Fail("cannot make a driver image");
      tftpImages_.push_back(Image);
      EFI_STATUS Status = gBS->StartImage(Image, nullptr, nullptr);
      if (EFI_ERROR(Status)) return Fail("UDP4/MTFTP4 entry point: " + StatusText(Status));
    }
    EFI_STATUS Status = gBS->HandleProtocol(nic_->ServiceHandle(), &gEfiMtftp4ServiceBindingProtocolGuid,
                                            reinterpret_cast<void **>(&mtftpBinding_));
    if (EFI_ERROR(Status)) return Fail("no MTFTP4 service binding: " + StatusText(Status));
    Status = mtftpBinding_->CreateChild(mtftpBinding_, &mtftpChild_);
    if (!EFI_ERROR(Status))
      Status = gBS->HandleProtocol(mtftpChild_, &gEfiMtftp4ProtocolGuid, reinterpret_cast<void **>(&mtftp_));
    if (EFI_ERROR(Status)) return Fail("MTFTP4 child: " + StatusText(Status));
    // As the loader does: the address the driver was given (static, DHCP or
    // stored), its mask and its default gateway, as the child's own.
    EFI_MTFTP4_CONFIG_DATA Config = {};
    Config.StationIp = Wire(station_);
    Config.SubnetMask = Wire(mask_);
    Config.GatewayIp = Wire(gateway_);
    Config.ServerIp = Wire(options_.TftpServer);
    Config.TryCount = 6;
    Config.TimeoutValue = 4;
    Status = mtftp_->Configure(mtftp_, &Config);
    if (EFI_ERROR(Status)) return Fail("MTFTP4 Configure: " + StatusText(Status));
    Log("tftp from " + AddressText(options_.TftpServer));
    return true;
  }

  void StopTftp() {
    if (mtftpChild_ != nullptr) {
      EFI_STATUS Status = mtftpBinding_->DestroyChild(mtftpBinding_, mtftpChild_);
      if (EFI_ERROR(Status)) Log("MTFTP4 DestroyChild: " + StatusText(Status));
      mtftpChild_ = nullptr;
    }
    // MTFTP4 first: it holds UDP4 children.
    for (auto It = tftpImages_.rbegin(); It != tftpImages_.rend(); ++It) {
      EFI_STATUS Status = gBS->UnloadImage(*It);
      if (EFI_ERROR(Status)) Log("UDP4/MTFTP4 unload: " + StatusText(Status));
    }
    tftpImages_.clear();
  }

  // Linux brings its side of the TAP up after "ready": frames sent before
  // are lost.
  bool WaitForLink() {
    std::string Path = "/sys/class/net/" + options_.Tap + "/flags";
    for (int Tenth = 0; Tenth < 300 && !gStop; Tenth++) {
      std::ifstream In(Path);
      unsigned long Flags = 0;
      if (In >> std::hex >> Flags && (Flags & 1) != 0) return true;  // IFF_UP
      gBS->Stall(100'000);
    }
    return false;
  }

  bool QuerySize(UINT8 *Name, UINT64 *Size) {
    EFI_MTFTP4_OPTION Tsize = {reinterpret_cast<UINT8 *>(const_cast<char *>("tsize")),
                               reinterpret_cast<UINT8 *>(const_cast<char *>("0"))};
    UINT32 Length = 0;
    EFI_MTFTP4_PACKET *Packet = nullptr;
    EFI_STATUS Status = mtftp_->GetInfo(mtftp_, nullptr, Name, nullptr, 1, &Tsize, &Length, &Packet);
    if (EFI_ERROR(Status)) {
      Log("tftp: size query: " + StatusText(Status));
      return false;
    }
    UINT32 Count = 0;
    EFI_MTFTP4_OPTION *List = nullptr;
    bool Found = false;
    if (!EFI_ERROR(mtftp_->ParseOptions(mtftp_, Length, Packet, &Count, &List))) {
      for (UINT32 I = 0; I < Count; I++)
        if (std::strcmp(reinterpret_cast<char *>(List[I].OptionStr), "tsize") == 0) {
          *Size = std::strtoull(reinterpret_cast<char *>(List[I].ValueStr), nullptr, 10);
          Found = true;
        }
      gBS->FreePool(List);
    }
    gBS->FreePool(Packet);
    if (Found) Log("tftp: " + options_.TftpName + " is " + std::to_string(*Size) + " bytes");
    return Found;
  }

  static VOID EFIAPI SetFlag(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

  static EFI_STATUS EFIAPI TftpCheckPacket(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *Token, UINT16 Length,
                                           EFI_MTFTP4_PACKET *Packet) {
    auto *Self = static_cast<Simulation *>(Token->Context);
    Self->tftpPackets_++;
    auto *Bytes = reinterpret_cast<const UINT8 *>(Packet);
    if (Length >= 4 && Bytes[0] == 0 && Bytes[1] == EFI_MTFTP4_OPCODE_ERROR)
      Self->tftpError_ = " (server error " + std::to_string(Bytes[2] << 8 | Bytes[3]) + ": " +
                         std::string(reinterpret_cast<const char *>(Bytes + 4), strnlen(reinterpret_cast<const char *>(Bytes + 4), Length - 4)) + ")";
    return EFI_SUCCESS;
  }

  bool Fail(const std::string &Message) {
    Log("error: " + Message);
    failed_ = true;
    return false;
  }

  bool NewChild(UINT8 Protocol, BOOLEAN ReceivesNothing, Child *Out, BOOLEAN IcmpErrors = FALSE) {
    EFI_STATUS Status = binding_->CreateChild(binding_, &Out->Handle);
    if (EFI_ERROR(Status)) return Fail("CreateChild: " + StatusText(Status));
    Status = gBS->HandleProtocol(Out->Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<void **>(&Out->Ip4));
    if (EFI_ERROR(Status)) return Fail("child without EFI_IP4_PROTOCOL: " + StatusText(Status));
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = Protocol;
    Config.AcceptBroadcast = TRUE;
    Config.AcceptIcmpErrors = IcmpErrors;
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 64;
    Config.ReceiveTimeout = ReceivesNothing ? 0xFFFFFFFF : 0;
    Config.TransmitTimeout = 5'000'000;  // 5 s: a reply ARP cannot place is given up
    Status = Out->Ip4->Configure(Out->Ip4, &Config);
    // Configured all the same while the address is still to come.
    if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) return Fail("Configure: " + StatusText(Status));
    return true;
  }

  void DestroyChild(Child *C) {
    if (C->Handle == nullptr) return;
    C->Ip4->Configure(C->Ip4, nullptr);
    EFI_STATUS Status = binding_->DestroyChild(binding_, C->Handle);
    if (EFI_ERROR(Status)) Log("DestroyChild: " + StatusText(Status));
    *C = {};
  }

  Options options_;
  std::unique_ptr<sim::Firmware> firmware_;
  std::unique_ptr<sim::SimHii> hii_;
  std::unique_ptr<sim::SimHiiConfigRouting> routing_;
  std::unique_ptr<sim::SimFormBrowser> formBrowser_;
  std::unique_ptr<corvanesim::FormBrowser> browser_;
  std::unique_ptr<sim::SimNetController> nic_;
  EFI_HANDLE image_ = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *binding_ = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *config2_ = nullptr;
  UINT64 Deadline_ = 0;
  uint32_t station_ = 0;  // the default address, once the service has it
  uint32_t mask_ = 0;
  uint32_t gateway_ = 0;  // of the default route, 0 when none
  Child address_;
  Child echo_;
  std::unique_ptr<corvanesim::UdpEcho> echoApp_;
  std::vector<uint32_t> pendingGroups_;
  bool joinFailureLogged_ = false;
  Child probe_;
  std::unique_ptr<corvanesim::UdpProbe> probeApp_;
  std::vector<EFI_HANDLE> tftpImages_;
  EFI_SERVICE_BINDING_PROTOCOL *mtftpBinding_ = nullptr;
  EFI_HANDLE mtftpChild_ = nullptr;
  EFI_MTFTP4_PROTOCOL *mtftp_ = nullptr;
  std::string tftpError_;
  UINT64 tftpPackets_ = 0;
  unsigned violations_ = 0;
  bool failed_ = false;
};

}  // namespace

int main(int argc, char **argv) {
  Options O = ParseOptions(argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGUSR1, OnPoolSignal);
  Simulation S(O);
  if (S.Start()) {
    if (S.Tftp())
      S.TftpGet();
    else
      S.Run();
  }
  return S.Finish();
}
