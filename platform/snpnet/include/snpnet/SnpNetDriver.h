// SnpNet.efi: a UEFI driver-model driver that gives firmware offering only
// EFI_SIMPLE_NETWORK_PROTOCOL (U-Boot's UEFI, for one) the managed network
// and ARP services the IPv4 driver builds on. It binds to each handle
// carrying SNP (opened BY_DRIVER) and installs there the MNP and ARP
// service bindings of platform/link, running over an SNP_WIRE.
//
// The entry point installs the driver binding and component names and then
// connects itself to every SNP handle already present: firmware without a
// boot manager's connect pass (U-Boot) would otherwise never start it.
//
// Stop with children destroys the children named, through the service
// binding that made them (their users are disconnected by the uninstall,
// as the driver model does). Stop of the controller itself, and Unload,
// are refused (EFI_ACCESS_DENIED) while MNP or ARP children exist, since
// their users hold pointers into the services.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/DriverBinding.h"

inline constexpr UINT32 SNPNET_DRIVER_VERSION = 0x10;

extern "C" EFI_STATUS EFIAPI SnpNetDriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SnpNetUnload(IN EFI_HANDLE ImageHandle);
