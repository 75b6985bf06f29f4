// Every "%r" name, through the lookup and through both formatter widths,
// and what a status without a name prints.
#include <gtest/gtest.h>

#include <string>

#include "runtime/Format.h"
#include "runtime/StatusName.h"

namespace {

// Checks the text for an EFI_STATUS along three paths: EfiStatusName directly, and %r through the
// wide and the narrow formatter. One table holds statuses with a name, the other statuses without,
// and each case runs through all three paths. For an unnamed status the lookup gives null while
// the formatters fall back to hexadecimal, so the two have to stay in step.
static_assert(EfiStatusName(EFI_SUCCESS) != nullptr && EfiStatusName(EFI_IP_ADDRESS_CONFLICT) == nullptr,
              "the lookup is usable in constant expressions");

struct NamedStatus {
  EFI_STATUS Status;
  const char *Name;
};

// EfiErr sets the top bit, so 2 and EfiErr(2) are separate entries, one a warning and the other an
// error. Spelling and capitals are compared exactly.
constexpr NamedStatus kNamed[] = {
    {0, "Success"},
    {1, "Warning Unknown Glyph"},
    {2, "Warning Delete Failure"},
    {3, "Warning Write Failure"},
    {4, "Warning Buffer Too Small"},
    {5, "Warning Stale Data"},
    {EfiErr(1), "Load Error"},
    {EfiErr(2), "Invalid Parameter"},
    {EfiErr(3), "Unsupported"},
    {EfiErr(4), "Bad Buffer Size"},
    {EfiErr(5), "Buffer Too Small"},
    {EfiErr(6), "Not Ready"},
    {EfiErr(7), "Device Error"},
    {EfiErr(8), "Write Protected"},
    {EfiErr(9), "Out of Resources"},
    {EfiErr(10), "Volume Corrupt"},
    {EfiErr(11), "Volume Full"},
    {EfiErr(12), "No Media"},
    {EfiErr(13), "Media changed"},
    {EfiErr(14), "Not Found"},
    {EfiErr(15), "Access Denied"},
    {EfiErr(16), "No Response"},
    {EfiErr(17), "No mapping"},
    {EfiErr(18), "Time out"},
    {EfiErr(19), "Not started"},
    {EfiErr(20), "Already started"},
    {EfiErr(21), "Aborted"},
    {EfiErr(22), "ICMP Error"},
    {EfiErr(23), "TFTP Error"},
    {EfiErr(24), "Protocol Error"},
    {EfiErr(25), "Incompatible Version"},
    {EfiErr(26), "Security Violation"},
    {EfiErr(27), "CRC Error"},
    {EfiErr(28), "End of Media"},
    {EfiErr(29), "Reserved (29)"},
    {EfiErr(30), "Reserved (30)"},
    {EfiErr(31), "End of File"},
    {EfiErr(32), "Invalid Language"},
    {EfiErr(33), "Compromised Data"},
};

// Sixty-four elements leave ample room, as the longest name in the table has 24 characters.
// Narrowing each character loses nothing because the names are plain ASCII.
std::string Wide(EFI_STATUS Status) {
  CHAR16 Buffer[64];
  FormatString(Buffer, 64, u"%r", Status);
  std::string Out;
  for (const CHAR16 *C = Buffer; *C != 0; ++C) Out += static_cast<char>(*C);
  return Out;
}

// The return builds a std::string from the array, so the text is copied before Buffer goes out of
// scope.
std::string Narrow(EFI_STATUS Status) {
  CHAR8 Buffer[64];
  AsciiFormatString(Buffer, 64, "%r", Status);
  return Buffer;
}

TEST(StatusName, EveryNamedStatus) {
  for (const NamedStatus &Case : kNamed) {
    SCOPED_TRACE(Case.Name);
    ASSERT_NE(EfiStatusName(Case.Status), nullptr);
    EXPECT_STREQ(EfiStatusName(Case.Status), Case.Name);
    EXPECT_EQ(Wide(Case.Status), Case.Name);
    EXPECT_EQ(Narrow(Case.Status), Case.Name);
  }
}

// The table above is keyed by number. This ties some of the symbolic constants to the same names,
// so a constant defined with the wrong code is caught.
TEST(StatusName, NamedConstantsAgreeWithCodes) {
  EXPECT_STREQ(EfiStatusName(EFI_WARN_STALE_DATA), "Warning Stale Data");
  EXPECT_STREQ(EfiStatusName(EFI_NO_MAPPING), "No mapping");
  EXPECT_STREQ(EfiStatusName(EFI_END_OF_FILE), "End of File");
  EXPECT_STREQ(EfiStatusName(EFI_COMPROMISED_DATA), "Compromised Data");
}

// A status without a name prints as upper-case hexadecimal of at least eight
// digits: a 32-bit value in exactly eight, a 64-bit error in full, so the
// error bit is never lost.
TEST(StatusName, OthersPrintAsHexadecimal) {
  // The cases sit around the edges: 6 follows the last named warning, and EFI_IP_ADDRESS_CONFLICT
  // is error 34, or 0x22, just after the last named error, 33. 0x100000000 needs nine digits,
  // which shows that eight is a minimum and not a limit.
  const struct {
    EFI_STATUS Status;
    const char *Text;
  } kOthers[] = {
      {6, "00000006"},
      {0x7fffffff, "7FFFFFFF"},
      {0xdeadbeef, "DEADBEEF"},
      {0x100000000ULL, "100000000"},
      {EfiErr(0), "8000000000000000"},
      {EFI_IP_ADDRESS_CONFLICT, "8000000000000022"},
      {EFI_HTTP_ERROR, "8000000000000023"},
      {EfiErr(0xab), "80000000000000AB"},
      {~0ULL, "FFFFFFFFFFFFFFFF"},
  };
  for (const auto &Case : kOthers) {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(EfiStatusName(Case.Status), nullptr);
    EXPECT_EQ(Wide(Case.Status), Case.Text);
    EXPECT_EQ(Narrow(Case.Status), Case.Text);
  }
}

}  // namespace
