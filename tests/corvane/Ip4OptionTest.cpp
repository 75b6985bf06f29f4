// Option list validation: framing of every option and the source-route
// pointer rules for received lists and lists to send.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "corvane/Ip4Option.h"

namespace {

// Checks IpInstOptionIsValid against a table of raw option lists. Each row is an independent test
// that passes the same bytes twice, once as IP4_OPTIONS_RECEIVED and once as IP4_OPTIONS_TO_SEND,
// and compares each answer with the verdict the row holds for it. The two verdicts differ only for
// well-formed source routes, where the pointer decides which direction is acceptable.
struct OptionCase {
  const char *Name;
  std::vector<UINT8> Bytes;
  bool ValidReceived;
  bool ValidToSend;
};

// A route option is three bytes (type, length, pointer) plus 4-byte addresses, so length 7 holds
// one address and length 6 holds none whole. Pointer 4 marks that address as still to be visited,
// which a list to send needs; pointer 8, length + 1, marks the route as used up, which a received
// list needs. Record route accepts both pointers either way, but 6 falls inside an address.
const OptionCase kCases[] = {
    {"empty list", {}, true, true},
    {"single end of list", {0}, true, true},
    {"nops then end", {1, 1, 0}, true, true},
    {"end stops the check before garbage", {0, 68, 1}, true, true},
    {"lsrr length 7 pointer 4", {131, 7, 4, 1, 2, 3, 4}, false, true},
    {"lsrr length 7 pointer 8 (used up)", {131, 7, 8, 1, 2, 3, 4}, true, false},
    {"ssrr length 7 pointer 8", {137, 7, 8, 1, 2, 3, 4}, true, false},
    {"ssrr length 7 pointer 4", {137, 7, 4, 1, 2, 3, 4}, false, true},
    {"lsrr length 6", {131, 6, 4, 1, 2, 3}, false, false},
    {"lsrr length 2", {131, 2, 4}, false, false},
    {"lsrr pointer past length + 1", {131, 7, 12, 1, 2, 3, 4}, false, false},
    {"lsrr pointer not a multiple of 4", {131, 7, 5, 1, 2, 3, 4}, false, false},
    {"lsrr longer than the list", {131, 11, 4, 1, 2, 3, 4}, false, false},
    {"record route any used pointer", {7, 7, 8, 0, 0, 0, 0}, true, true},
    {"record route pointer 4", {7, 7, 4, 0, 0, 0, 0}, true, true},
    {"record route pointer 6", {7, 7, 6, 0, 0, 0, 0}, false, false},
    {"record route without pointer byte", {7, 3}, false, false},
    {"route option without length byte", {131}, false, false},
    {"other option length 1", {68, 1, 0, 0}, false, false},
    {"other option length 0", {68, 0}, false, false},
    {"other option length 4", {68, 4, 0, 0}, true, true},
    {"last byte has no length", {1, 1, 1, 68}, false, false},
    {"other option longer than the list", {68, 6, 0, 0}, false, false},
    {"router alert then nop", {0x94, 4, 0, 0, 1}, true, true},
};

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, ReceivedAndToSend) {
  const OptionCase &Case = GetParam();
  // A heap block of exactly Length bytes: ASan catches any read beyond it.
  UINT32 Length = (UINT32)Case.Bytes.size();
  // An empty list gets a one-byte block, while the calls still pass Length 0.
  std::unique_ptr<UINT8[]> Data(new UINT8[Length == 0 ? 1 : Length]);
  std::copy(Case.Bytes.begin(), Case.Bytes.end(), Data.get());
  EXPECT_EQ(IpInstOptionIsValid(Data.get(), Length, IP4_OPTIONS_RECEIVED) != 0, Case.ValidReceived);
  EXPECT_EQ(IpInstOptionIsValid(Data.get(), Length, IP4_OPTIONS_TO_SEND) != 0, Case.ValidToSend);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OptionCase> &Info) {
                           // Test names may hold only letters, digits and underscores, so "lsrr
                           // length 6" becomes lsrr_length_6. Rows must still differ after this
                           // replacement.
                           std::string Name = Info.param.Name;
                           for (char &C : Name)
                             if (!isalnum((unsigned char)C)) C = '_';
                           return Name;
                         });

}  // namespace
