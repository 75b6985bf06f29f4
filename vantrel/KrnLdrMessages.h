// The application's user-facing messages: an HII string package registered
// for the image at start, the lookup of its strings in the best language,
// and console output bounded the way the firmware's print routine is.
#pragma once

#include "uefi/Base.h"
#include "uefi/protocol/HiiDatabase.h"

enum KRNLDR_STRING_ID : EFI_STRING_ID {
  KRNLDR_STR_LANGUAGE_NAME = 1,      // "English"
  KRNLDR_STR_INVALID_PARAMETER = 2,  // "Invalid parameter : '%s'\r\n"
  KRNLDR_STR_BOOT_ERROR = 3,         // "Linux boot loader error - %r.\r\n"
  KRNLDR_STR_INVALID_FLAG = 4,       // "Invalid flag or flag value '%c%c'.\r\n"
  KRNLDR_STR_NO_KERNEL_PATH = 5,     // "Path to the Linux kernel not defined.\r\n"
  KRNLDR_STR_MISSING_VALUE = 6,      // "Missing value for flag '-%c'\r\n"
  KRNLDR_STR_ATAG_AND_FDT = 7,       // "The Linux Kernel can not have both ATAG and FDT support.\r\n"
  KRNLDR_STR_USAGE = 8,              // the usage text, lines ending with CR LF
};

inline constexpr EFI_GUID gKrnLdrMessagePackageListGuid = {
    0xd5d16edc, 0x35c5, 0x4866, {0xbd, 0xe5, 0x2b, 0x64, 0xa2, 0x26, 0x55, 0x6e}};

// A message is formatted into 80 characters (79 and the terminator); longer
// output is cut. One console print formats at most 320 characters.
inline constexpr UINTN kKrnLdrMessageChars = 80;
inline constexpr UINTN kKrnLdrConsolePrintChars = 320;

// The package list, as built into the image.
const EFI_HII_PACKAGE_LIST_HEADER *KrnLdrMessagePackageList();

// Registers the package list for ImageHandle (the HII database must have
// been found at start-up); EFI_NOT_FOUND when it can't be registered.
EFI_STATUS KrnLdrRegisterMessages(EFI_HANDLE ImageHandle);
VOID KrnLdrUnregisterMessages();

// A pool copy of string StringId in Language, or in the language that best
// matches "PlatformLang" when Language is null; null when it can't be had.
CHAR16 *KrnLdrGetString(EFI_STRING_ID StringId, const CHAR8 *Language OPTIONAL);

// Formats string StringId with the arguments into the 80-character buffer and
// prints it. EFI_OUT_OF_RESOURCES when the string can't be fetched.
// StringId is a UINTN so that it can precede the variable arguments.
EFI_STATUS KrnLdrPrintMessage(const CHAR8 *Language OPTIONAL, UINTN StringId, ...);

// Prints the usage text one line at a time, each with its CR LF.
VOID KrnLdrPrintUsage(const CHAR8 *Language OPTIONAL);

// Formats into the 320-character print buffer and writes it to the console.
VOID KrnLdrConsolePrint(const CHAR16 *Format, ...);
