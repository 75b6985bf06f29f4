// Boot-option mode: load-option texts, each with the exact console output,
// the status, and what reached the kernel start.
#include <cstring>
#include <optional>

#include "KrnLdrArgs.h"
#include "VantrelTestSupport.h"

namespace vantreltest {
namespace {

const std::u16string kVolume = u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";

// One load-option text and what the run must show. Boots tells whether the kernel start is
// reached; the fields after it are compared only then.
struct OptionsCase {
  const char *Name;
  std::u16string Options;
  EFI_STATUS Status;
  std::string Console;  // everything printed, exactly
  // When the kernel start is reached: the texts its device paths come from
  // (empty: none) and the ASCII command line.
  bool Boots = false;
  std::u16string Kernel = u"";
  std::u16string Fdt = u"";
  std::u16string Initrd = u"";
  std::optional<std::string> CommandLine = std::nullopt;
};

std::ostream &operator<<(std::ostream &out, const OptionsCase &c) { return out << c.Name; }

// The kernel start answers Load Error in these tests.
const std::string kStartFailed = BootError("Load Error");

// For ATAG, 18446744078004518911 is 2^64 + 4294967295: a conversion that wrapped would turn it
// into the all-ones value that means none, so it has to saturate and be refused. The command line
// keeps the low byte of each character, so U+0141 becomes 0x41, 'A'. A caret makes a quote or
// caret literal but does not stop a space outside quotes from ending the word; inside quotes, a^
// ^"b gives a "b.
const OptionsCase kCases[] = {
    {"Empty", u"", EFI_INVALID_PARAMETER, kUsage + BootError("Invalid Parameter")},
    {"SpacesOnly", u"    ", EFI_INVALID_PARAMETER, kUsage + BootError("Invalid Parameter")},
    {"FlagFirst", u"-d x.dtb", EFI_NOT_FOUND,
     "Path to the Linux kernel not defined.\r\n" + BootError("Not Found")},
    {"KernelOnly", u"Image", EFI_LOAD_ERROR, kStartFailed, true, u"Image"},
    {"LeadingAndTrailingSpaces", u"  Image   ", EFI_LOAD_ERROR, kStartFailed, true, u"Image"},
    {"MissingValueAtEnd", u"Image -d", EFI_INVALID_PARAMETER,
     "Missing value for flag '-d'\r\n" + BootError("Invalid Parameter")},
    {"MissingValueBeforeFlag", u"Image -d -f i.img", EFI_INVALID_PARAMETER,
     "Missing value for flag '-d'\r\n" + BootError("Invalid Parameter")},
    {"LongWordIsAValue", u"Image -d -fdt.dtb", EFI_LOAD_ERROR, kStartFailed, true, u"Image", u"-fdt.dtb"},
    {"UnknownFlagLetter", u"Image -b fdt.dtb", EFI_INVALID_PARAMETER,
     "Invalid flag or flag value '-b'.\r\n" + BootError("Invalid Parameter")},
    {"CapitalFlagLetter", u"Image -D fdt.dtb", EFI_INVALID_PARAMETER,
     "Invalid flag or flag value '-D'.\r\n" + BootError("Invalid Parameter")},
    {"WordWhereFlagExpected", u"Image extra", EFI_INVALID_PARAMETER,
     "Invalid flag or flag value 'ex'.\r\n" + BootError("Invalid Parameter")},
    {"OneCharacterWordWhereFlagExpected", u"Image x", EFI_INVALID_PARAMETER,
     "Invalid flag or flag value 'x'.\r\n" + BootError("Invalid Parameter")},
    {"FdtThenAtag", u"Image -d a.dtb -a 1", EFI_INVALID_PARAMETER,
     "The Linux Kernel can not have both ATAG and FDT support.\r\n" + BootError("Invalid Parameter")},
    {"AtagThenFdt", u"Image -a 1 -d a.dtb", EFI_INVALID_PARAMETER,
     "The Linux Kernel can not have both ATAG and FDT support.\r\n" + BootError("Invalid Parameter")},
    {"AtagRefused", u"Image -a 2272", EFI_UNSUPPORTED, BootError("Unsupported")},
    {"AtagZeroRefused", u"Image -a 0", EFI_UNSUPPORTED, BootError("Unsupported")},
    {"AtagNonNumericRefused", u"Image -a abc", EFI_UNSUPPORTED, BootError("Unsupported")},
    {"AtagAllOnesMeansNone", u"Image -a 4294967295", EFI_LOAD_ERROR, kStartFailed, true, u"Image"},
    {"AtagLeadingZerosAndBlanks", u"Image -a \"\t  0004294967295\"", EFI_LOAD_ERROR, kStartFailed, true, u"Image"},
    {"AtagBeyond64BitsStaysRefused", u"Image -a 18446744078004518911", EFI_UNSUPPORTED, BootError("Unsupported")},
    {"EveryFlag", kVolume + u"/Image -d " + kVolume + u"/fdt.dtb -f " + kVolume +
                      u"/ramdisk.img -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
     EFI_LOAD_ERROR, kStartFailed, true, kVolume + u"/Image", kVolume + u"/fdt.dtb", kVolume + u"/ramdisk.img",
     "console=ttyAMA0,115200 earlycon=pl011,0x7ff80000"},
    {"LastOccurrenceWins", u"Image -d a.dtb -f i1 -d b.dtb -f i2 -c one -c two", EFI_LOAD_ERROR, kStartFailed,
     true, u"Image", u"b.dtb", u"i2", "two"},
    {"QuotedValueKeepsSpaces", u"Image -c \"a  b\"", EFI_LOAD_ERROR, kStartFailed, true, u"Image", u"", u"",
     "a  b"},
    {"QuotesInsideAWord", u"Image -c con\"sole= x\"y", EFI_LOAD_ERROR, kStartFailed, true, u"Image", u"", u"",
     "console= xy"},
    {"CaretMakesQuoteLiteral", u"Image -c a^\"b", EFI_LOAD_ERROR, kStartFailed, true, u"Image", u"", u"",
     "a\"b"},
    {"CaretMakesCaretLiteral", u"Image -c a^^b", EFI_LOAD_ERROR, kStartFailed, true, u"Image", u"", u"", "a^b"},
    {"CaretDoesNotKeepASpace", u"Image -c a^ b", EFI_INVALID_PARAMETER,
     "Invalid flag or flag value 'b'.\r\n" + BootError("Invalid Parameter")},
    {"CaretKeepsAQuotedSpaceAndTheNextCharacter", u"Image -c \"a^ ^\"b\"", EFI_LOAD_ERROR, kStartFailed, true,
     u"Image", u"", u"", "a \"b"},
    {"EmptyQuotesEndTheText", u"Image \"\" -x", EFI_LOAD_ERROR, kStartFailed, true, u"Image"},
    {"EmptyQuotesAsValueAreMissing", u"Image -c \"\"", EFI_INVALID_PARAMETER,
     "Missing value for flag '-c'\r\n" + BootError("Invalid Parameter")},
    {"CommandLineLowBytes", u"Image -c \u00e9t\u0141", EFI_LOAD_ERROR, kStartFailed, true, u"Image", u"", u"",
     "\xe9t\x41"},
    {"InvalidDevicePathText", u"VenHw(not-a-guid)/Image", EFI_INVALID_PARAMETER, BootError("Invalid Parameter")},
    {"InvalidFdtPathText", u"Image -d Pci(99,0)", EFI_INVALID_PARAMETER, BootError("Invalid Parameter")},
    {"InvalidInitrdPathText", u"Image -f HD(1,XYZ,0)", EFI_INVALID_PARAMETER, BootError("Invalid Parameter")},
};

class LoadOptionsTable : public VantrelFixture, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(LoadOptionsTable, PrintsAndReturnsExactly) {
  const OptionsCase &c = GetParam();
  EXPECT_EQ(RunWithOptions(c.Options), c.Status);
  EXPECT_EQ(Console(), c.Console);
  if (!c.Boots) {
    EXPECT_TRUE(KernelStart().Calls.empty());
    return;
  }
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  const KernelStartCall &call = KernelStart().Calls[0];
  EXPECT_EQ(call.Kernel, PathOf(c.Kernel));
  // An empty text in the table stands for a path that was not given. The start must then get a
  // null pointer, recorded as no value, rather than a path with just an end node.
  EXPECT_EQ(call.Fdt, c.Fdt.empty() ? std::nullopt : std::optional(PathOf(c.Fdt)));
  EXPECT_EQ(call.Initrd, c.Initrd.empty() ? std::nullopt : std::optional(PathOf(c.Initrd)));
  EXPECT_EQ(call.CommandLine, c.CommandLine);
  // The flag was taken inside the call, so this shows that the messages were still registered
  // while the kernel start ran, whatever happens to them afterwards.
  EXPECT_TRUE(call.MessagesRegistered);
}

// The case name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, LoadOptionsTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.Name); });

using LoadOptions = VantrelFixture;

TEST_F(LoadOptions, NoLoadOptionsPrintUsage) {
  EXPECT_EQ(RunWithBytes(nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Console(), kUsage + BootError("Invalid Parameter"));
}

TEST_F(LoadOptions, UnterminatedTextIsReadOnlyWithinItsSize) {
  // "Image -d a.dtb" and then, past LoadOptionsSize, more text and no terminator.
  std::u16string bytes = u"Image -d a.dtbGARBAGE -x";
  // 14 characters end right after a.dtb. Reading on would make the device tree path a.dtbGARBAGE
  // and then meet the unknown flag -x, so both the status and the path show where reading stopped.
  EXPECT_EQ(RunWithBytes(bytes.data(), UINT32(14 * sizeof(char16_t))), EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  EXPECT_EQ(KernelStart().Calls[0].Fdt, PathOf(u"a.dtb"));
}

TEST_F(LoadOptions, OddSizeDropsTheHalfCharacter) {
  std::u16string bytes = u"Image!";
  // 11 bytes hold five whole characters and half of the '!', which must not be made into a
  // character.
  EXPECT_EQ(RunWithBytes(bytes.data(), UINT32(5 * sizeof(char16_t) + 1)), EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  EXPECT_EQ(KernelStart().Calls[0].Kernel, PathOf(u"Image"));
}

TEST_F(LoadOptions, TextAtAnOddAddressIsRead) {
  // One pad byte, then 12 bytes for five characters and the terminator; starting after the pad
  // puts the 16-bit text on an odd address.
  std::vector<uint8_t> buffer(1 + 12, 0);
  std::u16string text = u"Image";
  std::memcpy(buffer.data() + 1, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  EXPECT_EQ(RunWithBytes(buffer.data() + 1, UINT32((text.size() + 1) * sizeof(char16_t))), EFI_LOAD_ERROR);
  ASSERT_EQ(KernelStart().Calls.size(), 1u);
  EXPECT_EQ(KernelStart().Calls[0].Kernel, PathOf(u"Image"));
}

TEST_F(LoadOptions, EveryAllocationFailureEndsCleanly) {
  // Allocations fail in turn: whatever the step, the loader reports a
  // failure and leaves nothing allocated (the fixture checks at teardown,
  // this loop after every run).
  std::u16string options = u"Image -d a.dtb -f i.img -c \"x y\"";
  // Each round fails a later allocation than the one before. When n passes the allocations made
  // before the kernel start, the start is reached and the loop ends; 200 is just a bound so that
  // it cannot run on.
  for (unsigned n = 1; n < 200; ++n) {
    size_t before = Fw().Memory().PoolBlocksOutstanding();
    KernelStart().Calls.clear();
    Fw().Memory().FailNthAllocation(n);
    EFI_STATUS status = RunWithOptions(options);
    // A fault not yet used up must not hit a later allocation of the test or the fixture.
    Fw().Memory().ClearFaultInjection();
    // The last round returns an error too, since the fake start answers Load Error, so the check
    // holds for each n.
    EXPECT_TRUE(EFI_ERROR(status)) << "allocation " << n;
    EXPECT_EQ(Fw().Memory().PoolBlocksOutstanding(), before) << "allocation " << n;
    if (!KernelStart().Calls.empty()) break;  // got all the way to the kernel start
  }
  // Catches a loop that ran to its bound, which would leave the later steps untested.
  EXPECT_FALSE(KernelStart().Calls.empty());
}

TEST_F(LoadOptions, NextWordLeavesTheCursorOnTheEndingCharacter) {
  // KrnLdrNextWord is called here without the loader having been run first, so the test sets the
  // global boot services itself. The words it returns belong to the caller, who frees them to the
  // pool.
  gBS = Bs();
  std::u16string text = u"  one \"t w o\"x";
  const CHAR16 *cursor = text.c_str();
  CHAR16 *word = nullptr;
  ASSERT_EQ(KrnLdrNextWord(&cursor, &word), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(word), u"one");
  // Index 5 is the space after "one": the cursor stays on the character that ended the word, and
  // the next call skips it as a leading blank.
  EXPECT_EQ(cursor, text.c_str() + 5);
  Bs()->FreePool(word);
  ASSERT_EQ(KrnLdrNextWord(&cursor, &word), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(word), u"t w ox");
  EXPECT_EQ(*cursor, u'\0');
  Bs()->FreePool(word);
  // At the end of the text the word is set to null, so there is nothing to free.
  EXPECT_EQ(KrnLdrNextWord(&cursor, &word), EFI_NOT_FOUND);
  EXPECT_EQ(word, nullptr);
}

TEST_F(LoadOptions, DecimalValues) {
  EXPECT_EQ(KrnLdrReadDecimal(u"2272"), 2272u);
  // Leading blanks and zeros are skipped and the first non-digit ends the number, so the 9 is not
  // read; text without digits gives 0.
  EXPECT_EQ(KrnLdrReadDecimal(u" \t007x9"), 7u);
  EXPECT_EQ(KrnLdrReadDecimal(u"abc"), 0u);
  EXPECT_EQ(KrnLdrReadDecimal(u""), 0u);
  EXPECT_EQ(KrnLdrReadDecimal(u"18446744073709551615"), ~0ull);
  // Values beyond 64 bits stay at the largest one instead of wrapping; the line above is 2^64 - 1
  // itself, reached without overflow.
  EXPECT_EQ(KrnLdrReadDecimal(u"99999999999999999999999"), ~0ull);
}

}  // namespace
}  // namespace vantreltest
