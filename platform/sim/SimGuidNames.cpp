// Names of the protocols and GUIDs the simulated firmware's reports mention.
#include <cstdio>

#include "sim/SimFirmware.h"
#include "uefi/protocol/Arp.h"
#include "uefi/protocol/DevicePath.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/DriverBinding.h"
#include "uefi/protocol/Ip4.h"
#include "uefi/protocol/Ip4Config2.h"
#include "uefi/protocol/LoadedImage.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/Mtftp4.h"
#include "uefi/protocol/SimpleNetwork.h"
#include "uefi/protocol/Udp4.h"

namespace sim {
namespace {

// Turns a GUID into text for reports, such as the violation UnloadAndClose raises for protocols
// left on an image's handle. GuidName searches a constant table and falls back to formatting the
// digits, so a GUID missing from the table still gives a usable string.
struct Named {
  // Dereferenced without a null check during the search, so each entry needs a real GUID.
  const EFI_GUID *Guid;
  const char *Name;
};

// To have another protocol reported by name, add its entry here; the search takes its bounds from
// the array.
constexpr Named kNames[] = {
    {&gEfiDriverBindingProtocolGuid, "EFI_DRIVER_BINDING_PROTOCOL"},
    {&gEfiComponentNameProtocolGuid, "EFI_COMPONENT_NAME_PROTOCOL"},
    {&gEfiComponentName2ProtocolGuid, "EFI_COMPONENT_NAME2_PROTOCOL"},
    {&gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
    {&gEfiLoadedImageDevicePathProtocolGuid, "EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL"},
    {&gEfiDevicePathProtocolGuid, "EFI_DEVICE_PATH_PROTOCOL"},
    {&gEfiSimpleNetworkProtocolGuid, "EFI_SIMPLE_NETWORK_PROTOCOL"},
    {&gEfiManagedNetworkServiceBindingProtocolGuid, "EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL"},
    {&gEfiManagedNetworkProtocolGuid, "EFI_MANAGED_NETWORK_PROTOCOL"},
    {&gEfiArpServiceBindingProtocolGuid, "EFI_ARP_SERVICE_BINDING_PROTOCOL"},
    {&gEfiArpProtocolGuid, "EFI_ARP_PROTOCOL"},
    {&gEfiIp4ServiceBindingProtocolGuid, "EFI_IP4_SERVICE_BINDING_PROTOCOL"},
    {&gEfiIp4ProtocolGuid, "EFI_IP4_PROTOCOL"},
    {&gEfiIp4Config2ProtocolGuid, "EFI_IP4_CONFIG2_PROTOCOL"},
    {&gEfiDhcp4ServiceBindingProtocolGuid, "EFI_DHCP4_SERVICE_BINDING_PROTOCOL"},
    {&gEfiDhcp4ProtocolGuid, "EFI_DHCP4_PROTOCOL"},
    {&gEfiUdp4ServiceBindingProtocolGuid, "EFI_UDP4_SERVICE_BINDING_PROTOCOL"},
    {&gEfiUdp4ProtocolGuid, "EFI_UDP4_PROTOCOL"},
    {&gEfiMtftp4ServiceBindingProtocolGuid, "EFI_MTFTP4_SERVICE_BINDING_PROTOCOL"},
    {&gEfiMtftp4ProtocolGuid, "EFI_MTFTP4_PROTOCOL"},
};

}  // namespace

std::string GuidName(const EFI_GUID &guid) {
  // Compares GUID values, not addresses, so a caller's own copy of a GUID is found too. The first
  // match wins.
  for (const Named &named : kNames)
    if (EfiGuidEqual(*named.Guid, guid)) return named.Name;
  // The text takes 36 characters (8+4+4+4+12 digits and 4 dashes) plus the terminator, 37 in all.
  char text[40];
  // Zero padding keeps the groups at fixed width: a Data1 of 0x1234 prints as 00001234. Data4 is
  // split, two bytes before the last dash and six after.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  // The conversion to std::string copies the characters before the local buffer goes away.
  return text;
}

}  // namespace sim
