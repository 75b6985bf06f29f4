/*
 * Serves the collation protocol through free functions whose addresses the constructor puts in the
 * object's protocol table. They work on their text arguments and ignore the protocol pointer; only
 * StriColl reaches an object, through gCollation, to count the call. Comparison, pattern matching
 * and FAT names all fold characters with ToUpper, so its letter ranges decide what counts as
 * equal.
 */
#include "sim/collation/SimUnicodeCollation.h"

#include "sim/SimProtocolDb.h"

namespace sim {
namespace {

// The object constructed last. With two alive, comparisons made through either table are counted
// on this one.
SimUnicodeCollation *gCollation = nullptr;

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *a, CHAR16 *b) {
  if (gCollation != nullptr) gCollation->CountComparison();
  for (;; ++a, ++b) {
    CHAR16 x = SimUnicodeCollation::ToUpper(*a);
    CHAR16 y = SimUnicodeCollation::ToUpper(*b);
    // The sign orders the strings: "a" against "B" gives 0x41 - 0x42 = -1. A string that ends
    // first yields 0 here and sorts before its longer continuation.
    if (x != y) return INTN(x) - INTN(y);
    if (x == 0) return 0;
  }
}

// '*' any run, '?' any one character, '[abc]' / '[a-z]' one of a set.
bool Match(const CHAR16 *s, const CHAR16 *p) {
  for (; *p != 0; ++p) {
    switch (*p) {
      case u'*':
        // Tries the rest of the pattern at each tail of s, the empty one included, so "a*" matches
        // "a".
        for (const CHAR16 *t = s;; ++t) {
          if (Match(t, p + 1)) return true;
          if (*t == 0) return false;
        }
      case u'?':
        if (*s++ == 0) return false;
        break;
      case u'[': {
        CHAR16 c = SimUnicodeCollation::ToUpper(*s++);
        if (c == 0) return false;
        bool found = false;
        ++p;
        for (; *p != 0 && *p != u']'; ++p) {
          CHAR16 lo = SimUnicodeCollation::ToUpper(*p);
          CHAR16 hi = lo;
          // A '-' right before ']' is a plain member of the set. For a range, p stops on the upper
          // bound and the loop's ++p steps past it.
          if (p[1] == u'-' && p[2] != 0 && p[2] != u']') {
            hi = SimUnicodeCollation::ToUpper(p[2]);
            p += 2;
          }
          if (c >= lo && c <= hi) found = true;
        }
        if (*p == 0 || !found) return false;
        break;
      }
      default:
        // At the end of s the 0 differs from the pattern character, so s is not read beyond its
        // terminator.
        if (SimUnicodeCollation::ToUpper(*s++) != SimUnicodeCollation::ToUpper(*p)) return false;
    }
  }
  return *s == 0;
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *string, CHAR16 *pattern) {
  return Match(string, pattern) ? TRUE : FALSE;
}
VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *s) {
  for (; *s != 0; ++s) *s = SimUnicodeCollation::ToLower(*s);
}
VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *s) {
  for (; *s != 0; ++s) *s = SimUnicodeCollation::ToUpper(*s);
}
VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN size, CHAR8 *fat, CHAR16 *string) {
  // Going through UINT8 keeps bytes from 0x80 up from being sign-extended.
  for (UINTN i = 0; i < size && fat[i] != 0; ++i) *string++ = CHAR16(UINT8(fat[i]));
  *string = 0;
}
BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *string, UINTN size, CHAR8 *fat) {
  BOOLEAN lossy = FALSE;
  UINTN i = 0;
  for (; *string != 0 && i < size; ++string) {
    CHAR16 c = SimUnicodeCollation::ToUpper(*string);
    // Dots and spaces take no room in fat: "a.txt" becomes "ATXT".
    if (c == u'.' || c == u' ') continue;
    if (c > 0x7F) {
      fat[i++] = '_';
      lossy = TRUE;
    } else {
      fat[i++] = CHAR8(c);
    }
  }
  return lossy;
}

}  // namespace

CHAR16 SimUnicodeCollation::ToUpper(CHAR16 c) {
  if (c >= u'a' && c <= u'z') return CHAR16(c - 0x20);
  // 0xF7 is the division sign, not a letter.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return CHAR16(c - 0x20);  // Latin-1
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return CHAR16(c - 0x20);  // Greek
  if (c >= 0x430 && c <= 0x44F) return CHAR16(c - 0x20);  // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return CHAR16(c - 0x50);
  return c;
}

CHAR16 SimUnicodeCollation::ToLower(CHAR16 c) {
  if (c >= u'A' && c <= u'Z') return CHAR16(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return CHAR16(c + 0x20);
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return CHAR16(c + 0x20);
  if (c >= 0x410 && c <= 0x42F) return CHAR16(c + 0x20);
  if (c >= 0x400 && c <= 0x40F) return CHAR16(c + 0x50);
  return c;
}

SimUnicodeCollation::SimUnicodeCollation(Firmware &firmware, CollationKind kind)
    : firmware_(firmware),
      guid_(kind == CollationKind::Uefi2 ? &gEfiUnicodeCollation2ProtocolGuid : &gEfiUnicodeCollationProtocolGuid) {
  if (kind == CollationKind::Efi11) {
    languages_[0] = 'e';
    languages_[1] = 'n';
    languages_[2] = 'g';
    languages_[3] = 0;
  }
  protocol_ = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, languages_};
  gCollation = this;
  firmware_.Protocols().InstallProtocolInterface(&handle_, guid_, EFI_NATIVE_INTERFACE, &protocol_);
}

SimUnicodeCollation::~SimUnicodeCollation() {
  firmware_.Protocols().UninstallProtocolInterface(handle_, guid_, &protocol_);
  // An older object must not clear the pointer of a newer one.
  if (gCollation == this) gCollation = nullptr;
}

}  // namespace sim
