// The formatter behind FormatString and AsciiFormatString: one engine for
// both character widths. The format string is trusted (it is ours); the
// arguments it names are not inspected beyond what the conversion reads.
#include "runtime/Format.h"

#include "runtime/StatusName.h"

namespace {

// Longest digit string of a 64-bit value: 20 decimal digits.
constexpr UINTN kMaxDigits = 20;
constexpr UINTN kStatusMinDigits = 8;
constexpr UINTN kPointerDigits = 16;

constexpr const CHAR8 kNullText[] = "(null)";

// Output side: counts what it stores, never stores past Capacity - 1 and
// remembers that something was dropped.
template <typename Char>
class Output {
 public:
  Output(Char *Buffer, UINTN Capacity) : Buffer_(Buffer), Capacity_(Buffer == nullptr ? 0 : Capacity) {}

  void Put(Char C) {
    if (Length_ + 1 < Capacity_) {
      Buffer_[Length_++] = C;
    } else {
      Lost_ = true;
    }
  }

  void PutRepeated(Char C, UINTN Count) {
    for (UINTN Index = 0; Index < Count; ++Index) Put(C);
  }

  // A CHAR16 taken from a %s or %c argument.
  void PutWide(CHAR16 C) {
    if constexpr (sizeof(Char) == 1) {
      Put(C <= 0x7F ? static_cast<Char>(C) : '?');
    } else {
      Put(C);
    }
  }

  // A byte taken from a %a argument or from the status table.
  void PutNarrow(CHAR8 C) {
    if constexpr (sizeof(Char) == 1) {
      Put(C);
    } else {
      Put(static_cast<Char>(static_cast<UINT8>(C)));
    }
  }

  UINTN Finish(BOOLEAN *Truncated) {
    if (Capacity_ > 0) Buffer_[Length_] = 0;
    if (Truncated != nullptr) *Truncated = (Lost_ || Capacity_ == 0) ? TRUE : FALSE;
    return Length_;
  }

