// The stored configuration's reader and writer (layout in Ip4Config2Store.h).
#include "corvane/Ip4Config2Store.h"

#include "corvane/Ip4Config2Impl.h"
#include "netbuf/NetBuffer.h"
#include "runtime/BootServices.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "uefi/protocol/Ip4Config2.h"

namespace {

constexpr UINTN kRecordSize = sizeof(IP4_CFG2_STORE_RECORD);

UINT16 ReadU16(const UINT8 *At) { return (UINT16)(At[0] | At[1] << 8); }
VOID PutU16(UINT8 *At, UINT16 Value) {
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
}

UINT32 ReadAddress(const UINT8 *At) {
  return (UINT32)At[0] << 24 | (UINT32)At[1] << 16 | (UINT32)At[2] << 8 | At[3];
}

// The ones'-complement sum of the whole variable; NbufBlockChecksum takes
// 32-bit lengths, and the size is checked before any sum is taken.
UINT16 Sum(const UINT8 *Bytes, UINTN Size) { return NbufBlockChecksum(Bytes, (UINT32)Size); }

bool Storable(const IP4_CFG2_DATA_ITEM &Item) {
  return (Item.ItemFlags & IP4_CFG2_ITEM_VOLATILE) == 0 && !EFI_ERROR(Item.Status);
}

// Whether a value of Size bytes at Value may be held by the item of Type.
bool ValueFitsType(UINT32 Type, const UINT8 *Value, UINTN Size) {
  switch (Type) {
    case Ip4Config2DataTypePolicy: {
      if (Size != sizeof(UINT32)) return false;
      UINT32 Policy;
      CopyMem(&Policy, Value, sizeof(Policy));
      return Policy < Ip4Config2PolicyMax;
    }
    case Ip4Config2DataTypeManualAddress:
      // Only the first entry is applied; it must be a usable address.
      return Size != 0 && Size % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 0 &&
             IpCfgStationAddressValid(ReadAddress(Value), ReadAddress(Value + sizeof(EFI_IPv4_ADDRESS)));
    case Ip4Config2DataTypeGateway:
    case Ip4Config2DataTypeDnsServer:
      return Size != 0 && Size % sizeof(UINT32) == 0 && IpCfgAddressListValid(Value, Size);
    default:
      return false;  // interface information is never stored; others do not exist
  }
}

VOID DeleteVariable(const CHAR16 *MacString, UINT32 Attributes) {
  gRT->SetVariable(const_cast<CHAR16 *>(MacString), const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid), Attributes,
                   0, nullptr);
}

}  // namespace

BOOLEAN IpCfgStoreValid(const UINT8 *Variable, UINTN Size) {
  if (Size < IP4_CFG2_STORE_HEADER_SIZE || Size > IP4_CFG2_STORE_MAX_SIZE || Size % 2 != 0) return FALSE;
  UINTN Count = ReadU16(Variable + 2);
  if (IP4_CFG2_STORE_HEADER_SIZE + Count * kRecordSize > Size) return FALSE;
  return Sum(Variable, Size) == 0xFFFF ? TRUE : FALSE;
}

BOOLEAN IpCfgStoreRecordUsable(const UINT8 *Variable, UINTN Size, const IP4_CFG2_STORE_RECORD *Record,
                               UINT32 TypesTaken) {
  if (Record->ItemType >= IP4_CFG2_ITEM_COUNT || (TypesTaken & (1u << Record->ItemType)) != 0) return FALSE;
  // The value lies past the records and inside the variable (wide sums).
  UINTN RecordsEnd = IP4_CFG2_STORE_HEADER_SIZE + (UINTN)ReadU16(Variable + 2) * kRecordSize;
  UINT64 Start = Record->ValueOffset;
  UINT64 End = Start + Record->ValueSize;
  if (Start < RecordsEnd || End > Size) return FALSE;
  return ValueFitsType(Record->ItemType, Variable + Start, Record->ValueSize) ? TRUE : FALSE;
}

