// Leaving the boot services while another driver's timers interrupt: at
// every boot-service entry of the shutdown in turn, a notify that takes and
// gives back pages (changing the memory map under the loader) may run. The
// loader must still get out, retrying with a fresh map, and never allocate
// once it has tried ExitBootServices. Each point needs a firmware of its own:
// there is no way back from ExitBootServices.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AArch64/LinuxStarterInternal.h"
#include "LinuxStarter.h"
#include "runtime/BootServices.h"
#include "runtime/ImageContext.h"
#include "sim/SimEvents.h"
#include "sim/SimFirmware.h"
#include "sim/SimProtocolDb.h"

namespace {

EFI_STATUS EFIAPI UnusedEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

VOID EFIAPI TakesAndGivesBackAPage(EFI_EVENT, VOID *context) {
  ++*static_cast<unsigned *>(context);
  EFI_PHYSICAL_ADDRESS page = 0;
  if (!EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page))) gBS->FreePages(page, 1);
}

// One shutdown with the n-th boot-service entry a preemption point (0: none);
// whether the point was reached.
bool ShutdownPreemptedAt(unsigned n, UINT64 atLeast, unsigned *notifies) {
  sim::FirmwareOptions options;
  options.ReportLeaksAtTeardown = false;  // the map buffer stays, as after a real exit
  sim::Firmware fw(options);
  std::vector<std::string> violations;
  fw.SetViolationHandler([&](const std::string &m) { violations.push_back(m); });
  gBS = fw.BootServices();
  gST = fw.SystemTable();
  gImageHandle = fw.Protocols().CreateImage(UnusedEntry);
  EFI_EVENT timer = nullptr;
  EXPECT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TakesAndGivesBackAPage, notifies, &timer),
            EFI_SUCCESS);
  EXPECT_EQ(gBS->SetTimer(timer, TimerPeriodic, 100'000), EFI_SUCCESS);
  fw.PreemptAtEntry(n, atLeast);
  EXPECT_EQ(KrnLdrShutdownBootServices(), EFI_SUCCESS);
  const bool preempted = fw.Preempted();
  EXPECT_TRUE(fw.BootServicesExited());
  EXPECT_EQ(violations, std::vector<std::string>{});
  gBS = nullptr;
  gST = nullptr;
  gImageHandle = nullptr;
  return preempted;
}

TEST(ShutdownPreemptionTest, EveryPointStillLeavesTheBootServices) {
  for (UINT64 atLeast : {UINT64(0), UINT64(10'000'000)}) {
    unsigned notifies = 0;
    unsigned n = 1;
    for (; n < 200; ++n) {
      SCOPED_TRACE("preempted at boot-service entry " + std::to_string(n));
      bool preempted = ShutdownPreemptedAt(n, atLeast, &notifies);
      if (::testing::Test::HasFailure() || !preempted) break;
    }
    EXPECT_GT(n, 3u);
    EXPECT_LT(n, 200u);
    EXPECT_GT(notifies, 0u);
  }
}

}  // namespace
