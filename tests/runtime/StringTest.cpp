// String helpers: lengths, comparisons (unsigned, bounded, stopping at the
// terminator) and the bounded copies' contract on every failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/String.h"

namespace {

// Checks the string helpers in three groups: lengths and sizes, comparisons, and bounded copies
// with their conversions between 8-bit and 16-bit text. Ordering results go through Sign, so the
// tests depend on the direction of a difference and not on its size. Most copy tests first fill
// the destination with a known pattern, then look at single elements to see where the call wrote.
// Capacities count elements and include the terminator, so three characters need a capacity of 4.
TEST(String, Lengths) {
  EXPECT_EQ(StrLen(u""), 0u);
  EXPECT_EQ(StrLen(u"abc"), 3u);
  // StrSize counts bytes with the terminator: the empty string takes 2, and "abc" takes (3 + 1) *
  // 2 = 8.
  EXPECT_EQ(StrSize(u""), 2u);
  EXPECT_EQ(StrSize(u"abc"), 8u);
  EXPECT_EQ(StrnLen(u"abc", 2), 2u);
  EXPECT_EQ(StrnLen(u"abc", 10), 3u);
  EXPECT_EQ(StrnLen(u"abc", 0), 0u);
  EXPECT_EQ(AsciiStrLen(""), 0u);
  EXPECT_EQ(AsciiStrLen("bootargs"), 8u);
  EXPECT_EQ(AsciiStrnLen("bootargs", 4), 4u);
}

TEST(String, BoundedLengthReadsNoFurther) {
  // Unterminated text, as load options may be: ASan catches a read past it.
  auto Text = std::make_unique<CHAR16[]>(3);
  Text[0] = u'a';
  Text[1] = u'b';
  Text[2] = u'c';
  // The bound equals the array length, so StrnLen has to test the bound before it loads another
  // character.
  EXPECT_EQ(StrnLen(Text.get(), 3), 3u);
}

int Sign(INTN Value) { return Value < 0 ? -1 : (Value > 0 ? 1 : 0); }

TEST(String, Comparisons) {
  EXPECT_EQ(StrCmp(u"", u""), 0);
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_EQ(Sign(StrCmp(u"ab", u"abc")), -1);
  EXPECT_EQ(Sign(StrCmp(u"abd", u"abc")), 1);
  // 0xFFFF must sort above 0x61. Their difference, 0xFF9E, would turn negative if it were cut down
  // to a signed 16-bit value.
  EXPECT_EQ(Sign(StrCmp(u"\xFFFF", u"a")), 1);
  // The strings first differ at index 3, so a bound of 3 stops just before the difference and a
  // bound of 4 includes it.
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_EQ(Sign(StrnCmp(u"abcX", u"abcY", 4)), -1);
  EXPECT_EQ(StrnCmp(u"x", u"y", 0), 0);
  EXPECT_EQ(StrnCmp(u"ab", u"ab", 100), 0);  // stops at the terminator
  EXPECT_EQ(Sign(StrnCmp(u"ab", u"abc", 100)), -1);

  EXPECT_EQ(AsciiStrCmp("initrd", "initrd"), 0);
  EXPECT_EQ(Sign(AsciiStrCmp("a", "b")), -1);
  // CHAR8 is signed: bytes compare as unsigned values.
  EXPECT_EQ(Sign(AsciiStrCmp("\x80", "a")), 1);
  // The shared prefix "linux,initrd-" is 13 characters long. The 14th compares 's' with 'e', which
  // gives the positive result below.
  EXPECT_EQ(AsciiStrnCmp("linux,initrd-start", "linux,initrd-end", 13), 0);
  EXPECT_EQ(Sign(AsciiStrnCmp("linux,initrd-start", "linux,initrd-end", 14)), 1);
  EXPECT_EQ(AsciiStrnCmp("a", "a", 50), 0);
}

// Neither pattern is zero, so an element the call left alone can't be mistaken for a terminator.
constexpr CHAR16 kFill16 = 0x7777;
constexpr CHAR8 kFill8 = 0x77;

TEST(StringCopy, FitsExactlyOrFailsWithEmptyDestination) {
  CHAR16 Buffer[8];
  std::fill(std::begin(Buffer), std::end(Buffer), kFill16);
  // Three characters and the terminator use the whole capacity of 4, which makes index 4 the first
  // element that must keep its fill.
  EXPECT_EQ(StrCpyS(Buffer, 4, u"abc"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"abc");
  EXPECT_EQ(Buffer[4], kFill16);

  std::fill(std::begin(Buffer), std::end(Buffer), kFill16);
  EXPECT_EQ(StrCpyS(Buffer, 3, u"abc"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Buffer[1], kFill16);  // no partial copy
  EXPECT_EQ(Buffer[3], kFill16);

  EXPECT_EQ(StrCpyS(Buffer, 1, u""), EFI_SUCCESS);
  EXPECT_EQ(Buffer[0], 0);
}

TEST(StringCopy, InvalidArguments) {
  CHAR16 Buffer[4] = {kFill16, kFill16, kFill16, kFill16};
  EXPECT_EQ(StrCpyS(nullptr, 4, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 0, u"a"), EFI_INVALID_PARAMETER);
  // A capacity of 0 leaves no room even for a terminator, so the buffer keeps its fill. With a
  // null source the destination is usable, and it is emptied.
  EXPECT_EQ(Buffer[0], kFill16);
  EXPECT_EQ(StrCpyS(Buffer, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer[0], 0);
}

TEST(StringCopy, OverlapIsRefusedAndLeavesBothUntouched) {
  CHAR16 Buffer[8] = u"abcdef";
  EXPECT_EQ(StrCpyS(Buffer + 2, 6, Buffer), EFI_INVALID_PARAMETER);
  // The destination covers indexes 0 to 2 and the source starts at 2, so they share one element.
  // Emptying the destination here would damage the source, hence no write at all.
  EXPECT_EQ(StrCpyS(Buffer, 3, Buffer + 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::u16string(Buffer), u"abcdef");
  // Adjacent is not overlapping.
  EXPECT_EQ(StrCpyS(Buffer, 3, Buffer + 5), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"f");
}

TEST(StringCopy, ReadsNoMoreSourceThanFits) {
  auto Source = std::make_unique<CHAR16[]>(4);
  for (int Index = 0; Index < 4; ++Index) Source[Index] = u'x';
  CHAR16 Buffer[4];
  // The source has no terminator, so looking for one past the capacity of 4 would read beyond the
  // allocation.
  EXPECT_EQ(StrCpyS(Buffer, 4, Source.get()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Buffer[0], 0);
}

TEST(StringConvert, AsciiToUcs2) {
  CHAR16 Buffer[8];
  std::fill(std::begin(Buffer), std::end(Buffer), kFill16);
  EXPECT_EQ(AsciiStrToStrS("ab c", Buffer, 5), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"ab c");
  EXPECT_EQ(Buffer[5], kFill16);
  EXPECT_EQ(AsciiStrToStrS("ab c", Buffer, 4), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Buffer[0], 0);
  // 0xE9 lies outside ASCII and is refused rather than widened, even though the capacity is ample.
  EXPECT_EQ(AsciiStrToStrS("caf\xe9", Buffer, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(AsciiStrToStrS(nullptr, Buffer, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrToStrS("a", nullptr, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrToStrS("a", Buffer, 0), EFI_INVALID_PARAMETER);
}

TEST(StringConvert, Ucs2ToAscii) {
  CHAR8 Buffer[8];
  std::fill(std::begin(Buffer), std::end(Buffer), kFill8);
  EXPECT_EQ(StrToAsciiStrS(u"root=/dev/vda", Buffer, 8), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Buffer[1], kFill8);
  EXPECT_EQ(StrToAsciiStrS(u"quiet", Buffer, 6), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "quiet");
  EXPECT_EQ(Buffer[6], kFill8);
  EXPECT_EQ(StrToAsciiStrS(u"\u00e9", Buffer, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer[0], 0);
  // 0x7F is the highest ASCII value and still converts.
  EXPECT_EQ(StrToAsciiStrS(u"\x7f", Buffer, 8), EFI_SUCCESS);
  EXPECT_EQ(StrToAsciiStrS(u"", Buffer, 1), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "");
}

TEST(StringConvert, OverlapAcrossWidthsIsRefused) {
  alignas(8) UINT8 Storage[32] = {};
  auto *Wide = reinterpret_cast<CHAR16 *>(Storage);
  Wide[0] = u'a';
  Wide[1] = u'b';
  Wide[2] = 0;
  // The wide string fills bytes 0 to 5 and the narrow buffer starts at byte 4, on the wide
  // terminator. Overlap therefore has to be worked out in bytes, since the element sizes differ.
  auto *Narrow = reinterpret_cast<CHAR8 *>(Storage + 4);
  EXPECT_EQ(StrToAsciiStrS(Wide, Narrow, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Wide[1], u'b');
}

}  // namespace
