// The bounded formatter: every conversion and flag in both output widths,
// and the capacity contract (never a character past Capacity, always
// terminated, exact count and truncation report).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Format.h"

namespace {

// Formats into buffers that are longer than the capacity given to the formatter, then inspects
// what was written. Bounded16 and Bounded8 fill a buffer with guard values, make one call and hand
// the outcome to Finish, which packs it into a Result for the tests to compare. F and A are for
// text that must fit: they check guard, flag and length themselves and return only the text. Wide
// output passes through Printable, so both widths are compared as std::string. The capacity tests
// use short, zero-length and null buffers instead.
constexpr UINTN kGuard = 16;
// Not zero, so a buffer that was never written holds no accidental terminator.
constexpr CHAR16 kGuard16 = 0xA5A5;
constexpr CHAR8 kGuard8 = static_cast<CHAR8>(0xA5);

// What one call produced: the text up to the terminator it wrote (or
// "<unterminated>"), its return value and truncation flag, and whether the
// guard region after Capacity survived.
struct Result {
  std::string Text;
  UINTN Length;
  bool Truncated;
  bool GuardIntact;
};

std::string Printable(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C >= 0x20 && C < 0x7F) {
      Out += static_cast<char>(C);
    } else {
      // An escape takes six characters and a terminator, because a char16_t needs at most four
      // hexadecimal digits.
      char Escape[8];
      snprintf(Escape, sizeof(Escape), "\\u%04X", static_cast<unsigned>(C));
      Out += Escape;
    }
  }
  return Out;
}

// Length and Truncated are passed on as the formatter reported them, while the text is measured
// from the buffer itself. A test can thus catch a report that disagrees with what was written.
template <typename Char>
Result Finish(const std::vector<Char> &Buffer, UINTN Capacity, UINTN Length, BOOLEAN Truncated, Char Guard) {
  Result R{"<unterminated>", Length, Truncated != FALSE, true};
  for (UINTN Index = Capacity; Index < Buffer.size(); ++Index)
    if (Buffer[Index] != Guard) R.GuardIntact = false;
  // The search ends at Capacity, so a terminator written beyond it does not count and leaves the
  // placeholder in Text. With Capacity 0 the loop does not run.
  for (UINTN Index = 0; Index < Capacity; ++Index) {
    if (Buffer[Index] == 0) {
      std::basic_string<Char> Text(Buffer.data(), Index);
      // Only the branch for the actual width is compiled; a std::u16string could not be assigned
      // to Text.
      if constexpr (sizeof(Char) == 2) {
        R.Text = Printable(Text);
      } else {
        R.Text = Text;
      }
      break;
    }
  }
  return R;
}

// The buffer has kGuard more elements than the formatter is told about, so a write past Capacity
// lands in owned memory and is detected. Even Capacity 0 passes a real, non-null buffer.
Result Bounded16(UINTN Capacity, const CHAR16 *Format, ...) {
  std::vector<CHAR16> Buffer(Capacity + kGuard, kGuard16);
  va_list Args;
  va_start(Args, Format);
  // Starts out non-zero, so if the formatter left it untouched, it would read as truncated and
  // fail the tests that expect a fit.
  BOOLEAN Truncated = 2;
  UINTN Length = VFormatString(Buffer.data(), Capacity, Format, Args, &Truncated);
  va_end(Args);
  return Finish(Buffer, Capacity, Length, Truncated, kGuard16);
}

Result Bounded8(UINTN Capacity, const CHAR8 *Format, ...) {
  std::vector<CHAR8> Buffer(Capacity + kGuard, kGuard8);
  va_list Args;
  va_start(Args, Format);
  BOOLEAN Truncated = 2;
  UINTN Length = AsciiVFormatString(Buffer.data(), Capacity, Format, Args, &Truncated);
  va_end(Args);
  return Finish(Buffer, Capacity, Length, Truncated, kGuard8);
}

