// The simulated UEFI firmware the host build runs every program and test on.
//
// One `sim::Firmware` at a time owns a system table whose boot and runtime
// service slots forward to its parts: events and TPL (SimEvents), the protocol
// database and driver model (SimProtocolDb), pool, pages and the memory map
// (SimMemory), variables and time (SimRuntime), the console (SimConsole).
// Misuse of a service that real firmware would not survive (a boot service
// after ExitBootServices, freeing a block twice, raising the TPL downwards,
// a service called above the TPL the UEFI specification allows it at) is a
// violation: it is reported through the violation handler, which tests turn
// into a test failure.
//
// Where real firmware cores differ among themselves, or where a stricter
// check than UEFI's is wanted, an option picks; the defaults of those options
// come from the environment variable SIM_FIRMWARE, a comma-separated list of
// flags ("tpl-lint", "core-disconnect", "reverse-groups"), so that a test
// suite can run once per firmware flavour without changing its code.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uefi/SystemTable.h"

namespace sim {

class SimEvents;
class SimProtocolDb;
class SimMemory;
class SimRuntime;
class SimConsole;

struct MemoryRange {
  EFI_PHYSICAL_ADDRESS Start;
  UINT64 Bytes;
  EFI_MEMORY_TYPE Type;  // EfiConventionalMemory for allocatable RAM
  UINT64 Attribute = EFI_MEMORY_WB;
};

// Whether the flag is named in SIM_FIRMWARE.
bool EnvironmentFlag(const char *flag);

struct FirmwareOptions {
  // Simulated RAM, mapped at these very host addresses so that code writing
  // to a physical address it was given works unchanged. Ranges are page
  // aligned and lie in [0x10000000, 0x7fff8000). Conventional ranges must not
  // overlap; a range of another type (reserved, runtime, ACPI, MMIO) may lie
  // inside one and is carved out of it. MMIO ranges get no host memory.
  std::vector<MemoryRange> Ram = {{0x40000000, 256ull << 20, EfiConventionalMemory}};
  // Each pool block takes pages of its own in simulated RAM, listed in the
  // memory map as a descriptor of the pool's type: every AllocatePool grows
  // the map, as a real pool growing by pages does.
  bool PoolGrowsMemoryMap = false;
  // Capacity of the variable store, for the non-volatile and the volatile
  // variables each (QueryVariableInfo; EFI_OUT_OF_RESOURCES when full).
  UINT64 VariableStoreBytes = 64 * 1024;
  // Virtual clock (tests advance it) or the host's monotonic clock (tools).
  bool RealTime = false;
  // Echo console output to the host's stdout as it is written.
  bool EchoConsole = false;
  const CHAR16 *FirmwareVendor = u"Corvane Simulated Firmware";
  // Install the deferred procedure call protocol at start, as the firmware
  // the driver runs on must.
  bool InstallDpc = true;
  // Report pool blocks and pages still allocated when the firmware goes.
  bool ReportLeaksAtTeardown = true;
  // Fill each new pool block with SimMemory::kNewPoolByte and each freed one
  // with kFreedPoolByte, so code relying on zeroed pool or reading freed pool
  // sees garbage. Benchmarks turn this off to measure the code under test
  // rather than the fills; the header and guard checks, the double-free,
  // interior and foreign-pointer checks, the quarantine and the leak report
  // stay on regardless.
  bool FillPoolBlocks = true;
  // A lint beyond UEFI (which forbids only restoring above the current TPL):
  // every RestoreTPL a program makes must undo the most recent RaiseTPL it
  // made and has not undone yet, within the same notify function. Transitions
  // the firmware makes itself are exempt. The tests turn it on.
  bool TplPairingLint = EnvironmentFlag("tpl-lint");
  // DisconnectController as common firmware cores do it: a ChildHandle naming
  // the driver's last child also stops the controller (Stop with no
  // children), and the controller is stopped once Stop of its children
  // succeeded even if children remain. Otherwise the controller is stopped
  // only for a disconnect without ChildHandle, once no children remain.
  bool DisconnectLikeCores = EnvironmentFlag("core-disconnect");
  // Members of an event group queue their notifies in reverse creation
  // order (UEFI leaves the order open) rather than in creation order; a
  // higher notify TPL still runs first.
  bool ReverseGroupOrder = EnvironmentFlag("reverse-groups");
  // Events as U-Boot's UEFI has them (as measured): a notify-signal event
  // stays signalled until its notify returns, so a signal given while the
  // notify runs is lost; WaitForEvent refuses events of type 0.
  bool UbootEvents = EnvironmentFlag("uboot-events");
};

class Firmware {
 public:
  explicit Firmware(FirmwareOptions options = {});
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The firmware that the service tables currently forward to.
  static Firmware &Current();
  static bool Exists();

  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtimeServices_; }

