// Ip4Echo's load options: the text taken from UTF-16 or ASCII options, and
// the three fields with their bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ip4echo/Ip4EchoOptions.h"

namespace {

// Checks how Ip4Echo's option bytes become text and how that text becomes fields. Utf16 lays out a
// string low byte first, with or without a terminator, and TextOf runs the conversion and hands
// the result back as a plain string, so the conversion tests can compare literals. The parser
// tests take plain text directly and are table driven: one suite lists texts with the fields they
// must give, the other lists texts that must be refused.
std::vector<uint8_t> Utf16(const std::u16string &Text, bool Terminated = true) {
  std::vector<uint8_t> Bytes;
  for (char16_t C : Text) {
    Bytes.push_back(uint8_t(C));
    Bytes.push_back(uint8_t(C >> 8));
  }
  if (Terminated) Bytes.insert(Bytes.end(), {0, 0});
  return Bytes;
}

std::string TextOf(const std::vector<uint8_t> &Options, UINTN Capacity = IP4_ECHO_OPTION_CHARS, bool *Fits = nullptr) {
  // The buffer starts full of 'x', so a terminator found in it was written by the conversion and
  // is not left over from zeroed memory. The extra element lies beyond the capacity that the call
  // is told about.
  std::vector<CHAR8> Text(Capacity + 1, 'x');
  BOOLEAN Result = Ip4EchoOptionsText(Options.data(), UINT32(Options.size()), Text.data(), Capacity);
  if (Fits != nullptr) *Fits = Result != FALSE;
  return std::string(Text.data());
}

TEST(Ip4EchoOptionsText, Utf16AndAsciiGiveTheSameText) {
  EXPECT_EQ(TextOf(Utf16(u"10.88.0.2/24 7 60")), "10.88.0.2/24 7 60");
  EXPECT_EQ(TextOf(Utf16(u"10.88.0.2/24 7 60", false)), "10.88.0.2/24 7 60");
  const std::string Ascii = "10.88.0.2/24 7 60";
  // These bytes carry no terminator, so the stated size alone ends the text, and the conversion
  // has to tell ASCII from UTF-16 by the bytes themselves.
  EXPECT_EQ(TextOf(std::vector<uint8_t>(Ascii.begin(), Ascii.end())), Ascii);
  // A stated size shorter than the text: only that much is read.
  std::vector<uint8_t> Cut = Utf16(u"10.88.0.2/24 7 60");
  // Seven bytes hold three whole UTF-16 units, '1', '0' and '.', plus half of a fourth, which must
  // be left out.
  EXPECT_EQ(TextOf(std::vector<uint8_t>(Cut.begin(), Cut.begin() + 7)), "10.");
  // The text ends at a null character; non-ASCII characters become '?'.
  EXPECT_EQ(TextOf(Utf16(std::u16string(u"1.2.3.4/8 7 1\0 9 9", 18))), "1.2.3.4/8 7 1");
  EXPECT_EQ(TextOf(Utf16(u"1.2.3.4/8 7 \u00e9")), "1.2.3.4/8 7 ?");
}

TEST(Ip4EchoOptionsText, NoOptionsAreAnEmptyTextAndTooLongIsRefused) {
  std::vector<CHAR8> Text(4, 'x');
  // A null pointer counts as no options even though the stated size is 40.
  EXPECT_TRUE(Ip4EchoOptionsText(nullptr, 40, Text.data(), Text.size()));
  EXPECT_EQ(Text[0], 0);

  bool Fits = true;
  // The text has 17 characters and the capacity includes the terminator. With 17 places only 16
  // characters fit and the call reports failure, though the buffer still holds the cut text; 18
  // places are just enough.
  EXPECT_EQ(TextOf(Utf16(u"10.88.0.2/24 7 60"), 17, &Fits), "10.88.0.2/24 7 6");
  EXPECT_FALSE(Fits);
  EXPECT_EQ(TextOf(Utf16(u"10.88.0.2/24 7 60"), 18, &Fits), "10.88.0.2/24 7 60");
  EXPECT_TRUE(Fits);
  // With no capacity there is no room even for the terminator of an empty text, so the call fails.
  EXPECT_FALSE(Ip4EchoOptionsText(nullptr, 0, Text.data(), 0));
}

struct Parsed {
  const char *Text;
  std::vector<uint8_t> Station, Mask;
  unsigned Prefix, Port, Seconds;
};

class Ip4EchoParseGood : public ::testing::TestWithParam<Parsed> {};

TEST_P(Ip4EchoParseGood, GivesTheFields) {
  const Parsed &P = GetParam();
  IP4_ECHO_OPTIONS O = {};
  ASSERT_TRUE(Ip4EchoParseOptions(P.Text, &O)) << P.Text;
  EXPECT_EQ(std::vector<uint8_t>(O.Station.Addr, O.Station.Addr + 4), P.Station);
  EXPECT_EQ(std::vector<uint8_t>(O.SubnetMask.Addr, O.SubnetMask.Addr + 4), P.Mask);
  EXPECT_EQ(O.PrefixLength, P.Prefix);
  EXPECT_EQ(O.Port, P.Port);
  EXPECT_EQ(O.Seconds, P.Seconds);
  // The table has no column for this flag: a prefix of 0 marks the dhcp rows, since a written
  // address needs a prefix of at least 1.
  EXPECT_EQ(O.UseDefaultAddress, P.Prefix == 0);
}

// The rows cover both ends of the ranges: prefix 1 and 32, port 1 and 65535, seconds 0 and 86400.
// Leading zeros stay decimal, so 010 is 10 and not octal 8, and a twenty-digit 9 must not trip the
// overflow check. Prefix 20 fills two mask bytes and four bits of the third, giving 255.255.240.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ip4EchoParseGood,
    ::testing::Values(Parsed{"10.88.0.2/24 7 60", {10, 88, 0, 2}, {255, 255, 255, 0}, 24, 7, 60},
                      Parsed{"  \t192.168.1.200/1\t65535  0 \t", {192, 168, 1, 200}, {128, 0, 0, 0}, 1, 65535, 0},
                      Parsed{"0.0.0.0/32 1 86400", {0, 0, 0, 0}, {255, 255, 255, 255}, 32, 1, 86400},
                      Parsed{"010.001.000.255/20 0007 00000000000000000009", {10, 1, 0, 255}, {255, 255, 240, 0}, 20, 7,
                             9},
                      Parsed{"dhcp 7 60", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 7, 60},
                      Parsed{" dhcp\t65535 0 ", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 65535, 0}));

