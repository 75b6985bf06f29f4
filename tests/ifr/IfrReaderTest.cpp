// The IFR reader refuses malformed package lists rather than guessing: a
// record or package running past its container, a length below a header,
// scopes left open or closed twice. Each case damages the form's own
// package list in one place.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "IfrReader.h"
#include "corvane/Ip4Config2NvData.h"

namespace {

std::vector<uint8_t> FormList() {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(IpCfgFormPackageList());
  return {Bytes, Bytes + IpCfgFormPackageListSize()};
}

// Offsets in the list: the form package's IFR starts after the list header
// (20 bytes) and the package header (4).
constexpr size_t kIfr = 24;

TEST(IfrReaderTest, ReadsTheFormList) {
  std::vector<uint8_t> List = FormList();
  ifr::PackageList Out;
  std::string Error;
  ASSERT_TRUE(ifr::Decode(List.data(), List.size(), &Out, &Error)) << Error;
  ASSERT_EQ(Out.FormSets.size(), 1u);
  EXPECT_EQ(Out.FormSets[0].Forms.at(0).Statements.size(), 8u);
}

TEST(IfrReaderTest, RefusesDamagedLists) {
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Damage;
  };
  const Case Cases[] = {
      {"list length past the data", [](std::vector<uint8_t> &L) { L[16] += 1; }},
      {"cut short", [](std::vector<uint8_t> &L) { L.resize(L.size() - 5); }},
      {"record length 0", [](std::vector<uint8_t> &L) { L[kIfr + 1] = 0x80; }},
      {"record past the package", [](std::vector<uint8_t> &L) { L[kIfr + 1] = 0xFF; }},
      {"form set scope never closed", [](std::vector<uint8_t> &L) {
         // The IFR's last record, the form set's END, becomes a FALSE.
         size_t FormLength = L[20] | L[21] << 8 | L[22] << 16;
         L[kIfr + FormLength - 4 - 2] = 0x47;  // FALSE instead of END
       }},
      {"end package missing", [](std::vector<uint8_t> &L) {
         L.resize(L.size() - 4);
         uint32_t Size = uint32_t(L.size());
         std::memcpy(&L[16], &Size, 4);
       }},
      {"string package header past the package", [](std::vector<uint8_t> &L) {
         size_t FormLength = L[20] | L[21] << 8 | L[22] << 16;
         size_t Strings = 20 + FormLength;
         L[Strings + 4] = 0xFF;
         L[Strings + 5] = 0xFF;
       }},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> List = FormList();
    C.Damage(List);
    ifr::PackageList Out;
    std::string Error;
    EXPECT_FALSE(ifr::Decode(List.data(), List.size(), &Out, &Error)) << C.Name;
    EXPECT_FALSE(Error.empty()) << C.Name;
  }
}

}  // namespace
