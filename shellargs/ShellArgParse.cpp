// Splitting an argument vector into flags, flag values and positional
// arguments against a flag table, and the queries over the result.
//
// Arguments are user text of any length. Items are built in pool and
// linked at the head of the package, so the newest occurrence of a flag is
// found first; every failure frees the whole package.
#include "ShellArgInternal.h"
#include "runtime/Containment.h"
#include "runtime/List.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "shellargs/ShellArgs.h"

namespace {

// Values still wanted by a pending item of ShellArgTypeMaxValue.
inline constexpr UINTN kUnlimitedValues = ~static_cast<UINTN>(0);

// "-?" and "-b" are flags whatever the table says (exact, case-sensitive).
inline constexpr SHELL_ARG_PARAM_ITEM kAlwaysKnownFlags[] = {
    {u"-?", ShellArgTypeFlag},
    {u"-b", ShellArgTypeFlag},
};

UINTN ValuesNeeded(SHELL_ARG_TYPE Type) {
  switch (Type) {
    case ShellArgTypeValue:
    case ShellArgTypeTimestamp:
      return 1;
    case ShellArgTypeDoubleValue:
      return 2;
    case ShellArgTypeMaxValue:
      return kUnlimitedValues;
    default:
      return 0;
  }
}

BOOLEAN IsDecimalDigit(CHAR16 C) { return C >= u'0' && C <= u'9'; }
BOOLEAN IsHexDigit(CHAR16 C) {
  return IsDecimalDigit(C) || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F');
}

// A whole decimal number, a hexadecimal one with a 0x prefix, or (when
// TimeNumbers) a time such as 10:30.
BOOLEAN IsNumber(const CHAR16 *Text, BOOLEAN TimeNumbers) {
  if (Text[0] == u'0' && (Text[1] == u'x' || Text[1] == u'X')) {
    const CHAR16 *Digits = Text + 2;
    if (*Digits == 0) return FALSE;
    for (; *Digits != 0; ++Digits)
      if (!IsHexDigit(*Digits)) return FALSE;
    return TRUE;
  }
  if (!IsDecimalDigit(Text[0])) return FALSE;
  for (const CHAR16 *C = Text; *C != 0; ++C) {
    if (IsDecimalDigit(*C)) continue;
    if (TimeNumbers && *C == u':') continue;
    return FALSE;
  }
  return TRUE;
}

BOOLEAN LooksLikeFlag(const CHAR16 *Arg, BOOLEAN AlwaysAllowNumbers, BOOLEAN TimeNumbers) {
  CHAR16 First = Arg[0];
  if (First != u'-' && First != u'+' && First != u'/') return FALSE;
  if (AlwaysAllowNumbers && First != u'/' && IsNumber(Arg + 1, TimeNumbers)) return FALSE;
  return TRUE;
}

// The table entry Arg names, or null.
const SHELL_ARG_PARAM_ITEM *MatchEntry(const SHELL_ARG_PARAM_ITEM *CheckList, const CHAR16 *Arg) {
  for (const SHELL_ARG_PARAM_ITEM &Known : kAlwaysKnownFlags)
    if (StrCmp(Arg, Known.Name) == 0) return &Known;
  if (CheckList == nullptr) return nullptr;
  for (const SHELL_ARG_PARAM_ITEM *Entry = CheckList; Entry->Name != nullptr && Entry->Type != ShellArgTypeEnd;
       ++Entry) {
    if (Entry->Type == ShellArgTypeStart) {
      if (ShellArgHasPrefix(Arg, Entry->Name)) return Entry;
    } else if (ShellArgNamesEqual(Arg, Entry->Name)) {
      return Entry;
    }
  }
  return nullptr;
}

SHELL_ARG_PACKAGE_ITEM *NewItem(CHAR16 *Name, SHELL_ARG_TYPE Type, CHAR16 *Value, UINT64 Position) {
  auto *Item = static_cast<SHELL_ARG_PACKAGE_ITEM *>(AllocateZeroPool(sizeof(SHELL_ARG_PACKAGE_ITEM)));
  if (Item == nullptr) return nullptr;
  InitializeListHead(&Item->Link);
  Item->Name = Name;
  Item->Type = Type;
  Item->Value = Value;
  Item->ArgPosition = Position;
  return Item;
}

VOID FreeItem(SHELL_ARG_PACKAGE_ITEM *Item) {
  if (Item == nullptr) return;
  if (Item->Name != nullptr) FreePool(Item->Name);
  if (Item->Value != nullptr) FreePool(Item->Value);
  FreePool(Item);
}

// Value becomes "Value Arg" (or Arg when it had none).
BOOLEAN AppendValue(SHELL_ARG_PACKAGE_ITEM *Item, const CHAR16 *Arg) {
  if (Item->Value == nullptr) {
    Item->Value = ShellArgStrDup(Arg);
    return Item->Value != nullptr;
  }
  UINTN OldLength = StrLen(Item->Value);
  UINTN ArgLength = StrLen(Arg);
  auto *Joined = static_cast<CHAR16 *>(AllocatePool((OldLength + 1 + ArgLength + 1) * sizeof(CHAR16)));
  if (Joined == nullptr) return FALSE;
  CopyMem(Joined, Item->Value, OldLength * sizeof(CHAR16));
  Joined[OldLength] = u' ';
  CopyMem(Joined + OldLength + 1, Arg, (ArgLength + 1) * sizeof(CHAR16));
  FreePool(Item->Value);
  Item->Value = Joined;
  return TRUE;
}

SHELL_ARG_PACKAGE_ITEM *ItemOf(LIST_ENTRY *Link) { return CONTAINER_OF(Link, SHELL_ARG_PACKAGE_ITEM, Link); }
const SHELL_ARG_PACKAGE_ITEM *ItemOf(const LIST_ENTRY *Link) {
  return CONTAINER_OF(Link, SHELL_ARG_PACKAGE_ITEM, Link);
}

// Whether a named item answers a query for Name, the way the parser matched
// it: a prefix for ShellArgTypeStart items, equality ignoring case otherwise.
BOOLEAN ItemAnswers(const SHELL_ARG_PACKAGE_ITEM *Item, const CHAR16 *Name) {
  if (Item->Name == nullptr) return FALSE;
  if (Item->Type == ShellArgTypeStart) return ShellArgHasPrefix(Item->Name, Name);
  return ShellArgNamesEqual(Item->Name, Name);
}

const SHELL_ARG_PACKAGE_ITEM *FindNamed(const LIST_ENTRY *Package, const CHAR16 *Name) {
  if (Package == nullptr || Name == nullptr) return nullptr;
  for (const LIST_ENTRY *Link = Package->ForwardLink; Link != Package; Link = Link->ForwardLink) {
    const SHELL_ARG_PACKAGE_ITEM *Item = ItemOf(Link);
    if (ItemAnswers(Item, Name)) return Item;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS ShellArgParseArgv(const SHELL_ARG_PARAM_ITEM *CheckList, LIST_ENTRY **CheckPackage, CHAR16 **ProblemParam,
                             BOOLEAN AutoPageBreak, CHAR16 *const *Argv, UINTN Argc, BOOLEAN AlwaysAllowNumbers) {
  if (CheckPackage == nullptr) return EFI_INVALID_PARAMETER;
  *CheckPackage = nullptr;
  if (ProblemParam != nullptr) *ProblemParam = nullptr;
  if (Argc == 0 || Argv == nullptr) return EFI_SUCCESS;

  auto *Package = static_cast<LIST_ENTRY *>(AllocatePool(sizeof(LIST_ENTRY)));
  if (Package == nullptr) return EFI_OUT_OF_RESOURCES;
  InitializeListHead(Package);

  SHELL_ARG_PACKAGE_ITEM *Pending = nullptr;  // a flag still taking values
  UINTN Needed = 0;
  UINT64 PositionCount = 0;
  EFI_STATUS Status = EFI_SUCCESS;

  for (UINTN Index = 0; Index < Argc && Status == EFI_SUCCESS; ++Index) {
    const CHAR16 *Arg = Argv[Index];
    if (Arg == nullptr) continue;

    if (const SHELL_ARG_PARAM_ITEM *Entry = MatchEntry(CheckList, Arg)) {
      if (Pending != nullptr) {
        InsertHeadList(Package, &Pending->Link);
        Pending = nullptr;
      }
      CHAR16 *Name = ShellArgStrDup(Arg);
      SHELL_ARG_PACKAGE_ITEM *Item = Name ? NewItem(Name, Entry->Type, nullptr, SHELL_ARG_NO_POSITION) : nullptr;
      if (Item == nullptr) {
        if (Name != nullptr) FreePool(Name);
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Needed = ValuesNeeded(Entry->Type);
      if (Needed > 0) {
        Pending = Item;
      } else {
        InsertHeadList(Package, &Item->Link);
      }
    } else if (Pending != nullptr &&
               !LooksLikeFlag(Arg, AlwaysAllowNumbers, Pending->Type == ShellArgTypeTimestamp)) {
      if (!AppendValue(Pending, Arg)) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      if (Needed != kUnlimitedValues && --Needed == 0) {
        InsertHeadList(Package, &Pending->Link);
        Pending = nullptr;
      }
    } else if (LooksLikeFlag(Arg, AlwaysAllowNumbers, FALSE)) {
      if (ProblemParam != nullptr) *ProblemParam = ShellArgStrDup(Arg);
      Status = EFI_VOLUME_CORRUPTED;
    } else {
      // "^-x" is how a user writes a positional argument that would
      // otherwise look like a flag.
      if (Arg[0] == u'^' && (Arg[1] == u'+' || Arg[1] == u'/' || Arg[1] == u'-')) ++Arg;
      CHAR16 *Value = ShellArgStrDup(Arg);
      SHELL_ARG_PACKAGE_ITEM *Item = Value ? NewItem(nullptr, ShellArgTypePosition, Value, PositionCount) : nullptr;
      if (Item == nullptr) {
        if (Value != nullptr) FreePool(Value);
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      InsertHeadList(Package, &Item->Link);
      ++PositionCount;
    }
  }

  if (Status != EFI_SUCCESS) {
    FreeItem(Pending);
    ShellArgFreePackage(Package);
    return Status;
  }
  // A value flag at the end keeps what it has (possibly no value at all).
  if (Pending != nullptr) InsertHeadList(Package, &Pending->Link);

  if (AutoPageBreak && ShellArgGetFlag(Package, u"-b")) ShellArgSetPageBreak(TRUE);
  *CheckPackage = Package;
  return EFI_SUCCESS;
}

BOOLEAN ShellArgGetFlag(const LIST_ENTRY *CheckPackage, const CHAR16 *Name) {
  return FindNamed(CheckPackage, Name) != nullptr;
}

const CHAR16 *ShellArgGetValue(const LIST_ENTRY *CheckPackage, const CHAR16 *Name) {
  const SHELL_ARG_PACKAGE_ITEM *Item = FindNamed(CheckPackage, Name);
  if (Item == nullptr) return nullptr;
  // A prefix flag carries its value in its own name: "-Dfoo" answers "foo".
  if (Item->Type == ShellArgTypeStart) return Item->Name + StrLen(Name);
  return Item->Value;
}

const CHAR16 *ShellArgGetRawValue(const LIST_ENTRY *CheckPackage, UINTN Position) {
  if (CheckPackage == nullptr) return nullptr;
  for (const LIST_ENTRY *Link = CheckPackage->ForwardLink; Link != CheckPackage; Link = Link->ForwardLink) {
    const SHELL_ARG_PACKAGE_ITEM *Item = ItemOf(Link);
    if (Item->Name == nullptr && Item->ArgPosition == Position) return Item->Value;
  }
  return nullptr;
}

UINTN ShellArgGetCount(const LIST_ENTRY *CheckPackage) {
  if (CheckPackage == nullptr) return 0;
  UINTN Count = 0;
  for (const LIST_ENTRY *Link = CheckPackage->ForwardLink; Link != CheckPackage; Link = Link->ForwardLink)
    if (ItemOf(Link)->Name == nullptr) ++Count;
  return Count;
}

VOID ShellArgFreePackage(LIST_ENTRY *CheckPackage) {
  if (CheckPackage == nullptr) return;
  for (LIST_ENTRY *Link : ListLinks(CheckPackage)) {
    RemoveEntryList(Link);
    FreeItem(ItemOf(Link));
  }
  FreePool(CheckPackage);
}
