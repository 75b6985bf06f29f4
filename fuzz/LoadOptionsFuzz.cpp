// libFuzzer target: the boot-option parser over arbitrary load-option
// bytes, given as the image's LoadOptions with their exact size (so text
// that is not terminated within it is part of what is tried). Messages go
// through the registered HII package to the simulated console; nothing may
// stay allocated and a failure must leave every output cleared.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "KrnLdrApp.h"
#include "KrnLdrArgs.h"
#include "KrnLdrMessages.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/SimConsole.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/SimProtocolDb.h"
#include "sim/hii/SimHii.h"

namespace {

struct Harness {
  Harness() {
    sim::FirmwareOptions options;
    options.ReportLeaksAtTeardown = false;
    firmware = std::make_unique<sim::Firmware>(options);
    firmware->SetViolationHandler([](const std::string &message) {
      std::fprintf(stderr, "firmware violation: %s\n", message.c_str());
      std::abort();
    });
    hii = std::make_unique<sim::SimHii>(*firmware);
  }
  std::unique_ptr<sim::Firmware> firmware;
  std::unique_ptr<sim::SimHii> hii;
};

EFI_STATUS EFIAPI Entry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness *harness = new Harness();
  sim::Firmware &fw = *harness->firmware;
  if (size > 0xFFFF) return 0;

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
  fw.Console().Clear();
  return 0;
}
