// Boot#### variables and their EFI_LOAD_OPTION contents.
#include "ImgLoadDevicePath.h"
#include "imageload/BootOption.h"
#include "runtime/BootServices.h"
#include "runtime/Format.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "uefi/GlobalVariable.h"

namespace {

// Reads a boot option variable and turns its bytes into a record whose pointers lead into those
// same bytes. The index gives the name, the name gives a pool buffer, and the parser checks the
// buffer before it fills a record. A successful parse hands the buffer to the record, and
// ImgLoadFreeBootOption then releases both.
constexpr UINTN kDescriptionOffset = 6;  // after Attributes and FilePathListLength
// Six bytes of fixed fields, a two-byte terminator for an empty description and a four-byte end
// node make 12, the least that can pass the checks.
constexpr UINTN kMinimumOptionBytes = 12;

UINT16 ReadU16(const UINT8 *At) { return UINT16(At[0] | (At[1] << 8)); }
UINT32 ReadU32(const UINT8 *At) { return UINT32(At[0]) | (UINT32(At[1]) << 8) | (UINT32(At[2]) << 16) | (UINT32(At[3]) << 24); }

// The nodes of the list tile it exactly, each at least a header long, and
// the last is the end of an entire path.
BOOLEAN FilePathListIsWellFormed(const UINT8 *List, UINTN Length) {
  // This also turns away an empty list, so Last is set by the time the loop ends.
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  UINTN Offset = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  while (Offset < Length) {
    if (Length - Offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(List + Offset);
    const UINTN NodeLength = DevicePathNodeLength(Node);
    // A length of zero would keep the loop on the same node for good, and one past the list would
    // read outside it.
    if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLength > Length - Offset) return FALSE;
    Last = Node;
    Offset += NodeLength;
  }
  return IsDevicePathEnd(Last);
}

}  // namespace

// Data is not copied: after success it must live as long as the record, and after failure it is
// still the caller's to free. *Option must be null, to get a new record, or point to a record to
// fill in, whose Index is left as it is.
EFI_STATUS ImgLoadParseLoadOption(VOID *Data, UINTN Size, IMG_LOAD_BOOT_OPTION **Option) {
  if (Data == nullptr || Option == nullptr) return EFI_INVALID_PARAMETER;
  if (Size < kMinimumOptionBytes) return EFI_BAD_BUFFER_SIZE;
  auto *Bytes = static_cast<UINT8 *>(Data);

  // The description: CHAR16 up to its terminator, inside the variable.
  UINTN DescriptionEnd = 0;
  // Size is at least 12 and Offset moves by 2 only while 2 bytes are left, so the subtraction
  // can't wrap. An odd last byte is never read.
  for (UINTN Offset = kDescriptionOffset; Size - Offset >= sizeof(CHAR16); Offset += sizeof(CHAR16)) {
    if (ReadU16(Bytes + Offset) == 0) {
      DescriptionEnd = Offset + sizeof(CHAR16);
      break;
    }
  }
  if (DescriptionEnd == 0) return EFI_BAD_BUFFER_SIZE;

  const UINT16 FilePathListLength = ReadU16(Bytes + 4);
  if (FilePathListLength > Size - DescriptionEnd) return EFI_BAD_BUFFER_SIZE;
  if (!FilePathListIsWellFormed(Bytes + DescriptionEnd, FilePathListLength)) return EFI_INVALID_PARAMETER;

  IMG_LOAD_BOOT_OPTION *Record = *Option;
  if (Record == nullptr) {
    Record = static_cast<IMG_LOAD_BOOT_OPTION *>(AllocateZeroPool(sizeof(IMG_LOAD_BOOT_OPTION)));
    if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  Record->VariableData = Data;
  Record->VariableSize = Size;
  Record->Attributes = ReadU32(Bytes);
  Record->FilePathListLength = FilePathListLength;
  Record->Description = reinterpret_cast<CHAR16 *>(Bytes + kDescriptionOffset);
  Record->FilePathList = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + DescriptionEnd);
  const UINTN End = DescriptionEnd + FilePathListLength;
  // With Size 20 and the description "ab", the terminator ends at 12, a four-byte path list ends
  // at 16, and 4 bytes of optional data remain. A list that ends at Size gives null and length 0.
  Record->OptionalData = End == Size ? nullptr : Bytes + End;
  Record->OptionalDataLength = Size - End;
  *Option = Record;
  return EFI_SUCCESS;
}

// Size is read as the default's length and written as the length found. The value returned is a
// pool copy that the caller frees.
EFI_STATUS ImgLoadGetGlobalVariable(const CHAR16 *Name, const VOID *DefaultValue, UINTN *Size, VOID **Value) {
  if (Name == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  *Value = nullptr;
  EFI_GUID Guid = gEfiGlobalVariableGuid;
  UINTN Needed = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &Guid, nullptr, &Needed, nullptr);

  if (Status == EFI_NOT_FOUND) {
    if (DefaultValue == nullptr || Size == nullptr || *Size == 0) return EFI_NOT_FOUND;
    // The status is not looked at: the caller gets the default even when it could not be stored.
    gRT->SetVariable(Name, &Guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS,
                     *Size, DefaultValue);
    VOID *Copy = AllocatePool(*Size);
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
    CopyMem(Copy, DefaultValue, *Size);
    *Value = Copy;
    return EFI_SUCCESS;
  }
  // The probe with no buffer should answer that it is too small; a success here means there are no
  // bytes to return, which counts as not found.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;

  VOID *Buffer = AllocatePool(Needed);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Read = Needed;
  if (EFI_ERROR(gRT->GetVariable(Name, &Guid, nullptr, &Read, Buffer))) {
    FreePool(Buffer);
    return EFI_INVALID_PARAMETER;
  }
  if (Size != nullptr) *Size = Read;
  *Value = Buffer;
  return EFI_SUCCESS;
}

EFI_STATUS ImgLoadBootOptionFromVariable(const CHAR16 *Name, IMG_LOAD_BOOT_OPTION **Option) {
  if (Option == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = 0;
  VOID *Data = nullptr;
  EFI_STATUS Status = ImgLoadGetGlobalVariable(Name, nullptr, &Size, &Data);
  if (EFI_ERROR(Status)) return Status;
  IMG_LOAD_BOOT_OPTION *Record = nullptr;
  Status = ImgLoadParseLoadOption(Data, Size, &Record);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }
  *Option = Record;
  return EFI_SUCCESS;
}

EFI_STATUS ImgLoadBootOptionFromIndex(UINT16 Index, IMG_LOAD_BOOT_OPTION **Option) {
  // Four letters, four hex digits and the terminator: index 0x1A gives "Boot001A".
  CHAR16 Name[9];
  FormatString(Name, sizeof(Name) / sizeof(Name[0]), u"Boot%04X", UINT32(Index));
  EFI_STATUS Status = ImgLoadBootOptionFromVariable(Name, Option);
  if (!EFI_ERROR(Status)) (*Option)->Index = Index;
  return Status;
}

VOID ImgLoadFreeBootOption(IMG_LOAD_BOOT_OPTION *Option) {
  if (Option == nullptr) return;
  // Description, FilePathList and OptionalData point into this buffer, so they go with it and must
  // not be freed on their own.
  if (Option->VariableData != nullptr) FreePool(Option->VariableData);
  FreePool(Option);
}
