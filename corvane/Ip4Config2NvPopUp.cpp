// The form's pop-up: a framed message in light grey on blue in the middle
// of the console, held until a key is pressed. It runs inside a browser
// callback, so it waits at the caller's level (the browser's, TPL_APPLICATION).
#include "corvane/Ip4Config2Nv.h"
#include "corvane/Ip4Driver.h"
#include "runtime/BootServices.h"

namespace {

inline constexpr CHAR16 BOXDRAW_HORIZONTAL = 0x2500;
inline constexpr CHAR16 BOXDRAW_VERTICAL = 0x2502;
inline constexpr CHAR16 BOXDRAW_DOWN_RIGHT = 0x250C;
inline constexpr CHAR16 BOXDRAW_DOWN_LEFT = 0x2510;
inline constexpr CHAR16 BOXDRAW_UP_RIGHT = 0x2514;
inline constexpr CHAR16 BOXDRAW_UP_LEFT = 0x2518;
inline constexpr UINTN IP4_POPUP_MAX_TEXT = 76;  // fits an 80-column console with its frame

VOID DrawLine(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut, UINTN Column, UINTN Row, CHAR16 Left, CHAR16 Fill,
              CHAR16 Right, const CHAR16 *Text, UINTN TextLength, UINTN Inner) {
  CHAR16 Line[IP4_POPUP_MAX_TEXT + 5];
  UINTN Pos = 0;
  Line[Pos++] = Left;
  for (UINTN Index = 0; Index < Inner; ++Index) {
    UINTN TextIndex = Index - 1;  // one column of margin on each side
    Line[Pos++] = (Text != nullptr && Index >= 1 && TextIndex < TextLength) ? Text[TextIndex] : Fill;
  }
  Line[Pos++] = Right;
  Line[Pos] = 0;
  ConOut->SetCursorPosition(ConOut, Column, Row);
  ConOut->OutputString(ConOut, Line);
}

}  // namespace

VOID IpCfgFormPopUp(const CHAR16 *Message) {
  EFI_SYSTEM_TABLE *St = gIp4SystemTable;
  if (St == nullptr || St->ConOut == nullptr || Message == nullptr) return;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = St->ConOut;

  UINTN Length = 0;
  while (Message[Length] != 0 && Length < IP4_POPUP_MAX_TEXT) ++Length;
  UINTN Columns = 80, Rows = 25;
  if (ConOut->Mode != nullptr) ConOut->QueryMode(ConOut, ConOut->Mode->Mode, &Columns, &Rows);
  UINTN Inner = Length + 2;
  UINTN Width = Inner + 2;
  UINTN Column = Columns > Width ? (Columns - Width) / 2 : 0;
  UINTN Row = Rows > 3 ? (Rows - 3) / 2 : 0;

  INT32 SavedAttribute = ConOut->Mode != nullptr ? ConOut->Mode->Attribute : INT32(EFI_LIGHTGRAY);
  BOOLEAN SavedCursor = ConOut->Mode != nullptr ? ConOut->Mode->CursorVisible : TRUE;
  ConOut->EnableCursor(ConOut, FALSE);
  ConOut->SetAttribute(ConOut, EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE);
  DrawLine(ConOut, Column, Row, BOXDRAW_DOWN_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_DOWN_LEFT, nullptr, 0, Inner);
  DrawLine(ConOut, Column, Row + 1, BOXDRAW_VERTICAL, u' ', BOXDRAW_VERTICAL, Message, Length, Inner);
  DrawLine(ConOut, Column, Row + 2, BOXDRAW_UP_RIGHT, BOXDRAW_HORIZONTAL, BOXDRAW_UP_LEFT, nullptr, 0, Inner);

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = St->ConIn;
  if (ConIn != nullptr) {
    EFI_INPUT_KEY Key;
    while (EFI_ERROR(ConIn->ReadKeyStroke(ConIn, &Key))) {
      UINTN Index = 0;
      if (ConIn->WaitForKey == nullptr || EFI_ERROR(gBS->WaitForEvent(1, &ConIn->WaitForKey, &Index))) break;
    }
  }
  ConOut->SetAttribute(ConOut, static_cast<UINTN>(SavedAttribute));
  ConOut->EnableCursor(ConOut, SavedCursor);
}
