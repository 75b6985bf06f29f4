// ifr-dump: prints what an HII package list holds, as the IFR reader
// decodes it.
//
//   ifr-dump PACKAGE-LIST [BUFFER]
//
// Without BUFFER: every form set, form and statement with its prompt,
// help, storage and visibility rules. With BUFFER (the bytes of the first
// varstore): the first form's page as a browser shows it with those
// values. Exit status 1 when the package list is malformed, 2 on usage.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "IfrReader.h"

namespace {
bool ReadFile(const char *Path, std::vector<uint8_t> *Out) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  Out->assign(std::istreambuf_iterator<char>(In), {});
  return true;
}
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ifr-dump PACKAGE-LIST [BUFFER]\n");
    return 2;
  }
  std::vector<uint8_t> Bytes, Buffer;
  if (!ReadFile(argv[1], &Bytes) || (argc == 3 && !ReadFile(argv[2], &Buffer))) {
    std::fprintf(stderr, "ifr-dump: cannot read the input\n");
    return 2;
  }
  ifr::PackageList List;
  std::string Error;
  if (!ifr::Decode(Bytes.data(), Bytes.size(), &List, &Error)) {
    std::fprintf(stderr, "ifr-dump: %s\n", Error.c_str());
    return 1;
  }
  if (argc == 2) {
    std::fputs(ifr::Describe(List).c_str(), stdout);
  } else if (!List.FormSets.empty() && !List.FormSets[0].Forms.empty()) {
    std::fputs(ifr::RenderPage(List, List.FormSets[0], List.FormSets[0].Forms[0], Buffer).c_str(), stdout);
  }
  return 0;
}
