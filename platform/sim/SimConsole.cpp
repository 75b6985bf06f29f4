/*
 * Simulates the firmware's text console in memory. The protocol tables hold plain function
 * pointers, so a call comes back through gConsole, passes the checks in the method macros and then
 * acts on the output device or key queue that This names. Written text is kept as UTF-16 and
 * converted to UTF-8 only for the echo and when it is read back, while the cursor is tracked
 * separately in the Mode record. Keys go through a queue that the wait event's notify function
 * looks at. The constructor must run before a protocol is called, and the firmware's event
 * services must still exist when the destructor runs.
 */
#include "sim/SimConsole.h"

#include <cstdio>
#include <deque>

#include "sim/SimEvents.h"

namespace sim {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins the halves and steps over the second one: D83D DE00 gives 0x10000 + (0x3D << 10) +
      // 0x200 = U+1F600. The bounds test above keeps a high half at the end of the text from
      // reading past it.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82
    // AC. The shifts bind tighter than the | beside them.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

constexpr INT32 kModeCount = 1;  // mode 0, 80x25, the one UEFI requires
// SetAttribute refuses a value with a bit outside this mask.
constexpr UINTN kAttributeMask = 0x7F;

// The UCS-2 console draws no surrogate halves; a pair is drawn as one
// character of the capture, a lone half is an unknown glyph.
bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Protocol.Mode points at the Mode beside it once InitTextOut has run, so a device must stay at
// its address from then on; it lives inside the heap-allocated Impl for that reason.
struct TextOut {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  std::u16string Captured;
  FILE *Echo = nullptr;
  const char *Name;

  explicit TextOut(const char *name) : Name(name) {}

  void Home() { Mode.CursorColumn = Mode.CursorRow = 0; }

  // Moves the cursor as the characters would on an 80x25 screen.
  void Advance(std::u16string_view text) {
    for (char16_t c : text) {
      switch (c) {
        case u'\r':
          Mode.CursorColumn = 0;
          break;
        case u'\n':
          // A line feed keeps the column, so a new line from column 0 takes "\r\n". On the last
          // row the row stays at 24, which stands for scrolling.
          if (Mode.CursorRow + 1 < INT32(SimConsole::kRows)) ++Mode.CursorRow;
          break;
        case u'\b':
          if (Mode.CursorColumn > 0) --Mode.CursorColumn;
          break;
        default:
          if (c >= 0xDC00 && c <= 0xDFFF) break;  // second half of a pair: same cell
          // The wrap happens as soon as the last cell is filled: 80 characters from column 0 leave
          // the cursor at column 0 of the next row, so CursorColumn never reaches 80 here.
          if (++Mode.CursorColumn == INT32(SimConsole::kColumns)) {
            Mode.CursorColumn = 0;
            if (Mode.CursorRow + 1 < INT32(SimConsole::kRows)) ++Mode.CursorRow;
          }
      }
    }
  }
};

}  // namespace

struct SimConsole::Impl {
  explicit Impl(Firmware &firmware) : fw(firmware), out("ConOut"), err("StdErr") {}

  Firmware &fw;
  TextOut out;
  TextOut err;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in{};
  std::deque<EFI_INPUT_KEY> keys;
  EFI_EVENT waitForKey = nullptr;

  // The device a protocol pointer names, or null for a foreign one.
  TextOut *From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
    if (This == &out.Protocol) return &out;
    if (This == &err.Protocol) return &err;
    return nullptr;
  }

  EFI_EVENT EnsureWaitForKey();
};

