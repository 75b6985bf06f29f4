// The Unicode collation protocol of the simulated firmware: comparison and
// case mapping ignoring case for Latin (ASCII and Latin-1), Greek and
// Cyrillic letters, the letters a shell user types in flag names.
#pragma once

#include "sim/SimFirmware.h"
#include "uefi/protocol/UnicodeCollation.h"

namespace sim {

enum class CollationKind { Uefi2, Efi11 };

class SimUnicodeCollation {
 public:
  // Installs the protocol (the UEFI 2 GUID or the older one) on a new handle.
  explicit SimUnicodeCollation(Firmware &firmware, CollationKind kind = CollationKind::Uefi2);
  ~SimUnicodeCollation();
  SimUnicodeCollation(const SimUnicodeCollation &) = delete;
  SimUnicodeCollation &operator=(const SimUnicodeCollation &) = delete;

  EFI_UNICODE_COLLATION_PROTOCOL *Protocol() { return &protocol_; }
  unsigned Comparisons() const { return comparisons_; }
  void CountComparison() { ++comparisons_; }

  static CHAR16 ToUpper(CHAR16 c);
  static CHAR16 ToLower(CHAR16 c);

 private:
  struct Record {
    EFI_UNICODE_COLLATION_PROTOCOL Protocol;
    SimUnicodeCollation *Owner;
  };
  Firmware &firmware_;
  const EFI_GUID *guid_;
  EFI_HANDLE handle_ = nullptr;
  EFI_UNICODE_COLLATION_PROTOCOL protocol_{};
  unsigned comparisons_ = 0;
  char languages_[8] = "en";
};

}  // namespace sim
