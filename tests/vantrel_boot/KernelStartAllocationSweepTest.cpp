// The kernel start, from the loads through the device-tree preparation and
// the exit from the boot services up to the jump, with every allocation
// failing in turn, each in a fresh firmware: a failure ends the start with
// a failing status, nothing allocated left behind and no exit from the boot
// services, and the same start then reaches the jump; a failure the start
// survives (a soft one) still reaches the jump with the kernel intact.
#include "BootTestSupport.h"

namespace boottest {
namespace {

constexpr const char *kCommandLine = "console=ttyAMA0 root=/dev/ram0";

struct SweepCase {
  const char *Name;
  bool Initrd, Tree, SpinTable;
};

class KernelStartSweep : public BootTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  // A fresh firmware with the request's files and the loader started.
  void Fresh(bool First) {
    if (!First) {
      TearDown();
      jumped_ = false;
      SetUp();
    }
    Volume().AddFile(u"Image", kernel_);
    if (GetParam().Initrd) Volume().AddFile(u"initrd.img", Pattern(5000, 2));
    if (GetParam().Tree) Volume().AddFile(u"fdt.dtb", MakeTree({.Bootargs = "from the tree", .Cpus = true}));
    Startup();
  }
  Outcome Start() {
    KRNLDR_PLATFORM_PROFILE Profile = gKrnLdrProfile;
    if (GetParam().SpinTable) Profile.SpinTableEnabled = TRUE;
    return Boot(Profile, &kernelPath_, GetParam().Initrd ? &initrdPath_ : nullptr,
                GetParam().Tree ? &treePath_ : nullptr, kCommandLine);
  }
  bool KernelIntactAt(UINTN Entry) { return std::memcmp(reinterpret_cast<const void *>(Entry), kernel_.data(), kernel_.size()) == 0; }

  std::vector<uint8_t> kernel_ = Pattern(3 * 4096 + 100, 1);
  std::vector<uint8_t> kernelPath_ = PathTo(u"Image"), initrdPath_ = PathTo(u"initrd.img"), treePath_ = PathTo(u"fdt.dtb");
};

TEST_P(KernelStartSweep, EveryFailingAllocationEndsCleanlyOrIsSurvived) {
  unsigned N = 1;
  for (;; N++) {
    ASSERT_LT(N, 500u) << "never reaches the jump";
    Fresh(N == 1);
    unsigned Attempts = Fw().Memory().AllocationCount();
    Fw().Memory().FailNthAllocation(N);
    Outcome O = Start();
    if (O.Jumped) {
      // The boot services are gone; the count is read from the record the
      // simulation keeps all the same.
      bool Reached = Fw().Memory().AllocationCount() - Attempts >= N;
      EXPECT_TRUE(KernelIntactAt(O.Entry)) << "N=" << N;
      EXPECT_NE(O.Fdt, 0u) << "N=" << N;
      if (!Reached) break;
      continue;
    }
    Fw().Memory().ClearFaultInjection();
    EXPECT_TRUE(EFI_ERROR(O.Status)) << "N=" << N;
    EXPECT_FALSE(Fw().BootServicesExited()) << "N=" << N << ": the boot services were left on a failure";
    // What the start held is back, and it works when memory is back.
    KrnLdrLibraryShutdown();
    EXPECT_EQ(Fw().Memory().LeakReport(), "") << "N=" << N << ":\n" << Console();
    Startup();
    Outcome Again = Start();
    EXPECT_TRUE(Again.Jumped) << "N=" << N << ": the next start fails: " << Again.Status << "\n" << Console();
    if (HasFailure()) break;
  }
  EXPECT_FALSE(HasFailure()) << GetParam().Name << " failed at N=" << N;
}

INSTANTIATE_TEST_SUITE_P(Requests, KernelStartSweep,
                         ::testing::Values(SweepCase{"KernelInitrdAndTree", true, true, false},
                                           SweepCase{"KernelAndTree", false, true, false},
                                           SweepCase{"WithTheSpinTable", true, true, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace boottest
