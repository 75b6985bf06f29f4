// Boot options: EFI_LOAD_OPTION parsing bounded by the variable's size,
// Boot#### by index, and the global-variable read with its default.
#include "AndroidTestSupport.h"

namespace imgtest {
namespace {

// Checks three calls: ImgLoadParseLoadOption on raw bytes, ImgLoadBootOptionFromIndex on a stored
// variable, and ImgLoadGetGlobalVariable. The parser gives a record whose pointers lead back into
// the caller's buffer, so the bytes must outlive the record. Reading by index adds a second
// allocation for the variable itself, which is why those records go back through
// ImgLoadFreeBootOption and not a plain FreePool. Several tests end by counting pool blocks, so a
// path that forgets to free shows up as a nonzero count.
const std::vector<uint8_t> kPath = sim::DevicePathBuilder().VenHw(kDiskGuid, {1}).File(u"Image").End();

class BootOptionTest : public AndroidTest {};

TEST_F(BootOptionTest, TheRecordPointsIntoTheVariable) {
  auto optional = Utf16Bytes(u"-c console=ttyAMA0", true);
  auto bytes = LoadOption(kPath, optional, u"Linux", 0x1);
  IMG_LOAD_BOOT_OPTION *option = nullptr;
  ASSERT_EQ(ImgLoadParseLoadOption(bytes.data(), bytes.size(), &option), EFI_SUCCESS);
  EXPECT_EQ(option->VariableData, bytes.data());
  EXPECT_EQ(option->VariableSize, bytes.size());
  EXPECT_EQ(option->Attributes, 1u);
  EXPECT_EQ(option->FilePathListLength, kPath.size());
  EXPECT_EQ(std::u16string(option->Description), u"Linux");
  // Attributes take 4 bytes and the list length 2, then "Linux" with its terminator takes 12, so
  // the path list starts at offset 18.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(option->FilePathList), bytes.data() + 6 + 12);
  ASSERT_NE(option->OptionalData, nullptr);
  EXPECT_EQ(option->OptionalDataLength, optional.size()) << "the terminator counts when stored";
  // An odd-length path list leaves the text at an odd address: read it bytewise.
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(option->OptionalData),
                                 static_cast<uint8_t *>(option->OptionalData) + optional.size()),
            optional);
  Bs()->FreePool(option);
}

TEST_F(BootOptionTest, APathListReachingTheEndLeavesNoOptionalData) {
  auto bytes = LoadOption(kPath);
  IMG_LOAD_BOOT_OPTION record{};
  // A non-null pointer on entry names the record to fill; a null one, as in the test above, makes
  // the parser allocate. Nothing is freed here because the record is on the stack.
  IMG_LOAD_BOOT_OPTION *option = &record;  // filled in place, not allocated
  ASSERT_EQ(ImgLoadParseLoadOption(bytes.data(), bytes.size(), &option), EFI_SUCCESS);
  EXPECT_EQ(option, &record);
  EXPECT_EQ(record.OptionalData, nullptr);
  EXPECT_EQ(record.OptionalDataLength, 0u);
}

struct ParseCase {
  const char *Name;
  std::vector<uint8_t> Bytes;
  EFI_STATUS Expected;
};

// Rewrites the 16-bit path list length at offset 4 and leaves the data alone, so that length and
// bytes disagree. With kPath at 41 bytes, adding 2 claims 43 where 41 are left, and subtracting 4
// cuts off the end node.
std::vector<uint8_t> WithLength(std::vector<uint8_t> bytes, uint16_t length) {
  std::memcpy(&bytes[4], &length, 2);
  return bytes;
}

const ParseCase kParseCases[] = {
    {"eleven bytes", std::vector<uint8_t>(11, 0), EFI_BAD_BUFFER_SIZE},
    {"description not terminated", {1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0, 'C', 0, 'D'}, EFI_BAD_BUFFER_SIZE},
    {"path list past the end", WithLength(LoadOption(kPath), uint16_t(kPath.size() + 2)), EFI_BAD_BUFFER_SIZE},
    {"empty path list", WithLength(LoadOption({}), 0), EFI_INVALID_PARAMETER},
    {"node shorter than its header", LoadOption({1, 4, 2, 0, 0x7f, 0xff, 4, 0}), EFI_INVALID_PARAMETER},
    {"node past the list", LoadOption({1, 4, 40, 0, 0x7f, 0xff, 4, 0}), EFI_INVALID_PARAMETER},
    {"no end node", LoadOption({1, 4, 4, 0}), EFI_INVALID_PARAMETER},
    {"list shorter than its nodes", WithLength(LoadOption(kPath), uint16_t(kPath.size() - 4)), EFI_INVALID_PARAMETER},
    {"two instances", LoadOption(sim::DevicePathBuilder().VenHw(kDiskGuid).Raw({0x7f, 0x01, 4, 0}).File(u"x").End()),
     EFI_SUCCESS},
};

