// Shell mode: the request from the shell's argument vector, parsed against
// the loader's flag table by the shell command-line support.
#include "KrnLdrArgs.h"
#include "KrnLdrMessages.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "shellargs/ShellArgs.h"

namespace {

inline constexpr SHELL_ARG_PARAM_ITEM kShellFlags[] = {
    {u"-f", ShellArgTypeValue},
    {u"-d", ShellArgTypeValue},
    {u"-c", ShellArgTypeValue},
    {u"-a", ShellArgTypeValue},
    {nullptr, ShellArgTypeEnd},
};

// The command name and the kernel path.
inline constexpr UINTN kPositionalArguments = 2;

CHAR16 *CopyRange(const CHAR16 *Text, UINTN Length) {
  auto *Copy = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, Text, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}

CHAR16 *Copy(const CHAR16 *Text) { return CopyRange(Text, StrLen(Text)); }

VOID FreeAndClear(CHAR16 **Text) {
  if (*Text != nullptr) FreePool(*Text);
  *Text = nullptr;
}

// Copies the request out of the package. The package's strings die with it.
EFI_STATUS ReadRequest(const LIST_ENTRY *Package, CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath,
                       CHAR16 **CommandLine, UINT64 *AtagMachineType) {
  if (ShellArgGetCount(Package) != kPositionalArguments) {
    KrnLdrPrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }

  // "-a" without a value asks for nothing; with one it rules out any "-d".
  if (const CHAR16 *Atag = ShellArgGetValue(Package, u"-a")) {
    if (ShellArgGetFlag(Package, u"-d")) {
      KrnLdrPrintMessage(nullptr, KRNLDR_STR_ATAG_AND_FDT);
      return EFI_OUT_OF_RESOURCES;
    }
    *AtagMachineType = KrnLdrReadDecimal(Atag);
  }

  *KernelPath = Copy(ShellArgGetRawValue(Package, 1));
  if (*KernelPath == nullptr) return EFI_OUT_OF_RESOURCES;
  if (const CHAR16 *Fdt = ShellArgGetValue(Package, u"-d")) {
    if ((*FdtPath = Copy(Fdt)) == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (const CHAR16 *Initrd = ShellArgGetValue(Package, u"-f")) {
    if ((*InitrdPath = Copy(Initrd)) == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  if (const CHAR16 *Line = ShellArgGetValue(Package, u"-c")) {
    // The quotes a command line reaches us with are not part of it.
    UINTN Length = StrLen(Line);
    if (Length >= 2 && Line[0] == u'"' && Line[Length - 1] == u'"') {
      *CommandLine = CopyRange(Line + 1, Length - 2);
    } else {
      *CommandLine = CopyRange(Line, Length);
    }
    if (*CommandLine == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS KrnLdrParseShellArgs(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine,
                                UINT64 *AtagMachineType) {
  *KernelPath = *FdtPath = *InitrdPath = *CommandLine = nullptr;
  *AtagMachineType = kKrnLdrNoAtag;

  if (EFI_ERROR(ShellArgInitialize())) return EFI_ABORTED;

  LIST_ENTRY *Package = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ShellArgParse(kShellFlags, &Package, &Problem, TRUE, FALSE);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr)
      KrnLdrPrintMessage(nullptr, KRNLDR_STR_INVALID_PARAMETER, Problem);
    if (Problem != nullptr) FreePool(Problem);
    return Status;
  }

  Status = ReadRequest(Package, KernelPath, FdtPath, InitrdPath, CommandLine, AtagMachineType);
  ShellArgFreePackage(Package);
  if (EFI_ERROR(Status)) {
    FreeAndClear(KernelPath);
    FreeAndClear(FdtPath);
    FreeAndClear(InitrdPath);
    FreeAndClear(CommandLine);
    *AtagMachineType = kKrnLdrNoAtag;
  }
  return Status;
}
