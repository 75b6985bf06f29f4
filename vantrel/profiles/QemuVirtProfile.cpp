// QEMU's virt machine: GICv2 distributor, PL011 and RAM where the machine
// model puts them. Its cores start through PSCI, so no spin table.
#include "profiles/KrnLdrProfile.h"

constinit const KRNLDR_PLATFORM_PROFILE gKrnLdrProfile = {
    .Name = "qemu-virt",
    .KernelMaxOffset = 0x08000000,
    .FdtMaxOffset = 0x20000000,
    .FdtAlignment = 0x200000,
    .SpinTableEnabled = FALSE,
    .GicDistributorBase = 0x08000000,
    .WakeSgiId = 0,
    .SerialBase = 0x09000000,
    .PerformanceMeasurement = TRUE,
    .RamBase = 0x40000000,
};
