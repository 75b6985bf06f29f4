// Runs an undo action when the scope ends unless dismissed: set-up paths
// declare one guard per step that succeeded, so an early return undoes
// exactly those steps in reverse order, and dismiss them all once the whole
// set-up has succeeded.
//
//   EFI_STATUS Status = Bs->CreateEvent(..., &Event);
//   if (EFI_ERROR(Status)) return Status;
//   ScopeGuard CloseOnFailure([&] { Bs->CloseEvent(Event); });
//   ...
//   CloseOnFailure.Dismiss();
//
// Non-copyable and non-movable; the action is stored in the guard (no
// allocation).
#pragma once

template <typename Action>
class ScopeGuard {
 public:
  [[nodiscard]] explicit ScopeGuard(Action Undo) : Undo_(static_cast<Action &&>(Undo)) {}
  ~ScopeGuard() {
    if (Armed_) Undo_();
  }

  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;

  void Dismiss() { Armed_ = false; }
  bool Armed() const { return Armed_; }

 private:
  Action Undo_;
  bool Armed_ = true;
};
