// The scope guard: runs at scope exit unless dismissed, guards unwind in
// reverse, and a set-up that fails at step N undoes exactly steps before N.
#include <gtest/gtest.h>

#include <string>

#include "runtime/ScopeGuard.h"
#include "uefi/Base.h"

namespace {

TEST(ScopeGuard, RunsAtScopeExitUnlessDismissed) {
  int Runs = 0;
  {
    ScopeGuard Undo([&] { ++Runs; });
    EXPECT_TRUE(Undo.Armed());
  }
  EXPECT_EQ(Runs, 1);
  {
    ScopeGuard Undo([&] { ++Runs; });
    Undo.Dismiss();
    EXPECT_FALSE(Undo.Armed());
  }
  EXPECT_EQ(Runs, 1);
}

TEST(ScopeGuard, FailedSetUpUndoesWhatSucceededInReverse) {
  // Three set-up steps, each with its undo; FailAt names the step that
  // fails (0 for none).
  struct Case {
    int FailAt;
    const char *Expected;
  };
  for (const Case &C : {Case{1, ""}, Case{2, "do1 undo1 "}, Case{3, "do1 do2 undo2 undo1 "}, Case{0, "do1 do2 do3 "}}) {
    SCOPED_TRACE(C.FailAt);
    std::string Log;
    auto Run = [&](int FailAt) {
      auto Step = [&](int N) {
        if (N == FailAt) return EFI_OUT_OF_RESOURCES;
        Log += "do" + std::to_string(N) + " ";
        return EFI_SUCCESS;
      };
      if (EFI_ERROR(Step(1))) return;
      ScopeGuard Undo1([&] { Log += "undo1 "; });
      if (EFI_ERROR(Step(2))) return;
      ScopeGuard Undo2([&] { Log += "undo2 "; });
      if (EFI_ERROR(Step(3))) return;
      Undo2.Dismiss();
      Undo1.Dismiss();
    };
    Run(C.FailAt);
    EXPECT_EQ(Log, C.Expected);
  }
}

}  // namespace
