// ConnectController and DisconnectController over the driver binding
// protocols in the database.
//
// Connect: the drivers of the given image handles come first, in that order,
// then every other binding by Version, highest first. Each pass offers the
// controller to the untried drivers in order; the first that says Supported
// is started, and passes repeat until one finds no supporting driver.
// Disconnect: every driver holding the controller BY_DRIVER (or the one
// named) is stopped with its children, then stopped for the controller once
// those children are gone; a ChildHandle stops only that child. With
// FirmwareOptions::DisconnectLikeCores, as common firmware cores do: the
// controller is stopped once Stop of the children succeeded, children left
// or not, and a ChildHandle that names the driver's last child stops the
// controller too.
#include <algorithm>

#include "sim/SimProtocolDbImpl.h"
#include "uefi/protocol/DriverBinding.h"

namespace sim {
namespace {

void AddUnique(std::vector<EFI_HANDLE> &list, EFI_HANDLE handle) {
  if (std::find(list.begin(), list.end(), handle) == list.end()) list.push_back(handle);
}

}  // namespace

EFI_STATUS SimProtocolDb::ConnectController(EFI_HANDLE controller, EFI_HANDLE *driverImages,
                                            EFI_DEVICE_PATH_PROTOCOL *remaining, BOOLEAN recursive) {
  if (!IsHandle(controller)) return EFI_INVALID_PARAMETER;

  // The bindings as they stand now; drivers installed by a Start wait for the next connect.
  struct Candidate {
    EFI_HANDLE BindingHandle;
    EFI_DRIVER_BINDING_PROTOCOL *Binding;
  };
  std::vector<Candidate> ordered;
  {
    DbLock lock(firmware_);
    std::vector<Candidate> all;
    for (EFI_HANDLE h : impl_->HandlesByProtocol(gEfiDriverBindingProtocolGuid)) {
      auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
          impl_->FindProtocol(h, gEfiDriverBindingProtocolGuid)->Interface);
      if (binding != nullptr) all.push_back({h, binding});
    }
    auto take = [&](auto predicate) {
      for (auto it = all.begin(); it != all.end();) {
        if (predicate(*it)) {
          ordered.push_back(*it);
          it = all.erase(it);
        } else {
          ++it;
        }
      }
    };
    if (driverImages != nullptr)
      for (EFI_HANDLE *image = driverImages; *image != nullptr; ++image)
        take([&](const Candidate &c) { return c.Binding->ImageHandle == *image || c.BindingHandle == *image; });
    std::stable_sort(all.begin(), all.end(),
                     [](const Candidate &a, const Candidate &b) { return a.Binding->Version > b.Binding->Version; });
    ordered.insert(ordered.end(), all.begin(), all.end());
  }

  EFI_STATUS result;
  if (ordered.empty()) {
    result = EFI_NOT_FOUND;
  } else {
    bool started = false;
    std::vector<bool> tried(ordered.size(), false);
    for (bool found = true; found && IsHandle(controller);) {
      found = false;
      for (size_t i = 0; i < ordered.size() && !found; ++i) {
        if (tried[i]) continue;
        // A driver unloaded by an earlier Start or Stop is gone from the list.
        const ProtocolInterface *p = impl_->FindProtocol(ordered[i].BindingHandle, gEfiDriverBindingProtocolGuid);
        if (p == nullptr || p->Interface != ordered[i].Binding) {
          tried[i] = true;
          continue;
        }
        EFI_DRIVER_BINDING_PROTOCOL *binding = ordered[i].Binding;
        if (EFI_ERROR(binding->Supported(binding, controller, remaining))) continue;
        tried[i] = true;
        found = true;
        if (!EFI_ERROR(binding->Start(binding, controller, remaining))) started = true;
      }
    }
    if (started || (remaining != nullptr && IsDevicePathEnd(remaining))) {
      result = EFI_SUCCESS;
    } else {
      result = EFI_NOT_FOUND;
    }
  }

  if (recursive) {
    std::vector<EFI_HANDLE> children;
    if (const HandleRecord *record = impl_->FindHandle(controller))
      for (const auto &protocol : record->Protocols)
        for (const OpenRecord &open : protocol->Opens)
          if (open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) AddUnique(children, open.Controller);
    for (EFI_HANDLE child : children)
      if (IsHandle(child)) ConnectController(child, nullptr, nullptr, TRUE);
  }
  return result;
}

EFI_STATUS SimProtocolDb::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child) {
  if (!IsHandle(controller)) return EFI_INVALID_PARAMETER;
  if (driverImage != nullptr && !IsHandle(driverImage)) return EFI_INVALID_PARAMETER;
  if (child != nullptr && !IsHandle(child)) return EFI_INVALID_PARAMETER;

  // The agents managing the controller, and for each the children it made.
  auto managers = [&]() {
    std::vector<EFI_HANDLE> agents;
    if (const HandleRecord *record = impl_->FindHandle(controller))
      for (const auto &protocol : record->Protocols)
        for (const OpenRecord &open : protocol->Opens)
          if (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) AddUnique(agents, open.Agent);
    return agents;
  };
  auto childrenOf = [&](EFI_HANDLE agent) {
    std::vector<EFI_HANDLE> children;
    if (const HandleRecord *record = impl_->FindHandle(controller))
      for (const auto &protocol : record->Protocols)
        for (const OpenRecord &open : protocol->Opens)
          if (open.Agent == agent && (open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))
            AddUnique(children, open.Controller);
    return children;
  };

  std::vector<EFI_HANDLE> drivers = managers();
  if (driverImage != nullptr) {
    // A driver that does not manage the controller has nothing to stop.
    if (std::find(drivers.begin(), drivers.end(), driverImage) == drivers.end()) return EFI_SUCCESS;
    drivers = {driverImage};
  }

  EFI_STATUS result = EFI_SUCCESS;
  for (EFI_HANDLE driver : drivers) {
    if (!IsHandle(controller)) break;
    const ProtocolInterface *p = impl_->FindProtocol(driver, gEfiDriverBindingProtocolGuid);
    if (p == nullptr || p->Interface == nullptr) {
      // Held BY_DRIVER by an agent with no binding: nothing can make it let go.
      result = EFI_INVALID_PARAMETER;
      continue;
    }
    auto *binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(p->Interface);
    const bool likeCores = firmware_.Options().DisconnectLikeCores;
    std::vector<EFI_HANDLE> children = childrenOf(driver);
    if (child != nullptr) {
      if (std::find(children.begin(), children.end(), child) == children.end()) continue;
      EFI_HANDLE only[1] = {child};
      EFI_STATUS status = binding->Stop(binding, controller, 1, only);
      if (EFI_ERROR(status)) result = status;
      if (EFI_ERROR(status) || !likeCores || children.size() != 1) continue;
      // The last child went: the cores stop the controller as well.
    } else if (!children.empty()) {
      EFI_STATUS status = binding->Stop(binding, controller, children.size(), children.data());
      if (EFI_ERROR(status)) {
        result = status;
        continue;
      }
      if (!likeCores && !childrenOf(driver).empty()) {
        // Stop claimed success but children remain: the controller cannot go yet.
        result = EFI_DEVICE_ERROR;
        continue;
      }
    }
    if (!IsHandle(controller)) break;
    EFI_STATUS status = binding->Stop(binding, controller, 0, nullptr);
    if (EFI_ERROR(status)) result = status;
  }
  return result;
}

}  // namespace sim
