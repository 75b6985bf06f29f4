// Boot-option mode: the request as the text of the image's load options,
// split into words. The load options come from a boot option anyone with
// variable access could have written: the text is read only within
// LoadOptionsSize, whether or not it is terminated there.
#include "KrnLdrArgs.h"
#include "KrnLdrMessages.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "runtime/Memory.h"
#include "runtime/Pool.h"
#include "runtime/String.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

// Splits the boot option's text into a kernel path and flag/value pairs, and gives the paths and
// command line back as pool strings. KrnLdrParseLoadOptions makes a bounded copy of the text,
// takes its first word as the kernel path and has ParseFlags read on from the same cursor. Words
// come from KrnLdrNextWord, which moves the cursor and hands over a pool buffer that must be freed
// or stored. ParseFlags needs outputs that are null or own a pool string, since Replace frees what
// they hold.
BOOLEAN IsFlag(const CHAR16 *Word) { return Word[0] == u'-' && Word[1] != 0 && Word[2] == 0; }

VOID FreeAndClear(CHAR16 **Text) {
  if (*Text != nullptr) FreePool(*Text);
  *Text = nullptr;
}

// Takes ownership of Value and frees the string it displaces, so a repeated flag keeps its last
// value: "-c one -c two" leaves "two".
VOID Replace(CHAR16 **Text, CHAR16 *Value) {
  FreeAndClear(Text);
  *Text = Value;
}

// A terminated pool copy of the load-option text: up to its first NUL, and
// never beyond Size bytes. The options may sit at an odd address, so the
// characters are copied out byte-wise.
CHAR16 *CopyLoadOptions(const VOID *Options, UINT32 Size) {
  const auto *Bytes = static_cast<const UINT8 *>(Options);
  // The division drops an odd last byte: 7 bytes hold 3 whole characters.
  UINTN MaxChars = Size / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < MaxChars && (Bytes[2 * Length] | Bytes[2 * Length + 1]) != 0) ++Length;
  // The extra character is for the terminator, so empty options still give a valid, empty text.
  auto *Text = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  CopyMem(Text, Bytes, Length * sizeof(CHAR16));
  Text[Length] = 0;
  return Text;
}

