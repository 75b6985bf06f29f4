// Conversion of the UEFI specification's device-path text form into binary
// device paths: the service behind EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, for
// firmware that lacks the protocol and for the simulated firmware.
//
// The text is untrusted user input (a shell argument, a boot option). Nodes
// are separated by '/', instances by ','; a node is either a named form,
// Name(arguments), or a file path. Named forms understood:
//   Pci(Device,Function)  Ctrl(Controller)  MemoryMapped(Type,Start,End)
//   VenHw(Guid[,Data])  VenMsg(Guid[,Data])  VenMedia(Guid[,Data])
//   PciRoot(Uid)  PcieRoot(Uid)  Acpi(Hid,Uid)
//   USB(Port,Interface)  MAC(Address[,IfType])  Vlan(Id)
//   IPv4(Remote[:Port][,Protocol,Static|DHCP,Local[:Port][,Gateway,Mask]])
//   HD(Partition,MBR|GPT,Signature[,Start,Size])  CDROM(Entry[,Start,Size])
//   Fv(Guid)  FvFile(Guid)  Offset(Start,End)  Path(Type,SubType[,Data])
//   HardwarePath, AcpiPath, Msg, MediaPath, BbsPath (SubType[,Data])
// Numbers are decimal, or hexadecimal with 0x; Data is hexadecimal bytes in
// order. A node that starts like a named form but is not one of these (or
// whose arguments do not parse) makes the whole conversion fail, rather
// than silently becoming a file name. Known limits: no SCSI, SATA, URI or
// other messaging forms beyond those listed; node names are case-sensitive.
#pragma once

#include "uefi/protocol/DevicePathText.h"

// A pool device path that the caller frees, or null when the text is empty,
// not a device path's text form, or memory runs out.
EFI_DEVICE_PATH_PROTOCOL *DevPathConvertTextToDevicePath(const CHAR16 *TextDevicePath);

// One node (the whole text, '/' included, is the node) and the end node, in
// pool; null on the same conditions.
EFI_DEVICE_PATH_PROTOCOL *DevPathConvertTextToDeviceNode(const CHAR16 *TextDeviceNode);

// The protocol record over these two functions, ready to install.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gDevPathFromTextProtocol;