// Formats through the variadic CHAR16 form into a roomy guarded buffer and
// checks that the count matches the text.
constexpr UINTN kRoomy = 512;

std::string F(const CHAR16 *Format, ...) {
  std::vector<CHAR16> Buffer(kRoomy + kGuard, kGuard16);
  va_list Args;
  va_start(Args, Format);
  BOOLEAN Truncated = 2;
  UINTN Length = VFormatString(Buffer.data(), kRoomy, Format, Args, &Truncated);
  va_end(Args);
  Result R = Finish(Buffer, kRoomy, Length, Truncated, kGuard16);
  EXPECT_TRUE(R.GuardIntact);
  EXPECT_FALSE(R.Truncated);
  // Measured on the raw buffer because R.Text can be longer: Printable turns one character such as
  // 0xE9 into six.
  EXPECT_EQ(Length, std::char_traits<CHAR16>::length(Buffer.data()));
  return R.Text;
}

std::string A(const CHAR8 *Format, ...) {
  std::vector<CHAR8> Buffer(kRoomy + kGuard, kGuard8);
  va_list Args;
  va_start(Args, Format);
  BOOLEAN Truncated = 2;
  UINTN Length = AsciiVFormatString(Buffer.data(), kRoomy, Format, Args, &Truncated);
  va_end(Args);
  Result R = Finish(Buffer, kRoomy, Length, Truncated, kGuard8);
  EXPECT_TRUE(R.GuardIntact);
  EXPECT_FALSE(R.Truncated);
  // Narrow text is not escaped, so its size can be compared with the count directly.
  EXPECT_EQ(Length, R.Text.size());
  return R.Text;
}

