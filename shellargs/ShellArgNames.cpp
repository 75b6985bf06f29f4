// Name comparison for flag tables and queries, and pool strings.
#include "ShellArgInternal.h"

#include "runtime/BootServices.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "uefi/protocol/UnicodeCollation.h"

namespace {

// Looked up on each use rather than cached: a parse runs a handful of
// comparisons, and a cached pointer would outlive a collation driver that
// was unloaded meanwhile.
EFI_UNICODE_COLLATION_PROTOCOL *FindCollation() {
  VOID *Interface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Interface))) {
    return static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
  }
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, nullptr, &Interface))) {
    return static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
  }
  return nullptr;
}

CHAR16 FoldAscii(CHAR16 C) { return (C >= u'A' && C <= u'Z') ? static_cast<CHAR16>(C - u'A' + u'a') : C; }

}  // namespace

BOOLEAN ShellArgNamesEqual(const CHAR16 *First, const CHAR16 *Second) {
  if (EFI_UNICODE_COLLATION_PROTOCOL *Collation = FindCollation()) {
    // StriColl takes its strings without const; it only reads them.
    return Collation->StriColl(Collation, const_cast<CHAR16 *>(First), const_cast<CHAR16 *>(Second)) == 0;
  }
  for (;; ++First, ++Second) {
    if (FoldAscii(*First) != FoldAscii(*Second)) return FALSE;
    if (*First == 0) return TRUE;
  }
}

BOOLEAN ShellArgHasPrefix(const CHAR16 *Text, const CHAR16 *Prefix) {
  return StrnCmp(Text, Prefix, StrLen(Prefix)) == 0;
}

CHAR16 *ShellArgStrDup(const CHAR16 *Text) {
  UINTN Size = StrSize(Text);
  auto *Copy = static_cast<CHAR16 *>(AllocatePool(Size));
  if (Copy != nullptr) CopyMem(Copy, Text, Size);
  return Copy;
}
