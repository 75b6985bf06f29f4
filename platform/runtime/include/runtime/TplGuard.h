// Holds the task priority level raised for a scope: the constructor raises
// through the given boot services, the destructor restores the level found
// on entry. Guards nest in the order they are declared and restore in the
// reverse order. Non-copyable; the boot-services table must outlive it.
// A guard entered at the level it asks for restores nothing: that
// RestoreTPL would change no level and run no notify, and on firmware such
// as U-Boot every RestoreTPL walks all events (a few microseconds each, most
// of them per packet, since the network stack's calls nest in notifies).
//
//   TplGuard Tpl(gBS, TPL_CALLBACK);
//   ...                       // body at TPL_CALLBACK
//   Tpl.Restore();            // optional: drop early, e.g. before signalling
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"

class TplGuard {
 public:
  [[nodiscard]] TplGuard(EFI_BOOT_SERVICES *BootServices, EFI_TPL NewTpl)
      : BootServices_(BootServices), OldTpl_(BootServices->RaiseTPL(NewTpl)), Held_(OldTpl_ != NewTpl) {}
  ~TplGuard() { Restore(); }

  TplGuard(const TplGuard &) = delete;
  TplGuard &operator=(const TplGuard &) = delete;

  // Restores the entry level now; the destructor then does nothing.
  void Restore() {
    if (Held_) {
      Held_ = false;
      BootServices_->RestoreTPL(OldTpl_);
    }
  }

  // Gives up the guard without restoring and returns the entry level: the
  // caller takes over the duty to restore it.
  EFI_TPL Release() {
    Held_ = false;
    return OldTpl_;
  }

  EFI_TPL OldTpl() const { return OldTpl_; }
  bool Held() const { return Held_; }

 private:
  EFI_BOOT_SERVICES *BootServices_;
  EFI_TPL OldTpl_;
  bool Held_;
};
