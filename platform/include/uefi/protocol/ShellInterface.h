// The older EFI 1.1 shell's pair of protocols: the shell environment
// (EFI_SHELL_ENVIRONMENT2, one per shell) and the shell interface
// (EFI_SHELL_INTERFACE, on the image handle of each program started).
//
// Only the leading members the system uses are declared: the environment's
// services up to its page-break controls and the interface's fields up to
// EchoOn. Records of this type are only ever read through the shell's own
// pointers, never allocated at this size by anyone but a simulation.
#pragma once

#include "uefi/Base.h"

struct EFI_LOADED_IMAGE_PROTOCOL;
struct EFI_FILE_PROTOCOL;

inline constexpr EFI_GUID gEfiShellEnvironment2Guid = {
    0x47c7b221, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiShellInterfaceGuid = {
    0x47c7b223, 0xc42a, 0x11d2, {0x8e, 0x57, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Stands in EFI_SHELL_ENVIRONMENT2.SESGuid when the environment really has the
// extended (version 2) layout; an environment without it is not usable.
inline constexpr EFI_GUID gEfiShellEnvironment2ExtGuid = {
    0xd2c18636, 0x40e5, 0x4eb5, {0xa3, 0x1b, 0x36, 0x69, 0x5f, 0xd4, 0x2c, 0x87}};

typedef VOID(EFIAPI *SHELLENV_SERVICE)(VOID);  // a slot the system never calls

struct EFI_SHELL_ENVIRONMENT2 {
  SHELLENV_SERVICE Execute;
  SHELLENV_SERVICE GetEnv;
  SHELLENV_SERVICE GetMap;
  SHELLENV_SERVICE AddCmd;
  SHELLENV_SERVICE AddProt;
  SHELLENV_SERVICE GetProt;
  SHELLENV_SERVICE CurDir;
  SHELLENV_SERVICE FileMetaArg;
  SHELLENV_SERVICE FreeFileList;
  SHELLENV_SERVICE NewShell;
  SHELLENV_SERVICE BatchIsActive;
  SHELLENV_SERVICE FreeResources;
  EFI_GUID SESGuid;
  UINT32 MajorVersion;
  UINT32 MinorVersion;
  VOID(EFIAPI *EnablePageBreak)(IN INT32 StartRow, IN BOOLEAN AutoWrap);
  VOID(EFIAPI *DisablePageBreak)(VOID);
  BOOLEAN(EFIAPI *GetPageBreak)(VOID);
};
static_assert(offsetof(EFI_SHELL_ENVIRONMENT2, SESGuid) == 96 &&
              offsetof(EFI_SHELL_ENVIRONMENT2, EnablePageBreak) == 120 &&
              offsetof(EFI_SHELL_ENVIRONMENT2, GetPageBreak) == 136);

// EnablePageBreak's arguments as the older shell's own commands pass them.
inline constexpr INT32 SHELLENV_PAGE_BREAK_START_ROW = 1;
inline constexpr BOOLEAN SHELLENV_PAGE_BREAK_AUTO_WRAP = FALSE;

struct EFI_SHELL_ARG_INFO {
  UINT32 Attributes;
};

struct EFI_SHELL_INTERFACE {
  EFI_HANDLE ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Info;
  CHAR16 **Argv;  // Argv[0] is the command name; the shell owns the vector
  UINTN Argc;
  CHAR16 **RedirArgv;
  UINTN RedirArgc;
  EFI_FILE_PROTOCOL *StdIn;
  EFI_FILE_PROTOCOL *StdOut;
  EFI_FILE_PROTOCOL *StdErr;
  EFI_SHELL_ARG_INFO *ArgInfo;
  BOOLEAN EchoOn;
};
static_assert(offsetof(EFI_SHELL_INTERFACE, Argv) == 16 && offsetof(EFI_SHELL_INTERFACE, Argc) == 24 &&
              offsetof(EFI_SHELL_INTERFACE, EchoOn) == 80 && sizeof(EFI_SHELL_INTERFACE) == 88);
