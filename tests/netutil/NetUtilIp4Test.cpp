// IPv4 masks, classes and the unicast test, over addresses in host order.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "netbuf/NetUtilIp4.h"

namespace {

constexpr UINT32 Ip(unsigned A, unsigned B, unsigned C, unsigned D) { return (A << 24) | (B << 16) | (C << 8) | D; }

std::string Dotted(UINT32 Address) {
  char Text[16];
  snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF,
           Address & 0xFF);
  return Text;
}

TEST(NetUtilIp4Test, NetmaskTableHasThePrefixBitsSet) {
  for (UINTN Length = 0; Length <= 32; Length++) {
    // The 64-bit constant is shifted and then cut to 32 bits: length 24 shifts by 8 and leaves
    // 0xFFFFFF00.
    UINT32 Expected = Length == 0 ? 0 : (UINT32)(0xFFFFFFFFull << (32 - Length));
    EXPECT_EQ(IP4_NETMASK_TABLE[Length], Expected) << Length;
    // Feeding the mask back must return its length, so the table and the reverse lookup are held
    // to agree for all 33 entries.
    EXPECT_EQ(NetUtilGetMaskLength(Expected), Length);
  }
}

struct MaskCase {
  UINT32 Mask;
  UINTN Length;
};
void PrintTo(const MaskCase &Case, std::ostream *Out) { *Out << Dotted(Case.Mask); }
class MaskLengthTest : public ::testing::TestWithParam<MaskCase> {};
TEST_P(MaskLengthTest, Length) { EXPECT_EQ(NetUtilGetMaskLength(GetParam().Mask), GetParam().Length); }
INSTANTIATE_TEST_SUITE_P(Masks, MaskLengthTest,
                         ::testing::Values(MaskCase{Ip(255, 255, 255, 0), 24}, MaskCase{Ip(0, 0, 0, 0), 0},
                                           MaskCase{Ip(255, 255, 255, 255), 32}, MaskCase{Ip(255, 0, 255, 0), 33},
                                           MaskCase{Ip(0, 0, 0, 255), 33}, MaskCase{Ip(255, 255, 128, 0), 17}));

struct ClassCase {
  UINT32 Address;
  UINTN Class;
};
void PrintTo(const ClassCase &Case, std::ostream *Out) { *Out << Dotted(Case.Address); }
class IpClassTest : public ::testing::TestWithParam<ClassCase> {};
TEST_P(IpClassTest, Class) { EXPECT_EQ(NetUtilGetIpClass(GetParam().Address), GetParam().Class); }
// The first octet decides the class: below 128 is A, up to 191 B, up to 223 C, up to 239 D, and
// the rest E. The cases sit at or near those borders.
INSTANTIATE_TEST_SUITE_P(Classes, IpClassTest,
                         ::testing::Values(ClassCase{Ip(127, 0, 0, 1), IP4_ADDR_CLASSA},
                                           ClassCase{Ip(0, 0, 0, 0), IP4_ADDR_CLASSA},
                                           ClassCase{Ip(128, 0, 0, 0), IP4_ADDR_CLASSB},
                                           ClassCase{Ip(191, 255, 255, 255), IP4_ADDR_CLASSB},
                                           ClassCase{Ip(223, 255, 255, 255), IP4_ADDR_CLASSC},
                                           ClassCase{Ip(224, 0, 0, 1), IP4_ADDR_CLASSD},
                                           ClassCase{Ip(239, 255, 255, 255), IP4_ADDR_CLASSD},
                                           ClassCase{Ip(240, 0, 0, 0), IP4_ADDR_CLASSE},
                                           ClassCase{Ip(255, 255, 255, 255), IP4_ADDR_CLASSE}));

// A Mask of 0 asks for the default mask of the address's class.
struct UnicastCase {
  UINT32 Address;
  UINT32 Mask;
  bool Unicast;
};
void PrintTo(const UnicastCase &Case, std::ostream *Out) {
  *Out << Dotted(Case.Address) << "/" << Dotted(Case.Mask);
}
class UnicastTest : public ::testing::TestWithParam<UnicastCase> {};
TEST_P(UnicastTest, Unicast) {
  // Comparing with TRUE turns the BOOLEAN into a bool for the comparison with the expected value.
  EXPECT_EQ(NetUtilIp4IsUnicast(GetParam().Address, GetParam().Mask) == TRUE, GetParam().Unicast);
}
INSTANTIATE_TEST_SUITE_P(
    Addresses, UnicastTest,
    ::testing::Values(UnicastCase{Ip(192, 168, 1, 255), 0, false},  // class C default mask, host all ones
                      UnicastCase{Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), false},
                      UnicastCase{Ip(10, 0, 0, 1), 0, true}, UnicastCase{Ip(224, 0, 0, 1), 0, false},
                      UnicastCase{Ip(224, 0, 0, 1), Ip(255, 255, 255, 0), false},
                      UnicastCase{Ip(240, 0, 0, 1), Ip(255, 0, 0, 0), false}, UnicastCase{0, 0, false},
                      UnicastCase{0, Ip(255, 255, 255, 0), false},
                      UnicastCase{Ip(10, 1, 255, 255), Ip(255, 255, 0, 0), false},
                      UnicastCase{Ip(10, 1, 255, 255), 0, true},  // class A host part is neither
                      UnicastCase{Ip(172, 16, 0, 0), 0, false}, UnicastCase{Ip(172, 16, 0, 5), 0, true},
                      UnicastCase{Ip(192, 168, 1, 5), Ip(255, 255, 255, 252), true}));

}  // namespace