EFI_STATUS IpCfgReadStored(const CHAR16 *MacString, IP4_CFG2_CONTEXT *Context) {
  auto *Name = const_cast<CHAR16 *>(MacString);
  auto *Guid = const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid);
  UINTN Size = 0;
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, &Attributes, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  if (Size == 0 || Size > IP4_CFG2_STORE_MAX_SIZE) {
    // Not a variable this layout can describe.
    DeleteVariable(MacString, 0);
    return EFI_NOT_FOUND;
  }

  auto *Variable = static_cast<UINT8 *>(AllocatePool(Size));
  if (Variable == nullptr) return EFI_OUT_OF_RESOURCES;
  // The size the read reports is the variable's: it may have shrunk since
  // the probe.
  Status = gRT->GetVariable(Name, Guid, &Attributes, &Size, Variable);
  if (EFI_ERROR(Status) || Attributes != IP4_CFG2_VARIABLE_ATTRIBUTES || !IpCfgStoreValid(Variable, Size)) {
    FreePool(Variable);
    // Another program's variable of this name may have other attributes:
    // deleting with none removes it whatever they are.
    DeleteVariable(MacString, (!EFI_ERROR(Status) && Attributes != IP4_CFG2_VARIABLE_ATTRIBUTES)
                                  ? 0
                                  : IP4_CFG2_VARIABLE_ATTRIBUTES);
    return EFI_NOT_FOUND;
  }

  UINT32 Taken = 0;
  UINTN Count = ReadU16(Variable + 2);
  for (UINTN Index = 0; Index < Count; Index++) {
    IP4_CFG2_STORE_RECORD Record;
    CopyMem(&Record, Variable + IP4_CFG2_STORE_HEADER_SIZE + Index * kRecordSize, kRecordSize);
    if (!IpCfgStoreRecordUsable(Variable, Size, &Record, Taken)) continue;
    IP4_CFG2_DATA_ITEM *Item = &Context->DataItem[Record.ItemType];
    const UINT8 *Value = Variable + Record.ValueOffset;
    if ((Item->ItemFlags & IP4_CFG2_ITEM_FIXED_SIZE) != 0) {
      if (Item->ValueSize != Record.ValueSize) continue;
      CopyMem(Item->Value, Value, Record.ValueSize);
    } else {
      VOID *Copy = AllocatePool(Record.ValueSize);
      if (Copy == nullptr) continue;
      CopyMem(Copy, Value, Record.ValueSize);
      if (Item->Value != nullptr) FreePool(Item->Value);
      Item->Value = Copy;
      Item->ValueSize = Record.ValueSize;
    }
    Item->Status = EFI_SUCCESS;
    Taken |= 1u << Record.ItemType;
  }
  FreePool(Variable);
  return EFI_SUCCESS;
}

EFI_STATUS IpCfgWriteStored(const CHAR16 *MacString, IP4_CFG2_CONTEXT *Context) {
  UINTN Size = IP4_CFG2_STORE_HEADER_SIZE;
  for (const IP4_CFG2_DATA_ITEM &Item : Context->DataItem)
    if (Storable(Item)) Size += kRecordSize + Item.ValueSize;
  // Offsets have 16 bits; the even size keeps the checksum over whole words.
  if (Size > IP4_CFG2_STORE_MAX_SIZE || Size % 2 != 0) return EFI_BAD_BUFFER_SIZE;

  auto *Variable = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Variable == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT16 Count = 0;
  UINTN At = Size;
  for (UINT32 Type = 0; Type < IP4_CFG2_ITEM_COUNT; Type++) {
    const IP4_CFG2_DATA_ITEM &Item = Context->DataItem[Type];
    if (!Storable(Item)) continue;
    At -= Item.ValueSize;
    CopyMem(Variable + At, Item.Value, Item.ValueSize);
    IP4_CFG2_STORE_RECORD Record = {(UINT16)At, 0, (UINT32)Item.ValueSize, Type};
    CopyMem(Variable + IP4_CFG2_STORE_HEADER_SIZE + (UINTN)Count * kRecordSize, &Record, kRecordSize);
    Count++;
  }
  PutU16(Variable + 2, Count);
  PutU16(Variable, (UINT16)~Sum(Variable, Size));

  EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(MacString), const_cast<EFI_GUID *>(&gEfiIp4Config2ProtocolGuid),
                                       IP4_CFG2_VARIABLE_ATTRIBUTES, Size, Variable);
  FreePool(Variable);
  return Status;
}
