// The console of the simulated firmware: ConOut and StdErr as
// EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL whose output is captured exactly as the
// UTF-16 the program wrote (and optionally echoed to the host), and ConIn
// reading keys a test pushes.
//
// The text protocols behave as an 80x25 console with one mode: the Mode
// record follows attribute, cursor and mode changes, and OutputString moves
// the cursor (wrapping at the last column, scrolling at the last row). They
// are boot-service protocols: a call after ExitBootServices is a violation.
//
// ConIn's WaitForKey is an EVT_NOTIFY_WAIT event that is signalled while keys
// are queued. It is created on first use of the keyboard (PushKey, Reset,
// ReadKeyStroke or WaitForKey below), so a firmware whose keyboard is never
// used holds no event of the console's; until then ConIn->WaitForKey is null.
#pragma once

#include <string>
#include <string_view>

#include "sim/SimFirmware.h"

namespace sim {

class SimConsole {
 public:
  static constexpr UINTN kColumns = 80;
  static constexpr UINTN kRows = 25;
  static constexpr UINTN kDefaultAttribute = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;

  explicit SimConsole(Firmware &firmware);
  ~SimConsole();
  SimConsole(const SimConsole &) = delete;
  SimConsole &operator=(const SimConsole &) = delete;

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr();
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn();

  // Everything written to ConOut (StdErr) since the start or the last
  // Clear: as UTF-8 (a lone surrogate becomes U+FFFD), or exactly as written.
  std::string Output() const;
  std::string ErrorOutput() const;
  std::u16string RawOutput() const;
  std::u16string RawErrorOutput() const;
  void Clear();  // forgets the captured output of both

  // Keyboard: keys ReadKeyStroke returns, in order.
  void PushKey(EFI_INPUT_KEY key);
  void PushKeys(std::u16string_view text);  // one key per character, scan code 0
  size_t PendingKeys() const;
  // ConIn->WaitForKey, created now if it was not yet.
  EFI_EVENT WaitForKey();

  struct Impl;

 private:
  Firmware &firmware_;
  Impl *impl_;
};

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace sim
