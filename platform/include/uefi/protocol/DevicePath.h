// Device path nodes (UEFI specification 2.10, chapter 10). Nodes are packed
// byte records: read multi-byte fields with the unaligned helpers.
#pragma once

#include "uefi/Base.h"

// Describes device paths: chains of variable-length nodes that lead from the hardware down to a
// partition, file or network endpoint. A node starts with the same 4-byte header, whose Type and
// SubType select the record to cast to and whose length leads to the next node. A walk tests
// IsDevicePathEnd, reads the node, then calls NextDevicePathNode. Lengths are not checked by these
// helpers, so code reading a path from outside must bound the walk itself.
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiLoadedImageDevicePathProtocolGuid = {
    0xbc62157e, 0x3e33, 0x4fec, {0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf}};

struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // The node's size in bytes, header included, low byte first. Two bytes instead of a UINT16 keep
  // the alignment at 1, so a node may start at any address.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

// SubType has meaning only together with Type: 0x01 is HW_PCI_DP here, ACPI_DP under
// ACPI_DEVICE_PATH and MEDIA_HARDDRIVE_DP under MEDIA_DEVICE_PATH.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;

inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 ACPI_DP = 0x01;

inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0a;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0b;
inline constexpr UINT8 MSG_IPv4_DP = 0x0c;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0f;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_IPv6_DP = 0x0d;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;

inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
// Ends one instance of a multi-instance path; another instance follows it.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Joins the bytes, low one first: {0x2A, 0x00} gives 42 and {0x04, 0x01} gives 260.
inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return (UINT16)(node->Length[0] | (node->Length[1] << 8));
}
// Stores the low 16 bits, so length must not exceed 65535. It has to include the 4 header bytes.
inline void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL *node, UINTN length) {
  node->Length[0] = (UINT8)length;
  node->Length[1] = (UINT8)(length >> 8);
}
// False for an end-of-instance node, so a loop on this test runs through every instance;
// IsDevicePathEndType stops at either kind of end.
inline bool IsDevicePathEnd(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline bool IsDevicePathEndType(const EFI_DEVICE_PATH_PROTOCOL *node) { return node->Type == END_DEVICE_PATH_TYPE; }
// The node's length must be at least 4: with 0 the result is the same node and a loop would not
// advance. The cast drops const, but the node still belongs to whoever owns the path.
inline EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)node + DevicePathNodeLength(node));
}

// Node records, packed as on the wire of a device path.
#pragma pack(push, 1)
struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A fixed 32-byte field whatever the address length, hence 4 + 32 + 1 = 37 bytes.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Tells how to read any vendor data after it, which the node length covers beyond these 20
  // bytes.
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function comes before Device, the reverse of the usual notation: device 0x1F, function 2 is
  // stored as 02 1F.
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  // The size is therefore EndingAddress - StartingAddress + 1.
  EFI_PHYSICAL_ADDRESS EndingAddress;  // the last byte of the range
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24 && offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8);

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6);

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  // Sits at odd offset 19, after the single byte of StaticIpAddress; without packing the record
  // would not match the 27 bytes.
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27 && offsetof(IPv4_DEVICE_PATH, Protocol) == 16 &&
              offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19);

inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  // Start and size are in logical blocks, not bytes.
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType decides the reading: a GUID fills the 16 bytes, while an MBR signature uses the
  // first 4 and leaves the rest zero.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42 && offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24 &&
              offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40);

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);

// A file path node: the header, then a NUL-terminated CHAR16 path filling
// the rest of the node (the text may sit at an odd address).
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Stands for the whole text, which runs to the end of the node.
  CHAR16 PathName[1];
};
// The header alone, since sizeof also counts the one CHAR16 and gives 6. A path of two characters
// and its NUL makes a node of 4 + 6 = 10 bytes.
inline constexpr UINTN SIZE_OF_FILEPATH_DEVICE_PATH = 4;

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;  // 0xFFFF in a search path: any vendor
  UINT16 ProductId;
  UINT8 DeviceClass;  // 0xFF in a search path: any class (and so for the next two)
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
// The odd size of 11 means that a node after this one can start at an odd address.
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11 && offsetof(USB_CLASS_DEVICE_PATH, DeviceClass) == 8);

// The serial number (CHAR16, not terminated) fills the node after byte 10.
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
};
// The serial number's length comes from the node: a length of 26 leaves (26 - 10) / 2 = 8
// characters.
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10 && offsetof(USB_WWID_DEVICE_PATH, ProductId) == 8);

// A byte range of the device the path names so far (Offset(Start,End) in
// the text form), both offsets inclusive.
struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Takes up the 4 bytes that put StartingOffset at 8.
  UINT32 Reserved;
  UINT64 StartingOffset;
  // The range holds EndingOffset - StartingOffset + 1 bytes: 0 to 511 is 512.
  UINT64 EndingOffset;
};
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24 &&
              offsetof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH, StartingOffset) == 8);

// Names a firmware volume; a MEDIA_FW_VOL_FILEPATH_DEVICE_PATH after it names a file inside. Both
// have the same layout, so SubType is what tells them apart.
struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);
#pragma pack(pop)
