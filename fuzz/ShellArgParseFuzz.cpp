// libFuzzer target: the shell argument parser over arbitrary argument
// vectors. The input's first byte chooses the options and the table; the
// rest is CHAR16 text split into arguments at each 0x0000 character. Every
// query runs over the result, and nothing may stay allocated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzFirmware.h"
#include "runtime/BootServices.h"
#include "shellargs/ShellArgs.h"
#include "sim/SimFirmware.h"
#include "sim/SimMemory.h"
#include "sim/collation/SimUnicodeCollation.h"

namespace {

// Each run makes one parse and aborts when the result breaks a rule. A success must bring no
// problem string and raw values at exactly the positions below the count. A failure must bring no
// package and one of two known statuses. The firmware is shared by all runs, so leaks show as a
// difference in its pool block count around the parse.
const SHELL_ARG_PARAM_ITEM kLoaderFlags[] = {
    {u"-f", ShellArgTypeValue}, {u"-d", ShellArgTypeValue}, {u"-c", ShellArgTypeValue},
    {u"-a", ShellArgTypeValue}, {nullptr, ShellArgTypeEnd},
};
const SHELL_ARG_PARAM_ITEM kEveryKind[] = {
    {u"-flag", ShellArgTypeFlag},       {u"-v", ShellArgTypeValue},         {u"-D", ShellArgTypeStart},
    {u"-two", ShellArgTypeDoubleValue}, {u"-max", ShellArgTypeMaxValue},    {u"-t", ShellArgTypeTimestamp},
    {u"-p", ShellArgTypePosition},      {nullptr, ShellArgTypeEnd},
};

// The collation is built on the firmware, so it comes second, after gBS is set; member order would
// also destroy it first.
struct Harness {
  Harness() {
    firmware = MakeFuzzFirmware();
    gBS = firmware->BootServices();
    collation = std::make_unique<sim::SimUnicodeCollation>(*firmware);
  }
  std::unique_ptr<sim::Firmware> firmware;
  std::unique_ptr<sim::SimUnicodeCollation> collation;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Harness *harness = new Harness();
  if (size == 0) return 0;
  uint8_t mode = data[0];
  ++data;
  --size;

  std::vector<std::u16string> args(1);
  // Characters are little-endian, and an odd last byte is dropped: 2D 00 66 00 41 gives the single
  // argument "-f". With no text left there is still one empty argument.
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(c);
    }
  }
  std::vector<CHAR16 *> argv;
  // The pointers lead into the strings' own buffers, so args must not change from here on.
  for (auto &arg : args) argv.push_back(arg.data());
  // Bit 3: a null entry in the middle, which the parser skips.
  if ((mode & 8) && argv.size() > 1) argv.insert(argv.begin() + 1, nullptr);

  const SHELL_ARG_PARAM_ITEM *table = (mode & 4) ? kEveryKind : kLoaderFlags;
  size_t before = harness->firmware->Memory().PoolBlocksOutstanding();
  LIST_ENTRY *package = nullptr;
  CHAR16 *problem = nullptr;
  EFI_STATUS status = ShellArgParseArgv(table, &package, &problem, (mode & 1) ? TRUE : FALSE, argv.data(),
                                        argv.size(), (mode & 2) ? TRUE : FALSE);
  if (status == EFI_SUCCESS) {
    if (problem != nullptr) std::abort();
    UINTN count = ShellArgGetCount(package);
    // Position runs up to count itself, to check that the first one past the end answers null.
    for (UINTN position = 0; position <= count; ++position) {
      const CHAR16 *value = ShellArgGetRawValue(package, position);
      if ((value == nullptr) != (position == count)) std::abort();
    }
    for (const SHELL_ARG_PARAM_ITEM *entry = table; entry->Name != nullptr; ++entry) {
      // Measuring the length reads the value up to its terminator, so a stale or unterminated
      // string can show up.
      if (const CHAR16 *value = ShellArgGetValue(package, entry->Name)) (void)std::char_traits<char16_t>::length(value);
      ShellArgGetFlag(package, entry->Name);
    }
    ShellArgFreePackage(package);
  } else {
    if (package != nullptr) std::abort();
    if (status != EFI_VOLUME_CORRUPTED && status != EFI_OUT_OF_RESOURCES) std::abort();
    // The problem string belongs to the caller; left unfreed, it would trip the block check below.
    if (problem != nullptr) gBS->FreePool(problem);
  }
  if (harness->firmware->Memory().PoolBlocksOutstanding() != before) {
    std::fprintf(stderr, "pool blocks left after a parse\n");
    std::abort();
  }
  return 0;
}
