// Every test program runs the simulated firmware with the checks that go
// beyond UEFI turned on: the RestoreTPL/RaiseTPL pairing lint. A test run
// that names its own SIM_FIRMWARE flags (the firmware flavours ctest runs
// the driver tests under) keeps them.
#include <cstdlib>

namespace {

struct SimTestFlags {
  SimTestFlags() { setenv("SIM_FIRMWARE", "tpl-lint", 0); }
};
const SimTestFlags gSimTestFlags;

}  // namespace
