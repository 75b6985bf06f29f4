// Shell command-line support: finds the firmware shell's protocols when the
// application starts, splits the shell's argument vector into flags with
// their values and positional arguments against a caller's flag table, and
// answers questions about the result.
//
// The argument vector is untrusted user text. A parse produces a package (a
// pool list head with pool items) that the caller frees with
// ShellArgFreePackage; the strings the queries return belong to the package
// and die with it, so callers copy what they keep. Nothing here prints.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/Shell.h"

// Kind of a flag-table entry, and how many values the parser takes after it.
enum SHELL_ARG_TYPE : UINT32 {
  ShellArgTypeFlag = 0,         // none
  ShellArgTypeValue = 1,        // one
  ShellArgTypePosition = 2,     // none: the kind given to positional arguments
  ShellArgTypeStart = 3,        // none; the name is matched as a prefix
  ShellArgTypeDoubleValue = 4,  // two
  ShellArgTypeMaxValue = 5,     // all that follow, up to the next flag
  ShellArgTypeTimestamp = 6,    // one; a time such as 10:30 counts as a number
  ShellArgTypeEnd = 7,          // marks the end of a table
};

// One flag-table entry; a table (the CheckList) ends with a null Name.
struct SHELL_ARG_PARAM_ITEM {
  const CHAR16 *Name;
  SHELL_ARG_TYPE Type;
};
static_assert(sizeof(SHELL_ARG_PARAM_ITEM) == 16);

inline constexpr UINT64 SHELL_ARG_NO_POSITION = ~0ULL;

// One parsed argument, linked into the package (newest first, so a search
// finds the last occurrence on the command line first).
struct SHELL_ARG_PACKAGE_ITEM {
  LIST_ENTRY Link;
  CHAR16 *Name;         // the flag as typed (pool); null for a positional argument
  SHELL_ARG_TYPE Type;  // the table entry's kind, or ShellArgTypePosition
  CHAR16 *Value;        // pool: the value(s) joined by one space, the argument itself, or null
  UINT64 ArgPosition;   // index among positional arguments; SHELL_ARG_NO_POSITION for flags
};
static_assert(sizeof(SHELL_ARG_PACKAGE_ITEM) == 48 && offsetof(SHELL_ARG_PACKAGE_ITEM, Name) == 16 &&
              offsetof(SHELL_ARG_PACKAGE_ITEM, Value) == 32 && offsetof(SHELL_ARG_PACKAGE_ITEM, ArgPosition) == 40);

// Finds the UEFI Shell pair (EFI_SHELL_PROTOCOL, and the image's
// EFI_SHELL_PARAMETERS_PROTOCOL) or the older shell's environment and
// interface, acting for gImageHandle. EFI_NOT_FOUND when neither pair is
// complete (nothing stays open then, and the next call tries again); once it
// has succeeded, later calls return EFI_SUCCESS at once.
EFI_STATUS ShellArgInitialize();

// At application exit: closes every protocol ShellArgInitialize opened and
// forgets the shell.
VOID ShellArgShutdown();

// The UEFI Shell protocol found at start-up, or null (older shell or none).
EFI_SHELL_PROTOCOL *ShellArgShellProtocol();

// Parses the shell's own argument vector (the shell parameters protocol's,
// else the older shell interface's; none when no shell was found).
EFI_STATUS ShellArgParse(const SHELL_ARG_PARAM_ITEM *CheckList, LIST_ENTRY **CheckPackage,
                         CHAR16 **ProblemParam OPTIONAL, BOOLEAN AutoPageBreak, BOOLEAN AlwaysAllowNumbers);

// Parses Argv[0..Argc) (null entries skipped) against CheckList.
//   EFI_SUCCESS           *CheckPackage is the package (null when Argc is 0)
//   EFI_VOLUME_CORRUPTED  an argument looks like a flag but is in no entry and
//                         is not needed as a value; *ProblemParam (if asked
//                         for) is a pool copy of it for the caller to free, or
//                         null when that copy could not be made
//   EFI_OUT_OF_RESOURCES  the package or an item could not be allocated
// On failure *CheckPackage is null. With AutoPageBreak a "-b" argument turns
// the shell's page-break mode on. With AlwaysAllowNumbers a '-' or '+'
// followed by a number (decimal, or hexadecimal with 0x) is not a flag.
EFI_STATUS ShellArgParseArgv(const SHELL_ARG_PARAM_ITEM *CheckList, LIST_ENTRY **CheckPackage,
                             CHAR16 **ProblemParam OPTIONAL, BOOLEAN AutoPageBreak, CHAR16 *const *Argv, UINTN Argc,
                             BOOLEAN AlwaysAllowNumbers);

// Queries; a null package holds nothing.
BOOLEAN ShellArgGetFlag(const LIST_ENTRY *CheckPackage, const CHAR16 *Name);
const CHAR16 *ShellArgGetValue(const LIST_ENTRY *CheckPackage, const CHAR16 *Name);
const CHAR16 *ShellArgGetRawValue(const LIST_ENTRY *CheckPackage, UINTN Position);  // 0 is the command name
UINTN ShellArgGetCount(const LIST_ENTRY *CheckPackage);  // positional arguments, the command name included
VOID ShellArgFreePackage(LIST_ENTRY *CheckPackage);       // null is accepted

// Page-break mode of the shell found at start-up (no effect without one).
VOID ShellArgSetPageBreak(BOOLEAN On);
