// Header byte order: which fields swap, which stay, and that two swaps give
// back the original bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "corvane/Ip4Cast.h"
#include "corvane/Ip4Header.h"

namespace {

constexpr std::array<UINT8, 20> kWire = {0x45, 0x10, 0x05, 0xDC, 0x12, 0x34, 0x20, 0x05, 0x40, 0x11,
                                         0xAB, 0xCD, 192,  168,  1,    20,   10,   0,    0,    1};

TEST(Ip4HeaderByteOrder, ConvertsMultiByteFieldsOnly) {
  std::array<UINT8, 21> Raw{};  // one byte of offset: the header need not be aligned
  std::memcpy(Raw.data() + 1, kWire.data(), kWire.size());
  auto *Head = reinterpret_cast<IP4_HEADER *>(Raw.data() + 1);
  EXPECT_EQ(IpInstHeaderByteOrder(Head), Head);
  EXPECT_EQ(Head->VersionIhl, 0x45);
  EXPECT_EQ(Ip4HeaderVersion(Head), 4);
  EXPECT_EQ(Ip4HeaderLength(Head), 20u);
  EXPECT_EQ(Head->Tos, 0x10);
  EXPECT_EQ(+Head->TotalLength, 1500);
  EXPECT_EQ(+Head->Identification, 0x1234);
  EXPECT_EQ(+Head->Fragment, 0x2005);
  EXPECT_TRUE(Ip4MoreFragments(Head->Fragment));
  EXPECT_FALSE(Ip4DontFragment(Head->Fragment));
  EXPECT_EQ(Ip4FragmentStart(Head->Fragment), 40u);
  EXPECT_EQ(Head->Ttl, 0x40);
  EXPECT_EQ(Head->Protocol, 0x11);
  // The checksum keeps its wire bytes.
  EXPECT_EQ(Raw[11], 0xAB);
  EXPECT_EQ(Raw[12], 0xCD);
  EXPECT_EQ(+Head->Source, 0xC0A80114u);
  EXPECT_EQ(+Head->Destination, 0x0A000001u);
}

TEST(Ip4HeaderByteOrder, TwiceGivesBackTheBytes) {
  std::array<UINT8, 20> Bytes = kWire;
  auto *Head = reinterpret_cast<IP4_HEADER *>(Bytes.data());
  IpInstHeaderByteOrder(IpInstHeaderByteOrder(Head));
  EXPECT_EQ(Bytes, kWire);
}

}  // namespace
