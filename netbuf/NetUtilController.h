// What a network service handle tells about its controller: the simple
// network handle behind it, its VLAN identifier, its MAC address (and that
// address as text), and the controller a driver opened a protocol for.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/SimpleNetwork.h"

// The service handle itself when it carries EFI_SIMPLE_NETWORK_PROTOCOL,
// otherwise the handle LocateDevicePath finds for that protocol along the
// service handle's device path; null when there is no device path or no
// such handle. *Snp (when asked) receives the protocol of the handle found.
EFI_HANDLE NetUtilGetSnpHandle(IN EFI_HANDLE ServiceHandle, OUT EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL);

// The VlanId of the first VLAN node of the handle's device path; 0 when
// there is no device path or no VLAN node.
UINT16 NetUtilGetVlanId(IN EFI_HANDLE ServiceHandle);

// The controller's current address, from the simple network mode, or from
// a temporary managed-network child's mode data when no simple network
// protocol is found (EFI_NOT_STARTED from that child counts as valid mode
// data). *AddressSize receives the hardware address size. Fails with the
// first failing step's status, or EFI_DEVICE_ERROR when the mode reports a
// hardware address larger than EFI_MAC_ADDRESS.
EFI_STATUS NetUtilGetMacAddress(IN EFI_HANDLE ServiceHandle, OUT EFI_MAC_ADDRESS *MacAddress,
                                OUT UINTN *AddressSize);

// The MAC address as upper-case hexadecimal digits without separators,
// followed by "\" and four hexadecimal digits of the VLAN identifier when
// there is one, in a new zero-filled pool block of 2 x AddressSize + 6
// characters: the caller frees *MacString. Image names the caller (the
// agent of the lookups).
EFI_STATUS NetUtilGetMacString(IN EFI_HANDLE ServiceHandle, IN EFI_HANDLE Image, OUT CHAR16 **MacString);

// The ControllerHandle of the first open record of Protocol on Handle that
// was opened BY_DRIVER; null when none or when the records cannot be read.
// LookupStatus, when given, tells "no such open" (EFI_SUCCESS, also for a
// handle without Protocol) from the firmware failing to read the open
// records (its error): a driver's Stop must not take the second for "not
// mine".
EFI_HANDLE NetUtilGetNicHandle(IN EFI_HANDLE Handle, IN const EFI_GUID *Protocol,
                               OUT EFI_STATUS *LookupStatus = nullptr);
