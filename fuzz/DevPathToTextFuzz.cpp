// libFuzzer target: device-path-to-text over arbitrary bytes, node lengths
// included, with the exact size of the input as the bound. Every option is
// tried; the nodes are converted one by one as well. Whenever the from-text
// parser accepts the canonical text, the bytes it builds must print as text
// that parses to the same bytes again (the parser's output is canonical).
// Nothing may stay allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzFirmware.h"
#include "devpath/DevicePathFromText.h"
#include "devpath/DevicePathToText.h"
#include "runtime/BootServices.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"

namespace {

std::unique_ptr<sim::Firmware> &Firmware() {
  static std::unique_ptr<sim::Firmware> firmware = MakeFuzzFirmware();
  return firmware;
}

std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *node = path;
  while (!IsDevicePathEnd(node)) node = NextDevicePathNode(node);
  const auto *begin = reinterpret_cast<const uint8_t *>(path);
  return std::vector<uint8_t>(begin, reinterpret_cast<const uint8_t *>(node) + 4);
}

void Check(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  sim::Firmware &fw = *Firmware();
  gBS = fw.BootServices();
  const size_t inUse = fw.Memory().PoolBlocksOutstanding();
  // A copy of exactly the input, so reading past it is an ASan error.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(copy.get());

  for (BOOLEAN displayOnly : {FALSE, TRUE}) {
    for (BOOLEAN shortcuts : {FALSE, TRUE}) {
      CHAR16 *text = DevPathConvertDevicePathToTextBounded(path, size, displayOnly, shortcuts);
      if (text == nullptr) continue;
      if (!displayOnly && !shortcuts) {
        EFI_DEVICE_PATH_PROTOCOL *parsed = DevPathConvertTextToDevicePath(text);
        if (parsed != nullptr) {
          const std::vector<uint8_t> first = PathBytes(parsed);
          CHAR16 *again = DevPathConvertDevicePathToText(parsed, FALSE, FALSE);
          Check(again != nullptr, "the parser's bytes do not print");
          EFI_DEVICE_PATH_PROTOCOL *reparsed = DevPathConvertTextToDevicePath(again);
          Check(reparsed != nullptr && PathBytes(reparsed) == first, "canonical text does not parse back");
          gBS->FreePool(reparsed);
          gBS->FreePool(again);
          gBS->FreePool(parsed);
        }
      }
      gBS->FreePool(text);
    }
  }

  // Node by node, as far as whole nodes reach.
  size_t offset = 0;
  while (size - offset >= 4) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(copy.get() + offset);
    const size_t length = DevicePathNodeLength(node);
    if (length < 4 || length > size - offset) break;
    CHAR16 *text = DevPathConvertDeviceNodeToText(node, FALSE, FALSE);
    Check(text != nullptr, "a whole node does not print");
    gBS->FreePool(text);
    offset += length;
  }

  Check(fw.Memory().PoolBlocksOutstanding() == inUse, "pool leaked");
  gBS = nullptr;
  return 0;
}
