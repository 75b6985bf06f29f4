// Vantrel's entry point and main flow: how it was started (from the shell,
// or by the boot manager with load options), the request turned into device
// paths and an ASCII command line, the system-memory base, and the hand-off
// to the kernel start. Every failure returns to the caller with everything
// this flow allocated freed and "Linux boot loader error - %r." printed.
#include "KrnLdrApp.h"
#include "KrnLdrArgs.h"
#include "KrnLdrMessages.h"
#include "LinuxStarter.h"
#include "VantrelHelper.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "shellargs/ShellArgs.h"
#include "uefi/Hob.h"
#include "uefi/protocol/DevicePathText.h"
#include "uefi/protocol/ShellParameters.h"

namespace {

constinit KRNLDR_APP_SERVICES mServices = {};

// The request as parsed, then as converted; KrnLdrMain frees all of it.
struct KRNLDR_REQUEST {
  CHAR16 *KernelPath;
  CHAR16 *FdtPath;
  CHAR16 *InitrdPath;
  CHAR16 *CommandLine;
  UINT64 AtagMachineType;
  EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath;
  CHAR8 *AsciiCommandLine;
};

template <typename Protocol>
Protocol *Locate(const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return static_cast<Protocol *>(Interface);
}

VOID *FindConfigurationTable(const EFI_SYSTEM_TABLE *SystemTable, const EFI_GUID &Guid) {
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
    if (EfiGuidEqual(SystemTable->ConfigurationTable[Index].VendorGuid, Guid))
      return SystemTable->ConfigurationTable[Index].VendorTable;
  }
  return nullptr;
}

template <typename Pointer>
VOID FreeAndClear(Pointer **Block) {
  if (*Block != nullptr) FreePool(*Block);
  *Block = nullptr;
}

VOID FreeRequest(KRNLDR_REQUEST *Request) {
  FreeAndClear(&Request->KernelPath);
  FreeAndClear(&Request->FdtPath);
  FreeAndClear(&Request->InitrdPath);
  FreeAndClear(&Request->CommandLine);
  FreeAndClear(&Request->KernelDevicePath);
  FreeAndClear(&Request->FdtDevicePath);
  FreeAndClear(&Request->InitrdDevicePath);
  FreeAndClear(&Request->AsciiCommandLine);
}

// Shell mode: a path the shell resolves as a file becomes its device path;
// the others stay text for the conversion.
VOID ResolveShellPath(EFI_SHELL_PROTOCOL *Shell, CHAR16 **Text, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (*Text == nullptr) return;
  EFI_DEVICE_PATH_PROTOCOL *Resolved = Shell->GetDevicePathFromFilePath(*Text);
  if (Resolved == nullptr) return;
  *DevicePath = Resolved;
  FreeAndClear(Text);
}

EFI_STATUS ConvertPath(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText, const CHAR16 *Text,
                       EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (Text == nullptr) return EFI_SUCCESS;
  *DevicePath = FromText->ConvertTextToDevicePath(Text);
  return *DevicePath != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Each character's low byte: the kernel takes its command line as bytes.
CHAR8 *AsciiCommandLine(const CHAR16 *CommandLine) {
  UINTN Length = StrLen(CommandLine);
  auto *Ascii = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Ascii == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Length; ++Index) Ascii[Index] = static_cast<CHAR8>(CommandLine[Index] & 0xFF);
  Ascii[Length] = 0;
  return Ascii;
}

