// The variable store: SetVariable's rules, reading, enumeration, capacity and
// the rules after ExitBootServices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"

namespace {

constexpr EFI_GUID kVendor = {0x6a1ee763, 0xd47a, 0x43b4, {0xaa, 0xbe, 0xef, 0x1d, 0xe2, 0xab, 0x56, 0xfc}};
// A second namespace: the same name under kVendor and kOther is two separate variables.
constexpr EFI_GUID kOther = {0x1b2c3d4e, 0x5f60, 0x4172, {0x83, 0x94, 0xa5, 0xb6, 0xc7, 0xd8, 0xe9, 0xfa}};
// Hardware error records are accepted under this GUID only, as the cases below show by trying the
// same name with kVendor.
constexpr EFI_GUID kHwErr = {0x414E6BDD, 0xE47B, 0x47cc, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
// Changes how one write is carried out and is not kept with the variable, so reads never report
// it.
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

class VariablesTest : public SimFixture {
 protected:
  EFI_STATUS Set(const CHAR16 *name, UINT32 attributes, const std::string &data, const EFI_GUID &guid = kVendor) {
    return Rt()->SetVariable(name, &guid, attributes, data.size(), data.data());
  }
  // The data of a variable, or "<status>" when it cannot be read.
  std::string Get(const CHAR16 *name, UINT32 *attributes = nullptr, const EFI_GUID &guid = kVendor) {
    char buffer[256];
    UINTN size = sizeof buffer;
    EFI_STATUS status = Rt()->GetVariable(name, &guid, attributes, &size, buffer);
    // The top bit marks an error and is masked off to leave a short number: EFI_NOT_FOUND comes
    // out as "<14>". Unlike a plain missing marker, this lets a test tell one failure from
    // another.
    if (EFI_ERROR(status)) return "<" + std::to_string(status & ~EFI_MAX_BIT) + ">";
    return std::string(buffer, size);
  }
  // Every visible variable name, in enumeration order.
  std::vector<std::u16string> Names() {
    // The name and GUID are the cursor: each call reads the previous variable from them and writes
    // the next one over it. The empty name starts the walk, and EFI_NOT_FOUND is its normal end.
    std::vector<std::u16string> names;
    CHAR16 name[128] = u"";
    EFI_GUID guid{};
    for (;;) {
      // Set anew on each pass because the call may write a size back, which would shrink the room
      // offered for the next name.
      UINTN size = sizeof name;
      EFI_STATUS status = Rt()->GetNextVariableName(&size, name, &guid);
      if (status == EFI_NOT_FOUND) break;
      EXPECT_EQ(status, EFI_SUCCESS);
      // EXPECT_EQ only records the failure. Without this break an error that repeats would keep
      // the loop running forever.
      if (EFI_ERROR(status)) break;
      names.emplace_back(name);
    }
    return names;
  }
};

TEST_F(VariablesTest, SetVariableFollowsTheAttributeAndArgumentRules) {
  ASSERT_EQ(Set(u"Existing", NV | BS | RT, "abc"), EFI_SUCCESS);
  // Holds just the variable Existing. Loading it before each case undoes what the previous case
  // created, changed or deleted, volatile variables included, so the rows do not depend on their
  // order.
  const std::vector<uint8_t> baseline = Fw().Runtime().SaveStore();
  // The data alone uses up the whole limit, which must also cover the overhead and the name, so
  // this is too large under any name.
  const std::string big(sim::SimRuntime::kMaxVariableBytes, 'x');
  // Raw arguments instead of the Set helper, so that a row can pass null pointers and a size that
  // does not match the data. The deletion rows show the order of the rules: attributes of 0 delete
  // whatever the size, size 0 deletes only when the attributes match the stored ones, and size 0
  // with APPEND succeeds without deleting.
  struct Case {
    const char *what;
    const CHAR16 *name;
    const EFI_GUID *guid;
    UINT32 attributes;
    UINTN size;
    const void *data;
    EFI_STATUS expected;
  } cases[] = {
      {"non-volatile runtime", u"New", &kVendor, NV | BS | RT, 2, "hi", EFI_SUCCESS},
      {"volatile boot service", u"New", &kVendor, BS, 2, "hi", EFI_SUCCESS},
      {"volatile runtime", u"New", &kVendor, BS | RT, 2, "hi", EFI_SUCCESS},
      {"same name, other GUID", u"Existing", &kOther, BS, 2, "hi", EFI_SUCCESS},
      {"runtime without boot service", u"New", &kVendor, NV | RT, 2, "hi", EFI_INVALID_PARAMETER},
      {"non-volatile alone", u"New", &kVendor, NV, 2, "hi", EFI_INVALID_PARAMETER},
      {"authenticated write (deprecated)", u"New", &kVendor, NV | BS | 0x10, 2, "hi", EFI_UNSUPPORTED},
      {"time-based authenticated", u"New", &kVendor, NV | BS | 0x20, 2, "hi", EFI_INVALID_PARAMETER},
      {"enhanced authenticated", u"New", &kVendor, NV | BS | 0x80, 2, "hi", EFI_INVALID_PARAMETER},
      {"undefined attribute", u"New", &kVendor, BS | 0x100, 2, "hi", EFI_INVALID_PARAMETER},
      {"hardware error record", u"HwErrRec0001", &kHwErr, NV | BS | RT | 0x8, 2, "hi", EFI_SUCCESS},
      {"hardware error, other name", u"Record", &kHwErr, NV | BS | RT | 0x8, 2, "hi", EFI_INVALID_PARAMETER},
      {"hardware error, other GUID", u"HwErrRec0001", &kVendor, NV | BS | RT | 0x8, 2, "hi", EFI_INVALID_PARAMETER},
      {"hardware error, volatile", u"HwErrRec0001", &kHwErr, BS | RT | 0x8, 2, "hi", EFI_INVALID_PARAMETER},
      {"null name", nullptr, &kVendor, BS, 2, "hi", EFI_INVALID_PARAMETER},
      {"empty name", u"", &kVendor, BS, 2, "hi", EFI_INVALID_PARAMETER},
      {"null GUID", u"New", nullptr, BS, 2, "hi", EFI_INVALID_PARAMETER},
      {"size without data", u"New", &kVendor, BS, 2, nullptr, EFI_INVALID_PARAMETER},
      {"larger than a variable may be", u"New", &kVendor, BS, big.size(), big.data(), EFI_INVALID_PARAMETER},
      {"delete by size 0", u"Existing", &kVendor, NV | BS | RT, 0, nullptr, EFI_SUCCESS},
      {"delete by attributes 0", u"Existing", &kVendor, 0, 2, "hi", EFI_SUCCESS},
      {"delete missing", u"Missing", &kVendor, 0, 0, nullptr, EFI_NOT_FOUND},
      {"delete missing by size 0", u"Missing", &kVendor, BS, 0, nullptr, EFI_NOT_FOUND},
      {"delete with other attributes", u"Existing", &kVendor, BS, 0, nullptr, EFI_INVALID_PARAMETER},
      {"change attributes", u"Existing", &kVendor, NV | BS, 2, "hi", EFI_INVALID_PARAMETER},
      {"rewrite, same attributes", u"Existing", &kVendor, NV | BS | RT, 2, "hi", EFI_SUCCESS},
      {"append", u"Existing", &kVendor, NV | BS | RT | APPEND, 2, "hi", EFI_SUCCESS},
      {"append, other attributes", u"Existing", &kVendor, BS | APPEND, 2, "hi", EFI_INVALID_PARAMETER},
      {"append nothing", u"Existing", &kVendor, NV | BS | RT | APPEND, 0, nullptr, EFI_SUCCESS},
      {"append creates", u"New", &kVendor, BS | APPEND, 2, "hi", EFI_SUCCESS},
      {"append attribute alone", u"Existing", &kVendor, APPEND, 2, "hi", EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Fw().Runtime().LoadStore(baseline));
    EXPECT_EQ(Rt()->SetVariable(c.name, c.guid, c.attributes, c.size, c.data), c.expected);
    // Only refusals are checked for side effects, since a successful row may rightly have deleted
    // or rewritten Existing.
    if (EFI_ERROR(c.expected)) {
      EXPECT_EQ(Get(u"Existing"), "abc") << "a refused call changes nothing";
      EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Existing"}));
    }
  }
}

TEST_F(VariablesTest, AppendAddsToTheDataAndRewriteReplacesIt) {
  ASSERT_EQ(Set(u"Log", NV | BS, "one"), EFI_SUCCESS);
  // Apart from the APPEND bit, the attributes must equal the stored ones, or the append is
  // refused.
  ASSERT_EQ(Set(u"Log", NV | BS | APPEND, ",two"), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(Get(u"Log", &attributes), "one,two");
  EXPECT_EQ(attributes, NV | BS) << "APPEND_WRITE is not a stored attribute";
  ASSERT_EQ(Set(u"Log", NV | BS, "new"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Log"), "new");
}

TEST_F(VariablesTest, GetVariableReportsSizeAndAttributesWhenTheBufferIsTooSmall) {
  ASSERT_EQ(Set(u"Config", BS | RT, "0123456789"), EFI_SUCCESS);
  char buffer[16];
  // Four bytes are offered for ten. The call fails, yet still reports the size needed and the
  // attributes, so a caller can allocate and try again.
  UINTN size = 4;
  UINT32 attributes = 0;
  EXPECT_EQ(Rt()->GetVariable(u"Config", &kVendor, &attributes, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(attributes, BS | RT);
  // The usual way to ask for a size: no room and no buffer.
  size = 0;
  EXPECT_EQ(Rt()->GetVariable(u"Config", &kVendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  // The size is now 10, written by the call before. A null buffer is accepted only when the
  // offered size is too small, so the same arguments now give a different error.
  EXPECT_EQ(Rt()->GetVariable(u"Config", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  size = sizeof buffer;
  EXPECT_EQ(Rt()->GetVariable(u"Config", &kVendor, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(buffer, size), "0123456789");

  EXPECT_EQ(Rt()->GetVariable(u"Config", &kOther, nullptr, &size, buffer), EFI_NOT_FOUND);
  // An empty name is merely a name that no variable has, while a null one is a bad argument.
  EXPECT_EQ(Rt()->GetVariable(u"", &kVendor, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Rt()->GetVariable(nullptr, &kVendor, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetVariable(u"Config", nullptr, nullptr, &size, buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetVariable(u"Config", &kVendor, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, EnumerationIsInCreationOrderAndStableAcrossRewrites) {
  for (const CHAR16 *name : {u"B", u"A", u"C"}) ASSERT_EQ(Set(name, BS, "x"), EFI_SUCCESS);
  // A rewrite keeps the variable's place, so A stays between B and C.
  ASSERT_EQ(Set(u"A", BS, "rewritten"), EFI_SUCCESS);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"B", u"A", u"C"}));
  // Deleting gives up the place. Created again, B is the newest variable and moves from first to
  // last.
  ASSERT_EQ(Set(u"B", 0, ""), EFI_SUCCESS);
  ASSERT_EQ(Set(u"B", BS, "again"), EFI_SUCCESS);
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"A", u"C", u"B"}));
}

TEST_F(VariablesTest, GetNextVariableNameChecksItsBuffer) {
  ASSERT_EQ(Set(u"LongerName", BS, "x"), EFI_SUCCESS);
  CHAR16 name[32] = u"";
  EFI_GUID guid{};
  UINTN size = 4;  // room for the empty start name only
  EXPECT_EQ(Rt()->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  // The size is in bytes and counts the terminator: ten characters and a zero are 11 CHAR16, or 22
  // bytes.
  EXPECT_EQ(size, sizeof(u"LongerName"));
  // The retry offers exactly the size just reported, so an exact fit must be enough. It also
  // relies on the failed call having left the empty start name alone.
  EXPECT_EQ(Rt()->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"LongerName");
  EXPECT_TRUE(EfiGuidEqual(guid, kVendor));
  size = sizeof name;
  // The name now holds the only variable, so there is nothing after it.
  EXPECT_EQ(Rt()->GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);

  // A name that is not in the store gives no position to go on from. That is an error and not the
  // end of the list.
  CHAR16 unknown[32] = u"NotThere";
  size = sizeof unknown;
  EXPECT_EQ(Rt()->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  // Four characters fill all 8 bytes with no terminator. The search for one must stop at the given
  // size and not read past the array.
  CHAR16 unterminated[4] = {u'L', u'o', u'n', u'g'};
  size = sizeof unterminated;
  EXPECT_EQ(Rt()->GetNextVariableName(&size, unterminated, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetNextVariableName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, TheStoreIsBoundedPerVolatility) {
  UINT64 max = 0, remaining = 0, maxVariable = 0;
  ASSERT_EQ(Rt()->QueryVariableInfo(NV | BS, &max, &remaining, &maxVariable), EFI_SUCCESS);
  EXPECT_EQ(max, 64u * 1024);
  // The fixture starts with no non-volatile variables, so all of the space is free.
  EXPECT_EQ(remaining, max);
  EXPECT_EQ(maxVariable, sim::SimRuntime::kMaxVariableBytes - sim::SimRuntime::kVariableOverheadBytes);

  ASSERT_EQ(Set(u"Name", NV | BS, std::string(100, 'd')), EFI_SUCCESS);
  UINT64 after = 0;
  // RT does not choose another store: the space used by a variable without RT shows up in this
  // query as well.
  ASSERT_EQ(Rt()->QueryVariableInfo(NV | BS | RT, &max, &after, &maxVariable), EFI_SUCCESS);
  // A variable is charged for a fixed overhead, its name with the terminator and its data. Here
  // that is the overhead plus 10 plus 100 bytes.
  EXPECT_EQ(remaining - after, sim::SimRuntime::kVariableOverheadBytes + sizeof(u"Name") + 100);
  ASSERT_EQ(Rt()->QueryVariableInfo(BS, &max, &after, &maxVariable), EFI_SUCCESS);
  EXPECT_EQ(after, max) << "volatile variables have a store of their own";

  // Fill the non-volatile store with the largest variables, then one more.
  const std::string chunk(16 * 1024, 'f');
  EFI_STATUS status = EFI_SUCCESS;
  int written = 0;
  // Bumping name[4] gives Fill0, Fill1 and so on until a write fails. The count includes the
  // failed attempt, hence the 1 taken off below: three chunks take 48 KiB, and Name and the
  // overheads leave less than the 16 KiB a fourth needs.
  for (CHAR16 name[] = u"Fill0"; status == EFI_SUCCESS; ++name[4], ++written) status = Set(name, NV | BS, chunk);
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(written - 1, 3);
  // Less than one chunk is left, so a rewrite of Fill0 that needed room for a second full copy
  // could not succeed. Growing it by half of what is left fits only if the old data is counted as
  // freed.
  ASSERT_EQ(Rt()->QueryVariableInfo(NV | BS, &max, &after, &maxVariable), EFI_SUCCESS);
  EXPECT_LT(after, chunk.size());
  EXPECT_EQ(Set(u"Volatile", BS, chunk), EFI_SUCCESS) << "the volatile store is not full";
  // Rewriting in place needs only the difference.
  EXPECT_EQ(Set(u"Fill0", NV | BS, chunk + std::string(after / 2, 'g')), EFI_SUCCESS);
}

TEST_F(VariablesTest, QueryVariableInfoChecksItsArguments) {
  UINT64 a = 0, b = 0, c = 0;
  // The attributes must be a combination that a stored variable can have: not empty, no RT without
  // BS, and no APPEND, which is never stored. The deprecated bit 0x10 gets EFI_UNSUPPORTED, as it
  // does from SetVariable.
  EXPECT_EQ(Rt()->QueryVariableInfo(0, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->QueryVariableInfo(NV | RT, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->QueryVariableInfo(NV | BS | APPEND, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->QueryVariableInfo(NV | BS | 0x10, &a, &b, &c), EFI_UNSUPPORTED);
  // None of the three results is optional.
  EXPECT_EQ(Rt()->QueryVariableInfo(NV | BS, nullptr, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->QueryVariableInfo(NV | BS, &a, nullptr, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->QueryVariableInfo(NV | BS, &a, &b, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, AfterExitBootServicesOnlyRuntimeVariablesAreSeenAndOnlyNonVolatileOnesWritten) {
  ASSERT_EQ(Set(u"BootOnly", NV | BS, "b"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Runtime", NV | BS | RT, "r"), EFI_SUCCESS);
  // Between them the three variables cover the cases that matter later: hidden, visible and
  // writable, visible but read-only.
  ASSERT_EQ(Set(u"VolatileRt", BS | RT, "v"), EFI_SUCCESS);
  Fw().MarkBootServicesExited();

  EXPECT_EQ(Get(u"BootOnly"), "<14>");  // EFI_NOT_FOUND
  EXPECT_EQ(Get(u"Runtime"), "r");
  // The walk skips BootOnly without ending at it, although it was created first.
  EXPECT_EQ(Names(), (std::vector<std::u16string>{u"Runtime", u"VolatileRt"}));
  EXPECT_EQ(Set(u"Runtime", NV | BS | RT, "r2"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Runtime"), "r2");
  EXPECT_EQ(Set(u"NewNv", NV | BS | RT, "n"), EFI_SUCCESS);
  // Creating or updating a volatile variable is refused as a bad argument. Deleting one with
  // attributes of 0 names no volatility, so it gets as far as the stored variable and fails with
  // EFI_WRITE_PROTECTED.
  EXPECT_EQ(Set(u"NewVolatile", BS | RT, "n"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"VolatileRt", BS | RT, "v2"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"VolatileRt", 0, ""), EFI_WRITE_PROTECTED);
  // A variable without RT can be neither changed nor deleted now. The error is not EFI_NOT_FOUND,
  // although reading the same name gives that.
  EXPECT_EQ(Set(u"BootOnly", NV | BS, "b2"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"BootOnly", 0, ""), EFI_INVALID_PARAMETER);
  // Comes last because the checks above still need the variable. It shows that non-volatile
  // runtime variables can still be deleted.
  EXPECT_EQ(Set(u"Runtime", 0, ""), EFI_SUCCESS);

  UINT64 a = 0, b = 0, c = 0;
  // The query follows the same rule as access: after the exit the attributes must include RT.
  EXPECT_EQ(Rt()->QueryVariableInfo(NV | BS, &a, &b, &c), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Rt()->QueryVariableInfo(NV | BS | RT, &a, &b, &c), EFI_SUCCESS);
  EXPECT_EQ(Fw().ViolationCount(), 0u) << "runtime services are no boot services";
}

}  // namespace