class Ip4EchoParseBad : public ::testing::TestWithParam<const char *> {};

TEST_P(Ip4EchoParseBad, IsRefusedAndLeavesTheOptions) {
  IP4_ECHO_OPTIONS O = {};
  // A recognisable value set beforehand shows whether a refused text, even one that fails in its
  // last field, has already changed the port.
  O.Port = 1234;
  EXPECT_FALSE(Ip4EchoParseOptions(GetParam(), &O)) << GetParam();
  EXPECT_EQ(O.Port, 1234);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ip4EchoParseBad,
                         ::testing::Values("",                          // nothing
                                           "dhcp/24 7 60",              // dhcp with a prefix
                                           "dhcpx 7 60",                // not the word
                                           "dhcp 7",                    // dhcp without seconds
                                           "DHCP 7 60",                 // the word is lower case
                                           "10.88.0.2/24 7",            // no seconds
                                           "10.88.0.2 7 60",            // no prefix
                                           "10.88.0.2/ 7 60",           // empty prefix
                                           "10.88.0.2/0 7 60",          // prefix below 1
                                           "10.88.0.2/33 7 60",         // prefix above 32
                                           "10.88.0.256/24 7 60",       // part above 255
                                           "10.88.0/24 7 60",           // three parts
                                           "10.88.0.2.1/24 7 60",       // five parts
                                           "10..0.2/24 7 60",           // empty part
                                           "-1.88.0.2/24 7 60",         // sign
                                           "10.88.0.2/24 0 60",         // port 0
                                           "10.88.0.2/24 65536 60",     // port above 65535
                                           "10.88.0.2/24 7 86401",      // too long a wait
                                           "10.88.0.2/24 7 99999999999999999999",  // would wrap
                                           "10.88.0.2/24 7 60 extra",   // a fourth field
                                           "10.88.0.2/24 7 6O",         // a letter
                                           "10.88.0.2/24,7,60",         // not blank-separated
                                           "10.88.0.2/24 0x7 60"));     // not decimal

}  // namespace
