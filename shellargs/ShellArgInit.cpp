// Finding the shell when the application starts, and letting it go at exit.
//
// The UEFI Shell gives the application EFI_SHELL_PROTOCOL (on the image
// handle or anywhere) and EFI_SHELL_PARAMETERS_PROTOCOL on the image handle;
// the older EFI 1.1 shell gives an environment protocol (shell-wide) and an
// interface protocol on the image handle. Every open is recorded so that the
// shut-down closes exactly what was opened.
#include "shellargs/ShellArgs.h"

#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "uefi/protocol/ShellInterface.h"

namespace {

struct SHELL_ARG_STATE {
  BOOLEAN Initialized;
  EFI_HANDLE Image;  // the agent every open below was made for
  EFI_SHELL_PROTOCOL *Shell;
  BOOLEAN ShellOpened;  // opened on the image handle (else located: nothing to close)
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters;
  EFI_SHELL_ENVIRONMENT2 *Environment;
  EFI_HANDLE EnvironmentHandle;
  EFI_SHELL_INTERFACE *Interface;
};

constinit SHELL_ARG_STATE mShellArg = {};

VOID *OpenOn(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(Handle, &Protocol, &Interface, mShellArg.Image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(Status) ? nullptr : Interface;
}

VOID CloseOn(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  gBS->CloseProtocol(Handle, &Protocol, mShellArg.Image, nullptr);
}

BOOLEAN HasExtendedLayout(const EFI_SHELL_ENVIRONMENT2 *Environment) {
  EFI_GUID Signature;
  CopyMem(&Signature, &Environment->SESGuid, sizeof(Signature));
  return EfiGuidEqual(Signature, gEfiShellEnvironment2ExtGuid);
}

// The older shell's environment: the image handle's own if it has the
// extended layout, else the first such one on any handle.
VOID FindOlderEnvironment() {
  if (auto *Environment = static_cast<EFI_SHELL_ENVIRONMENT2 *>(OpenOn(mShellArg.Image, gEfiShellEnvironment2Guid))) {
    if (HasExtendedLayout(Environment)) {
      mShellArg.Environment = Environment;
      mShellArg.EnvironmentHandle = mShellArg.Image;
      return;
    }
    CloseOn(mShellArg.Image, gEfiShellEnvironment2Guid);
  }

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiShellEnvironment2Guid, nullptr, &Count, &Handles))) return;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (Handles[Index] == mShellArg.Image) continue;
    auto *Environment = static_cast<EFI_SHELL_ENVIRONMENT2 *>(OpenOn(Handles[Index], gEfiShellEnvironment2Guid));
    if (Environment == nullptr) continue;
    if (HasExtendedLayout(Environment)) {
      mShellArg.Environment = Environment;
      mShellArg.EnvironmentHandle = Handles[Index];
      break;
    }
    CloseOn(Handles[Index], gEfiShellEnvironment2Guid);
  }
  FreePool(Handles);
}

VOID CloseAll() {
  if (mShellArg.Interface != nullptr) CloseOn(mShellArg.Image, gEfiShellInterfaceGuid);
  if (mShellArg.Environment != nullptr) CloseOn(mShellArg.EnvironmentHandle, gEfiShellEnvironment2Guid);
  if (mShellArg.Parameters != nullptr) CloseOn(mShellArg.Image, gEfiShellParametersProtocolGuid);
  if (mShellArg.ShellOpened) CloseOn(mShellArg.Image, gEfiShellProtocolGuid);
  mShellArg = {};
}

}  // namespace

EFI_STATUS ShellArgInitialize() {
  if (mShellArg.Initialized) return EFI_SUCCESS;
  mShellArg = {};
  mShellArg.Image = gImageHandle;

  mShellArg.Shell = static_cast<EFI_SHELL_PROTOCOL *>(OpenOn(mShellArg.Image, gEfiShellProtocolGuid));
  mShellArg.ShellOpened = mShellArg.Shell != nullptr;
  if (mShellArg.Shell == nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Interface))) {
      mShellArg.Shell = static_cast<EFI_SHELL_PROTOCOL *>(Interface);
    }
  }
  mShellArg.Parameters =
      static_cast<EFI_SHELL_PARAMETERS_PROTOCOL *>(OpenOn(mShellArg.Image, gEfiShellParametersProtocolGuid));

  if (mShellArg.Shell == nullptr || mShellArg.Parameters == nullptr) {
    FindOlderEnvironment();
    mShellArg.Interface = static_cast<EFI_SHELL_INTERFACE *>(OpenOn(mShellArg.Image, gEfiShellInterfaceGuid));
  }

  BOOLEAN UefiShell = mShellArg.Shell != nullptr && mShellArg.Parameters != nullptr;
  BOOLEAN OlderShell = mShellArg.Environment != nullptr && mShellArg.Interface != nullptr;
  if (!UefiShell && !OlderShell) {
    CloseAll();
    return EFI_NOT_FOUND;
  }
  mShellArg.Initialized = TRUE;
  return EFI_SUCCESS;
}

VOID ShellArgShutdown() { CloseAll(); }

EFI_SHELL_PROTOCOL *ShellArgShellProtocol() { return mShellArg.Shell; }

VOID ShellArgSetPageBreak(BOOLEAN On) {
  if (mShellArg.Shell != nullptr) {
    if (On) {
      mShellArg.Shell->EnablePageBreak();
    } else {
      mShellArg.Shell->DisablePageBreak();
    }
  } else if (mShellArg.Environment != nullptr) {
    if (On) {
      mShellArg.Environment->EnablePageBreak(SHELLENV_PAGE_BREAK_START_ROW, SHELLENV_PAGE_BREAK_AUTO_WRAP);
    } else {
      mShellArg.Environment->DisablePageBreak();
    }
  }
}

EFI_STATUS ShellArgParse(const SHELL_ARG_PARAM_ITEM *CheckList, LIST_ENTRY **CheckPackage, CHAR16 **ProblemParam,
                         BOOLEAN AutoPageBreak, BOOLEAN AlwaysAllowNumbers) {
  CHAR16 *const *Argv = nullptr;
  UINTN Argc = 0;
  if (mShellArg.Parameters != nullptr) {
    Argv = mShellArg.Parameters->Argv;
    Argc = mShellArg.Parameters->Argc;
  } else if (mShellArg.Interface != nullptr) {
    Argv = mShellArg.Interface->Argv;
    Argc = mShellArg.Interface->Argc;
  }
  return ShellArgParseArgv(CheckList, CheckPackage, ProblemParam, AutoPageBreak, Argv, Argc, AlwaysAllowNumbers);
}
