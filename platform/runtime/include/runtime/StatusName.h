// Names of EFI_STATUS values as a "%r" conversion prints them. The formatter
// uses this table; other code may too (a log line, a test message).
#pragma once

#include "uefi/Base.h"

// Warnings 0 to 5, indexed by code.
inline constexpr const CHAR8 *kEfiWarningNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Errors 1 to 33, indexed by code - 1. Codes 29 and 30 have no status of
// their own but still print by name.
inline constexpr const CHAR8 *kEfiErrorNames[] = {
    "Load Error",           "Invalid Parameter", "Unsupported",        "Bad Buffer Size",
    "Buffer Too Small",     "Not Ready",         "Device Error",       "Write Protected",
    "Out of Resources",     "Volume Corrupt",    "Volume Full",        "No Media",
    "Media changed",        "Not Found",         "Access Denied",      "No Response",
    "No mapping",           "Time out",          "Not started",        "Already started",
    "Aborted",              "ICMP Error",        "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",         "End of Media",
    "Reserved (29)",        "Reserved (30)",     "End of File",        "Invalid Language",
    "Compromised Data",
};

inline constexpr UINTN kEfiWarningNameCount = sizeof(kEfiWarningNames) / sizeof(kEfiWarningNames[0]);
inline constexpr UINTN kEfiErrorNameCount = sizeof(kEfiErrorNames) / sizeof(kEfiErrorNames[0]);
static_assert(kEfiWarningNameCount == 6 && kEfiErrorNameCount == 33);

// The name of Status, or null when it has none (the formatter then prints
// the value in hexadecimal).
inline constexpr const CHAR8 *EfiStatusName(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    UINTN Code = Status & ~EFI_MAX_BIT;
    return (Code >= 1 && Code <= kEfiErrorNameCount) ? kEfiErrorNames[Code - 1] : nullptr;
  }
  return Status < kEfiWarningNameCount ? kEfiWarningNames[Status] : nullptr;
}
