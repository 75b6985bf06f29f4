// Boot options: a Boot#### variable of the UEFI global namespace read and
// split into its EFI_LOAD_OPTION parts. Only read: nothing here creates,
// changes or orders a boot option, and BootOrder is not consulted.
//
// The variable's bytes are untrusted (any program may have stored them):
// the parser checks that the description is terminated inside them, that
// the file-path list and the optional data fit, and that the list is made of
// well-formed nodes ending in an end node, before any pointer is handed out.
#pragma once

#include "uefi/SystemTable.h"
#include "uefi/protocol/DevicePath.h"

// One parsed option. The record and VariableData are pool blocks owned by
// whoever asked for the option (ImgLoadFreeBootOption frees both);
// Description, FilePathList and OptionalData point into VariableData.
struct IMG_LOAD_BOOT_OPTION {
  UINT16 Index;  // the #### of Boot####
  VOID *VariableData;
  UINTN VariableSize;
  UINT32 Attributes;
  UINT16 FilePathListLength;
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePathList;
  VOID *OptionalData;  // null when there is none
  UINTN OptionalDataLength;
};

// Reads Boot%04X for Index (Boot000A for 10). EFI_NOT_FOUND when the
// variable does not exist; the parser's status for contents it refuses.
EFI_STATUS ImgLoadBootOptionFromIndex(UINT16 Index, IMG_LOAD_BOOT_OPTION **Option);

// Reads the global variable Name and parses it into a new record.
EFI_STATUS ImgLoadBootOptionFromVariable(const CHAR16 *Name, IMG_LOAD_BOOT_OPTION **Option);

// Fills *Option from Size bytes at Data (allocating a zeroed record when
// *Option is null; on failure a record allocated here is freed and *Option
// is left as given). The record points into Data, which it does not copy:
// VariableData = Data. EFI_INVALID_PARAMETER for a null Data or a malformed
// file-path list; EFI_BAD_BUFFER_SIZE for 11 bytes or fewer, a description
// not terminated inside the variable or a file-path list that does not fit.
EFI_STATUS ImgLoadParseLoadOption(VOID *Data, UINTN Size, IMG_LOAD_BOOT_OPTION **Option);

// Reads a variable of the global namespace into a new pool buffer (*Value,
// *Size its bytes when Size is given). A missing variable with a
// DefaultValue and a non-zero *Size is stored with that value (non-volatile,
// boot-service and runtime access) and answered with a copy of it.
EFI_STATUS ImgLoadGetGlobalVariable(const CHAR16 *Name, const VOID *DefaultValue OPTIONAL, UINTN *Size OPTIONAL,
                                    VOID **Value);

// Frees the record and the variable bytes it holds.
VOID ImgLoadFreeBootOption(IMG_LOAD_BOOT_OPTION *Option);
