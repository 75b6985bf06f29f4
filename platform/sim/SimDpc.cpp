/*
 * Offers a DPC queue as a protocol of the simulated firmware, with its memory taken from the
 * host's heap. Installing sets up the queue first and then publishes the protocol inside it;
 * uninstalling goes the other way, and both do nothing when their work is already done.
 */
#include "sim/SimDpc.h"

#include <cstdlib>

#include "dpc/DpcQueue.h"
#include "sim/SimProtocolDb.h"

namespace sim {
namespace {

struct SimDpcState {
  DPC_QUEUE Queue;
  EFI_HANDLE Handle = nullptr;
};

// One firmware exists at a time, so one service.
SimDpcState *gState = nullptr;

VOID *EFIAPI HostAllocate(VOID *, UINTN size) { return std::malloc(size); }
VOID EFIAPI HostFree(VOID *, VOID *block) { std::free(block); }

}  // namespace

void InstallSimDpc(Firmware &firmware) {
  if (gState != nullptr) return;
  auto *state = new SimDpcState{};
  const DPC_ALLOCATOR allocator = {HostAllocate, HostFree, nullptr};
  if (EFI_ERROR(DpcQueueInit(&state->Queue, firmware.BootServices(), &allocator))) {
    delete state;
    firmware.Violation("the DPC queue could not be set up");
    return;
  }
  // Set before the protocol is installed: if that fails, the state stays with a null Handle and
  // UninstallSimDpc still tears the queue down.
  gState = state;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = firmware.BootServices()->InstallProtocolInterface(&handle, &gEfiDpcProtocolGuid,
                                                                        EFI_NATIVE_INTERFACE, &state->Queue.Protocol);
  if (EFI_ERROR(status)) {
    firmware.Violation("the DPC protocol could not be installed (status %#llx)", (unsigned long long)status);
    return;
  }
  state->Handle = handle;
}

void UninstallSimDpc(Firmware &firmware) {
  if (gState == nullptr) return;
  if (gState->Handle != nullptr) {
    // Directly, not through the table: teardown may follow ExitBootServices.
    firmware.Protocols().UninstallProtocolInterface(gState->Handle, &gEfiDpcProtocolGuid, &gState->Queue.Protocol);
  }
  // The protocol is part of the queue's own storage, so it is withdrawn first, then the queue is
  // torn down and the memory freed.
  DpcQueueTeardown(&gState->Queue);
  delete gState;
  gState = nullptr;
}

EFI_DPC_PROTOCOL *SimDpcProtocol() { return gState != nullptr ? &gState->Queue.Protocol : nullptr; }
EFI_HANDLE SimDpcHandle() { return gState != nullptr ? gState->Handle : nullptr; }

}  // namespace sim
