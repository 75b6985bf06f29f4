// The argument parser against flag tables: the loader's table, with numbers
// always values off and on, and a table of every kind; the queries; freeing;
// and allocation failures at every step.
#include <map>

#include "ShellArgTestSupport.h"
#include "sim/SimMemory.h"

namespace shellargtest {
namespace {

// The loader's table: four one-value flags.
const SHELL_ARG_PARAM_ITEM kLoaderFlags[] = {
    {u"-f", ShellArgTypeValue}, {u"-d", ShellArgTypeValue}, {u"-c", ShellArgTypeValue},
    {u"-a", ShellArgTypeValue}, {nullptr, ShellArgTypeEnd},
};

// The type decides what a flag takes: nothing for Flag, one argument for Value, up to two for
// DoubleValue, all arguments up to the next flag for MaxValue, and the rest of its own text for
// Start. Timestamp takes one argument, which may be a negative time when numbers are allowed. The
// entry with a null name ends the table.
const SHELL_ARG_PARAM_ITEM kEveryKind[] = {
    {u"-flag", ShellArgTypeFlag},   {u"-v", ShellArgTypeValue},       {u"-D", ShellArgTypeStart},
    {u"-two", ShellArgTypeDoubleValue}, {u"-max", ShellArgTypeMaxValue}, {u"-t", ShellArgTypeTimestamp},
    {nullptr, ShellArgTypeEnd},
};

// One row of the table-driven test. Rows are filled in field order and may stop early, which
// leaves the remaining lists empty; failing rows end at Problem because nothing after it is
// checked for them.
struct ParseCase {
  const char *Name;
  const SHELL_ARG_PARAM_ITEM *Table;
  bool AllowNumbers;
  std::vector<std::u16string> Args;  // after the command name "Vantrel"
  EFI_STATUS Status;
  std::u16string Problem;  // the problem parameter on failure
  std::vector<std::u16string> Positional;  // positions 1..n (0 is the command name)
  // Flag -> value (nullopt: present without a value).
  std::vector<std::pair<std::u16string, std::optional<std::u16string>>> Flags;
  // Flags that must be reported as not given, with no value.
  std::vector<std::u16string> Absent;
};

// GoogleTest uses this to print a parameter; without it a failing case would be shown as raw
// bytes.
std::ostream &operator<<(std::ostream &out, const ParseCase &c) { return out << c.Name; }

// The fixture already derives from the GoogleTest base class, so only the parameter interface is
// added. TestWithParam would bring in that base a second time.
class ShellArgParseTable : public ShellArgFixture, public ::testing::WithParamInterface<ParseCase> {};

// Puts the command name in front of the row's arguments, parses them, then takes one of two paths:
// a failure must give a problem string and no package, and a success must give a package that
// answers each query as the row says.
TEST_P(ShellArgParseTable, GivesThePackageOrTheFailure) {
  const ParseCase &c = GetParam();
  std::vector<std::u16string> args = {u"Vantrel"};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  Argv argv(args);
  LIST_ENTRY *package = nullptr;
  CHAR16 *problem = nullptr;

  EFI_STATUS status = ShellArgParseArgv(c.Table, &package, &problem, TRUE, argv.Data(), argv.Count(),
                                        c.AllowNumbers ? TRUE : FALSE);
  // Stops the test on a mismatch, because the checks below choose their path by the actual status
  // and would otherwise compare against fields the row did not fill in.
  ASSERT_EQ(status, c.Status);
  if (EFI_ERROR(status)) {
    EXPECT_EQ(package, nullptr);
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(std::u16string(problem), c.Problem);
    // The problem string is a pool allocation that passes to the caller, so it is freed here.
    Bs()->FreePool(problem);
    return;
  }
  EXPECT_EQ(problem, nullptr);
  ASSERT_NE(package, nullptr);
  // The command name holds position 0, so a row with one positional argument gives a count of 2
  // and its argument is found at position 1.
  EXPECT_EQ(ShellArgGetCount(package), c.Positional.size() + 1);
  EXPECT_EQ(Text(ShellArgGetRawValue(package, 0)), u"Vantrel");
  for (size_t i = 0; i < c.Positional.size(); ++i)
    EXPECT_EQ(Text(ShellArgGetRawValue(package, i + 1)), c.Positional[i]) << "position " << i + 1;
  // Asking one past the last position must give null.
  EXPECT_EQ(ShellArgGetRawValue(package, c.Positional.size() + 1), nullptr);
  for (auto &[flag, value] : c.Flags) {
    EXPECT_TRUE(ShellArgGetFlag(package, flag.c_str())) << Utf8(flag);
    // Text turns a null value into nullopt, so a flag given without a value is told apart from one
    // whose value is an empty string.
    EXPECT_EQ(Text(ShellArgGetValue(package, flag.c_str())), value) << Utf8(flag);
  }
  for (auto &flag : c.Absent) {
    EXPECT_FALSE(ShellArgGetFlag(package, flag.c_str())) << Utf8(flag);
    // A null value alone doesn't prove absence, since a flag without its value gives null too;
    // hence the ShellArgGetFlag check beside it.
    EXPECT_EQ(ShellArgGetValue(package, flag.c_str()), nullptr) << Utf8(flag);
  }
  ShellArgFreePackage(package);
}

// The leading character decides most rows. With numbers off, "-a -5" fails because "-5" reads as
// an unknown flag; with numbers on it becomes the value of -a. "-0x" has no digits and "/5" starts
// with a slash, so both stay flags even then. A caret is dropped only from a positional argument
// and only before '-', '/' or '+': "^-x" gives "-x", while "^^-y" is kept whole because its second
// character is another caret. As a value of -c, "^-x" keeps its caret.
const ParseCase kCases[] = {
    {"ValueFlag", kLoaderFlags, false, {u"Image", u"-d", u"a.dtb"}, EFI_SUCCESS, u"", {u"Image"},
     {{u"-d", u"a.dtb"}}, {u"-f", u"-c", u"-a", u"-b"}},
    {"NamesIgnoreCase", kLoaderFlags, false, {u"Image", u"-D", u"a.dtb"}, EFI_SUCCESS, u"", {u"Image"},
     {{u"-d", u"a.dtb"}, {u"-D", u"a.dtb"}}, {}},
    {"LastOccurrenceWins", kLoaderFlags, false, {u"Image", u"-d", u"a.dtb", u"-d", u"b.dtb"}, EFI_SUCCESS, u"",
     {u"Image"}, {{u"-d", u"b.dtb"}}, {}},
    {"ValueFlagFollowedByFlag", kLoaderFlags, false, {u"Image", u"-d", u"-f", u"i.img"}, EFI_SUCCESS, u"",
     {u"Image"}, {{u"-d", std::nullopt}, {u"-f", u"i.img"}}, {}},
    {"ValueFlagLast", kLoaderFlags, false, {u"Image", u"-c"}, EFI_SUCCESS, u"", {u"Image"},
     {{u"-c", std::nullopt}}, {}},
    {"SlashValueLooksLikeFlag", kLoaderFlags, false, {u"Image", u"-d", u"/fdt.dtb"}, EFI_VOLUME_CORRUPTED,
     u"/fdt.dtb"},
    {"NegativeNumberLooksLikeFlag", kLoaderFlags, false, {u"Image", u"-a", u"-5"}, EFI_VOLUME_CORRUPTED, u"-5"},
    {"UnknownFlag", kLoaderFlags, false, {u"Image", u"-x"}, EFI_VOLUME_CORRUPTED, u"-x"},
    {"UnknownPlusFlag", kLoaderFlags, false, {u"+x", u"Image"}, EFI_VOLUME_CORRUPTED, u"+x"},
    {"PageBreakFlagIsCaseSensitive", kLoaderFlags, false, {u"Image", u"-B"}, EFI_VOLUME_CORRUPTED, u"-B"},
    {"CaretMakesFlagPositional", kLoaderFlags, false, {u"Image", u"^-x"}, EFI_SUCCESS, u"", {u"Image", u"-x"}},
    {"CaretBeforeSlashAndPlus", kLoaderFlags, false, {u"^/x", u"^+1"}, EFI_SUCCESS, u"", {u"/x", u"+1"}},
    {"CaretBeforeOtherCharacterStays", kLoaderFlags, false, {u"^x", u"^^-y"}, EFI_SUCCESS, u"", {u"^x", u"^^-y"}},
    {"CaretInValueStays", kLoaderFlags, false, {u"Image", u"-c", u"^-x"}, EFI_SUCCESS, u"", {u"Image"},
     {{u"-c", u"^-x"}}},
    {"ValueWithSpaces", kLoaderFlags, false, {u"Image", u"-c", u"console=ttyAMA0 quiet"}, EFI_SUCCESS, u"",
     {u"Image"}, {{u"-c", u"console=ttyAMA0 quiet"}}},
    {"PageBreakFlag", kLoaderFlags, false, {u"Image", u"-b"}, EFI_SUCCESS, u"", {u"Image"},
     {{u"-b", std::nullopt}}},
    {"HelpFlag", kLoaderFlags, false, {u"Image", u"-?"}, EFI_SUCCESS, u"", {u"Image"}, {{u"-?", std::nullopt}}},
    {"OnlyCommandName", kLoaderFlags, false, {}, EFI_SUCCESS, u"", {}},
    {"NumbersAllowedNegative", kLoaderFlags, true, {u"Image", u"-a", u"-5"}, EFI_SUCCESS, u"", {u"Image"},
     {{u"-a", u"-5"}}},
    {"NumbersAllowedHex", kLoaderFlags, true, {u"Image", u"-a", u"+0x1F"}, EFI_SUCCESS, u"", {u"Image"},
     {{u"-a", u"+0x1F"}}},
    {"NumbersAllowedPositional", kLoaderFlags, true, {u"-12", u"Image"}, EFI_SUCCESS, u"", {u"-12", u"Image"}},
    {"NumbersAllowedBareHexPrefixIsFlag", kLoaderFlags, true, {u"Image", u"-0x"}, EFI_VOLUME_CORRUPTED, u"-0x"},
    {"NumbersAllowedSlashNumberIsFlag", kLoaderFlags, true, {u"Image", u"/5"}, EFI_VOLUME_CORRUPTED, u"/5"},
    {"NumbersAllowedTimeIsNotANumber", kLoaderFlags, true, {u"Image", u"-a", u"-10:30"}, EFI_VOLUME_CORRUPTED,
     u"-10:30"},
    {"PlainFlag", kEveryKind, false, {u"-FLAG", u"x"}, EFI_SUCCESS, u"", {u"x"}, {{u"-flag", std::nullopt}}},
    {"DoubleValue", kEveryKind, false, {u"-two", u"a", u"b", u"c"}, EFI_SUCCESS, u"", {u"c"},
     {{u"-two", u"a b"}}},
    {"DoubleValueShort", kEveryKind, false, {u"-two", u"a"}, EFI_SUCCESS, u"", {}, {{u"-two", u"a"}}},
    {"MaxValueUpToNextFlag", kEveryKind, false, {u"-max", u"a", u"b", u"c", u"-flag", u"d"}, EFI_SUCCESS, u"",
     {u"d"}, {{u"-max", u"a b c"}, {u"-flag", std::nullopt}}},
    {"MaxValueStopsAtUnknownFlag", kEveryKind, false, {u"-max", u"a", u"-zz"}, EFI_VOLUME_CORRUPTED, u"-zz"},
    {"StartIsPrefixCaseSensitive", kEveryKind, false, {u"-Dname=1"}, EFI_SUCCESS, u"", {},
     {{u"-D", u"name=1"}}},
    {"StartLowerCaseIsUnknown", kEveryKind, false, {u"-dname=1"}, EFI_VOLUME_CORRUPTED, u"-dname=1"},
    {"TimestampTakesNegativeTime", kEveryKind, true, {u"-t", u"-10:30"}, EFI_SUCCESS, u"", {},
     {{u"-t", u"-10:30"}}},
    {"TimestampTimeIsFlagWithoutNumbers", kEveryKind, false, {u"-t", u"-10:30"}, EFI_VOLUME_CORRUPTED, u"-10:30"},
    {"TimestampTakesPlainTime", kEveryKind, false, {u"-t", u"10:30"}, EFI_SUCCESS, u"", {}, {{u"-t", u"10:30"}}},
};

// The row's name becomes part of the test name, so it must be unique in the table and use only
// characters GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ShellArgParseTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.Name); });

using ShellArgParse = ShellArgFixture;

// No shell is started, so there is no mode to switch; -b must still be recorded as a flag and take
// no position.
TEST_F(ShellArgParse, PageBreakFlagWithoutShellIsOnlyAnItem) {
  Argv argv({u"Vantrel", u"-b"});
  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParseArgv(kLoaderFlags, &package, nullptr, FALSE, argv.Data(), argv.Count(), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(ShellArgGetFlag(package, u"-b"));
  EXPECT_EQ(ShellArgGetCount(package), 1u);
  ShellArgFreePackage(package);
}

TEST_F(ShellArgParse, NoArgumentsGiveNoPackage) {
  // The non-null start value proves that the parse itself clears the output when there is nothing
  // to parse.
  LIST_ENTRY *package = reinterpret_cast<LIST_ENTRY *>(1);
  EXPECT_EQ(ShellArgParseArgv(kLoaderFlags, &package, nullptr, TRUE, nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(package, nullptr);
  // The queries take the missing package as an empty one.
  EXPECT_EQ(ShellArgGetCount(nullptr), 0u);
  EXPECT_FALSE(ShellArgGetFlag(nullptr, u"-d"));
  EXPECT_EQ(ShellArgGetValue(nullptr, u"-d"), nullptr);
  EXPECT_EQ(ShellArgGetRawValue(nullptr, 0), nullptr);
  // Freeing a null package is accepted, so a caller can free the result of an empty parse without
  // testing it.
  ShellArgFreePackage(nullptr);
}

TEST_F(ShellArgParse, NullEntriesAreSkipped) {
  std::u16string name = u"Vantrel", flag = u"-d", value = u"a.dtb";
  // One null entry sits between -d and its value. Skipping it must not end the wait for the value,
  // or "a.dtb" would be lost to -d.
  CHAR16 *args[] = {name.data(), nullptr, flag.data(), nullptr, value.data()};
  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParseArgv(kLoaderFlags, &package, nullptr, TRUE, args, 5, FALSE), EFI_SUCCESS);
  // Of the five entries, two are null and two belong to -d, which leaves the command name as the
  // only position.
  EXPECT_EQ(ShellArgGetCount(package), 1u);
  EXPECT_EQ(Text(ShellArgGetValue(package, u"-d")), u"a.dtb");
  ShellArgFreePackage(package);
}

TEST_F(ShellArgParse, ProblemParamIsOptional) {
  Argv argv({u"Vantrel", u"-x"});
  LIST_ENTRY *package = nullptr;
  // The unknown flag takes the path that reports a problem string, here with nowhere to store it;
  // the status must be the same as with one.
  EXPECT_EQ(ShellArgParseArgv(kLoaderFlags, &package, nullptr, TRUE, argv.Data(), argv.Count(), FALSE),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(package, nullptr);
}

TEST_F(ShellArgParse, NewestItemsComeFirstInThePackage) {
  Argv argv({u"Vantrel", u"-d", u"a", u"Image", u"-d", u"b"});
  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParseArgv(kLoaderFlags, &package, nullptr, TRUE, argv.Data(), argv.Count(), FALSE), EFI_SUCCESS);
  std::vector<std::u16string> order;
  // The package is the head of a circular list and not an item itself, so the walk starts after it
  // and ends on coming back to it.
  for (LIST_ENTRY *link = package->ForwardLink; link != package; link = link->ForwardLink) {
    // The cast works only while the list link is the first member of the item.
    auto *item = reinterpret_cast<SHELL_ARG_PACKAGE_ITEM *>(link);
    // Positional items have no name, so their value stands for them in the recorded order.
    order.push_back(item->Name != nullptr ? item->Name : item->Value);
    if (item->Name != nullptr) {
      // Flags hold a marker in place of a position, which keeps them from matching a lookup by
      // position.
      EXPECT_EQ(item->ArgPosition, SHELL_ARG_NO_POSITION);
      EXPECT_EQ(item->Type, ShellArgTypeValue);
    } else {
      EXPECT_EQ(item->Type, ShellArgTypePosition);
    }
  }
  // Items were added as Vantrel, -d, Image, -d, each at the front, so the walk sees them reversed.
  // A search from the front meets the -d holding "b" before the one holding "a", in line with the
  // last occurrence winning.
  EXPECT_EQ(order, (std::vector<std::u16string>{u"-d", u"Image", u"-d", u"Vantrel"}));
  ShellArgFreePackage(package);
}

TEST_F(ShellArgParse, UsesTheFirmwareCollation) {
  // The argument is upper case and the table lower case, so a match needs a comparison that
  // ignores case.
  Argv argv({u"Vantrel", u"-D", u"x"});
  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParseArgv(kLoaderFlags, &package, nullptr, TRUE, argv.Data(), argv.Count(), FALSE), EFI_SUCCESS);
  // A nonzero count shows that the names went through the firmware's protocol and not only through
  // a built-in comparison.
  EXPECT_GT(Collation->Comparisons(), 0u);
  EXPECT_EQ(Text(ShellArgGetValue(package, u"-d")), u"x");
  ShellArgFreePackage(package);
}

TEST_F(ShellArgParse, FoldsAsciiWithoutCollation) {
  // Removes the fixture's collation before the parse, so "-D" can match "-d" only through the
  // parser's own folding.
  Collation.reset();
  Argv argv({u"Vantrel", u"-D", u"x"});
  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParseArgv(kLoaderFlags, &package, nullptr, TRUE, argv.Data(), argv.Count(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(Text(ShellArgGetValue(package, u"-d")), u"x");
  ShellArgFreePackage(package);
}

TEST_F(ShellArgParse, OlderCollationProtocolServesToo) {
  // The fixture's collation goes first, leaving the older kind as the only one the parser can find
  // and its counter as proof of use.
  Collation.reset();
  sim::SimUnicodeCollation older(Fw(), sim::CollationKind::Efi11);
  Argv argv({u"Vantrel", u"-F", u"x"});
  LIST_ENTRY *package = nullptr;
  ASSERT_EQ(ShellArgParseArgv(kLoaderFlags, &package, nullptr, TRUE, argv.Data(), argv.Count(), FALSE), EFI_SUCCESS);
  EXPECT_GT(older.Comparisons(), 0u);
  ShellArgFreePackage(package);
}

// Every allocation of a parse fails in turn: the parse reports it and leaves
// nothing allocated.
TEST_F(ShellArgParse, EveryAllocationFailureFreesEverything) {
  // Covers positional items, flags with values, and a final -max with nothing after it, which is
  // still waiting for values when the arguments run out.
  Argv argv({u"Vantrel", u"Image", u"-d", u"a.dtb", u"-c", u"x", u"-max"});
  const SHELL_ARG_PARAM_ITEM table[] = {{u"-d", ShellArgTypeValue},
                                        {u"-c", ShellArgTypeValue},
                                        {u"-max", ShellArgTypeMaxValue},
                                        {nullptr, ShellArgTypeEnd}};
  // Has no upper limit: once n exceeds the number of allocations a parse makes, the fault is not
  // reached, the parse succeeds and the loop ends.
  for (unsigned n = 1;; ++n) {
    // Taken afresh in each round, before the fault is set, so a leak is reported for the
    // allocation that caused it.
    size_t before = Fw().Memory().PoolBlocksOutstanding();
    Fw().Memory().FailNthAllocation(n);
    LIST_ENTRY *package = nullptr;
    EFI_STATUS status = ShellArgParseArgv(table, &package, nullptr, TRUE, argv.Data(), argv.Count(), FALSE);
    // Cleared before the result is examined, because a successful round leaves the fault still
    // armed and it could hit a later allocation.
    Fw().Memory().ClearFaultInjection();
    if (status == EFI_SUCCESS) {
      ShellArgFreePackage(package);
      // Success at n = 1 would mean that no allocation was made to fail and the loop had tested
      // nothing.
      EXPECT_GT(n, 1u);
      break;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << n;
    EXPECT_EQ(package, nullptr);
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), before) << "allocation " << n;
  }
}

TEST_F(ShellArgParse, ValueJoinFailureFreesThePendingItem) {
  // Two values joined: the join's allocation is the one to fail.
  const SHELL_ARG_PARAM_ITEM table[] = {{u"-two", ShellArgTypeDoubleValue}, {nullptr, ShellArgTypeEnd}};
  // There is no command name here, so -two is the first argument and no positional item adds to
  // the allocation count; putting one in front would shift the number of the join.
  Argv argv({u"-two", u"a", u"b"});
  size_t before = Fw().Memory().PoolBlocksOutstanding();
  // Head, name, item, first value, joined value.
  Fw().Memory().FailNthAllocation(5);
  LIST_ENTRY *package = nullptr;
  EXPECT_EQ(ShellArgParseArgv(table, &package, nullptr, TRUE, argv.Data(), argv.Count(), FALSE),
            EFI_OUT_OF_RESOURCES);
  Fw().Memory().ClearFaultInjection();
  // Four blocks have been allocated when the fifth request fails, so a count equal to the one
  // before means that all of them were returned, including those of the flag still collecting its
  // values.
  EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), before);
}

}  // namespace
}  // namespace shellargtest
