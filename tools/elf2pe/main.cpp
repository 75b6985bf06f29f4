// elf2pe command line:
//   elf2pe --subsystem <10|11> <input.elf> <output.efi>   convert (and check the result)
//   elf2pe --check [--subsystem <10|11|12>] <image.efi>    check an image, print a summary
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Elf2Pe.h"

namespace {

// Returns the exit status so that callers can write return Usage(). Status 2 marks a wrong command
// line, while Fail gives 1 for a file that could not be handled.
int Usage() {
  std::fprintf(stderr,
               "usage: elf2pe --subsystem <10|11> <input.elf> <output.efi>\n"
               "       elf2pe --check [--subsystem <10|11|12>] <image.efi>\n");
  return 2;
}

bool ReadFile(const std::string &path, std::vector<uint8_t> &out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// Writes beside the target and renames, so a failed run leaves no image.
bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  // The same directory keeps the rename within one file system, where it can replace the name in
  // one step instead of copying.
  std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int Fail(const std::string &path, const std::string &message) {
  std::fprintf(stderr, "elf2pe: %s: %s\n", path.c_str(), message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  bool check = false;
  std::optional<unsigned long> subsystem;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--check") {
      check = true;
    } else if (arg == "--subsystem" && i + 1 < argc) {
      char *end = nullptr;
      subsystem = std::strtoul(argv[++i], &end, 10);
      // Text after the digits, as in 10x, leaves end short of the terminator. The upper limit
      // keeps the later cast to uint16_t from changing the value.
      if (*end != '\0' || *subsystem > 0xffff) return Usage();
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      paths.push_back(arg);
    }
  }

  if (check) {
    if (paths.size() != 1) return Usage();
    std::vector<uint8_t> image;
    if (!ReadFile(paths[0], image)) return Fail(paths[0], "cannot read");
    elf2pe::CheckResult result = elf2pe::CheckPe(image);
    if (!result.Ok()) return Fail(paths[0], result.error);
    // Compared only once the image has passed its check. Without --subsystem, any UEFI subsystem
    // is accepted.
    if (subsystem && result.summary.subsystem != *subsystem)
      return Fail(paths[0], "subsystem " + std::to_string(result.summary.subsystem) + ", expected " +
                                std::to_string(*subsystem));
    std::printf("%s: %s\n", paths[0].c_str(), elf2pe::DescribePe(result.summary).c_str());
    return 0;
  }

  if (paths.size() != 2 || !subsystem) return Usage();
  std::vector<uint8_t> elf;
  if (!ReadFile(paths[0], elf)) return Fail(paths[0], "cannot read");
  elf2pe::ConvertResult converted = elf2pe::ConvertElfToPe(elf, static_cast<uint16_t>(*subsystem));
  if (!converted.Ok()) return Fail(paths[0], converted.error);
  // The result goes through the same check as --check before anything is written, so a conversion
  // that fails it leaves an existing output file as it was.
  elf2pe::CheckResult checked = elf2pe::CheckPe(converted.image);
  if (!checked.Ok()) return Fail(paths[1], "internal error: the converted image fails its check: " + checked.error);
  if (!WriteFile(paths[1], converted.image)) return Fail(paths[1], "cannot write");
  return 0;
}
