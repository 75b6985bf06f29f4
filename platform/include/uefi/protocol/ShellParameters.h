// EFI_SHELL_PARAMETERS_PROTOCOL (UEFI Shell specification 2.2, section 2.3):
// installed by the shell on the image handle of every program it starts.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

typedef VOID *SHELL_FILE_HANDLE;

struct EFI_SHELL_PARAMETERS_PROTOCOL {
  // The command line split into arguments, Argv[0] the command name. The
  // shell owns the vector; a program reads it and keeps copies.
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40 && offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);
