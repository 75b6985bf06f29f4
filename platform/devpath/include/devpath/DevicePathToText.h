// Conversion of binary device paths into the UEFI specification's text
// form: the service behind EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, and what names
// a file below a network node for a TFTP download.
//
// The path is untrusted (built by other drivers, read from variables): every
// node's length is checked against the bytes the caller vouches for before a
// field is read, and a node shorter than its header, or one that runs past
// the bound, makes the conversion fail.
//
// Every node is printed in its specific form when its bytes are exactly what
// that form describes (the layout's length, defined values in every coded
// field, padding zero), and otherwise in the generic form of its type
// (HardwarePath, AcpiPath, Msg, MediaPath, BbsPath, or Path for a type
// without one) with the node's data in hexadecimal. So the text of a path
// that is not display-only names every byte of it, and converts back to the
// same bytes wherever the from-text parser knows the form.
//
// DisplayOnly drops the fields a reader does not need (ports and addresses
// of IPv4 and IPv6 but the remote one, a partition's range, the ATA unit's
// channel); AllowShortcuts uses the alias forms for nodes that have one
// (PciRoot, PcieRoot, Floppy, Keyboard, Serial, ParallelPort for ACPI PNP
// identifiers; UsbMassStorage and the other class names for USB classes;
// VenPcAnsi, VenVt100, VenVt100Plus, VenUtf8 for those terminal vendors).
// Without shortcuts the generic Acpi, UsbClass and VenMsg forms are used.
//
// Numbers print in lower-case hexadecimal with 0x, except the decimal ones
// of the text forms (partition numbers, VLAN identifiers, ports, UART
// settings); GUIDs in registry form, lower case.
#pragma once

#include "uefi/protocol/DevicePathText.h"

// Bytes a path may span when the caller gives no bound of its own.
inline constexpr UINTN kDevPathToTextMaxPathBytes = 0x100000;

// A pool string the caller frees, or null when the path is null or
// malformed, or memory runs out. Nodes are joined by '/', instances by ','.
// A path of only its end node is the empty string.
CHAR16 *DevPathConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts);

// The same for a path that lies within MaxBytes bytes at DevicePath.
CHAR16 *DevPathConvertDevicePathToTextBounded(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxBytes,
                                              BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// One node's text (an instance end is ",", the path's end ""); the node
// must lie within its own length.
CHAR16 *DevPathConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                       BOOLEAN AllowShortcuts);

// The protocol record over the two conversions, ready to install.
extern EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gDevPathToTextProtocol;
