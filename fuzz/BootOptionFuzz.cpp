// libFuzzer target: the EFI_LOAD_OPTION parser over any variable bytes,
// handed to it directly (exactly the input's bytes on the heap, so a read
// past them is caught) and through a stored Boot0000. An accepted option's
// pointers must all lie inside the variable, its file-path list must walk
// to an end node inside its length, and nothing may stay allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzFirmware.h"
#include "imageload/BootOption.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "uefi/GlobalVariable.h"

namespace {

struct Harness {
  Harness() {
    firmware = MakeFuzzFirmware();
    gBS = firmware->BootServices();
    gRT = firmware->RuntimeServices();
    gST = firmware->SystemTable();
  }
  std::unique_ptr<sim::Firmware> firmware;
};

void Check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "boot option: %s\n", what);
    std::abort();
  }
}

void CheckOption(const IMG_LOAD_BOOT_OPTION *option, const uint8_t *data, size_t size) {
  auto inside = [&](const void *p, size_t bytes) {
    auto *b = static_cast<const uint8_t *>(p);
    return b >= data && b <= data + size && bytes <= size_t(data + size - b);
  };
  Check(option->VariableData == data && option->VariableSize == size, "variable");
  Check(inside(option->FilePathList, option->FilePathListLength), "file-path list outside the variable");
  if (option->OptionalData == nullptr)
    Check(option->OptionalDataLength == 0, "length without data");
  else
    Check(inside(option->OptionalData, option->OptionalDataLength) && option->OptionalDataLength > 0, "optional data");
  // The first path ends inside the list.
  const auto *list = reinterpret_cast<const uint8_t *>(option->FilePathList);
  size_t offset = 0;
  for (;;) {
    Check(option->FilePathListLength - offset >= sizeof(EFI_DEVICE_PATH_PROTOCOL), "node past the list");
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(list + offset);
    const size_t length = DevicePathNodeLength(node);
    Check(length >= 4 && length <= option->FilePathListLength - offset, "node length");
    offset += length;
    if (IsDevicePathEnd(node)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness *harness = new Harness();
  sim::Firmware &fw = *harness->firmware;
  if (size > 0x8000) return 0;
  const size_t pool = fw.Memory().PoolBlocksOutstanding();

  std::vector<uint8_t> bytes(data, data + size);
  IMG_LOAD_BOOT_OPTION *option = nullptr;
  EFI_STATUS direct = ImgLoadParseLoadOption(size > 0 ? bytes.data() : nullptr, size, &option);
  if (!EFI_ERROR(direct)) {
    CheckOption(option, bytes.data(), size);
    gBS->FreePool(option);
  } else {
    Check(option == nullptr, "a record after a failure");
  }

  // The same bytes as Boot0000 (a variable can't be empty).
  if (size > 0) {
    EFI_GUID guid = gEfiGlobalVariableGuid;
    const UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    Check(gRT->SetVariable(u"Boot0000", &guid, attributes, size, bytes.data()) == EFI_SUCCESS, "store");
    option = nullptr;
    EFI_STATUS stored = ImgLoadBootOptionFromIndex(0, &option);
    Check(stored == direct, "the variable parses as the bytes do");
    if (!EFI_ERROR(stored)) {
      Check(option->Index == 0, "index");
      CheckOption(option, static_cast<const uint8_t *>(option->VariableData), size);
      ImgLoadFreeBootOption(option);
    }
    gRT->SetVariable(u"Boot0000", &guid, attributes, 0, nullptr);
  }
  Check(fw.Memory().PoolBlocksOutstanding() == pool, "pool blocks left");
  return 0;
}