class LoadOptionParse : public BootOptionTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(LoadOptionParse, Table) {
  std::vector<uint8_t> bytes = GetParam().Bytes;  // exactly these bytes: a read past them is caught
  IMG_LOAD_BOOT_OPTION *option = nullptr;
  EXPECT_EQ(ImgLoadParseLoadOption(bytes.data(), bytes.size(), &option), GetParam().Expected);
  if (GetParam().Expected == EFI_SUCCESS) {
    ASSERT_NE(option, nullptr);
    Bs()->FreePool(option);
  } else {
    EXPECT_EQ(option, nullptr);
  }
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u);
}

// A test name may not contain spaces, so only letters and digits are kept: "no end node" becomes
// "noendnode". Names of new cases must still differ after that.
INSTANTIATE_TEST_SUITE_P(Cases, LoadOptionParse, ::testing::ValuesIn(kParseCases), [](const auto &info) {
  std::string name;
  for (const char *c = info.param.Name; *c; ++c)
    if (isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
  return name;
});

TEST_F(BootOptionTest, NullDataIsRefused) {
  IMG_LOAD_BOOT_OPTION *option = nullptr;
  EXPECT_EQ(ImgLoadParseLoadOption(nullptr, 64, &option), EFI_INVALID_PARAMETER);
}

TEST_F(BootOptionTest, IndexTenReadsBoot000A) {
  // Nine is written alike in decimal and hexadecimal, ten is not: a decimal name would look for
  // Boot0010 and miss the second option.
  SetBootOption(9, LoadOption(kPath, {}, u"nine"));
  SetBootOption(10, LoadOption(kPath, {}, u"ten"));
  IMG_LOAD_BOOT_OPTION *option = nullptr;
  ASSERT_EQ(ImgLoadBootOptionFromIndex(10, &option), EFI_SUCCESS);
  EXPECT_EQ(option->Index, 10u);
  EXPECT_EQ(std::u16string(option->Description), u"ten");
  ImgLoadFreeBootOption(option);
  EXPECT_EQ(ImgLoadBootOptionFromIndex(11, &option), EFI_NOT_FOUND);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u);
}

TEST_F(BootOptionTest, AVariableTheParserRefusesIsFreed) {
  SetBootOption(0, {1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0, 'C', 0});
  IMG_LOAD_BOOT_OPTION *option = nullptr;
  EXPECT_EQ(ImgLoadBootOptionFromIndex(0, &option), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(option, nullptr);
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u);
}

TEST_F(BootOptionTest, GlobalVariableWithAndWithoutDefault) {
  VOID *value = nullptr;
  UINTN size = 0;
  EXPECT_EQ(ImgLoadGetGlobalVariable(u"VantrelTest", nullptr, &size, &value), EFI_NOT_FOUND);
  EXPECT_EQ(value, nullptr);

  const uint8_t fallback[] = {1, 2, 3};
  // The size goes both ways: on entry it is the length of the default, on success the length of
  // the value returned.
  size = sizeof fallback;
  ASSERT_EQ(ImgLoadGetGlobalVariable(u"VantrelTest", fallback, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(value), static_cast<uint8_t *>(value) + 3),
            std::vector<uint8_t>(fallback, fallback + 3));
  Bs()->FreePool(value);

  // The default was stored: the next read finds the variable.
  UINTN stored = 0;
  ASSERT_EQ(ImgLoadGetGlobalVariable(u"VantrelTest", nullptr, &stored, &value), EFI_SUCCESS);
  EXPECT_EQ(stored, 3u);
  Bs()->FreePool(value);
  // A default of no bytes is no default.
  size = 0;
  EXPECT_EQ(ImgLoadGetGlobalVariable(u"VantrelOther", fallback, &size, &value), EFI_NOT_FOUND);
}

TEST_F(BootOptionTest, AllocationFailuresFreeWhatWasRead) {
  SetBootOption(0, LoadOption(kPath, Utf16Bytes(u"x", true)));
  for (unsigned n = 1;; ++n) {
    SCOPED_TRACE(n);
    IMG_LOAD_BOOT_OPTION *option = nullptr;
    Fw().Memory().FailNthAllocation(n);
    EFI_STATUS status = ImgLoadBootOptionFromIndex(0, &option);
    // Zero disarms the injected failure, so that the freeing below and the next round start
    // without one.
    Fw().Memory().FailNthAllocation(0);
    if (!EFI_ERROR(status)) {
      ImgLoadFreeBootOption(option);
      // Rounds 1 and 2 each fail one of the two allocations; round 3 has no third one to fail, so
      // the call succeeds. A new allocation in the loader changes this number.
      EXPECT_EQ(n, 3u) << "the variable's buffer and the record";
      break;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), 0u);
    // Ends the otherwise unbounded loop if the call never succeeds.
    ASSERT_LT(n, 10u);
  }
}

}  // namespace
}  // namespace imgtest
