/*
 * Checks the signatures and checksums in the simulated firmware's three table headers, and pins
 * the checksum function itself to a known value.
 */
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "sim/SimFirmware.h"

namespace {

class SystemTableTest : public SimFixture {};

TEST_F(SystemTableTest, HeadersCarryTheirSignaturesAndValidCrcs) {
  EFI_SYSTEM_TABLE *st = St();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  for (EFI_TABLE_HEADER *hdr : {&st->Hdr, &st->BootServices->Hdr, &st->RuntimeServices->Hdr}) {
    UINT32 stored = hdr->CRC32;
    // The checksum is computed with its own field as zero; the stored value is put back
    // afterwards.
    hdr->CRC32 = 0;
    EXPECT_EQ(sim::Crc32(hdr, hdr->HeaderSize), stored);
    hdr->CRC32 = stored;
  }
}

TEST(Crc32Test, MatchesTheIeeeCheckValue) {
  const char text[] = "123456789";
  // Length 9 leaves out the terminating null.
  EXPECT_EQ(sim::Crc32(text, 9), 0xCBF43926u);
}

}  // namespace
