// EFI_HII_CONFIG_ROUTING_PROTOCOL of the simulated firmware: the block
// conversions (BlockToConfig, ConfigToBlock) over the UEFI configuration
// string syntax, and ExtractConfig/RouteConfig routed to the
// EFI_HII_CONFIG_ACCESS_PROTOCOL on the handle whose device path the
// string's PATH names. One configuration (one header) per call; a null
// request (export all) and ExportConfig and GetAltConfig answer
// EFI_UNSUPPORTED.
//
// Strings handed in are parsed strictly: elements in the order OFFSET,
// WIDTH (then VALUE for responses), hexadecimal numbers of at most 16
// digits, offsets and widths in 64-bit arithmetic. ConfigToBlock writes no
// byte at or past the size it is given; elements past it make the answer
// EFI_BUFFER_TOO_SMALL with the size needed. BlockToConfig refuses an
// element past the block with EFI_DEVICE_ERROR. Results are pool strings
// of the simulated firmware, for the caller to free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiConfigRouting.h"

namespace sim {

class SimHiiConfigRouting {
 public:
  explicit SimHiiConfigRouting(Firmware &firmware);
  ~SimHiiConfigRouting();
  SimHiiConfigRouting(const SimHiiConfigRouting &) = delete;
  SimHiiConfigRouting &operator=(const SimHiiConfigRouting &) = delete;

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol() { return &record_.Protocol; }

  EFI_STATUS BlockToConfig(const CHAR16 *request, const UINT8 *block, UINTN blockSize, EFI_STRING *config,
                           EFI_STRING *progress);
  EFI_STATUS ConfigToBlock(const CHAR16 *response, UINT8 *block, UINTN *blockSize, EFI_STRING *progress);
  EFI_STATUS ExtractConfig(const CHAR16 *request, EFI_STRING *progress, EFI_STRING *results);
  EFI_STATUS RouteConfig(const CHAR16 *configuration, EFI_STRING *progress);

  struct Record {
    EFI_HII_CONFIG_ROUTING_PROTOCOL Protocol;
    SimHiiConfigRouting *Owner;
  };

 private:
  // The access protocol of the handle whose device path the header's PATH
  // names; null when the header is malformed or no such handle exists.
  EFI_HII_CONFIG_ACCESS_PROTOCOL *AccessFor(const CHAR16 *config);

  Firmware &firmware_;
  EFI_HANDLE handle_ = nullptr;
  Record record_{};
};

// Configuration-string helpers for hosts (tests, tools).
namespace config {
// "GUID=...&NAME=...&PATH=..." for a varstore, hex in lower case.
std::u16string Header(const EFI_GUID &guid, std::u16string_view name, const EFI_DEVICE_PATH_PROTOCOL *path);
// The bytes of PATH=, or empty when the header has no well-formed PATH.
std::vector<uint8_t> PathBytes(std::u16string_view config);
}  // namespace config

}  // namespace sim