  SimEvents &Events() { return *events_; }
  SimProtocolDb &Protocols() { return *protocols_; }
  SimMemory &Memory() { return *memory_; }
  SimRuntime &Runtime() { return *runtime_; }
  SimConsole &Console() { return *console_; }
  const FirmwareOptions &Options() const { return options_; }

  // Violations: misuse that would corrupt or hang real firmware.
  using ViolationHandler = std::function<void(const std::string &message)>;
  void SetViolationHandler(ViolationHandler handler);
  [[gnu::format(printf, 2, 3)]] void Violation(const char *format, ...);
  unsigned ViolationCount() const { return violations_; }

  // After ExitBootServices every boot service call is a violation.
  bool BootServicesExited() const { return bootServicesExited_; }
  // Ends the boot services as ExitBootServices does once its notifies ran:
  // the system table loses its console and boot-services pointers and its
  // CRC is computed again.
  void MarkBootServicesExited();
  // Checks the boot services are still available; reports a violation naming
  // the service otherwise.
  bool CheckBootServices(const char *service);
  // Every boot-service entry point: the service must still be there and the
  // caller's TPL at most maxTpl (the UEFI specification's TPL restrictions;
  // `allowed` words the limit for the report). Counts the entry and, at the
  // one chosen with PreemptAtEntry, preempts the caller. False: the service
  // must not run.
  bool EnterBootService(const char *service, EFI_TPL maxTpl, const char *allowed);
  // While the notifies of ExitBootServices run, memory allocation services
  // are refused (a violation): they would change the memory map the caller
  // just read.
  bool InExitBootServicesNotifies() const { return inExitNotifies_; }
  void SetInExitBootServicesNotifies(bool in) { inExitNotifies_ = in; }

  // Preemption: timers that interrupt. Today a notify runs only when code
  // calls into the firmware; on interrupt-driven firmware a timer notify
  // above the running code's TPL may run between any two of its statements.
  // PreemptAtEntry(n) makes the n-th boot-service entry from now (1-based;
  // 0 disarms) such a point: the virtual clock jumps to the next timer
  // deadline and the notifies that fall due there and whose TPL is above
  // the caller's run at once, before the service does its work. One shot.
  // With atLeast, the clock jumps at least that far, every timer due on the
  // way firing in deadline order (a longer interruption: a one-second tick
  // is sure to come with atLeast of a second, whatever faster timers run).
  void PreemptAtEntry(UINT64 n, UINT64 atLeast = 0) {
    entriesToPreemption_ = n;
    preemptAtLeast_ = atLeast;
    preempted_ = false;
    UpdateSlowEntry();
  }
  // Whether the armed preemption point was reached.
  bool Preempted() const { return preempted_; }
  // Re-computes the CRC32 of the three tables' headers (after a table changed).
  void UpdateTableCrcs();

 private:
  void FillBootServices();
  void FillRuntimeServices();
  bool EnterBootServiceSlow(const char *service, EFI_TPL maxTpl, const char *allowed);
  void UpdateSlowEntry();

  FirmwareOptions options_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::unique_ptr<SimMemory> memory_;
  std::unique_ptr<SimEvents> events_;
  std::unique_ptr<SimProtocolDb> protocols_;
  std::unique_ptr<SimRuntime> runtime_;
  std::unique_ptr<SimConsole> console_;
  ViolationHandler violationHandler_;
  unsigned violations_ = 0;
  bool bootServicesExited_ = false;
  bool inExitNotifies_ = false;
  UINT64 entriesToPreemption_ = 0;  // counts down to the point; 0: none armed
  UINT64 preemptAtLeast_ = 0;
  bool preempted_ = false;
  // Whether a boot-service entry needs more than the TPL check: the boot
  // services are gone or a preemption point is armed. One flag, so that the
  // entry every RaiseTPL and RestoreTPL makes stays a few instructions.
  bool slowEntry_ = false;
};

// The name of a protocol or GUID the firmware knows (for reports), or the
// GUID in its registry format.
std::string GuidName(const EFI_GUID &guid);

// CRC-32 (IEEE 802.3, reflected), as the boot service CalculateCrc32 computes it.
UINT32 Crc32(const void *data, size_t size);

}  // namespace sim
