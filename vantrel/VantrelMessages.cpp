// Registering the message package, looking strings up in the best
// language, and printing them within the console print routine's bounds.
#include "KrnLdrApp.h"
#include "KrnLdrMessages.h"
#include "runtime/Format.h"
#include "runtime/ImageContext.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "uefi/GlobalVariable.h"

namespace {

// Keeps the message package in the firmware's HII database and turns string ids into console text.
// KrnLdrRegisterMessages must succeed first, since it sets the handle that the lookups share;
// without it KrnLdrGetString returns null and nothing is printed. Given no language,
// KrnLdrGetString has BestLanguage match the platform's language against the package's.
// KrnLdrPrintMessage and KrnLdrPrintUsage fetch their text this way, print through
// KrnLdrConsolePrint and free the text.
constinit EFI_HII_HANDLE mHiiHandle = nullptr;

CHAR8 FoldAscii(CHAR8 C) { return (C >= 'A' && C <= 'Z') ? static_cast<CHAR8>(C - 'A' + 'a') : C; }

// Tag equality ignoring case, Tag being Length characters of a longer text.
BOOLEAN SameTag(const CHAR8 *Tag, UINTN Length, const CHAR8 *Wanted, UINTN WantedLength) {
  // Comparing lengths first keeps "en" from matching the start of "en-US".
  if (Length != WantedLength) return FALSE;
  for (UINTN Index = 0; Index < Length; ++Index)
    if (FoldAscii(Tag[Index]) != FoldAscii(Wanted[Index])) return FALSE;
  return TRUE;
}

// A tag within a list ends at ';' or NUL, so the copy adds the terminator that callers need.
CHAR8 *CopyTag(const CHAR8 *Tag, UINTN Length) {
  auto *Copy = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, Tag, Length);
  Copy[Length] = 0;
  return Copy;
}