namespace {

// The console behind the protocol methods, which get no context besides This. Set by the
// SimConsole constructor and cleared by its destructor.
SimConsole::Impl *gConsole = nullptr;

// Every method: a firmware running (Current aborts with a message if not),
// boot services still there, and This one of ours.
#define TEXT_OUT_METHOD(method)                                                 \
  Firmware::Current();                                                          \
  SimConsole::Impl &console = *gConsole;                                        \
  if (!console.fw.CheckBootServices("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL." method)) \
    return EFI_UNSUPPORTED;                                                     \
  TextOut *device = console.From(This);                                         \
  if (device == nullptr) return EFI_INVALID_PARAMETER

// The input counterpart of TEXT_OUT_METHOD. Both return from the method that uses them and leave
// `console` declared for its body, so they must come first there.
#define TEXT_IN_METHOD(method)                                                 \
  Firmware::Current();                                                         \
  SimConsole::Impl &console = *gConsole;                                       \
  if (!console.fw.CheckBootServices("EFI_SIMPLE_TEXT_INPUT_PROTOCOL." method)) \
    return EFI_UNSUPPORTED;                                                    \
  if (This != &console.in) return EFI_INVALID_PARAMETER

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TEXT_OUT_METHOD("ClearScreen");
  // Only the cursor moves: text captured so far stays until SimConsole::Clear.
  device->Home();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  TEXT_OUT_METHOD("Reset");
  device->Mode.Mode = 0;
  device->Mode.Attribute = INT32(SimConsole::kDefaultAttribute);
  device->Mode.CursorVisible = TRUE;
  device->Home();
  return EFI_SUCCESS;
}

// The text ends at the first zero character. It is captured and moves the cursor even when the
// result is a warning.
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *string) {
  TEXT_OUT_METHOD("OutputString");
  if (string == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string_view text(string);
  device->Captured.append(text);
  device->Advance(text);
  if (device->Echo != nullptr) {
    std::string utf8 = Utf16ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), device->Echo);
    std::fflush(device->Echo);
  }
  // Each call is judged by its own text: a surrogate pair split over two calls warns both times,
  // although the capture joins the halves again.
  return HasLoneSurrogate(text) ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *string) {
  TEXT_OUT_METHOD("TestString");
  if (string == nullptr) return EFI_INVALID_PARAMETER;
  return HasLoneSurrogate(string) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode, UINTN *columns, UINTN *rows) {
  TEXT_OUT_METHOD("QueryMode");
  // Tested before the pointers, so an unknown mode gives EFI_UNSUPPORTED even when they are null.
  if (mode >= UINTN(kModeCount)) return EFI_UNSUPPORTED;
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  *columns = SimConsole::kColumns;
  *rows = SimConsole::kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN mode) {
  TEXT_OUT_METHOD("SetMode");
  if (mode >= UINTN(kModeCount)) return EFI_UNSUPPORTED;
  device->Mode.Mode = INT32(mode);
  device->Home();  // setting a mode clears the screen
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN attribute) {
  TEXT_OUT_METHOD("SetAttribute");
  // A refused attribute leaves the current one in place.
  if ((attribute & ~kAttributeMask) != 0) return EFI_UNSUPPORTED;
  device->Mode.Attribute = INT32(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN column, UINTN row) {
  TEXT_OUT_METHOD("SetCursorPosition");
  // Positions count from zero, so column 79 and row 24 are the last accepted. A refused position
  // changes neither coordinate.
  if (column >= SimConsole::kColumns || row >= SimConsole::kRows) return EFI_UNSUPPORTED;
  device->Mode.CursorColumn = INT32(column);
  device->Mode.CursorRow = INT32(row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN visible) {
  TEXT_OUT_METHOD("EnableCursor");
  device->Mode.CursorVisible = visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ResetInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  TEXT_IN_METHOD("Reset");
  console.EnsureWaitForKey();
  console.keys.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *key) {
  TEXT_IN_METHOD("ReadKeyStroke");
  console.EnsureWaitForKey();
  // Checked before the queue is touched, so a call with a null key loses no keystroke.
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  if (console.keys.empty()) return EFI_NOT_READY;
  *key = console.keys.front();
  console.keys.pop_front();
  return EFI_SUCCESS;
}

// Checked by WaitForEvent and CheckEvent: signalled while a key waits.
VOID EFIAPI WaitForKeyNotify(EFI_EVENT event, VOID *context) {
  auto *console = static_cast<SimConsole::Impl *>(context);
  // The key is only looked at, not taken: the event can be signalled again until ReadKeyStroke or
  // Reset has emptied the queue.
  if (!console->keys.empty()) console->fw.Events().SignalEvent(event);
}

// Fills the method table and the starting mode. The cursor position is already zero from the
// initializer of Mode.
void InitTextOut(TextOut &device) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL &p = device.Protocol;
  p.Reset = Reset;
  p.OutputString = OutputString;
  p.TestString = TestString;
  p.QueryMode = QueryMode;
  p.SetMode = SetMode;
  p.SetAttribute = SetAttribute;
  p.ClearScreen = ClearScreen;
  p.SetCursorPosition = SetCursorPosition;
  p.EnableCursor = EnableCursor;
  p.Mode = &device.Mode;
  device.Mode.MaxMode = kModeCount;
  device.Mode.Mode = 0;
  device.Mode.Attribute = INT32(SimConsole::kDefaultAttribute);
  device.Mode.CursorVisible = TRUE;
}

}  // namespace