// The flag/value pairs after the kernel path. Fails with
// EFI_INVALID_PARAMETER after its message, or with a word-splitter status.
EFI_STATUS ParseFlags(const CHAR16 *Cursor, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine,
                      UINT64 *AtagMachineType) {
  BOOLEAN AtagRequested = FALSE;
  BOOLEAN FdtRequested = FALSE;
  while (*Cursor != 0) {
    CHAR16 *Word = nullptr;
    EFI_STATUS Status = KrnLdrNextWord(&Cursor, &Word);
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    // A word has at least one character, so Word[1] is at worst its terminator and can be read
    // here and in the message.
    if (!IsFlag(Word)) {
      KrnLdrPrintMessage(nullptr, KRNLDR_STR_INVALID_FLAG, Word[0], Word[1]);
      FreePool(Word);
      return EFI_INVALID_PARAMETER;
    }
    CHAR16 Letter = Word[1];
    FreePool(Word);

    CHAR16 *Value = nullptr;
    Status = KrnLdrNextWord(&Cursor, &Value);
    // A value that looks like a flag counts as missing: in "-f -d fdt.dtb", "-d" is not taken for
    // the initrd path. Value is null unless the call succeeded, so the status is tested before
    // IsFlag.
    if (Status == EFI_NOT_FOUND || (!EFI_ERROR(Status) && IsFlag(Value))) {
      KrnLdrPrintMessage(nullptr, KRNLDR_STR_MISSING_VALUE, Letter);
      if (Value != nullptr) FreePool(Value);
      return EFI_INVALID_PARAMETER;
    }
    if (EFI_ERROR(Status)) return Status;

    switch (Letter) {
      case u'a':
        // This catches "-d" before "-a"; the test under 'd' catches the other order.
        if (FdtRequested) {
          KrnLdrPrintMessage(nullptr, KRNLDR_STR_ATAG_AND_FDT);
          FreePool(Value);
          return EFI_INVALID_PARAMETER;
        }
        *AtagMachineType = KrnLdrReadDecimal(Value);
        FreePool(Value);
        AtagRequested = TRUE;
        break;
      case u'c':
        Replace(CommandLine, Value);
        break;
      case u'd':
        // FdtPath owns Value from here, so the error return below must not free it;
        // KrnLdrParseLoadOptions does.
        Replace(FdtPath, Value);
        if (AtagRequested) {
          KrnLdrPrintMessage(nullptr, KRNLDR_STR_ATAG_AND_FDT);
          return EFI_INVALID_PARAMETER;
        }
        FdtRequested = TRUE;
        break;
      case u'f':
        Replace(InitrdPath, Value);
        break;
      default:
        KrnLdrPrintMessage(nullptr, KRNLDR_STR_INVALID_FLAG, u'-', Letter);
        FreePool(Value);
        return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// Leaves the cursor on the space or NUL that ended the word. Double quotes keep spaces in a word
// and are dropped, and ^" gives a literal quote: from "a b^"c" d the word is a b"c, with d still
// to come. EFI_NOT_FOUND means no character was copied, and *Word is then null.
EFI_STATUS KrnLdrNextWord(const CHAR16 **Cursor, CHAR16 **Word) {
  *Word = nullptr;
  const CHAR16 *C = *Cursor;
  while (*C == u' ') ++C;

  // Characters are copied or dropped but never added, so the size of the remaining text,
  // terminator included, fits any word.
  auto *Buffer = static_cast<CHAR16 *>(AllocatePool(StrSize(C)));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Copied = 0;
  BOOLEAN Quoted = FALSE;
  BOOLEAN Escaped = FALSE;
  for (;; ++C) {
    CHAR16 Ch = *C;
    // NUL ends the word even inside quotes, so an unclosed quote runs to the end of the text and
    // no further.
    if ((Ch == u' ' && !Quoted) || Ch == 0) break;
    if (Escaped) {
      Buffer[Copied++] = Ch;
      Escaped = FALSE;
    } else if (Ch == u'^') {
      Escaped = TRUE;
    } else if (Ch == u'"') {
      Quoted = !Quoted;
    } else {
      Buffer[Copied++] = Ch;
    }
  }
  *Cursor = C;
  if (Copied == 0) {
    FreePool(Buffer);
    return EFI_NOT_FOUND;
  }
  Buffer[Copied] = 0;
  *Word = Buffer;
  return EFI_SUCCESS;
}

// Reading stops at the first character that is not a digit: " 042x" gives 42, and a text without
// digits gives 0.
UINT64 KrnLdrReadDecimal(const CHAR16 *Text) {
  while (*Text == u' ' || *Text == u'\t') ++Text;
  while (*Text == u'0') ++Text;
  UINT64 Value = 0;
  for (; *Text >= u'0' && *Text <= u'9'; ++Text) {
    UINT64 Digit = static_cast<UINT64>(*Text - u'0');
    // Too large a number saturates: for 18446744073709551616 the last step adds 6 to
    // 18446744073709551610, which overflows 64 bits.
    if (__builtin_mul_overflow(Value, 10, &Value) || __builtin_add_overflow(Value, Digit, &Value)) return ~0ULL;
  }
  return Value;
}

EFI_STATUS KrnLdrParseLoadOptions(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine,
                                  UINT64 *AtagMachineType) {
  *KernelPath = *FdtPath = *InitrdPath = *CommandLine = nullptr;
  *AtagMachineType = kKrnLdrNoAtag;

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  if (LoadedImage->LoadOptions == nullptr) {
    KrnLdrPrintUsage(nullptr);
    return EFI_INVALID_PARAMETER;
  }

  CHAR16 *Text = CopyLoadOptions(LoadedImage->LoadOptions, LoadedImage->LoadOptionsSize);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  const CHAR16 *Cursor = Text;

  CHAR16 *Kernel = nullptr;
  Status = KrnLdrNextWord(&Cursor, &Kernel);
  if (Status == EFI_NOT_FOUND) {
    KrnLdrPrintUsage(nullptr);
    Status = EFI_INVALID_PARAMETER;
  } else if (!EFI_ERROR(Status) && IsFlag(Kernel)) {
    KrnLdrPrintMessage(nullptr, KRNLDR_STR_NO_KERNEL_PATH);
    FreePool(Kernel);
    Status = EFI_NOT_FOUND;
  } else if (!EFI_ERROR(Status)) {
    *KernelPath = Kernel;
    Status = ParseFlags(Cursor, FdtPath, InitrdPath, CommandLine, AtagMachineType);
  }
  // The words are copies of their own, so the text can go while the outputs live on.
  FreePool(Text);

  // ParseFlags may fail with some outputs already stored. Clearing them all means the caller has
  // nothing to free after an error.
  if (EFI_ERROR(Status)) {
    FreeAndClear(KernelPath);
    FreeAndClear(FdtPath);
    FreeAndClear(InitrdPath);
    FreeAndClear(CommandLine);
    *AtagMachineType = kKrnLdrNoAtag;
  }
  return Status;
}