TEST(Format, IntegerConversions) {
  EXPECT_EQ(F(u"%d", 42), "42");
  EXPECT_EQ(F(u"%d", -42), "-42");
  EXPECT_EQ(F(u"%d", 0), "0");
  // INT_MIN has no positive counterpart in 32 bits, so negating it as an int before printing the
  // digits would overflow.
  EXPECT_EQ(F(u"%d %d", INT_MIN, INT_MAX), "-2147483648 2147483647");
  EXPECT_EQ(F(u"%u", 4294967295u), "4294967295");
  EXPECT_EQ(F(u"%x", 0xdeadbeefu), "deadbeef");
  EXPECT_EQ(F(u"%X", 0xdeadbeefu), "DEADBEEF");
  EXPECT_EQ(F(u"%x", 0u), "0");
  EXPECT_EQ(F(u"%lx", 0x123456789abcdef0ULL), "123456789abcdef0");
  EXPECT_EQ(F(u"%lX", 0x123456789abcdef0ULL), "123456789ABCDEF0");
  EXPECT_EQ(F(u"%ld", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(F(u"%ld", INT64_MAX), "9223372036854775807");
  EXPECT_EQ(F(u"%lu", UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(F(u"%lu", static_cast<UINTN>(4096)), "4096");
  EXPECT_EQ(F(u"%p", reinterpret_cast<void *>(0x4000f000)), "000000004000F000");
}

TEST(Format, NoLengthModifierReads32BitsAndLReads64) {
  // The same bits are read at two widths: 0x80000000 is negative as a 32-bit integer and
  // 2147483648 as a 64-bit one.
  EXPECT_EQ(F(u"%d", static_cast<int>(0x80000000u)), "-2147483648");
  EXPECT_EQ(F(u"%ld", static_cast<INT64>(0x80000000u)), "2147483648");
  EXPECT_EQ(F(u"%u", static_cast<unsigned>(-1)), "4294967295");
  EXPECT_EQ(F(u"%lu", static_cast<UINT64>(-1)), "18446744073709551615");
  EXPECT_EQ(F(u"%lx", 0x1ffffffffULL), "1ffffffff");
  // Argument sizes interleaved: a wrong size would shift every later one.
  EXPECT_EQ(F(u"%d %lx %u %lX %d", 1, 0x100000000ULL, 2u, 0xABCDEF0123ULL, -3), "1 100000000 2 ABCDEF0123 -3");
  EXPECT_EQ(A("%d.%d.%d.%d", 192, 168, 0, 1), "192.168.0.1");
}

TEST(Format, StringsAndCharacters) {
  EXPECT_EQ(F(u"%a", "ascii"), "ascii");
  EXPECT_EQ(F(u"%s", u"wide"), "wide");
  EXPECT_EQ(F(u"%a|%s", static_cast<const CHAR8 *>(nullptr), static_cast<const CHAR16 *>(nullptr)),
            "(null)|(null)");
  EXPECT_EQ(F(u"%c%c", u'O', u'K'), "OK");
  // A zero character adds nothing to the output. Were it written, it would end the text before the
  // closing bracket.
  EXPECT_EQ(F(u"[%c]", 0), "[]");
  EXPECT_EQ(F(u"100%%"), "100%");
  EXPECT_EQ(F(u"%s", u""), "");
  EXPECT_EQ(F(u"IPv4 (SrcIP=%d.%d.%d.%d)", 10, 0, 2, 15), "IPv4 (SrcIP=10.0.2.15)");
  EXPECT_EQ(F(u"Linux boot loader error - %r.\r\n", EFI_NOT_FOUND),
            "Linux boot loader error - Not Found.\\u000D\\u000A");
}

TEST(Format, WidthsZeroPadAndLeftJustify) {
  EXPECT_EQ(F(u"[%5d]", 42), "[   42]");
  EXPECT_EQ(F(u"[%-5d]", 42), "[42   ]");
  EXPECT_EQ(F(u"[%05d]", 42), "[00042]");
  // The sign counts towards the width and comes before the zeros: -42 takes three of five columns,
  // which leaves two zeros.
  EXPECT_EQ(F(u"[%05d]", -42), "[-0042]");
  // Left justification overrides zero padding, in whichever order the two flags are given, as the
  // next line shows.
  EXPECT_EQ(F(u"[%-05d]", -42), "[-42  ]");
  EXPECT_EQ(F(u"[%0-5d]", 7), "[7    ]");
  // The width is a minimum; longer text is not cut.
  EXPECT_EQ(F(u"[%2d]", 12345), "[12345]");
  EXPECT_EQ(F(u"[%08X]", 0xbeefu), "[0000BEEF]");
  EXPECT_EQ(F(u"[%016lx]", 0xfeedULL), "[000000000000feed]");
  EXPECT_EQ(F(u"[%-4x]", 0xau), "[a   ]");
  EXPECT_EQ(F(u"[%02x:%02x]", 0x0u, 0xabu), "[00:ab]");
  EXPECT_EQ(F(u"[%6s]", u"ab"), "[    ab]");
  EXPECT_EQ(F(u"[%-6a]", "ab"), "[ab    ]");
  EXPECT_EQ(F(u"[%06s]", u"ab"), "[    ab]");  // zeros pad numbers only
  EXPECT_EQ(F(u"[%3c]", u'Z'), "[  Z]");
  EXPECT_EQ(F(u"[%-3c]", u'Z'), "[Z  ]");
  EXPECT_EQ(F(u"[%12r]", EFI_SUCCESS), "[     Success]");
  EXPECT_EQ(F(u"[%-12r]", EFI_SUCCESS), "[Success     ]");
  // Status 6 has no name and prints as eight digits, so a width of ten adds two blanks. The width
  // applies to this fallback too.
  EXPECT_EQ(F(u"[%10r]", static_cast<EFI_STATUS>(6)), "[  00000006]");
}

TEST(Format, HugeWidthIsClamped) {
  // The number is too large for 64 bits, so the width must be limited while its digits are read. F
  // also expects no truncation, so kFormatMaxWidth has to stay below kRoomy.
  EXPECT_EQ(F(u"%99999999999999999999d", 1), std::string(kFormatMaxWidth - 1, ' ') + "1");
}

TEST(Format, UnknownConversionsPrintLiterallyWithoutConsumingAnArgument) {
  EXPECT_EQ(F(u"%q"), "%q");
  // The flag and width are echoed along with the unknown letter, and %d still finds the 5, so no
  // argument was skipped.
  EXPECT_EQ(F(u"%-08k|%d", 5), "%-08k|5");
  EXPECT_EQ(F(u"%w%d", 7), "%w7");
  EXPECT_EQ(F(u"%lq%d", 8), "%lq8");
  EXPECT_EQ(F(u"end %"), "end %");
  EXPECT_EQ(F(u"end %-5"), "end %-5");
  EXPECT_EQ(F(u"end %l"), "end %l");
}

TEST(Format, NullFormatGivesEmptyText) {
  // The empty text must still be terminated, or Finish would give back its placeholder.
  EXPECT_EQ(F(nullptr), "");
  EXPECT_EQ(A(nullptr), "");
}

TEST(Format, AsciiFormMirrorsTheWideForm) {
  EXPECT_EQ(A("%d|%u|%x|%X|%lx|%ld|%lu", -1, 1u, 0xabu, 0xabu, 0x1234567890ULL, INT64_MIN, UINT64_MAX),
            "-1|1|ab|AB|1234567890|-9223372036854775808|18446744073709551615");
  EXPECT_EQ(A("[%-4a][%4s][%c][%r][%05d]", "x", u"y", u'z', EFI_TIMEOUT, 9), "[x   ][   y][z][Time out][00009]");
  EXPECT_EQ(A("%a", static_cast<const CHAR8 *>(nullptr)), "(null)");
  EXPECT_EQ(A("%q%%"), "%q%");
}

TEST(Format, CharactersOutsideTheOutputRange) {
  // ASCII output cannot hold a CHAR16 above 0x7F.
  EXPECT_EQ(A("%s|%c", u"caf\u00e9", 0x263A), "caf?|?");
  // Wide output widens a %a byte to the code point of the same value.
  EXPECT_EQ(F(u"%a", "\xe9"), "\\u00E9");
  EXPECT_EQ(F(u"%s", u"\u263A"), "\\u263A");
}

TEST(Format, VariadicFormsMatchVaListForms) {
  CHAR16 Wide[32];
  // The count leaves out the terminator: x, - and 5 make 3.
  EXPECT_EQ(FormatString(Wide, 32, u"%a-%d", "x", 5), 3u);
  EXPECT_EQ(std::u16string(Wide), u"x-5");
  CHAR8 Narrow[32];
  EXPECT_EQ(AsciiFormatString(Narrow, 32, "%s-%lx", u"y", 0xffULL), 4u);
  EXPECT_STREQ(Narrow, "y-ff");
}

// ---- Capacity -------------------------------------------------------------------

TEST(FormatCapacity, ZeroCapacityWritesNothing) {
  Result R = Bounded16(0, u"abc");
  EXPECT_EQ(R.Length, 0u);
  EXPECT_TRUE(R.Truncated);
  EXPECT_TRUE(R.GuardIntact);
  EXPECT_EQ(R.Text, "<unterminated>");

  // Even an empty result needs room for its terminator.
  R = Bounded8(0, "");
  EXPECT_TRUE(R.Truncated);
  EXPECT_TRUE(R.GuardIntact);
}

TEST(FormatCapacity, CapacityOneHoldsOnlyTheTerminator) {
  Result R = Bounded16(1, u"%d", 123);
  EXPECT_EQ(R.Text, "");
  EXPECT_EQ(R.Length, 0u);
  EXPECT_TRUE(R.Truncated);
  EXPECT_TRUE(R.GuardIntact);

  // An empty text needs just the terminator, so at the same capacity nothing is lost here.
  R = Bounded8(1, "");
  EXPECT_EQ(R.Text, "");
  EXPECT_FALSE(R.Truncated);
}

TEST(FormatCapacity, ExactFitIsNotTruncatedOneLessIs) {
  // Five characters and the terminator take exactly six elements.
  Result Fits = Bounded16(6, u"%s", u"hello");
  EXPECT_EQ(Fits.Text, "hello");
  EXPECT_EQ(Fits.Length, 5u);
  EXPECT_FALSE(Fits.Truncated);
  EXPECT_TRUE(Fits.GuardIntact);

  Result Short = Bounded16(5, u"%s", u"hello");
  EXPECT_EQ(Short.Text, "hell");
  // The length is that of the text actually stored, not, as with snprintf, the length the full
  // text would have had.
  EXPECT_EQ(Short.Length, 4u);
  EXPECT_TRUE(Short.Truncated);
  EXPECT_TRUE(Short.GuardIntact);
}

TEST(FormatCapacity, CutInsideAConversion) {
  EXPECT_EQ(Bounded16(3, u"%d", 12345).Text, "12");
  // Padding is output like any other: three of the nine blanks fill the space, and the digit is
  // never reached.
  EXPECT_EQ(Bounded16(4, u"%10d", 7).Text, "   ");
  EXPECT_EQ(Bounded16(4, u"%r", EFI_NOT_FOUND).Text, "Not");
  EXPECT_EQ(Bounded8(5, "%lx", 0x123456789ULL).Text, "1234");
  EXPECT_EQ(Bounded8(3, "%-6a|", "ab").Text, "ab");
}

// Passes a non-zero capacity, so the formatter has to notice the null buffer itself and cannot
// rely on a capacity check.
UINTN NullBuffer16(BOOLEAN *Truncated, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Length = VFormatString(nullptr, 10, Format, Args, Truncated);
  va_end(Args);
  return Length;
}

TEST(FormatCapacity, NullBufferWritesNothing) {
  // Starts as FALSE so that the TRUE expected below must come from the call.
  BOOLEAN Truncated = FALSE;
  EXPECT_EQ(NullBuffer16(&Truncated, u"%d", 5), 0u);
  EXPECT_TRUE(Truncated);
  EXPECT_EQ(FormatString(nullptr, 10, u"abc"), 0u);
  EXPECT_EQ(AsciiFormatString(nullptr, 10, "abc"), 0u);
}

// Every capacity from 0 past the full length: the count, the prefix, the
// terminator and the guard region, in both widths.
TEST(FormatCapacity, EveryCapacityKeepsTheContract) {
  const std::string Full = "id=-17 mac=00:1A ip=10.0.0.1 Buffer Too Small";
  // The last three rounds are the boundary: at Full.size() one character is lost, one more fits
  // exactly, and two more leave an element to spare.
  for (UINTN Capacity = 0; Capacity <= Full.size() + 2; ++Capacity) {
    SCOPED_TRACE(Capacity);
    // One element is kept for the terminator. Zero is handled apart because Capacity is unsigned:
    // 0 - 1 would wrap round and the minimum would become the full size.
    const UINTN Expected = Capacity == 0 ? 0 : std::min<UINTN>(Full.size(), Capacity - 1);
    const bool Truncated = Capacity <= Full.size();
    for (Result R : {Bounded16(Capacity, u"id=%d mac=%02X:%02X ip=%a %r", -17, 0u, 0x1au, "10.0.0.1",
                               EFI_BUFFER_TOO_SMALL),
                     Bounded8(Capacity, "id=%d mac=%02X:%02X ip=%a %r", -17, 0u, 0x1au, "10.0.0.1",
                              EFI_BUFFER_TOO_SMALL)}) {
      EXPECT_TRUE(R.GuardIntact);
      EXPECT_EQ(R.Length, Expected);
      EXPECT_EQ(R.Truncated, Truncated);
      EXPECT_EQ(R.Text, Capacity == 0 ? "<unterminated>" : Full.substr(0, Expected));
    }
  }
}

}  // namespace
