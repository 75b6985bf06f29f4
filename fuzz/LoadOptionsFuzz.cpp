// libFuzzer target: the loader's whole boot-option front end over arbitrary
// load-option bytes, given as the image's LoadOptions with their exact size
// (so text that is not terminated within it is part of what is tried).
// Each input is parsed twice: by the load-option parser alone, which must
// leave every output cleared on a failure, and by the application started
// as the boot manager starts it, through the messages, the device-path
// conversions of every path, the command line and the memory base, to a
// stand-in for the kernel start that checks what it is handed. Nothing may
// stay allocated and no firmware rule may be broken.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzFirmware.h"
#include "KrnLdrApp.h"
#include "KrnLdrArgs.h"
#include "KrnLdrMessages.h"
#include "LinuxStarter.h"
#include "devpath/DevicePathFromText.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/SimConsole.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/collation/SimUnicodeCollation.h"
#include "sim/hii/SimHii.h"
#include "sim/hob/SimHobList.h"

namespace {

struct Harness {
  Harness() {
    firmware = MakeFuzzFirmware();
    gBS = firmware->SystemTable()->BootServices;
    hii = std::make_unique<sim::SimHii>(*firmware);
    collation = std::make_unique<sim::SimUnicodeCollation>(*firmware);
    if (gBS->InstallProtocolInterface(&fromText, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE,
                                      &gDevPathFromTextProtocol) != EFI_SUCCESS)
      std::abort();
    hobs.Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x40000000, 0x10000000);
    if (hobs.Install(*firmware) != EFI_SUCCESS) std::abort();
  }
  std::unique_ptr<sim::Firmware> firmware;
  std::unique_ptr<sim::SimHii> hii;
  std::unique_ptr<sim::SimUnicodeCollation> collation;
  sim::SimHobList hobs;
  EFI_HANDLE fromText = nullptr;
};

EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

bool WellFormed(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return false;
  for (int nodes = 0; nodes < 4096; nodes++) {
    if (DevicePathNodeLength(path) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    if (IsDevicePathEnd(path)) return true;
    path = NextDevicePathNode(path);
  }
  return false;
}

void ParserAlone(sim::Firmware &fw, const uint8_t *data, size_t size) {
  EFI_HANDLE image = fw.Protocols().CreateImage(Entry, size > 0 ? data : nullptr, UINT32(size));
  if (image == nullptr) std::abort();
  KrnLdrLibraryStartup(image, fw.SystemTable());
  if (KrnLdrRegisterMessages(image) != EFI_SUCCESS) std::abort();

  size_t before = fw.Memory().PoolBlocksOutstanding();
  CHAR16 *kernel, *fdt, *initrd, *commandLine;
  UINT64 atag;
  EFI_STATUS status = KrnLdrParseLoadOptions(&kernel, &fdt, &initrd, &commandLine, &atag);
  if (EFI_ERROR(status)) {
    if (kernel != nullptr || fdt != nullptr || initrd != nullptr || commandLine != nullptr || atag != kKrnLdrNoAtag)
      std::abort();
  } else {
    if (kernel == nullptr) std::abort();
    for (CHAR16 *text : {kernel, fdt, initrd, commandLine})
      if (text != nullptr) gBS->FreePool(text);
  }
  if (fw.Memory().PoolBlocksOutstanding() != before) {
    std::fprintf(stderr, "pool blocks left after a parse\n");
    std::abort();
  }

  KrnLdrUnregisterMessages();
  KrnLdrLibraryShutdown();
  fw.Protocols().UnloadImage(image);
}

void WholeApplication(sim::Firmware &fw, const uint8_t *data, size_t size) {
  sim::ImageOptions options;
  options.Entry = VantrelEntryPoint;
  options.Kind = sim::ImageKind::Application;
  options.LoadOptions = size > 0 ? data : nullptr;
  options.LoadOptionsSize = UINT32(size);
  EFI_HANDLE image = fw.Protocols().CreateImage(options);
  if (image == nullptr) std::abort();
  size_t before = fw.Memory().PoolBlocksOutstanding();
  EFI_STATUS status = fw.SystemTable()->BootServices->StartImage(image, nullptr, nullptr);
  gBS = fw.SystemTable()->BootServices;
  // The stand-in always fails, so the loader always returns an error,
  // having printed why.
  if (!EFI_ERROR(status)) std::abort();
  if (fw.Memory().PoolBlocksOutstanding() != before) {
    std::fprintf(stderr, "pool blocks left after the loader returned\n");
    std::abort();
  }
  fw.Protocols().UnloadImage(image);
}

}  // namespace

// The kernel start: what the front end hands over must be well formed.
EFI_STATUS KrnLdrBootWithFdt(EFI_PHYSICAL_ADDRESS SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                             EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath,
                             const CHAR8 *CommandLine) {
  if (SystemMemoryBase != 0x40000000 || !WellFormed(KernelDevicePath) ||
      (InitrdDevicePath != nullptr && !WellFormed(InitrdDevicePath)) ||
      (FdtDevicePath != nullptr && !WellFormed(FdtDevicePath)))
    std::abort();
  if (CommandLine != nullptr) {
    volatile size_t length = 0;
    while (CommandLine[length] != 0) length = length + 1;
  }
  return EFI_LOAD_ERROR;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness *harness = new Harness();
  sim::Firmware &fw = *harness->firmware;
  if (size > 0xFFFF) return 0;
  ParserAlone(fw, data, size);
  WholeApplication(fw, data, size);
  fw.Console().Clear();
  return 0;
}