// Creates the event at the first call and returns the same one afterwards. The protocol's
// WaitForKey field is set only when creation succeeded. The event carries `this` as its context,
// so it must be closed before the Impl is deleted.
EFI_EVENT SimConsole::Impl::EnsureWaitForKey() {
  if (waitForKey == nullptr &&
      !EFI_ERROR(fw.Events().CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, this, nullptr, &waitForKey))) {
    in.WaitForKey = waitForKey;
  }
  return waitForKey;
}

SimConsole::SimConsole(Firmware &firmware) : firmware_(firmware), impl_(new Impl(firmware)) {
  // The newest console takes over the protocol methods.
  gConsole = impl_;
  InitTextOut(impl_->out);
  InitTextOut(impl_->err);
  if (firmware.Options().EchoConsole) {
    impl_->out.Echo = stdout;
    impl_->err.Echo = stderr;
  }
  impl_->in.Reset = ResetInput;
  impl_->in.ReadKeyStroke = ReadKeyStroke;
}

SimConsole::~SimConsole() {
  // Closed before the delete below, since its notify function reads the key queue in the Impl.
  if (impl_->waitForKey != nullptr) firmware_.Events().CloseEvent(impl_->waitForKey);
  // Cleared only if it is still this console's, so that a console created later keeps its methods
  // working.
  if (gConsole == impl_) gConsole = nullptr;
  delete impl_;
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SimConsole::ConOut() { return &impl_->out.Protocol; }
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *SimConsole::StdErr() { return &impl_->err.Protocol; }
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SimConsole::ConIn() { return &impl_->in; }

// Converts the whole capture at each call, so a pair written in two calls comes out as one
// character.
std::string SimConsole::Output() const { return Utf16ToUtf8(impl_->out.Captured); }
std::string SimConsole::ErrorOutput() const { return Utf16ToUtf8(impl_->err.Captured); }
std::u16string SimConsole::RawOutput() const { return impl_->out.Captured; }
std::u16string SimConsole::RawErrorOutput() const { return impl_->err.Captured; }

// Cursor, attributes and queued keys are left as they are.
void SimConsole::Clear() {
  impl_->out.Captured.clear();
  impl_->err.Captured.clear();
}

void SimConsole::PushKey(EFI_INPUT_KEY key) {
  impl_->EnsureWaitForKey();
  impl_->keys.push_back(key);
}

void SimConsole::PushKeys(std::u16string_view text) {
  // A character outside the 16-bit range arrives as two keys, one for each surrogate half.
  for (char16_t c : text) PushKey(EFI_INPUT_KEY{SCAN_NULL, c});
}

size_t SimConsole::PendingKeys() const { return impl_->keys.size(); }

EFI_EVENT SimConsole::WaitForKey() { return impl_->EnsureWaitForKey(); }

}  // namespace sim
