// dhcp4-bound-time: the DHCP4 client on the simulated firmware in real time
// over a TAP device, timed from Start to the bound state, one exchange per
// line read from stdin (script/bench-dhcp4 interleaves it with another
// client's runs). Each run configures the child, starts it synchronously,
// prints "bound ADDRESS MILLISECONDS" (or "failed STATUS"), then releases the
// lease so that the next run is a fresh acquisition. "quit" or end of input
// ends it.
//
//   dhcp4-bound-time --tap IFNAME [--mac 02:00:00:00:00:01]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "runtime/BootServices.h"
#include "runtime/StatusName.h"
#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"
#include "sim/net/SimNetController.h"
#include "sim/net/TapWire.h"
#include "uefi/protocol/Dhcp4.h"

int main(int argc, char **argv) {
  std::string tap;
  sim::MacAddress mac = {0x02, 0x00, 0x00, 0x90, 0x00, 0x02};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--tap") {
      tap = argv[i + 1];
    } else if (flag == "--mac") {
      unsigned b[6];
      if (std::sscanf(argv[i + 1], "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return 2;
      for (int k = 0; k < 6; k++) mac[k] = uint8_t(b[k]);
    }
  }
  if (tap.empty()) {
    std::fprintf(stderr, "usage: dhcp4-bound-time --tap IFNAME [--mac MAC]\n");
    return 2;
  }
  sim::FirmwareOptions options;
  options.RealTime = true;
  options.ReportLeaksAtTeardown = false;
  sim::Firmware firmware(options);
  gBS = firmware.BootServices();
  gRT = firmware.RuntimeServices();
  std::string error;
  auto wire = sim::TapWire::Open(firmware, tap, &error);
  if (!wire) {
    std::fprintf(stderr, "dhcp4-bound-time: cannot open %s: %s\n", tap.c_str(), error.c_str());
    return 1;
  }
  EFI_STATUS status = EFI_SUCCESS;
  auto nic = sim::SimNetController::Create(firmware, {.Mac = mac, .Dhcp4 = true}, std::move(wire), &status);
  if (!nic) return 1;
  EFI_SERVICE_BINDING_PROTOCOL *binding = nic->Dhcp4ServiceBinding();
  EFI_HANDLE child = nullptr;
  if (EFI_ERROR(binding->CreateChild(binding, &child))) return 1;
  void *interface = nullptr;
  gBS->HandleProtocol(child, &gEfiDhcp4ProtocolGuid, &interface);
  auto *dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(interface);

  uint8_t list[] = {55, 3, 1, 3, 6};
  auto *option = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(list);
  EFI_DHCP4_CONFIG_DATA config{};
  config.OptionCount = 1;
  config.OptionList = &option;
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    dhcp4->Configure(dhcp4, &config);
    const auto start = std::chrono::steady_clock::now();
    status = dhcp4->Start(dhcp4, nullptr);
    const auto end = std::chrono::steady_clock::now();
    EFI_DHCP4_MODE_DATA mode{};
    dhcp4->GetModeData(dhcp4, &mode);
    if (status == EFI_SUCCESS && mode.State == Dhcp4Bound) {
      const double ms = std::chrono::duration<double, std::milli>(end - start).count();
      const uint8_t *a = mode.ClientAddress.Addr;
      std::printf("bound %u.%u.%u.%u %.3f\n", a[0], a[1], a[2], a[3], ms);
      dhcp4->Release(dhcp4);
    } else {
      std::printf("failed %s\n", reinterpret_cast<const char *>(EfiStatusName(status)));
    }
    dhcp4->Stop(dhcp4);
    // Lets the release leave before the line is answered.
    gBS->Stall(20'000);
    std::fflush(stdout);
  }
  binding->DestroyChild(binding, child);
  return nic->Destroy() == EFI_SUCCESS ? 0 : 1;
}
