// Placeholder until the deferred procedure call service lands.
#include "sim/SimDpc.h"

namespace sim {
void InstallSimDpc(Firmware &) {}
void UninstallSimDpc(Firmware &) {}
}  // namespace sim