 private:
  Char *Buffer_;
  UINTN Capacity_;
  UINTN Length_ = 0;
  bool Lost_ = false;
};

// Flags and width of one conversion.
struct Layout {
  bool LeftJustify = false;
  bool ZeroPad = false;
  UINTN Width = 0;
};

template <typename Char>
void PadBefore(Output<Char> &Out, const Layout &S, UINTN Length) {
  if (!S.LeftJustify && S.Width > Length) Out.PutRepeated(' ', S.Width - Length);
}

template <typename Char>
void PadAfter(Output<Char> &Out, const Layout &S, UINTN Length) {
  if (S.LeftJustify && S.Width > Length) Out.PutRepeated(' ', S.Width - Length);
}

// Magnitude in the given base with at least MinDigits digits; a '-' before
// it when Negative. Zero padding goes between the sign and the digits.
template <typename Char>
void EmitNumber(Output<Char> &Out, const Layout &S, UINT64 Magnitude, bool Negative, unsigned Base, bool Upper,
                UINTN MinDigits) {
  const CHAR8 *Digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  CHAR8 Reversed[kMaxDigits];
  UINTN Count = 0;
  do {
    Reversed[Count++] = Digits[Magnitude % Base];
    Magnitude /= Base;
  } while (Magnitude != 0);

  UINTN Leading = MinDigits > Count ? MinDigits - Count : 0;
  UINTN Length = (Negative ? 1 : 0) + Leading + Count;
  if (S.ZeroPad && !S.LeftJustify && S.Width > Length) {
    Leading += S.Width - Length;
    Length = S.Width;
  }

  PadBefore(Out, S, Length);
  if (Negative) Out.Put('-');
  Out.PutRepeated('0', Leading);
  while (Count > 0) Out.Put(Reversed[--Count]);
  PadAfter(Out, S, Length);
}

template <typename Char>
void EmitSigned(Output<Char> &Out, const Layout &S, INT64 Value) {
  // Negate in unsigned arithmetic so that INT64_MIN has a magnitude.
  UINT64 Magnitude = Value < 0 ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
  EmitNumber(Out, S, Magnitude, Value < 0, 10, false, 1);
}

template <typename Char>
void EmitNarrowString(Output<Char> &Out, const Layout &S, const CHAR8 *Text) {
  if (Text == nullptr) Text = kNullText;
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  PadBefore(Out, S, Length);
  for (UINTN Index = 0; Index < Length; ++Index) Out.PutNarrow(Text[Index]);
  PadAfter(Out, S, Length);
}

template <typename Char>
void EmitWideString(Output<Char> &Out, const Layout &S, const CHAR16 *Text) {
  if (Text == nullptr) {
    EmitNarrowString(Out, S, kNullText);
    return;
  }
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  PadBefore(Out, S, Length);
  for (UINTN Index = 0; Index < Length; ++Index) Out.PutWide(Text[Index]);
  PadAfter(Out, S, Length);
}

template <typename Char>
void EmitStatus(Output<Char> &Out, const Layout &S, EFI_STATUS Status) {
  if (const CHAR8 *Name = EfiStatusName(Status)) {
    EmitNarrowString(Out, S, Name);
  } else {
    EmitNumber(Out, S, Status, false, 16, true, kStatusMinDigits);
  }
}

template <typename Char>
UINTN FormatEngine(Char *Buffer, UINTN Capacity, const Char *Format, va_list *Args, BOOLEAN *Truncated) {
  Output<Char> Out(Buffer, Capacity);
  if (Format == nullptr) return Out.Finish(Truncated);

  const Char *Cursor = Format;
  while (*Cursor != 0) {
    if (*Cursor != '%') {
      Out.Put(*Cursor++);
      continue;
    }

    const Char *Start = Cursor++;
    Layout S;
    for (;; ++Cursor) {
      if (*Cursor == '-') {
        S.LeftJustify = true;
      } else if (*Cursor == '0') {
        S.ZeroPad = true;
      } else {
        break;
      }
    }
    while (*Cursor >= '0' && *Cursor <= '9') {
      S.Width = S.Width * 10 + static_cast<UINTN>(*Cursor - '0');
      if (S.Width > kFormatMaxWidth) S.Width = kFormatMaxWidth;
      ++Cursor;
    }
    bool Long = false;
    while (*Cursor == 'l') {
      Long = true;
      ++Cursor;
    }

    switch (*Cursor) {
      case 'd':
        EmitSigned(Out, S, Long ? va_arg(*Args, INT64) : static_cast<INT64>(va_arg(*Args, int)));
        break;
      case 'u':
        EmitNumber(Out, S, Long ? va_arg(*Args, UINT64) : va_arg(*Args, unsigned), false, 10, false, 1);
        break;
      case 'x':
      case 'X':
        EmitNumber(Out, S, Long ? va_arg(*Args, UINT64) : va_arg(*Args, unsigned), false, 16, *Cursor == 'X', 1);
        break;
      case 'p':
        EmitNumber(Out, S, reinterpret_cast<UINTN>(va_arg(*Args, const VOID *)), false, 16, true, kPointerDigits);
        break;
      case 'a':
        EmitNarrowString(Out, S, va_arg(*Args, const CHAR8 *));
        break;
      case 's':
        EmitWideString(Out, S, va_arg(*Args, const CHAR16 *));
        break;
      case 'c': {
        // A NUL character would end the text early while the count went on.
        CHAR16 C = static_cast<CHAR16>(va_arg(*Args, int));
        if (C != 0) {
          PadBefore(Out, S, 1);
          Out.PutWide(C);
          PadAfter(Out, S, 1);
        }
        break;
      }
      case 'r':
        EmitStatus(Out, S, va_arg(*Args, EFI_STATUS));
        break;
      case '%':
        Out.Put('%');
        break;
      default:
        // Unknown or cut off by the end of the format: copy what was read.
        for (const Char *Literal = Start; Literal != Cursor; ++Literal) Out.Put(*Literal);
        if (*Cursor == 0) return Out.Finish(Truncated);
        Out.Put(*Cursor);
        break;
    }
    ++Cursor;
  }
  return Out.Finish(Truncated);
}

}  // namespace

UINTN VFormatString(CHAR16 *Buffer, UINTN Capacity, const CHAR16 *Format, va_list Args, BOOLEAN *Truncated) {
  va_list Copy;
  va_copy(Copy, Args);
  UINTN Length = FormatEngine(Buffer, Capacity, Format, &Copy, Truncated);
  va_end(Copy);
  return Length;
}

UINTN FormatString(CHAR16 *Buffer, UINTN Capacity, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Length = FormatEngine(Buffer, Capacity, Format, &Args, nullptr);
  va_end(Args);
  return Length;
}

UINTN AsciiVFormatString(CHAR8 *Buffer, UINTN Capacity, const CHAR8 *Format, va_list Args, BOOLEAN *Truncated) {
  va_list Copy;
  va_copy(Copy, Args);
  UINTN Length = FormatEngine(Buffer, Capacity, Format, &Copy, Truncated);
  va_end(Copy);
  return Length;
}

UINTN AsciiFormatString(CHAR8 *Buffer, UINTN Capacity, const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Length = FormatEngine(Buffer, Capacity, Format, &Args, nullptr);
  va_end(Args);
  return Length;
}