// The package list's languages, "en-US;fr-FR", in pool.
CHAR8 *SupportedLanguages() {
  EFI_HII_STRING_PROTOCOL *HiiString = KrnLdrServices().HiiString;
  UINTN Size = 0;
  // The first call has no buffer and only asks for the size, so "buffer too small" is the answer
  // that lets the lookup go on.
  if (HiiString->GetLanguages(HiiString, mHiiHandle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL || Size == 0)
    return nullptr;
  auto *Languages = static_cast<CHAR8 *>(AllocatePool(Size));
  if (Languages == nullptr) return nullptr;
  if (EFI_ERROR(HiiString->GetLanguages(HiiString, mHiiHandle, Languages, &Size))) {
    FreePool(Languages);
    return nullptr;
  }
  // Ends the list even if the protocol did not; Size was checked above to be nonzero.
  Languages[Size - 1] = 0;
  return Languages;
}

// The "PlatformLang" variable as a terminated text in pool, or null.
CHAR8 *PlatformLanguage() {
  if (gRT == nullptr) return nullptr;
  UINTN Size = 0;
  if (gRT->GetVariable(EFI_PLATFORM_LANG_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return nullptr;
  // A variable's data need not end in NUL, so one more byte is kept for it.
  auto *Language = static_cast<CHAR8 *>(AllocatePool(Size + 1));
  if (Language == nullptr) return nullptr;
  if (EFI_ERROR(gRT->GetVariable(EFI_PLATFORM_LANG_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, Language))) {
    FreePool(Language);
    return nullptr;
  }
  Language[Size] = 0;
  return Language;
}

// The supported tag that matches Wanted (RFC 4647 lookup: Wanted, then
// Wanted cut at its last '-', and so on), as a pool copy; null when none.
CHAR8 *LookupTag(const CHAR8 *Supported, const CHAR8 *Wanted) {
  UINTN WantedLength = AsciiStrLen(Wanted);
  // With "en-US;fr" supported, "fr-CA" matches nothing at length 5, is cut to "fr" and then
  // matches. An empty Wanted matches nothing.
  while (WantedLength > 0) {
    for (const CHAR8 *Tag = Supported; *Tag != 0;) {
      UINTN Length = 0;
      while (Tag[Length] != 0 && Tag[Length] != ';') ++Length;
      if (SameTag(Tag, Length, Wanted, WantedLength)) return CopyTag(Tag, Length);
      Tag += Length;
      if (*Tag == ';') ++Tag;
    }
    while (WantedLength > 0 && Wanted[WantedLength - 1] != '-') --WantedLength;
    // The loop above stops just after a '-', so "fr-CA" goes from 5 to 3 and here to 2. Without a
    // '-' the length is already 0 and the search ends.
    if (WantedLength > 0) --WantedLength;  // drop the '-' itself
  }
  return nullptr;
}

// The package's language that best matches "PlatformLang", else its first.
CHAR8 *BestLanguage() {
  CHAR8 *Supported = SupportedLanguages();
  if (Supported == nullptr) return nullptr;
  CHAR8 *Best = nullptr;
  if (CHAR8 *Platform = PlatformLanguage()) {
    Best = LookupTag(Supported, Platform);
    FreePool(Platform);
  }
  // Reached when the variable cannot be read and when no tag matches: "en-GB" is cut to "en",
  // which is not "en-US", so the first language is used.
  if (Best == nullptr) {
    UINTN Length = 0;
    while (Supported[Length] != 0 && Supported[Length] != ';') ++Length;
    if (Length > 0) Best = CopyTag(Supported, Length);
  }
  FreePool(Supported);
  return Best;
}

}  // namespace

// Both protocols are required up front, as the database alone could hold the strings but not look
// them up. The handle is stored only on success.
EFI_STATUS KrnLdrRegisterMessages(EFI_HANDLE ImageHandle) {
  EFI_HII_DATABASE_PROTOCOL *Database = KrnLdrServices().HiiDatabase;
  if (Database == nullptr || KrnLdrServices().HiiString == nullptr) return EFI_NOT_FOUND;
  EFI_HII_HANDLE Handle = nullptr;
  if (EFI_ERROR(Database->NewPackageList(Database, KrnLdrMessagePackageList(), ImageHandle, &Handle))) {
    return EFI_NOT_FOUND;
  }
  mHiiHandle = Handle;
  return EFI_SUCCESS;
}

VOID KrnLdrUnregisterMessages() {
  // Without a registered package there is nothing to remove, so a call after a failed registration
  // or a second call does nothing.
  if (mHiiHandle == nullptr) return;
  EFI_HII_DATABASE_PROTOCOL *Database = KrnLdrServices().HiiDatabase;
  if (Database != nullptr) Database->RemovePackageList(Database, mHiiHandle);
  mHiiHandle = nullptr;
}

// The string returned is in pool and the caller frees it. Null stands for every failure: no
// package, no language, no such string or no memory.
CHAR16 *KrnLdrGetString(EFI_STRING_ID StringId, const CHAR8 *Language) {
  EFI_HII_STRING_PROTOCOL *HiiString = KrnLdrServices().HiiString;
  if (mHiiHandle == nullptr || HiiString == nullptr) return nullptr;
  CHAR8 *Chosen = nullptr;
  if (Language == nullptr) {
    Chosen = BestLanguage();
    if (Chosen == nullptr) return nullptr;
    Language = Chosen;
  }

  CHAR16 *String = nullptr;
  UINTN Size = 0;
  // Asks for the size first. A size below one character would make the terminator's index below
  // wrap around, so it counts as no string.
  if (HiiString->GetString(HiiString, Language, mHiiHandle, StringId, nullptr, &Size, nullptr) ==
          EFI_BUFFER_TOO_SMALL &&
      Size >= sizeof(CHAR16)) {
    String = static_cast<CHAR16 *>(AllocatePool(Size));
    if (String != nullptr &&
        EFI_ERROR(HiiString->GetString(HiiString, Language, mHiiHandle, StringId, String, &Size, nullptr))) {
      FreePool(String);
      String = nullptr;
    }
    if (String != nullptr) String[Size / sizeof(CHAR16) - 1] = 0;
  }
  // Language may point to Chosen, so it is freed only after the last lookup.
  if (Chosen != nullptr) FreePool(Chosen);
  return String;
}

VOID KrnLdrConsolePrint(const CHAR16 *Format, ...) {
  CHAR16 Buffer[kKrnLdrConsolePrintChars + 1];
  va_list Args;
  va_start(Args, Format);
  VFormatString(Buffer, kKrnLdrConsolePrintChars + 1, Format, Args);
  va_end(Args);
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Buffer);
}

// StringId is a UINTN because va_start needs a last named parameter whose type is not changed by
// argument promotion, as a 16-bit id's would be.
EFI_STATUS KrnLdrPrintMessage(const CHAR8 *Language, UINTN StringId, ...) {
  CHAR16 *Format = KrnLdrGetString(static_cast<EFI_STRING_ID>(StringId), Language);
  if (Format == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 Message[kKrnLdrMessageChars];
  va_list Args;
  va_start(Args, StringId);
  VFormatString(Message, kKrnLdrMessageChars, Format, Args);
  va_end(Args);
  FreePool(Format);
  // The finished message goes in as an argument, so a '%' in a path or flag is not read as a
  // format again.
  KrnLdrConsolePrint(u"%s", Message);
  return EFI_SUCCESS;
}

VOID KrnLdrPrintUsage(const CHAR8 *Language) {
  CHAR16 *Usage = KrnLdrGetString(KRNLDR_STR_USAGE, Language);
  if (Usage == nullptr) return;
  // One print per line keeps every print far below the print routine's bound.
  CHAR16 *Line = Usage;
  while (*Line != 0) {
    CHAR16 *End = Line;
    while (*End != 0 && !(End[0] == u'\r' && End[1] == u'\n')) ++End;
    // Must be read before the line is cut, because the NUL written next hides whether a line break
    // stood there.
    BOOLEAN AtEnd = *End == 0;
    *End = 0;
    KrnLdrConsolePrint(u"%s\r\n", Line);
    if (AtEnd) break;
    // Skips the CR and LF. If the text ends with them, Line now points to the final NUL and the
    // loop stops without an extra blank line.
    Line = End + 2;
  }
  FreePool(Usage);
}
