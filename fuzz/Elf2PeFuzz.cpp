// elf2pe on arbitrary bytes: the converter and the checker must refuse or
// succeed without reading outside the input, and whatever the converter
// writes must pass the checker.
#include <cstdio>
#include <cstdlib>

#include "Elf2Pe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> input(data, size);
  elf2pe::ConvertResult converted = elf2pe::ConvertElfToPe(input, 10);
  if (converted.Ok()) {
    elf2pe::CheckResult check = elf2pe::CheckPe(converted.image);
    if (!check.Ok()) {
      std::fprintf(stderr, "converted image fails its check: %s\n", check.error.c_str());
      std::abort();
    }
  }
  elf2pe::CheckPe(input);
  return 0;
}
