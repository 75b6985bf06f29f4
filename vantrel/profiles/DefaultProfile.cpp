// The documented defaults.
#include "profiles/KrnLdrProfile.h"

// Fills gKrnLdrProfile at compile time, so it is readable before any constructor runs; linking a
// second profile would define the symbol twice.
constinit const KRNLDR_PLATFORM_PROFILE gKrnLdrProfile = {
    .Name = "default",
    .KernelMaxOffset = 0x08000000,
    .FdtMaxOffset = 0x20000000,
    .FdtAlignment = 0x200000,
    .SpinTableEnabled = FALSE,
    .GicDistributorBase = 0xF6801000,
    .WakeSgiId = 0,
    .SerialBase = 0xF7113000,
    .PerformanceMeasurement = TRUE,
    .RamBase = 0,
};
