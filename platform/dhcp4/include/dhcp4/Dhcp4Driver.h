// Dhcp4.efi: a UEFI driver-model driver that gives firmware without a DHCP4
// service (U-Boot's UEFI, for one) the client of Dhcp4Service.h on every
// controller that carries the MNP service binding (SnpNet.efi, loaded
// before it, provides one).
//
// The entry point installs the driver binding and then connects itself to
// every handle with the MNP service binding already present: firmware
// without a boot manager's connect pass would otherwise never start it.
//
// Stop with children destroys the children named; Stop of the controller
// (or of the service's own MNP child) and Unload are refused
// (EFI_ACCESS_DENIED) while DHCP4 children exist.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/DriverBinding.h"

inline constexpr UINT32 DHCP4_DRIVER_VERSION = 0x10;

extern "C" EFI_STATUS EFIAPI Dhcp4DriverEntryPoint(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Dhcp4DriverUnload(IN EFI_HANDLE ImageHandle);
