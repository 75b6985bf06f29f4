// A DXE services table in the configuration table whose Dispatch runs the
// driver loads a test queued (each once) and answers EFI_NOT_FOUND when
// nothing was queued, as a dispatcher with nothing left to dispatch does.
// One at a time.
#pragma once

#include <functional>
#include <vector>

#include "sim/SimFirmware.h"
#include "uefi/DxeServices.h"

namespace sim {

class SimDxeServices {
 public:
  explicit SimDxeServices(Firmware &firmware);
  ~SimDxeServices();
  SimDxeServices(const SimDxeServices &) = delete;
  SimDxeServices &operator=(const SimDxeServices &) = delete;

  void QueueDriver(std::function<void()> load) { pending_.push_back(std::move(load)); }
  unsigned DispatchCalls() const { return dispatchCalls_; }

 private:
  static EFI_STATUS EFIAPI Dispatch();

  DXE_SERVICES table_;
  Firmware &firmware_;
  std::vector<std::function<void()>> pending_;
  unsigned dispatchCalls_ = 0;
};

}  // namespace sim
