// EFI_HII_CONFIG_ROUTING_PROTOCOL (UEFI specification 2.10, section 35.4):
// configuration strings routed to the drivers that own the storage, and the
// conversions between a block of storage and a configuration string.
//
// Configuration strings are UCS-2 texts of '&'-separated elements. A
// header names the storage: GUID=<32 hex digits>&NAME=<hex of each name
// character as 4 digits>&PATH=<hex of each device-path byte>, each byte
// given as two lower- or upper-case hexadecimal digits (GUID and PATH as
// the bytes in memory order). A request then lists OFFSET=<hex>&WIDTH=<hex>
// pairs; a response adds &VALUE=<hex> to each, VALUE's bytes written from
// the highest address down (a number reads as it is stored, little-endian).
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiServices.h"

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_STATUS(EFIAPI *ExtractConfig)(IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const EFI_STRING Request,
                                    OUT EFI_STRING *Progress, OUT EFI_STRING *Results);
  EFI_STATUS(EFIAPI *ExportConfig)(IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, OUT EFI_STRING *Results);
  EFI_STATUS(EFIAPI *RouteConfig)(IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const EFI_STRING Configuration,
                                  OUT EFI_STRING *Progress);
  // ConfigRequest's OFFSET/WIDTH pairs filled from Block into a new pool
  // string *Config (the caller frees it).
  EFI_STATUS(EFIAPI *BlockToConfig)(IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const EFI_STRING ConfigRequest,
                                    IN const UINT8 *Block, IN const UINTN BlockSize, OUT EFI_STRING *Config,
                                    OUT EFI_STRING *Progress);
  // ConfigResp's values stored into Block. EFI_BUFFER_TOO_SMALL: an element
  // lies past *BlockSize, which then holds the size needed; nothing is
  // written past the size given.
  EFI_STATUS(EFIAPI *ConfigToBlock)(IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const EFI_STRING ConfigResp,
                                    IN OUT UINT8 *Block, IN OUT UINTN *BlockSize, OUT EFI_STRING *Progress);
  EFI_STATUS(EFIAPI *GetAltConfig)(IN const EFI_HII_CONFIG_ROUTING_PROTOCOL *This, IN const EFI_STRING ConfigResp,
                                   IN const EFI_GUID *Guid, IN const EFI_STRING Name,
                                   IN const EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN const UINT16 *AltCfgId,
                                   OUT EFI_STRING *AltCfgResp);
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48 &&
              offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock) == 32);