EFI_STATUS RunRequest(EFI_HANDLE ImageHandle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText,
                      KRNLDR_REQUEST *Request) {
  VOID *Parameters = nullptr;
  BOOLEAN ShellMode = !EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Parameters));
  EFI_STATUS Status =
      ShellMode ? KrnLdrParseShellArgs(&Request->KernelPath, &Request->FdtPath, &Request->InitrdPath,
                                       &Request->CommandLine, &Request->AtagMachineType)
                : KrnLdrParseLoadOptions(&Request->KernelPath, &Request->FdtPath, &Request->InitrdPath,
                                         &Request->CommandLine, &Request->AtagMachineType);
  if (EFI_ERROR(Status)) return Status;

  if (ShellMode) {
    if (EFI_SHELL_PROTOCOL *Shell = ShellArgShellProtocol()) {
      ResolveShellPath(Shell, &Request->KernelPath, &Request->KernelDevicePath);
      ResolveShellPath(Shell, &Request->FdtPath, &Request->FdtDevicePath);
      ResolveShellPath(Shell, &Request->InitrdPath, &Request->InitrdDevicePath);
    }
  }

  if (EFI_ERROR(Status = ConvertPath(FromText, Request->KernelPath, &Request->KernelDevicePath)) ||
      EFI_ERROR(Status = ConvertPath(FromText, Request->FdtPath, &Request->FdtDevicePath)) ||
      EFI_ERROR(Status = ConvertPath(FromText, Request->InitrdPath, &Request->InitrdDevicePath))) {
    return Status;
  }

  if (Request->CommandLine != nullptr) {
    Request->AsciiCommandLine = AsciiCommandLine(Request->CommandLine);
    if (Request->AsciiCommandLine == nullptr) return EFI_OUT_OF_RESOURCES;
  }

  EFI_PHYSICAL_ADDRESS SystemMemoryBase = 0;
  Status = KrnLdrGetSystemMemoryBase(&SystemMemoryBase);
  if (EFI_ERROR(Status)) return Status;

  if (Request->AtagMachineType != kKrnLdrNoAtag) {
    return KrnLdrBootWithAtag(SystemMemoryBase, Request->KernelDevicePath, Request->InitrdDevicePath,
                              Request->AsciiCommandLine, Request->AtagMachineType);
  }
  return KrnLdrBootWithFdt(SystemMemoryBase, Request->KernelDevicePath, Request->InitrdDevicePath,
                           Request->FdtDevicePath, Request->AsciiCommandLine);
}

}  // namespace

const KRNLDR_APP_SERVICES &KrnLdrServices() { return mServices; }

VOID KrnLdrLibraryStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;

  mServices = {};
  mServices.HiiDatabase = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  mServices.HiiString = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  mServices.HiiConfigRouting = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  mServices.HiiFont = Locate<EFI_HII_FONT_PROTOCOL>(gEfiHiiFontProtocolGuid);
  mServices.HiiImage = Locate<EFI_HII_IMAGE_PROTOCOL>(gEfiHiiImageProtocolGuid);
  mServices.HobList = FindConfigurationTable(SystemTable, gEfiHobListGuid);
  mServices.DxeServices = FindConfigurationTable(SystemTable, gEfiDxeServicesTableGuid);

  KrnLdrClearExitBootServicesCalled();
  // Not finding a shell is normal when the boot manager starts the loader.
  ShellArgInitialize();
}

VOID KrnLdrLibraryShutdown() {
  // After ExitBootServices was called nothing the shell support opened can
  // be closed.
  if (!KrnLdrExitBootServicesCalled()) ShellArgShutdown();
  mServices = {};
  gImageHandle = nullptr;
  gST = nullptr;
  gRT = nullptr;
}

EFI_STATUS KrnLdrMain(EFI_HANDLE ImageHandle) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText =
      Locate<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>(gEfiDevicePathFromTextProtocolGuid);
  if (FromText == nullptr) return EFI_NOT_FOUND;
  if (EFI_ERROR(KrnLdrRegisterMessages(ImageHandle))) return EFI_NOT_FOUND;

  KRNLDR_REQUEST Request = {};
  Request.AtagMachineType = kKrnLdrNoAtag;
  EFI_STATUS Status = RunRequest(ImageHandle, FromText, &Request);
  if (KrnLdrExitBootServicesCalled()) {
    // The firmware may have shut its services down in part: nothing is
    // freed, the console and the message package are left alone, and the
    // error goes to the serial port.
    KrnLdrSerialPrint("Linux boot loader error - %r.\r\n", Status);
    return Status;
  }
  FreeRequest(&Request);
  if (EFI_ERROR(Status)) KrnLdrPrintMessage(nullptr, KRNLDR_STR_BOOT_ERROR, Status);
  KrnLdrUnregisterMessages();
  return Status;
}

extern "C" EFI_STATUS EFIAPI VantrelEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  KrnLdrLibraryStartup(ImageHandle, SystemTable);
  EFI_STATUS Status = KrnLdrMain(ImageHandle);
  KrnLdrLibraryShutdown();
  return Status;
}
