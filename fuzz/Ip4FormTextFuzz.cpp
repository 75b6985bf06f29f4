// libFuzzer target for the form's text-to-address parsers: the input as
// UCS-2 characters in a block of exactly that size (no terminator), so a
// read past the field's length is an AddressSanitizer report. A parsed
// address must format back to text that parses to the same address.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "corvane/Ip4Config2Nv.h"
#include "runtime/BootServices.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"

namespace {
sim::Firmware &Firmware() {
  static sim::Firmware *F = [] {
    sim::FirmwareOptions Options;
    auto *Fw = new sim::Firmware(Options);
    Fw->SetViolationHandler([](const std::string &) { std::abort(); });
    gBS = Fw->BootServices();
    return Fw;
  }();
  return *F;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Firmware &Fw = Firmware();
  size_t Chars = Size / 2;
  std::unique_ptr<CHAR16[]> Text(new CHAR16[Chars == 0 ? 1 : Chars]);
  if (Chars > 0) std::memcpy(Text.get(), Data, Chars * 2);

  EFI_IPv4_ADDRESS Ip{};
  if (IpCfgTextToIp(Text.get(), Chars, &Ip) == EFI_SUCCESS) {
    CHAR16 Back[IP4_STR_MAX_SIZE];
    IpCfgIpToText(&Ip, Back);
    EFI_IPv4_ADDRESS Again{};
    if (IpCfgTextToIp(Back, IP4_STR_MAX_SIZE, &Again) != EFI_SUCCESS || std::memcmp(&Ip, &Again, 4) != 0) std::abort();
  }

  size_t Blocks = Fw.Memory().PoolBlocksOutstanding();
  EFI_IPv4_ADDRESS *List = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = IpCfgTextToIpList(Text.get(), Chars, &List, &Count);
  if (EFI_ERROR(Status) ? (List != nullptr || Count != 0) : ((Count == 0) != (List == nullptr))) std::abort();
  if (List != nullptr) {
    // The list written back within a DNS field and parsed again.
    CHAR16 Field[IP4_DNS_STR_MAX_SIZE];
    Field[0] = 0;
    IpCfgIpListToText(List, Count, Field, IP4_DNS_STR_MAX_SIZE);
    EFI_IPv4_ADDRESS *Again = nullptr;
    UINTN AgainCount = 0;
    if (IpCfgTextToIpList(Field, IP4_DNS_STR_MAX_SIZE, &Again, &AgainCount) != EFI_SUCCESS || AgainCount > Count ||
        (AgainCount > 0 && std::memcmp(Again, List, AgainCount * 4) != 0))
      std::abort();
    if (Again != nullptr) gBS->FreePool(Again);
    gBS->FreePool(List);
  }
  if (Fw.Memory().PoolBlocksOutstanding() != Blocks) std::abort();
  return 0;
}
