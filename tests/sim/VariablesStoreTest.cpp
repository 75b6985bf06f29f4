// The variable store across simulated reboots: save, reload, damage, and
// writes that fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"

namespace {

constexpr EFI_GUID kVendor = {0x6a1ee763, 0xd47a, 0x43b4, {0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xfc}};
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;

class VariableStoreTest : public SimFixture {
 protected:
  // An empty string becomes a write of size 0, which deletes the variable unless APPEND_WRITE is
  // set. Attributes of 0 delete it too, whatever the data.
  EFI_STATUS Set(const CHAR16 *name, UINT32 attributes, const std::string &data) {
    return Rt()->SetVariable(name, &kVendor, attributes, data.size(), data.data());
  }
  std::string Get(const CHAR16 *name, UINT32 *attributes = nullptr) {
    char buffer[256];
    UINTN size = sizeof buffer;
    // Any error reads as missing, EFI_BUFFER_TOO_SMALL included, so values read through here must
    // fit in 256 bytes.
    if (EFI_ERROR(Rt()->GetVariable(name, &kVendor, attributes, &size, buffer))) return "<missing>";
    return std::string(buffer, size);
  }
  // The next boot, as far as variables go: LoadStore drops the volatile
  // variables and replaces the non-volatile ones.
  bool Reboot(const std::vector<uint8_t> &image) { return Fw().Runtime().LoadStore(image); }
  // Returns an image with two records, Boot0001 and Config, because the volatile variable is not
  // saved. The checks are EXPECT_EQ because ASSERT_EQ cannot be used in a function that returns a
  // value.
  std::vector<uint8_t> SavedWithThree() {
    EXPECT_EQ(Set(u"Boot0001", NV | BS | RT, "first"), EFI_SUCCESS);
    EXPECT_EQ(Set(u"Volatile", BS, "gone after reboot"), EFI_SUCCESS);
    // The length is given because the data starts with a zero byte. Built from the bare literal,
    // the string would be empty and the call would be a deletion.
    EXPECT_EQ(Set(u"Config", NV | BS, std::string("\0\1\2\3", 4)), EFI_SUCCESS);
    return Fw().Runtime().SaveStore();
  }
};

TEST_F(VariableStoreTest, NonVolatileVariablesSurviveAReboot) {
  std::vector<uint8_t> image = SavedWithThree();
  UINT32 before = 0;
  ASSERT_EQ(Rt()->GetNextHighMonotonicCount(&before), EFI_SUCCESS);
  // Saved a second time so that the image reflects the count just handed out.
  image = Fw().Runtime().SaveStore();

  ASSERT_TRUE(Reboot(image));
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Boot0001", &attributes), "first");
  EXPECT_EQ(attributes, NV | BS | RT);
  EXPECT_EQ(Get(u"Config", &attributes), std::string("\0\1\2\3", 4));
  EXPECT_EQ(attributes, NV | BS);
  EXPECT_EQ(Get(u"Volatile"), "<missing>");
  EXPECT_EQ(Fw().Runtime().VariableCount(), 2u);
  UINT32 after = 0;
  ASSERT_EQ(Rt()->GetNextHighMonotonicCount(&after), EFI_SUCCESS);
  // Without a step for the boot itself the next count would be exactly before + 1, so the
  // comparison is strictly greater than that.
  EXPECT_GT(after, before + 1) << "the high count moves on across a boot";
}

TEST_F(VariableStoreTest, ADamagedImageLeavesAnEmptyStore) {
  const std::vector<uint8_t> image = SavedWithThree();
  struct Damage {
    const char *what;
    // The image is a 16-byte header, the records, and a 4-byte checksum at the end. A record has
    // 28 fixed bytes before its name, so 16 + 28 + 2 hits the second CHAR16 of the first name, and
    // size - 5 is the last byte before the checksum.
    size_t offset;
  } damages[] = {
      {"magic", 0}, {"count", 8}, {"first GUID", 16}, {"a name", 16 + 28 + 2}, {"last data byte", image.size() - 5},
      {"checksum", image.size() - 1},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> damaged = image;
    // Flipping one bit guarantees a changed byte, whatever value was there.
    damaged[d.offset] ^= 0x40;
    // Gives the store something to lose: the count of 0 below then shows that a failed load
    // empties the store, not that it was empty already.
    ASSERT_EQ(Set(u"Before", BS, "x"), EFI_SUCCESS);
    EXPECT_FALSE(Reboot(damaged));
    EXPECT_EQ(Fw().Runtime().VariableCount(), 0u);
    EXPECT_EQ(Get(u"Boot0001"), "<missing>");
  }
  EXPECT_FALSE(Reboot(std::vector<uint8_t>(image.begin(), image.end() - 1))) << "truncated";
  EXPECT_FALSE(Reboot({})) << "empty";
  // Loads last, to show that the refusals came from the damage and leave the store able to load
  // again.
  EXPECT_TRUE(Reboot(image)) << "the undamaged image still loads";
}

// A well-signed image whose contents lie: lengths are checked before use.
TEST_F(VariableStoreTest, ASignedImageWithBadLengthsIsRefused) {
  const std::vector<uint8_t> image = SavedWithThree();
  // Overwrites one little-endian 32-bit field in a copy of the image, then recomputes the checksum
  // over all but the last four bytes. The checksum therefore matches, and a refusal must come from
  // the check of the field itself.
  auto resigned = [](std::vector<uint8_t> bytes, size_t offset, UINT32 value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    UINT32 crc = sim::Crc32(bytes.data(), bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return bytes;
  };
  constexpr size_t kFirstRecord = 16;
  // The true count is 2. With 3 the reader runs out of records, and with 1 a whole record is left
  // over before the checksum.
  EXPECT_FALSE(Reboot(resigned(image, 8, 3))) << "more records than present";
  EXPECT_FALSE(Reboot(resigned(image, 8, 1))) << "fewer records than present";
  // The name length is at offset 20 of a record and the data length at 24. In 32 bits, 0xFFFFFFF0
  // plus the 28 fixed bytes wraps to 12, so a check that adds before it compares could accept this
  // length.
  EXPECT_FALSE(Reboot(resigned(image, kFirstRecord + 20, 0xFFFFFFF0))) << "huge name";
  EXPECT_FALSE(Reboot(resigned(image, kFirstRecord + 20, 0))) << "empty name";
  EXPECT_FALSE(Reboot(resigned(image, kFirstRecord + 24, 0xFFFFFFFF))) << "huge data";
  EXPECT_FALSE(Reboot(resigned(image, kFirstRecord + 16, BS))) << "a volatile variable";
  EXPECT_FALSE(Reboot(resigned(image, 4, 2))) << "unknown version";
  // The control case: a patched and re-signed image does load when the changed field has no wrong
  // value.
  EXPECT_TRUE(Reboot(resigned(image, 12, 7))) << "only the high count changed";
}

TEST_F(VariableStoreTest, CorruptingAStoredVariableDamagesItsDataOnly) {
  ASSERT_EQ(Set(u"Config", NV | BS, "ABCD"), EFI_SUCCESS);
  // With no mask given all bits of the byte flip: 'C' is 0x43 and becomes 0xBC. The mask 0x01
  // below turns 'A', 0x41, into '@', 0x40. The expected literals are split before "D" because D
  // would otherwise be read as part of the hex escape.
  EXPECT_TRUE(Fw().Runtime().CorruptVariable(u"Config", kVendor, 2));
  EXPECT_EQ(Get(u"Config"), std::string("AB\xBC" "D"));
  EXPECT_TRUE(Fw().Runtime().CorruptVariable(u"Config", kVendor, 0, 0x01));
  EXPECT_EQ(Get(u"Config"), std::string("@B\xBC" "D"));
  // The value has four bytes, so offset 4 is the first one out of range.
  EXPECT_FALSE(Fw().Runtime().CorruptVariable(u"Config", kVendor, 4));
  EXPECT_FALSE(Fw().Runtime().CorruptVariable(u"Missing", kVendor, 0));
  // The damage is in the stored bytes: it survives a reboot.
  ASSERT_TRUE(Reboot(Fw().Runtime().SaveStore()));
  EXPECT_EQ(Get(u"Config"), std::string("@B\xBC" "D"));
}

TEST_F(VariableStoreTest, InjectedWriteFailuresChangeNothing) {
  ASSERT_EQ(Set(u"Config", NV | BS, "old"), EFI_SUCCESS);
  // The next two writes fail. The call with the null name is refused for its arguments and uses up
  // neither, so the update and the deletion take both and the third write succeeds.
  Fw().Runtime().FailSetVariable(2, EFI_DEVICE_ERROR);
  EXPECT_EQ(Rt()->SetVariable(nullptr, &kVendor, BS, 1, "x"), EFI_INVALID_PARAMETER) << "not a write";
  EXPECT_EQ(Set(u"Config", NV | BS, "new"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Config", 0, ""), EFI_DEVICE_ERROR) << "deletion is a write too";
  EXPECT_EQ(Get(u"Config"), "old");
  EXPECT_EQ(Set(u"Config", NV | BS, "new"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Config"), "new");

  // Only one of the five failures is used. The write after the clear would still fail if the other
  // four remained armed.
  Fw().Runtime().FailSetVariable(5, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"Other", BS, "x"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Get(u"Other"), "<missing>");
  Fw().Runtime().ClearSetVariableFaults();
  EXPECT_EQ(Set(u"Other", BS, "x"), EFI_SUCCESS);
}

}  // namespace
