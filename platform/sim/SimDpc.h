// The simulated firmware's deferred procedure call service: the shared DPC
// queue (platform/dpc) installed on a handle of its own.
#pragma once

#include "sim/SimFirmware.h"

namespace sim {

void InstallSimDpc(Firmware &firmware);
void UninstallSimDpc(Firmware &firmware);

}  // namespace sim
