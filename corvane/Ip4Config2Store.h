// The stored address configuration: one non-volatile variable per
// controller, named by the controller's MAC text (with the VLAN suffix),
// owned by the EFI_IP4_CONFIG2_PROTOCOL GUID, attributes NV | BS.
//
// Layout (little-endian, read without alignment):
//   0  UINT16 Checksum      complement of the ones'-complement sum of the
//                           whole variable taken with this field at 0
//   2  UINT16 RecordCount
//   4  IP4_CFG2_STORE_RECORD x RecordCount, in ascending item type
//   .. the values, packed against the end in reverse record order (the
//      first record's value is the last bytes of the variable)
// The items stored are the non-volatile ones that hold a value: always the
// policy, the manual address, gateways and DNS servers while set.
//
// The variable's bytes are untrusted: whatever wrote them, a flash that
// lost bits or another program. Once its checksum holds, every record is
// still checked before its value is read (type, duplicates, size for the
// type, the value inside the variable and clear of the records, the
// addresses it holds); a record that fails is skipped. A variable that
// cannot be read, fails the checksum, is shorter than its records, or has
// other attributes is deleted and the defaults written again.
#pragma once

#include "uefi/Base.h"

struct IP4_CFG2_CONTEXT;

inline constexpr UINT32 IP4_CFG2_VARIABLE_ATTRIBUTES = 0x3;  // EFI_VARIABLE_NON_VOLATILE | BOOTSERVICE_ACCESS

inline constexpr UINTN IP4_CFG2_STORE_HEADER_SIZE = 4;
// ValueOffset has 16 bits: a variable above this cannot be described.
inline constexpr UINTN IP4_CFG2_STORE_MAX_SIZE = 0xFFFF;

#pragma pack(push, 1)
struct IP4_CFG2_STORE_RECORD {
  UINT16 ValueOffset;  // from the start of the variable
  UINT16 Reserved;     // not defined; ignored
  UINT32 ValueSize;
  UINT32 ItemType;  // EFI_IP4_CONFIG2_DATA_TYPE
};
#pragma pack(pop)
static_assert(sizeof(IP4_CFG2_STORE_RECORD) == 12 && offsetof(IP4_CFG2_STORE_RECORD, ValueSize) == 4 &&
              offsetof(IP4_CFG2_STORE_RECORD, ItemType) == 8);

// Reads the variable named MacString into the context's items (values
// copied, Status EFI_SUCCESS; the policy into CurrentPolicy). EFI_NOT_FOUND
// when nothing valid is stored (a bad variable is deleted first); any other
// error of the size probe is answered; EFI_OUT_OF_RESOURCES.
EFI_STATUS IpCfgReadStored(IN const CHAR16 *MacString, IN OUT IP4_CFG2_CONTEXT *Context);

// Writes the items' present state. EFI_BAD_BUFFER_SIZE (nothing written)
// when the configuration would not fit the layout; SetVariable's status.
EFI_STATUS IpCfgWriteStored(IN const CHAR16 *MacString, IN IP4_CFG2_CONTEXT *Context);

// Whether the bytes hold a variable whose records may be walked: even size
// of at least the header, the records inside it, the checksum right.
BOOLEAN IpCfgStoreValid(IN const UINT8 *Variable, IN UINTN Size);

// Whether Record of such a variable may be used, given the types already
// taken (bit n: type n): a storable type not seen yet, a size fit for the
// type, its value inside the variable past the records, and what the value
// holds valid for its item.
BOOLEAN IpCfgStoreRecordUsable(IN const UINT8 *Variable, IN UINTN Size, IN const IP4_CFG2_STORE_RECORD *Record,
                               IN UINT32 TypesTaken);
