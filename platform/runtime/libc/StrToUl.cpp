// strtoul with the C library's rules, for libfdt in the images: leading
// white space, an optional sign (a minus negates the result), base 0
// choosing 16, 8 or 10 from a "0x" or "0" prefix, bases 2 to 36, ULONG_MAX on
// overflow (there is no errno), and *end at the first character not used,
// or at the string itself when nothing was converted.
#include <libfdt_env.h>

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The value of c as a digit, or 36 when it is none.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

}  // namespace

extern "C" unsigned long strtoul(const char *string, char **end, int base) {
  const char *p = string;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';

  if (base < 0 || base == 1 || base > 36) {
    if (end) *end = const_cast<char *>(string);
    return 0;
  }
  // A "0x" counts as a prefix only when a hexadecimal digit follows it;
  // otherwise the "0" alone is the number.
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }

  const unsigned long limit = ~0ul;
  unsigned long value = 0;
  bool overflow = false;
  const char *digits = p;
  for (unsigned digit; (digit = DigitValue(*p)) < static_cast<unsigned>(base); ++p) {
    if (value > (limit - digit) / static_cast<unsigned long>(base)) overflow = true;
    value = value * static_cast<unsigned long>(base) + digit;
  }
  if (end) *end = const_cast<char *>(p == digits ? string : p);
  if (overflow) return limit;
  return negative ? -value : value;
}
