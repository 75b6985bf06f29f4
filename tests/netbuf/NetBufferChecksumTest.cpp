// Ones'-complement sums against an RFC 1071 reference: byte ranges of every
// length and alignment, known vectors, and packets whose windows start at odd
// offsets.
#include <random>

#include "NetbufTestSupport.h"

namespace nbuftest {
namespace {

// RFC 1071 in network byte order: big-endian 16-bit words, an odd last byte
// padded with zero, summed wide and folded. The machine-order sum of the
// same bytes on this little-endian host is this value byte-swapped.
uint16_t ReferenceSumNetworkOrder(const uint8_t *Data, size_t Len) {
  uint64_t Sum = 0;
  for (size_t Index = 0; Index + 1 < Len; Index += 2) Sum += (uint32_t(Data[Index]) << 8) | Data[Index + 1];
  if (Len % 2 != 0) Sum += uint32_t(Data[Len - 1]) << 8;
  while (Sum > 0xFFFF) Sum = (Sum >> 16) + (Sum & 0xFFFF);
  return static_cast<uint16_t>(Sum);
}

uint16_t Swap(uint16_t Value) { return static_cast<uint16_t>((Value << 8) | (Value >> 8)); }

uint16_t Reference(const std::vector<uint8_t> &Data, size_t Offset = 0, size_t Len = SIZE_MAX) {
  if (Len == SIZE_MAX) Len = Data.size() - Offset;
  return Swap(ReferenceSumNetworkOrder(Data.data() + Offset, Len));
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the expectations below are for a little-endian host");

TEST(NbufChecksum, BlockChecksumOfTinyRanges) {
  const UINT8 One = 0xAB;
  EXPECT_EQ(NbufBlockChecksum(&One, 1), 0x00AB);
  EXPECT_EQ(NbufBlockChecksum(nullptr, 0), 0);
  const UINT8 Zeros[7] = {};
  EXPECT_EQ(NbufBlockChecksum(Zeros, 7), 0);
  const UINT8 Ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(NbufBlockChecksum(Ones, 4), 0xFFFF);
}

// The worked example of RFC 1071 section 3, and an IPv4 header whose stored
// checksum makes the whole header sum to 0xFFFF.
TEST(NbufChecksum, BlockChecksumOfKnownVectors) {
  const UINT8 Rfc1071[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(NbufBlockChecksum(Rfc1071, sizeof(Rfc1071)), Swap(0xDDF2));

  UINT8 Header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(NbufBlockChecksum(Header, sizeof(Header)), 0xFFFF);
  // Building it: the complement of the sum over a zeroed field, stored as is.
  Header[10] = Header[11] = 0;
  UINT16 Field = static_cast<UINT16>(~NbufBlockChecksum(Header, sizeof(Header)));
  Header[10] = static_cast<UINT8>(Field);
  Header[11] = static_cast<UINT8>(Field >> 8);
  EXPECT_EQ(Header[10], 0xB8);
  EXPECT_EQ(Header[11], 0x61);
}

TEST(NbufChecksum, BlockChecksumMatchesTheReferenceAtEveryAlignmentAndLength) {
  std::mt19937 Random(1071);
  std::vector<uint8_t> Data(600);
  for (uint8_t &Byte : Data) Byte = static_cast<uint8_t>(Random());
  for (size_t Offset = 0; Offset < 8; Offset++)
    for (size_t Len = 0; Len + Offset <= Data.size(); Len += (Len < 70 ? 1 : 37))
      ASSERT_EQ(NbufBlockChecksum(Data.data() + Offset, static_cast<UINT32>(Len)), Reference(Data, Offset, Len))
          << "offset " << Offset << " len " << Len;
}

// Past 128 KiB of 0xFF words a 32-bit accumulator would lose carries.
TEST(NbufChecksum, BlockChecksumOfALargeRangeKeepsEveryCarry) {
  std::vector<uint8_t> Data(300000, 0xFF);
  Data[12345] = 0x12;
  Data.push_back(0x80);  // odd length
  EXPECT_EQ(NbufBlockChecksum(Data.data(), static_cast<UINT32>(Data.size())), Reference(Data));
}

// The sum is taken in runs of 32768 words: lengths on either side of a run's
// end, at an odd start too.
TEST(NbufChecksum, BlockChecksumAcrossTheEndsOfItsRuns) {
  std::mt19937 Random(65536);
  std::vector<uint8_t> Data(3 * 65536 + 8);
  for (uint8_t &Byte : Data) Byte = static_cast<uint8_t>(Random() | 0xC0);  // large words, many carries
  for (size_t Offset : {0, 1})
    for (size_t Len : {65534, 65535, 65536, 65537, 65538, 131071, 131072, 131073, 3 * 65536 + 3})
      EXPECT_EQ(NbufBlockChecksum(Data.data() + Offset, static_cast<UINT32>(Len)), Reference(Data, Offset, Len))
          << "offset " << Offset << " len " << Len;
}

TEST(NbufChecksum, AddChecksumFoldsTheCarry) {
  struct {
    UINT16 A, B, Sum;
  } const kCases[] = {
      {0xFFFF, 0xFFFF, 0xFFFF}, {0x8000, 0x8000, 0x0001}, {0, 0, 0}, {0x1234, 0, 0x1234},
      {0xFFFF, 0x0001, 0x0001}, {0x7FFF, 0x8000, 0xFFFF}, {0xF000, 0x2000, 0x1001},
  };
  for (const auto &Case : kCases) {
    EXPECT_EQ(NbufAddChecksum(Case.A, Case.B), Case.Sum) << std::hex << Case.A << "+" << Case.B;
    EXPECT_EQ(NbufAddChecksum(Case.B, Case.A), Case.Sum);
  }
}

class NbufPacketChecksum : public NetbufTest {};

// Windows of odd sizes put later windows at odd offsets; the packet's sum
// must equal the sum of the same bytes laid out contiguously.
TEST_F(NbufPacketChecksum, PacketChecksumEqualsTheContiguousSum) {
  const std::vector<std::vector<UINT32>> kLayouts = {
      {1500}, {1, 1499}, {3, 0, 5, 7, 1485}, {499, 501, 500}, {1, 1, 1, 1, 1, 0, 1495},
      {750, 0, 0, 750}, {1499, 1}, {0, 0, 1}, {2, 2, 2}, {7, 11, 13, 17, 19, 23, 1410},
  };
  for (const auto &Layout : kLayouts) {
    ExtStorage Storage(Layout, static_cast<uint8_t>(Layout.size() * 31));
    ExtRelease Release;
    NBUF *Nbuf = Windowed(Storage, Release);
    ASSERT_NE(Nbuf, nullptr);
    EXPECT_EQ(NbufChecksum(Nbuf), Reference(Storage.Data)) << "windows " << Layout.size();
    EXPECT_EQ(NbufChecksum(Nbuf),
              NbufBlockChecksum(Storage.Data.data(), static_cast<UINT32>(Storage.Data.size())));
    NbufFree(Nbuf);
  }
}

TEST_F(NbufPacketChecksum, RandomSplitsAndFragmentsAtOddOffsets) {
  std::mt19937 Random(791);
  for (int Round = 0; Round < 200; Round++) {
    std::vector<UINT32> Layout;
    UINT32 Windows = 1 + Random() % 9;
    for (UINT32 Index = 0; Index < Windows; Index++) Layout.push_back(Random() % 40);
    ExtStorage Storage(Layout, static_cast<uint8_t>(Random()));
    if (Storage.Data.empty()) continue;
    ExtRelease Release;
    NBUF *Nbuf = Windowed(Storage, Release);
    ASSERT_NE(Nbuf, nullptr);
    ASSERT_EQ(NbufChecksum(Nbuf), Reference(Storage.Data));

    UINT32 Offset = Random() % Storage.Data.size();
    UINT32 Len = 1 + Random() % (Storage.Data.size() - Offset);
    NBUF *Fragment = NbufGetFragment(Nbuf, Offset, Len, (Round % 2) * 20);
    ASSERT_NE(Fragment, nullptr);
    ASSERT_EQ(NbufChecksum(Fragment), Reference(Storage.Data, Offset, Len)) << Offset << "+" << Len;
    NbufFree(Fragment);
    NbufFree(Nbuf);
  }
}

TEST_F(NbufPacketChecksum, EmptyPacketSumsToZero) {
  NBUF *Nbuf = NbufAlloc(10);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(NbufChecksum(Nbuf), 0);
  NbufFree(Nbuf);
}

}  // namespace
}  // namespace nbuftest
