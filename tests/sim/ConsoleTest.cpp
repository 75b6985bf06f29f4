// The console: exact capture of what is written, the text mode record, keys
// pushed by the test, and the boot-services-only rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"

namespace {

// These tests call the simulated firmware's console through its protocol function pointers, as a
// boot program would, and then look at the result from the other side. Text written to ConOut or
// StdErr is read back from Fw().Console(), the cursor and colours from the live Mode record, and
// keys flow the opposite way, from PushKey and PushKeys to ReadKeyStroke. The later tests cover
// the key event, the refusal of calls once boot services have ended, and the echo to the host's
// stdout, which a derived fixture switches on through its options.
class ConsoleTest : public SimFixture {
 protected:
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return St()->ConOut; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In() { return St()->ConIn; }
  // Column first, then row, the same order as the arguments of SetCursorPosition: {3, 0} is the
  // fourth cell of the top row.
  std::pair<int, int> Cursor() { return {Out()->Mode->CursorColumn, Out()->Mode->CursorRow}; }
};

TEST_F(ConsoleTest, OutputIsCapturedExactly) {
  EXPECT_EQ(Out()->OutputString(Out(), u"Linux boot loader error - Not Found.\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Out()->OutputString(Out(), u"Gr\u00fc\u00dfe \u2013 \U0001F600"), EFI_SUCCESS);
  EXPECT_EQ(Fw().Console().RawOutput(), u"Linux boot loader error - Not Found.\r\nGr\u00fc\u00dfe \u2013 \U0001F600");
  // Output() is the UTF-8 form of the same text: U+00FC becomes C3 BC, U+2013 becomes E2 80 93,
  // and the surrogate pair of U+1F600 becomes the four bytes F0 9F 98 80. The literal is split
  // after \x9F because the following "e" is a hex digit and would be read as part of the escape.
  EXPECT_EQ(Fw().Console().Output(),
            "Linux boot loader error - Not Found.\r\n"
            "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xF0\x9F\x98\x80");
  EXPECT_EQ(Fw().Console().ErrorOutput(), "");
}

TEST_F(ConsoleTest, StdErrIsCapturedApartAndClearForgetsBoth) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *err = St()->StdErr;
  // Were both pointers the same protocol, the checks below could not tell the two streams apart,
  // so the test stops here.
  ASSERT_NE(err, Out());
  EXPECT_EQ(err->OutputString(err, u"warning\r\n"), EFI_SUCCESS);
  EXPECT_EQ(Out()->OutputString(Out(), u"info"), EFI_SUCCESS);
  EXPECT_EQ(Fw().Console().ErrorOutput(), "warning\r\n");
  EXPECT_EQ(Fw().Console().RawErrorOutput(), u"warning\r\n");
  EXPECT_EQ(Fw().Console().Output(), "info");
  Fw().Console().Clear();
  EXPECT_EQ(Fw().Console().Output(), "");
  EXPECT_EQ(Fw().Console().ErrorOutput(), "");
}

TEST_F(ConsoleTest, ALoneSurrogateIsAnUnknownGlyph) {
  const CHAR16 text[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(Out()->TestString(Out(), text), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->TestString(Out(), u"fine \U0001F600"), EFI_SUCCESS);
  // The status is a warning, not an error: the whole text is still written. RawOutput keeps the
  // odd unit as it was, while the UTF-8 form puts U+FFFD (EF BF BD) in its place.
  EXPECT_EQ(Out()->OutputString(Out(), text), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(Fw().Console().RawOutput(), std::u16string(text));
  EXPECT_EQ(Fw().Console().Output(), "a\xEF\xBF\xBD" "b");
}

TEST_F(ConsoleTest, OutputMovesTheCursorLikeAnEightyByTwentyFiveScreen) {
  const std::u16string eighty(80, u'x');
  // Expected cursors are absolute, since the loop clears the screen before each case. Eighty
  // characters fill columns 0 to 79 and the last one already moves the cursor to {0, 1}. Of the
  // thirty line feeds, 24 bring it down to row 24 and the other six leave it there.
  struct Case {
    const char *what;
    std::u16string text;
    std::pair<int, int> cursor;
  } cases[] = {
      {"characters", u"abc", {3, 0}},
      {"carriage return", u"abc\r", {0, 0}},
      {"line feed keeps the column", u"ab\n", {2, 1}},
      {"new line", u"ab\r\nc", {1, 1}},
      {"backspace", u"ab\b", {1, 0}},
      {"backspace stops at the margin", u"a\b\b", {0, 0}},
      {"wrap at the last column", eighty, {0, 1}},
      {"a pair is one cell", u"\U0001F600", {1, 0}},
      {"scroll at the last row", std::u16string(30, u'\n'), {0, 24}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Out()->ClearScreen(Out()), EFI_SUCCESS);
    EXPECT_EQ(Cursor(), std::make_pair(0, 0));
    EXPECT_EQ(Out()->OutputString(Out(), c.text.c_str()), EFI_SUCCESS);
    EXPECT_EQ(Cursor(), c.cursor);
  }
  ASSERT_EQ(Out()->SetCursorPosition(Out(), 79, 24), EFI_SUCCESS);
  EXPECT_EQ(Out()->OutputString(Out(), u"x"), EFI_SUCCESS);
  EXPECT_EQ(Cursor(), std::make_pair(0, 24)) << "the last cell wraps and scrolls";
}

TEST_F(ConsoleTest, ModeRecordFollowsTheTextOperations) {
  // The pointer is taken once and read after each call, so the test also shows that the record is
  // updated in place.
  SIMPLE_TEXT_OUTPUT_MODE *mode = Out()->Mode;
  // MaxMode is a count, so 0 is the one valid mode number and 1 is already refused below.
  EXPECT_EQ(mode->MaxMode, 1);
  EXPECT_EQ(mode->Mode, 0);
  EXPECT_EQ(mode->Attribute, INT32(EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK));
  EXPECT_EQ(mode->CursorVisible, TRUE);

  UINTN columns = 0, rows = 0;
  EXPECT_EQ(Out()->QueryMode(Out(), 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(Out()->QueryMode(Out(), 1, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->SetMode(Out(), 1), EFI_UNSUPPORTED);

  EXPECT_EQ(Out()->SetAttribute(Out(), EFI_YELLOW | EFI_BACKGROUND_BLUE), EFI_SUCCESS);
  EXPECT_EQ(mode->Attribute, INT32(EFI_YELLOW | EFI_BACKGROUND_BLUE));
  // An attribute holds the foreground in bits 0 to 3 and the background in bits 4 to 6, so 0x80 is
  // the first value out of range. The refused call must leave the earlier colours alone.
  EXPECT_EQ(Out()->SetAttribute(Out(), 0x80), EFI_UNSUPPORTED);
  EXPECT_EQ(mode->Attribute, INT32(EFI_YELLOW | EFI_BACKGROUND_BLUE));
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 10, 5), EFI_SUCCESS);
  EXPECT_EQ(Cursor(), std::make_pair(10, 5));
  // Positions count from zero, which makes 80 and 25 the first column and row off the screen.
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 80, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 0, 25), EFI_UNSUPPORTED);
  EXPECT_EQ(Cursor(), std::make_pair(10, 5));
  EXPECT_EQ(Out()->EnableCursor(Out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(mode->CursorVisible, FALSE);

  EXPECT_EQ(Out()->SetMode(Out(), 0), EFI_SUCCESS);
  EXPECT_EQ(Cursor(), std::make_pair(0, 0)) << "setting the mode clears the screen";
  // Moves the cursor away from the origin again, as otherwise the check after Reset would pass
  // without Reset doing anything.
  EXPECT_EQ(Out()->SetCursorPosition(Out(), 10, 5), EFI_SUCCESS);
  EXPECT_EQ(Out()->Reset(Out(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(Cursor(), std::make_pair(0, 0));
  EXPECT_EQ(mode->Attribute, INT32(EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK));
  EXPECT_EQ(mode->CursorVisible, TRUE);
  EXPECT_EQ(Fw().Console().Output(), "") << "mode changes write nothing";
}

TEST_F(ConsoleTest, ForeignThisAndNullStringAreRefused) {
  // The copy has the same function pointers and the same Mode, and differs only in its address, so
  // it is the identity of This that is checked.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL copy = *Out();
  EXPECT_EQ(Out()->OutputString(&copy, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Out()->OutputString(Out(), nullptr), EFI_INVALID_PARAMETER);
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL in = *In();
  EFI_INPUT_KEY key;
  EXPECT_EQ(In()->ReadKeyStroke(&in, &key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw().Console().Output(), "");
}

TEST_F(ConsoleTest, KeysAreReadInTheOrderPushed) {
  EFI_INPUT_KEY key{};
  EXPECT_EQ(In()->ReadKeyStroke(In(), &key), EFI_NOT_READY);
  Fw().Console().PushKeys(u"y\r");
  Fw().Console().PushKey({SCAN_ESC, 0});
  EXPECT_EQ(Fw().Console().PendingKeys(), 3u);
  std::vector<std::pair<UINT16, CHAR16>> read;
  while (In()->ReadKeyStroke(In(), &key) == EFI_SUCCESS) read.emplace_back(key.ScanCode, key.UnicodeChar);
  EXPECT_EQ(read, (std::vector<std::pair<UINT16, CHAR16>>{{0, u'y'}, {0, u'\r'}, {SCAN_ESC, 0}}));
  // The queue is empty here, yet the answer is not EFI_NOT_READY: the null pointer is checked
  // before the queue.
  EXPECT_EQ(In()->ReadKeyStroke(In(), nullptr), EFI_INVALID_PARAMETER);

  Fw().Console().PushKeys(u"abc");
  EXPECT_EQ(In()->Reset(In(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(In()->ReadKeyStroke(In(), &key), EFI_NOT_READY) << "reset drops typed-ahead keys";
}

TEST_F(ConsoleTest, WaitForKeyIsSignalledWhileAKeyWaits) {
  EXPECT_EQ(In()->WaitForKey, nullptr) << "no event before the keyboard is used";
  // Asking the console for the event also publishes it in the protocol's WaitForKey field, which
  // was null until now.
  EFI_EVENT event = Fw().Console().WaitForKey();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(In()->WaitForKey, event);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_NOT_READY);
  Fw().Console().PushKeys(u"k");
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_SUCCESS);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(In()->ReadKeyStroke(In(), &key), EFI_SUCCESS);
  EXPECT_EQ(Bs()->CheckEvent(event), EFI_NOT_READY);
}

TEST_F(ConsoleTest, WaitingForAKeyEndsWhenOneIsTyped) {
  EFI_EVENT event = Fw().Console().WaitForKey();
  // The user types after five idle rounds of the firmware.
  int rounds = 0;
  // WaitForEvent blocks this thread, so the key has to come from a hook that runs inside the wait.
  // Testing for exactly 5 pushes one key, however many more rounds follow.
  int hook = Fw().Events().AddIdleHook([&] {
    if (++rounds == 5) Fw().Console().PushKeys(u"q");
  });
  // A value that cannot be a valid index here, so the 0 below proves that the call wrote it.
  UINTN index = 99;
  EXPECT_EQ(Bs()->WaitForEvent(1, &event, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_GE(rounds, 5);
  // The hook refers to the local counter and must go before that counter does.
  Fw().Events().RemoveIdleHook(hook);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(In()->ReadKeyStroke(In(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'q');
}

TEST_F(ConsoleTest, TheConsoleIsGoneAfterExitBootServices) {
  std::vector<std::string> violations;
  // Collects the messages, so that the two late calls can be matched with their violations in
  // order.
  Fw().SetViolationHandler([&](const std::string &message) { violations.push_back(message); });
  // A program that kept the pointers from before.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = Out();
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = In();
  Fw().MarkBootServicesExited();
  EXPECT_EQ(out->OutputString(out, u"too late\r\n"), EFI_UNSUPPORTED);
  EFI_INPUT_KEY key;
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_UNSUPPORTED);
  EXPECT_EQ(Fw().Console().Output(), "");
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_NE(violations[0].find("EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.OutputString called after ExitBootServices"),
            std::string::npos)
      << violations[0];
  EXPECT_NE(violations[1].find("EFI_SIMPLE_TEXT_INPUT_PROTOCOL.ReadKeyStroke"), std::string::npos) << violations[1];
}

class EchoConsoleTest : public ConsoleTest {
 protected:
  sim::FirmwareOptions Options() override {
    sim::FirmwareOptions options;
    options.EchoConsole = true;
    return options;
  }
};

TEST_F(EchoConsoleTest, EchoesConOutToTheHostsStdoutAsUtf8) {
  ::testing::internal::CaptureStdout();
  // The capture has to be running before the text is written, and GetCapturedStdout ends it.
  // U+00E9 arrives as C3 A9, with the line ending unchanged.
  EXPECT_EQ(Out()->OutputString(Out(), u"echo \u00e9\r\n"), EFI_SUCCESS);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "echo \xC3\xA9\r\n");
  EXPECT_EQ(Fw().Console().Output(), "echo \xC3\xA9\r\n") << "and still captures";
}

}  // namespace
